// Adjusted followers: the counts a(C, w) that interpolated Kneser-Ney reads below its top order,
// the number of nodes of non-zero count that (*, C, w) matches (for a context without wildcards,
// the number of distinct tokens seen before (C, w)), each follower classed by its own count.
//
// One definition, whatever the trie: a trie of one token sequence reads them from its left
// extensions (trie/left_extension.hpp), a shard's trie from its installed left-extension counts
// (trie/shard_extensions.hpp) where they serve the pattern, and otherwise its part of them is
// counted over the nodes (*, C) matches (the parts of disjoint shards add up).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "followers/followers.hpp"
#include "trie/corvela.hpp"
#include "trie/left_extension.hpp"

namespace corvela::followers {

// Followers over these arrays (keys ascending, counts non-zero), which they keep, each classed by
// its own count.
Followers classed_by_count(std::vector<TokenId> keys, std::vector<std::uint32_t> counts);

// The adjusted followers of a wildcard-free context c: a(c, w) for every w with a(c, w) > 0.
// Empty unless |c| + 2 <= le.depth().
Followers adjusted_followers(const LeftExtensions& le, std::span<const TokenId> c);

// The same for the context that names node `index` of `depth`, whose children are [first, last)
// of the next level: their extension counts read in place. Nothing when a tail node is a child
// too (adjusted_followers() then merges it).
std::optional<Followers> adjusted_child_followers(const Corvela& trie, const LeftExtensions& le, std::uint32_t depth,
                                                  std::uint32_t index, std::uint32_t first, std::uint32_t last);

// Lists the nodes a pattern matches: a caller's memo of them, each built from its prefix's.
using ListSource = std::function<const NodeList&(std::span<const std::optional<TokenId>>)>;

// The followers of a context with wildcards in the counts of its order: the adjusted counts
// (`adjusted`) summed over the nodes it matches, read from the extension counts of the matched
// nodes' children and of the tail nodes the pattern matches, or from the shifted extension counts
// a_{s+1} for s leading wildcards; else the raw counts summed. Each follower is classed by its
// sum. Empty for a context too long for its counts. As gather(): out_of_vocabulary (bad_key set)
// when a follower's key is not below V, which the count map then raises as the dense query does.
// `list_of`, when given, lists matched nodes; else the trie's process-wide cache of them serves.
Gathered order_followers(const Corvela& trie, const LeftExtensions& le, std::span<const std::optional<TokenId>> context,
                         std::uint64_t v, bool adjusted, GatherScratch& scratch, const ListSource* list_of = nullptr);

// This trie's part of a(P, w) for every w after pattern P (wildcards anywhere), appended to
// `keys` and `counts` (keys ascending): from a shard's installed left-extension counts for leading
// wildcards and then tokens, else counted over the nodes (*, P) matches (no left extensions
// needed: the part of a shard, all of it for the trie of one sequence). Throws IndexError for a
// follower not below V.
void adjusted_part(const Corvela& trie, std::span<const std::optional<TokenId>> pattern, std::vector<TokenId>& keys,
                   std::vector<std::uint32_t>& counts);

}  // namespace corvela::followers
