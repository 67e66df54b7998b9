#include "trie/trienode/trie_node.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>

#include "trie/trienode/key_index.hpp"
#include "trie/trienode/levels.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/pool.hpp"

namespace corvela {
namespace {

// Lists smaller than this are handled on the calling thread: a parallel loop costs more.
constexpr std::uint64_t kParallelNodes = 8192;
// Lists at least this long are expanded by a token through the level's key index.
constexpr std::uint64_t kIndexedNodes = 64;
// Listed ranges with at most this many children are scanned rather than searched in the index.
constexpr std::uint32_t kScannedChildren = 32;

}  // namespace

namespace node_ops {

// Children of node `index` at `depth` as a range of level depth + 1.
NodeRange children_of(const Levels& trie, std::uint32_t depth, std::uint32_t index) {
  if (depth >= trie.depth()) return {0, 0};
  if (depth == 0) return {0, static_cast<std::uint32_t>(trie.level(1).size())};
  const auto& fc = trie.level(depth).first_child;
  return {fc[index], fc[index + 1]};
}

// Children of the node range [a, b) at `depth`: one contiguous range of the next level.
NodeRange children_of_range(const Levels& trie, std::uint32_t depth, NodeRange r) {
  if (depth >= trie.depth() || r.begin == r.end) return {0, 0};
  if (depth == 0) return {0, static_cast<std::uint32_t>(trie.level(1).size())};
  const auto& fc = trie.level(depth).first_child;
  return {fc[r.begin], fc[r.end]};
}

// Position of `key` among the keys [r.begin, r.end) of level d (ascending), or nullopt.
std::optional<std::uint32_t> find_key(const Level& level, NodeRange r, TokenId key) {
  const TokenId* first = level.key.data() + r.begin;
  const TokenId* last = level.key.data() + r.end;
  const TokenId* it = std::lower_bound(first, last, key);
  if (it == last || *it != key) return std::nullopt;
  return static_cast<std::uint32_t>(it - level.key.data());
}

void append_range(std::vector<NodeRange>& ranges, std::uint32_t begin, std::uint32_t end) {
  if (begin == end) return;
  if (!ranges.empty() && ranges.back().end == begin) {
    ranges.back().end = end;
  } else {
    ranges.push_back({begin, end});
  }
}

NodeList root_list(const Levels& trie) { return NodeList{trie.shared_from_this(), 0, {{0, 1}}}; }

NodeList expand(const NodeList& list, std::optional<TokenId> element) {
  const Levels& trie = *list.owner;
  NodeList out{list.owner, list.depth + 1, {}};
  if (list.depth >= trie.depth()) return out;
  if (!element) {
    for (const NodeRange& r : list.ranges) {
      const NodeRange c = children_of_range(trie, list.depth, r);
      append_range(out.ranges, c.begin, c.end);
    }
    return out;
  }
  const TokenId key = *element;
  const Level& next = trie.level(list.depth + 1);
  FlatCursor cursor(list.ranges);
  const std::uint64_t total = cursor.total();
  if (list.depth >= 1 && total >= kIndexedNodes) {
    if (auto index = key_index(trie, list.depth + 1)) {
      // The children of a listed range [b, e) are the range [fc[b], fc[e]) of the next level, so
      // the nodes keyed `key` below it are one run of the key's ascending node list: two binary
      // searches per listed range, whatever the number of listed nodes.
      const std::uint32_t* first = index->nodes.data() + index->offset[key];
      const std::uint32_t* const last = index->nodes.data() + index->offset[key + 1u];
      const auto& fc = trie.level(list.depth).first_child;
      const TokenId* keys = next.key.data();
      for (const NodeRange& r : list.ranges) {
        if (first == last) break;
        // A few children are one cache line of keys: scanning them beats two searches of a long
        // run. Siblings are strictly ascending, so each listed node has at most one such child.
        if (fc[r.end] - fc[r.begin] <= kScannedChildren) {
          for (std::uint32_t j = fc[r.begin]; j < fc[r.end]; ++j) {
            if (keys[j] == key) append_range(out.ranges, j, j + 1);
          }
          continue;
        }
        const std::uint32_t* a = std::lower_bound(first, last, fc[r.begin]);
        const std::uint32_t* b = std::lower_bound(a, last, fc[r.end]);
        for (const std::uint32_t* it = a; it != b; ++it) append_range(out.ranges, *it, *it + 1);
        first = b;
      }
      return out;
    }
  }
  auto search = [&](std::uint64_t from, std::uint64_t to, std::vector<NodeRange>& found) {
    cursor.for_each(from, to, [&](std::uint64_t, std::uint32_t node) {
      if (auto pos = find_key(next, children_of(trie, list.depth, node), key)) append_range(found, *pos, *pos + 1);
    });
  };
  if (total < kParallelNodes) {
    search(0, total, out.ranges);
    return out;
  }
  const std::uint64_t chunks = std::min<std::uint64_t>(256, (total + kParallelNodes - 1) / kParallelNodes);
  std::vector<std::vector<NodeRange>> parts(chunks);
  pool::run([&] {
    tbb::parallel_for(std::uint64_t{0}, chunks,
                      [&](std::uint64_t c) { search(total * c / chunks, total * (c + 1) / chunks, parts[c]); });
  });
  for (const auto& part : parts) {
    for (const NodeRange& r : part) append_range(out.ranges, r.begin, r.end);
  }
  return out;
}

std::uint32_t sum_counts(const NodeList& list) {
  const Levels& trie = *list.owner;
  if (list.empty()) return 0;
  if (list.depth == 0) return trie.root_count();
  const auto& count = trie.level(list.depth).count;
  FlatCursor cursor(list.ranges);
  const std::uint64_t total = cursor.total();
  auto sum = [&](std::uint64_t from, std::uint64_t to) {
    std::uint32_t s = 0;
    cursor.for_each(from, to, [&](std::uint64_t, std::uint32_t node) { s += count[node]; });
    return s;
  };
  if (total < kParallelNodes) return sum(0, total);
  return pool::run([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, total, kParallelNodes), std::uint32_t{0},
        [&](const tbb::blocked_range<std::uint64_t>& r, std::uint32_t acc) { return acc + sum(r.begin(), r.end()); },
        [](std::uint32_t a, std::uint32_t b) { return a + b; });
  });
}

std::uint32_t count_last(const NodeList& list, std::optional<TokenId> element) {
  if (!element) return sum_counts(list);
  return sum_counts(expand(list, element));
}

}  // namespace node_ops

std::uint64_t NodeList::size() const {
  std::uint64_t n = 0;
  for (const NodeRange& r : ranges) n += r.size();
  return n;
}

std::vector<std::uint32_t> NodeList::indices() const {
  std::vector<std::uint32_t> out;
  out.reserve(size());
  for (const NodeRange& r : ranges) {
    for (std::uint32_t i = r.begin; i < r.end; ++i) out.push_back(i);
  }
  return out;
}

std::uint32_t TrieNode::count() const { return depth == 0 ? trie->root_count() : trie->level(depth).count[index]; }

std::optional<TokenId> TrieNode::key() const {
  if (depth == 0) return std::nullopt;
  return trie->level(depth).key[index];
}

NodeRange TrieNode::children() const { return node_ops::children_of(*trie, depth, index); }

std::optional<TrieNode> TrieNode::child(TokenId k) const {
  if (depth >= trie->depth()) return std::nullopt;
  auto pos = node_ops::find_key(trie->level(depth + 1), children(), k);
  if (!pos) return std::nullopt;
  return TrieNode{trie, depth + 1, *pos};
}

NodeList TrieNode::find_all_nodes(const RuleContext& pattern) const {
  NodeList list{trie->shared_from_this(), depth, {{index, index + 1}}};
  if (pattern.empty()) {
    list.ranges.clear();
    return list;
  }
  for (const auto& element : pattern) {
    list = node_ops::expand(list, element);
    if (list.empty()) {
      list.depth = depth + static_cast<std::uint32_t>(pattern.size());
      break;
    }
  }
  return list;
}

std::uint32_t TrieNode::get_count(const RuleContext& pattern) const {
  if (pattern.empty()) return count();
  NodeList list{trie->shared_from_this(), depth, {{index, index + 1}}};
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    list = node_ops::expand(list, pattern[i]);
    if (list.empty()) return 0;
  }
  return node_ops::count_last(list, pattern.back());
}

}  // namespace corvela
