// Model identity and CACHE_S, the process-wide memo of smoothed distributions.
#include "smoothing/smoothing.hpp"

#include <atomic>

namespace corvela {
namespace {

// Ids start at 1 and are never reused within a process, so a cache key of a dropped model can never
// be matched by a later one.
std::atomic<std::uint64_t> g_next_model_id{1};

std::uint64_t next_model_id() { return g_next_model_id.fetch_add(1, std::memory_order_relaxed); }

// Heap bytes of a distribution: the vector object (inside the shared allocation) and its elements.
std::size_t weigh_distribution(const Distribution& d) { return sizeof(Distribution) + d.capacity() * sizeof(double); }

}  // namespace

Smoothing::Smoothing() : id_(next_model_id()) {}

void Smoothing::renew_id() { id_ = next_model_id(); }

SmoothingCache& CACHE_S() {
  static SmoothingCache cache(kSmoothingCacheEntries, kSmoothingCacheBytes, &weigh_distribution);
  return cache;
}

}  // namespace corvela
