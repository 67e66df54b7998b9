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

NodeRange children_of(const Levels& trie, std::uint32_t depth, std::uint32_t index) {
  return trie.visit([&](const auto& t) { return t.children(depth, index); });
}

NodeRange children_of_range(const Levels& trie, std::uint32_t depth, NodeRange r) {
  return trie.visit([&](const auto& t) { return t.children(depth, r); });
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

namespace {

template <class E>
NodeList expand_in(const LevelStack<E>& trie, const NodeList& list, std::optional<TokenId> element,
                   const IndexSource& index_of) {
  NodeList out{list.owner, list.depth + 1, {}};
  if (list.depth >= trie.depth()) return out;
  if (!element) {
    for (const NodeRange& r : list.ranges) {
      const NodeRange c = trie.children(list.depth, r);
      append_range(out.ranges, c.begin, c.end);
    }
    return out;
  }
  const TokenId key = *element;
  const E& next = trie.level(list.depth + 1);
  std::uint64_t total = 0;
  for (const NodeRange& r : list.ranges) total += r.size();
  if (list.depth >= 1 && total >= kIndexedNodes) {
    if (const KeyIndex* index = index_of ? index_of(list.depth + 1) : nullptr) {
      // The children of a listed range [b, e) are the range [fc[b], fc[e]) of the next level, so
      // the nodes keyed `key` below it are one run of the key's ascending node list: two binary
      // searches per listed range, whatever the number of listed nodes.
      const std::uint32_t* first = index->nodes.data() + index->offset[key];
      const std::uint32_t* const last = index->nodes.data() + index->offset[key + 1u];
      const E& here = trie.level(list.depth);
      for (const NodeRange& r : list.ranges) {
        if (first == last) break;
        const NodeRange c = here.children(r);
        // A few children are one cache line of keys: scanning them beats two searches of a long
        // run. Siblings are strictly ascending, so each listed node has at most one such child.
        // (The children of a range of listed nodes are several sibling runs, not one sorted run.)
        if (c.size() <= kScannedChildren) {
          if constexpr (std::is_same_v<E, PlainLevel>) {
            for (std::uint32_t j = c.begin; j < c.end; ++j) {
              if (next.key(j) == key) append_range(out.ranges, j, j + 1);
            }
          } else {
            TokenId keys[kScannedChildren];  // one walk of the coded keys, not a search per child
            next.keys(c, keys);
            for (std::uint32_t j = c.begin; j < c.end; ++j) {
              if (keys[j - c.begin] == key) append_range(out.ranges, j, j + 1);
            }
          }
          continue;
        }
        const std::uint32_t* a = std::lower_bound(first, last, c.begin);
        const std::uint32_t* b = std::lower_bound(a, last, c.end);
        for (const std::uint32_t* it = a; it != b; ++it) append_range(out.ranges, *it, *it + 1);
        first = b;
      }
      return out;
    }
  }
  if (total < kParallelNodes) {
    for (const NodeRange& r : list.ranges) {
      for (std::uint32_t node = r.begin; node < r.end; ++node) {
        if (auto pos = next.find(trie.children(list.depth, node), key)) append_range(out.ranges, *pos, *pos + 1);
      }
    }
    return out;
  }
  // A wide list is split into equal blocks of nodes, searched on the pool.
  const FlatCursor cursor(list.ranges);
  auto search = [&](std::uint64_t from, std::uint64_t to, std::vector<NodeRange>& found) {
    cursor.for_each(from, to, [&](std::uint64_t, std::uint32_t node) {
      if (auto pos = next.find(trie.children(list.depth, node), key)) append_range(found, *pos, *pos + 1);
    });
  };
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

template <class E>
std::uint32_t sum_counts_in(const LevelStack<E>& trie, const NodeList& list) {
  const E& level = trie.level(list.depth);
  FlatCursor cursor(list.ranges);
  const std::uint64_t total = cursor.total();
  auto sum = [&](std::uint64_t from, std::uint64_t to) {
    std::uint32_t s = 0;
    cursor.for_each_range(from, to, [&](std::uint64_t, NodeRange r) {
      for_each_count(level, r, [&](std::uint32_t c) { s += c; });
    });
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

}  // namespace

NodeList expand(const NodeList& list, std::optional<TokenId> element) {
  std::shared_ptr<const KeyIndex> held;
  const IndexSource from_registry = [&](std::uint32_t depth) {
    held = key_index(*list.owner, depth);
    return held.get();
  };
  return list.owner->visit([&](const auto& t) { return expand_in(t, list, element, from_registry); });
}

NodeList expand(const NodeList& list, std::optional<TokenId> element, const IndexSource& index_of) {
  return list.owner->visit([&](const auto& t) { return expand_in(t, list, element, index_of); });
}

std::uint32_t sum_counts(const NodeList& list) {
  const Levels& trie = *list.owner;
  if (list.empty()) return 0;
  if (list.depth == 0) return trie.root_count();
  return trie.visit([&](const auto& t) { return sum_counts_in(t, list); });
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

std::uint32_t TrieNode::count() const {
  if (depth == 0) return trie->root_count();
  return trie->visit([&](const auto& t) { return t.level(depth).count(index); });
}

std::optional<TokenId> TrieNode::key() const {
  if (depth == 0) return std::nullopt;
  return trie->visit([&](const auto& t) { return t.level(depth).key(index); });
}

NodeRange TrieNode::children() const { return node_ops::children_of(*trie, depth, index); }

std::optional<TrieNode> TrieNode::child(TokenId k) const {
  if (depth >= trie->depth()) return std::nullopt;
  auto pos = trie->visit([&](const auto& t) { return t.level(depth + 1).find(t.children(depth, index), k); });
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
