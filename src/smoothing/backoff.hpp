// The backoff recursion both smoothing models share.
#pragma once

#include <optional>

#include "smoothing/smoothing.hpp"

namespace corvela {

// The distribution of key.context: from CACHE_S, or `base()` for the empty context, or else
// `combine(k, count_map, lower)` (k: the context's length) where `lower` is the distribution of the context without its
// first element (the one farthest from the predicted token), computed through the cache first. Every computed vector is
// cached under its context; a context whose computation throws is not.
template <class Base, class Combine>
SharedDistribution backoff_distribution(const Corvela& trie, const SmoothingCacheKey& key, const Base& base,
                                        const Combine& combine) {
  if (auto hit = CACHE_S().get(key)) return hit;
  if (key.context.empty()) {
    SharedDistribution b = base();
    CACHE_S().insert(key, b);
    return b;
  }
  std::shared_ptr<const TokenCountMap> map = trie.get_token_count_map(key.context);
  SmoothingCacheKey shorter{key.model_id, key.trie_id, RuleContext(key.context.begin() + 1, key.context.end())};
  const SharedDistribution lower = backoff_distribution(trie, shorter, base, combine);
  SharedDistribution result = combine(key.context.size(), std::move(map), lower);
  CACHE_S().insert(key, result);
  return result;
}

}  // namespace corvela
