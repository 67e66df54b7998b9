// TrieNode and NodeList: handles into the compact levels of a Corvela trie.
//
// A node is addressed by (depth, index): depth 0 is the root (index 0), depth d >= 1 is entry
// `index` of level d. Within a level, nodes are in path order (ascending key at every level above),
// so the children of the node range [a, b) of level d are the range
// [first_child(a), first_child(b)) of level d + 1. A TrieNode is a plain handle; it does not keep
// its trie alive. A NodeList owns a reference to its trie, which keeps every node it lists alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trie/trienode/rule_context.hpp"
#include "util/types.hpp"

namespace corvela {

class Levels;

// Half-open range [begin, end) of node indices within one level.
struct NodeRange {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t size() const { return end - begin; }
  bool operator==(const NodeRange&) const = default;
};

// Nodes of one depth of one trie, in path order: ascending, disjoint ranges, adjacent ranges merged.
struct NodeList {
  std::shared_ptr<const Levels> owner;
  std::uint32_t depth = 0;
  std::vector<NodeRange> ranges;

  std::uint64_t size() const;
  bool empty() const { return ranges.empty(); }
  // Node indices in order (for tests and small lists).
  std::vector<std::uint32_t> indices() const;
  // Heap bytes, for cache accounting.
  std::size_t bytes() const { return sizeof(NodeList) + ranges.capacity() * sizeof(NodeRange); }
};

struct TrieNode {
  const Levels* trie = nullptr;
  std::uint32_t depth = 0;
  std::uint32_t index = 0;

  std::uint32_t count() const;
  // The token on the edge into this node; the root has none.
  std::optional<TokenId> key() const;
  // The range of this node's children in level depth + 1 (empty at the deepest level).
  NodeRange children() const;
  std::uint64_t child_count() const { return children().size(); }
  // Binary search among the children.
  std::optional<TrieNode> child(TokenId key) const;

  // The nodes at depth |pattern| below this node that match the pattern, in path order; empty for
  // the empty pattern (not this node).
  NodeList find_all_nodes(const RuleContext& pattern) const;
  // Count of the pattern below this node: the node's count for the empty pattern; a trailing
  // wildcard takes the matched parent's own count without expanding it.
  std::uint32_t get_count(const RuleContext& pattern) const;

  bool operator==(const TrieNode& o) const { return trie == o.trie && depth == o.depth && index == o.index; }
};

}  // namespace corvela
