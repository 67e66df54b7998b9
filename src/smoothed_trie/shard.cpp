// Count maps with per-token classes, for putting shards together.
#include "smoothed_trie/shard.hpp"

#include <algorithm>

#include "trie/trienode/trie_node.hpp"
#include "util/error.hpp"

namespace corvela {

void classed_count_map(const Corvela& trie, const RuleContext& context, std::span<std::uint32_t> counts,
                       std::span<std::uint8_t> classes) {
  const std::uint64_t v = trie.vocabulary_size();
  std::fill(counts.begin(), counts.end(), 0u);
  std::fill(classes.begin(), classes.end(), std::uint8_t{0});
  const std::shared_ptr<const NodeList> list = trie.get_node_list(context);
  if (list->depth >= trie.depth()) return;
  const Corvela::Level& level = trie.level(list->depth + 1);
  auto visit = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t j = first; j < last; ++j) {
      const TokenId key = level.key[j];
      const std::uint32_t c = level.count[j];
      if (key >= v) throw IndexError(v, key);
      counts[key] += c;
      classes[key] |= c == 1 ? kSeenOnce : c == 2 ? kSeenTwice : kSeenOther;
    }
  };
  if (list->depth == 0) {
    if (!list->ranges.empty()) visit(0, level.size());
    return;
  }
  const auto& first_child = trie.level(list->depth).first_child;
  for (const NodeRange& r : list->ranges) visit(first_child[r.begin], first_child[r.end]);
}

}  // namespace corvela
