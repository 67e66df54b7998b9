// Followers with per-token classes, for putting shards together.
#include "smoothed_trie/shard.hpp"

#include <limits>

#include "smoothing/followers.hpp"
#include "util/error.hpp"

namespace corvela {

void classed_followers(const Corvela& trie, const RuleContext& context, std::vector<TokenId>& keys,
                       std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes) {
  const std::uint64_t v = trie.vocabulary_size();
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
