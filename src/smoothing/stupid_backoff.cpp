// Stupid backoff: relative frequencies, backing off by a fixed factor through CACHE_S.
#include "smoothing/stupid_backoff.hpp"

#include <new>

#include "smoothing/backoff.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace corvela {
namespace {

// The base distribution, `n` entries: each token's relative frequency as the first token of a
// window (its root child's count over the root count), zeros when the trie has no windows. Root
// children whose id is not below `n` have no entry. `n` may come from a file; a length no vector
// can have is an allocation failure like any other.
std::shared_ptr<const Distribution> base(const Corvela& trie, std::uint64_t n) {
  if (n > Distribution().max_size()) throw std::bad_alloc();
  auto b = std::make_shared<Distribution>(static_cast<std::size_t>(n), 0.0);
  if (trie.root_count() == 0 || trie.depth() == 0) return b;
  const Corvela::Level& l1 = trie.level(1);
  const double total = trie.root_count();
  for (std::size_t i = 0; i < l1.size(); ++i) {
    const TokenId key = l1.key[i];
    if (key < n) (*b)[key] += static_cast<double>(l1.count[i]) / total;
  }
  return b;
}

// Relative frequency where the token follows the context, else the factor times the shorter
// context's score.
SharedDistribution combine(const StupidBackoff& model, const TokenCountMap& map, const SharedDistribution& lower) {
  const std::vector<std::uint32_t>& counts = map.counts;
  const std::size_t v = counts.size();
  const Distribution& l = *lower;
  if (l.size() < v) throw IndexError(l.size(), l.size());
  const double t = map.total;
  const double factor = model.backoff_factor();
  auto r = std::make_shared<Distribution>(v);
  double* out = r->data();
  for (std::size_t i = 0; i < v; ++i) {
    const std::uint32_t c = counts[i];
    out[i] = c > 0 ? static_cast<double>(c) / t : factor * l[i];
  }
  return r;
}

}  // namespace

SharedDistribution StupidBackoff::smoothing(const std::shared_ptr<const Corvela>& trie,
                                            const RuleContext& context) const {
  return backoff_distribution(
      *trie, SmoothingCacheKey{id(), trie->id(), context}, [&] { return base(*trie, p_.vocabulary_size); },
      [this](std::size_t, const TokenCountMap& map, const SharedDistribution& lower) {
        return combine(*this, map, lower);
      });
}

void StupidBackoff::reset_cache(const Corvela& trie) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Resetting stupid backoff cache"));
  CACHE_S().clear();
  CACHE_S().insert({id(), trie.id(), {}}, base(trie, p_.vocabulary_size));
}

}  // namespace corvela
