// KeyIndex: the nodes of one level of a trie grouped by key, for expanding a wide node list by one
// token without searching every listed node's children.
//
// nodes[offset[x], offset[x + 1]) are the indices of the level's nodes with key x, ascending (so
// in path order). Built on first use per (trie, level) and kept in a small process-wide registry
// (at most 16 indexes and 1 GiB together, the oldest dropped first);
// an index is only made for a level whose sibling keys are strictly ascending, where "the child
// with key x" is unique and the index gives exactly what a search would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvela {

class Levels;

struct KeyIndex {
  std::vector<std::uint32_t> offset;  // 65537 entries
  std::vector<std::uint32_t> nodes;

  std::size_t bytes() const { return (offset.size() + nodes.size()) * sizeof(std::uint32_t); }
};

// The index of level `depth` (>= 2) of `trie`, or nullptr when its sibling keys repeat or fall.
std::shared_ptr<const KeyIndex> key_index(const Levels& trie, std::uint32_t depth);

// The bytes of the indexes kept for `trie`'s levels.
std::size_t key_index_bytes(const Levels& trie);

}  // namespace corvela
