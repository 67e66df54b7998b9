// Followers of a context of leading wildcards and then a pattern that holds wildcards further on,
// (*^s, P), from the nodes that P alone matches.
//
// The windows matching (*^s, P, w) are those matching (P, w) shifted by s positions, so their
// count is count(P, w) corrected at the two ends of the token sequence (LeftExtensions' head and
// tail), and the class bits of w are the OR over the children u of P's matched nodes with key w
// of class_s(u), which LeftExtensions keeps per node. P's matched nodes are far fewer than those
// of (*^s, P): a wide wildcard context with a token first is one run per listed range, while a
// leading wildcard multiplies the list by every token that precedes it. P is also a suffix of the
// context, so a backoff chain has just listed its nodes.
//
// Tail nodes (paths seen only in the sequence's last n - 1 tokens) are children of no trie node;
// those of depth |P| + 1 whose path matches (P, w) add w with their class bits and no count, and
// the tail correction gives them their windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trie/left_extension.hpp"
#include "trie/trienode/trie_node.hpp"

namespace corvela {

// Per-thread scratch: one entry per token id, all zero between calls (the follower gather's
// scratch serves).
struct ShiftedScratch {
  std::vector<std::uint32_t>& sums;
  std::vector<std::uint8_t>& seen;
};

// What the sequence's ends change in the followers of (*^shift, pattern) against those of the
// pattern's own matched nodes: a tail node adds its key with its class bits and no count (delta 0);
// a window running into the head takes one occurrence away (delta -1), one running into the tail
// adds one (delta +1). In that order, appended to `out`.
struct EndCorrection {
  TokenId key;
  std::uint8_t classes;
  std::int8_t delta;
};
void shifted_end_corrections(const LeftExtensions& x, std::span<const std::optional<TokenId>> pattern,
                             std::uint32_t shift, std::vector<EndCorrection>& out);

// The followers of (*^shift, pattern), exactly as gathering the children of every node the whole
// context matches gives them (keys ascending, counts summed, class bits united; followers whose
// count is 0 left out), into `out`. `matched` is the node list of `pattern` in the trie that `x`
// was built from. False, `out` untouched, where this route does not apply: shift 0 or above
// LeftExtensions::kMaxShift, a pattern that is empty or starts with a wildcard, a list of another
// depth, or matched nodes with more than `max_children` children together.
bool shifted_followers(const LeftExtensions& x, const NodeList& matched,
                       std::span<const std::optional<TokenId>> pattern, std::uint32_t shift, ShiftedScratch scratch,
                       std::uint64_t max_children, LeftExtensions::Followers& out);

}  // namespace corvela
