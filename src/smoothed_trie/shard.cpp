// Followers with per-token classes, for putting shards together.
#include "smoothed_trie/shard.hpp"

#include <algorithm>

#include "trie/trienode/trie_node.hpp"
#include "util/error.hpp"

namespace corvela {

void classed_followers(const Corvela& trie, const RuleContext& context, std::vector<TokenId>& keys,
                       std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes) {
  const std::uint64_t v = trie.vocabulary_size();
  const std::shared_ptr<const NodeList> list = trie.get_node_list(context);
  if (list->depth >= trie.depth() || list->ranges.empty()) return;
  const Corvela::Level& level = trie.level(list->depth + 1);
  // (key, count) of every child of a matched node, in path order: ascending keys within a node.
  std::vector<std::pair<TokenId, std::uint32_t>> children;
  auto collect = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t j = first; j < last; ++j) {
      if (level.key[j] >= v) throw IndexError(v, level.key[j]);
      children.emplace_back(level.key[j], level.count[j]);
    }
  };
  std::size_t nodes = 1;
  if (list->depth == 0) {
    collect(0, level.size());
  } else {
    const auto& first_child = trie.level(list->depth).first_child;
    nodes = 0;
    for (const NodeRange& r : list->ranges) {
      collect(first_child[r.begin], first_child[r.end]);
      nodes += r.size();
    }
  }
  // Several nodes' children interleave; one node's are already in key order.
  if (nodes > 1) {
    std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (std::size_t i = 0; i < children.size();) {
    const TokenId key = children[i].first;
    std::uint32_t count = 0;
    std::uint8_t bits = 0;
    for (; i < children.size() && children[i].first == key; ++i) {
      const std::uint32_t c = children[i].second;
      count += c;
      bits = static_cast<std::uint8_t>(bits | (c == 1 ? kSeenOnce : c == 2 ? kSeenTwice : kSeenOther));
    }
    keys.push_back(key);
    counts.push_back(count);
    classes.push_back(bits);
  }
}

}  // namespace corvela
