// What a coordinator needs of one shard (a trie holding the windows of some first tokens) to put
// answers of several shards together exactly.
#pragma once

#include <cstdint>
#include <span>

#include "trie/corvela.hpp"
#include "trie/rule_context.hpp"

namespace corvela {

// Bits of a token's class in classed_count_map: the token follows some matched node with a child
// count of exactly 1, exactly 2, or any other count (a token may have several bits).
inline constexpr std::uint8_t kSeenOnce = 1, kSeenTwice = 2, kSeenOther = 4;

// The next-token counts of `context` (as get_token_count_map gives them) into `counts` and each
// token's class bits into `classes`, both V entries and overwritten. Unlike the map's n_once,
// n_twice and n_three_plus, the bits of several shards combine exactly: by union, because each
// matched node lies in exactly one shard. Throws IndexError for a follower not below V.
void classed_count_map(const Corvela& trie, const RuleContext& context, std::span<std::uint32_t> counts,
                       std::span<std::uint8_t> classes);

}  // namespace corvela
