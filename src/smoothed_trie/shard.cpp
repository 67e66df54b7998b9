// Followers with per-token classes, for putting shards together.
#include "smoothed_trie/shard.hpp"

#include <algorithm>
#include <limits>

#include "smoothing/followers.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"

namespace corvela {

void classed_followers(const Corvela& trie, const RuleContext& context, std::vector<TokenId>& keys,
                       std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes) {
  const std::uint64_t v = trie.vocabulary_size();
  // A context without wildcards names at most one node: its children, found by a walk, are the
  // followers as they stand (unless their keys repeat or leave the vocabulary: then the gather).
  if (std::all_of(context.begin(), context.end(), [](const auto& e) { return e.has_value(); })) {
    std::uint32_t depth = 0;
    NodeRange children = node_ops::children_of(trie, 0, 0);
    for (const auto& e : context) {
      const std::optional<std::uint32_t> at =
          depth < trie.depth() ? node_ops::find_key(trie.level(depth + 1), children, *e) : std::nullopt;
      if (!at) return;
      children = node_ops::children_of(trie, ++depth, *at);
    }
    Followers f;
    if (followers::from_children(trie, depth, children.begin, children.end, v, f)) {
      keys.insert(keys.end(), f.keys.begin(), f.keys.end());
      counts.insert(counts.end(), f.counts.begin(), f.counts.end());
      for (const std::uint32_t c : f.counts) classes.push_back(kernel::count_class(c));
      return;
    }
  }
  const std::shared_ptr<const NodeList> list = trie.get_node_list(context);
  thread_local followers::GatherScratch scratch;
  const followers::Gathered g =
      followers::gather(trie, *list, v, scratch, std::numeric_limits<std::uint64_t>::max());
  if (g.status == followers::Gathered::Status::out_of_vocabulary) throw IndexError(v, g.bad_key);
  const Followers& f = g.followers;
  keys.insert(keys.end(), f.keys.begin(), f.keys.end());
  counts.insert(counts.end(), f.counts.begin(), f.counts.end());
  classes.insert(classes.end(), f.classes.begin(), f.classes.end());
}

}  // namespace corvela
