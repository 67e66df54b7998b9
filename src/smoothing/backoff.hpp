// The backoff recursion both smoothing models share.
#pragma once

#include <optional>

#include "smoothing/smoothing.hpp"

namespace corvela {

// The distribution of key.context: from CACHE_S, or `base()` for the empty context, or else
// `combine(count_map, lower)` where `lower` is the distribution of the context without its last
// element, computed through the cache first. Every computed vector is cached under its context;
// a context whose computation throws is not. key.context is scratch for the shorter contexts
// (popped and pushed back) so that lookups allocate no keys; it is restored on return, not when an
// exception leaves.
template <class Base, class Combine>
SharedDistribution backoff_distribution(const Corvela& trie, SmoothingCacheKey& key, const Base& base,
                                        const Combine& combine) {
  if (auto hit = CACHE_S().get(key)) return hit;
  if (key.context.empty()) {
    SharedDistribution b = base();
    CACHE_S().insert(key, b);
    return b;
  }
  const std::shared_ptr<const TokenCountMap> map = trie.get_token_count_map(key.context);
  const std::optional<TokenId> last = key.context.back();
  key.context.pop_back();
  const SharedDistribution lower = backoff_distribution(trie, key, base, combine);
  key.context.push_back(last);
  SharedDistribution result = combine(*map, lower);
  CACHE_S().insert(key, result);
  return result;
}

}  // namespace corvela
