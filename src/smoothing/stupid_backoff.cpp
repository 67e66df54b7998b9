// Stupid backoff: relative frequencies, backing off by a fixed factor through CACHE_S.
#include "smoothing/stupid_backoff.hpp"

#include <new>

#include "followers/followers.hpp"
#include "smoothing/registry.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace corvela {

SharedDistribution StupidBackoff::base(const Followers& root, double windows) const {
  // The length may come from a file; a length no vector can have is an allocation failure like
  // any other.
  const std::uint64_t n = p_.vocabulary_size;
  if (n > Distribution().max_size()) throw std::bad_alloc();
  auto b = std::make_shared<Distribution>(static_cast<std::size_t>(n), 0.0);
  if (windows == 0.0) return b;
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const TokenId key = root.keys[i];
    if (key < n) (*b)[key] += static_cast<double>(root.counts[i]) / windows;
  }
  return b;
}

SharedDistribution StupidBackoff::combine(std::size_t, const Followers& f, std::uint64_t v,
                                          const SharedDistribution& lower) const {
  const Distribution& l = *lower;
  if (l.size() < v) throw IndexError(l.size(), l.size());
  const double t = static_cast<double>(f.stats.total);
  const double factor = p_.backoff_factor;
  auto r = std::make_shared<Distribution>(v);
  double* out = r->data();
  for (std::size_t i = 0; i < v; ++i) out[i] = factor * l[i];
  f.for_each([&](TokenId w, std::uint32_t c) {
    if (w < v) out[w] = static_cast<double>(c) / t;
  });
  return r;
}

const SmoothingKindRow& StupidBackoff::kind() const { return smoothing_kind(std::string(kStupidBackoffName)); }

void StupidBackoff::reset_cache(const Corvela& trie) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Resetting stupid backoff cache"));
  CACHE_S().clear();
  CACHE_S().insert({id(), trie.id(), {}}, base_of(trie));
}

}  // namespace corvela
