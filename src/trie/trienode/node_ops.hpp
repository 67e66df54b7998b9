// Operations on node lists shared by pattern search, counting and count maps.
#pragma once

#include <cstdint>
#include <optional>

#include "trie/trienode/trie_node.hpp"

namespace corvela::node_ops {

// Appends [begin, end) to a list of ascending ranges, merging with the last range when adjacent.
void append_range(std::vector<NodeRange>& ranges, std::uint32_t begin, std::uint32_t end);

// The list of the next depth: for a wildcard every child of every listed node, for a token the
// child with that key where it exists. Keeps path order. Large lists are searched on the pool.
NodeList expand(const NodeList& list, std::optional<TokenId> element);

// Sum over the listed nodes of: the count of the child with key `element`, or the node's own count
// when `element` is a wildcard. 32-bit wrapping sum.
std::uint32_t count_last(const NodeList& list, std::optional<TokenId> element);

// Sum of the counts of the listed nodes.
std::uint32_t sum_counts(const NodeList& list);

// The list holding only the root of the trie.
NodeList root_list(const Corvela& trie);

}  // namespace corvela::node_ops
