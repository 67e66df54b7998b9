// What a coordinator needs of one shard (a trie holding the windows of some first tokens) to put
// answers of several shards together exactly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "followers/followers.hpp"
#include "smoothing/smoothing.hpp"
#include "trie/corvela.hpp"
#include "trie/trienode/rule_context.hpp"

namespace corvela {

// The followers of `context`: every token that follows a matched node, ascending, with its summed
// count (as get_token_count_map gives it) and its class bits (kernel::count_class), appended to
// the three vectors. Unlike the map's n_once, n_twice and n_three_plus, the bits of several shards
// combine exactly: by union, because each matched node lies in exactly one shard. Throws
// IndexError for a follower not below V.
void classed_followers(const Corvela& trie, const RuleContext& context, std::vector<TokenId>& keys,
                       std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes);

// What a score needs of the followers of a context this trie holds whole (its first element is a
// token this shard owns): the statistics, the sum over the followers of the discounted share at the
// context's length under `smoothing` (NaN when it is not interpolated), and the counts of some
// tokens (`target_counts[i]` for `targets[i]`). Exactly the figures the point model computes from
// the whole followers, so the followers themselves need not be moved. Under interpolated
// Kneser-Ney, of the counts the context's order reads (below the top order, the shard's stored
// left-extension counts: the context must then be leading wildcards and then tokens only), each
// follower classed by its count.
struct FollowerSummary {
  kernel::ContextStats stats;
  double kept = 0.0;
};
FollowerSummary summarise_followers(const Corvela& trie, const Smoothing& smoothing, const RuleContext& context,
                                    std::span<const TokenId> targets, std::span<std::uint32_t> target_counts);

}  // namespace corvela
