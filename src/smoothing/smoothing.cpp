// Model identity and CACHE_S, the process-wide memo of smoothed distributions.
#include "smoothing/smoothing.hpp"

#include <atomic>

#include "followers/followers.hpp"
#include "smoothing/backoff.hpp"
#include "util/memory.hpp"

namespace corvela {
namespace {

// Ids start at 1 and are never reused within a process, so a cache key of a dropped model can never
// be matched by a later one.
std::atomic<std::uint64_t> g_next_model_id{1};

std::uint64_t next_model_id() { return g_next_model_id.fetch_add(1, std::memory_order_relaxed); }

// Heap bytes of a distribution: the vector object (inside the shared allocation) and its elements.
std::size_t weigh_distribution(const Distribution& d) { return sizeof(Distribution) + d.capacity() * sizeof(double); }

// Dropped bytes from which the freed heap is handed back to the system at once.
constexpr std::size_t kTrimBytes = std::size_t{64} << 20;

// Drops the entries computed by model `id`; hands large freed amounts back to the system.
void drop_entries(std::uint64_t id) {
  const std::size_t dropped = CACHE_S().erase_if([id](const SmoothingCacheKey& k) { return k.model_id == id; });
  if (dropped >= kTrimBytes) memory::trim();
}

}  // namespace

Smoothing::Smoothing() : id_(next_model_id()) {}

Smoothing::~Smoothing() { drop_entries(id_); }

void Smoothing::renew_id() {
  drop_entries(id_);
  id_ = next_model_id();
}

SharedDistribution Smoothing::base_of(const Corvela& trie) const {
  Followers root;
  if (trie.depth() > 0 && trie.root_count() > 0) {
    // Taken as the trie holds them: a base reads every root child, repeated keys included.
    followers::view_children(trie, 0, {0, static_cast<std::uint32_t>(trie.level_size(1))}, root);
  }
  return base(root, trie.root_count());
}

SharedDistribution Smoothing::smoothing(const std::shared_ptr<const Corvela>& trie, const RuleContext& context) const {
  return backoff_distribution(
      *trie, SmoothingCacheKey{id(), trie->id(), context}, [&] { return base_of(*trie); },
      [this](std::size_t k, std::shared_ptr<const TokenCountMap> map, const SharedDistribution& lower) {
        const std::uint64_t v = map->counts.size();
        return combine(k, followers::from_map(std::move(map)), v, lower);
      });
}

SmoothingCache& CACHE_S() {
  // Never destroyed: models may still be dropped while the process exits.
  static SmoothingCache* cache = new SmoothingCache(kSmoothingCacheEntries, kSmoothingCacheBytes, &weigh_distribution);
  return *cache;
}

}  // namespace corvela
