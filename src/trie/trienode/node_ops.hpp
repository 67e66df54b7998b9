// Operations on node lists shared by pattern search, counting and count maps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trie/trienode/key_index.hpp"
#include "trie/trienode/levels.hpp"
#include "trie/trienode/trie_node.hpp"

namespace corvela::node_ops {

// The nodes of a list of ascending ranges seen as one flat sequence: flat position p is the p-th
// listed node in path order. Lets parallel loops split a list into equal blocks.
struct FlatCursor {
  const std::vector<NodeRange>& ranges;
  std::vector<std::uint64_t> starts;  // starts[k] = nodes before range k; starts.back() = total
  explicit FlatCursor(const std::vector<NodeRange>& r) : ranges(r), starts(r.size() + 1, 0) {
    for (std::size_t k = 0; k < r.size(); ++k) starts[k + 1] = starts[k] + r[k].size();
  }
  std::uint64_t total() const { return starts.back(); }
  // Index of the range holding flat position `pos` (< total()).
  std::size_t range_at(std::uint64_t pos) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1);
  }
  // Node index at flat position `pos` (< total()).
  std::uint32_t node_at(std::uint64_t pos) const {
    const std::size_t k = range_at(pos);
    return static_cast<std::uint32_t>(ranges[k].begin + (pos - starts[k]));
  }
  // Calls f(flat position, node index) for the flat positions [from, to), in order.
  template <class F>
  void for_each(std::uint64_t from, std::uint64_t to, F&& f) const {
    for_each_range(from, to, [&](std::uint64_t pos, NodeRange r) {
      for (std::uint32_t i = 0; i < r.size(); ++i) f(pos + i, r.begin + i);
    });
  }
  // Calls f(flat position of r.begin, r) for the pieces r of the listed ranges that cover the flat
  // positions [from, to), in order: for readers that decode a range at once.
  template <class F>
  void for_each_range(std::uint64_t from, std::uint64_t to, F&& f) const {
    std::size_t k = from < total() ? range_at(from) : ranges.size();
    std::uint64_t pos = from;
    while (pos < to) {
      const NodeRange& r = ranges[k];
      const std::uint64_t off = pos - starts[k];
      const std::uint64_t n = std::min<std::uint64_t>(r.size() - off, to - pos);
      const auto b = static_cast<std::uint32_t>(r.begin + off);
      f(pos, NodeRange{b, static_cast<std::uint32_t>(b + n)});
      pos += n;
      ++k;
    }
  }
};

// Children of node `index` at `depth` as a range of level depth + 1 (empty at the deepest level).
NodeRange children_of(const Levels& trie, std::uint32_t depth, std::uint32_t index);

// Children of the node range r at `depth`: one contiguous range of the next level.
NodeRange children_of_range(const Levels& trie, std::uint32_t depth, NodeRange r);

// Appends [begin, end) to a list of ascending ranges, merging with the last range when adjacent.
void append_range(std::vector<NodeRange>& ranges, std::uint32_t begin, std::uint32_t end);

// The list of the next depth: for a wildcard every child of every listed node, for a token the
// child with that key where it exists. Keeps path order. Large lists are searched on the pool.
NodeList expand(const NodeList& list, std::optional<TokenId> element);

// The key index of a level (nullptr: none), for callers that keep their own and so skip the
// process-wide registry's lock on every expansion.
using IndexSource = std::function<const KeyIndex*(std::uint32_t depth)>;

// As expand(), with the key index of level list.depth + 1 from `index_of` (asked only for a wide
// list); an empty source searches without one.
NodeList expand(const NodeList& list, std::optional<TokenId> element, const IndexSource& index_of);

// Sum over the listed nodes of: the count of the child with key `element`, or the node's own count
// when `element` is a wildcard. 32-bit wrapping sum.
std::uint32_t count_last(const NodeList& list, std::optional<TokenId> element);

// Sum of the counts of the listed nodes.
std::uint32_t sum_counts(const NodeList& list);

// The list holding only the root of the trie.
NodeList root_list(const Levels& trie);

}  // namespace corvela::node_ops
