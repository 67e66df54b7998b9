// A level's arrays for the distance calls: kept across positions and recycled, made, and summed for KL.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "analysis/distance_rows.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"

namespace corvela::analysis {

namespace {

// For each of the n followers `keys` of a level: rl[2m + 1] = below_rl[2i], i the follower's index in
// the level below, indexed by `bits` and `rank` as above (a follower missing there reads entry 0);
// returns how many are missing. The lookups do not wait on each other.
[[gnu::always_inline]] inline std::size_t from_indexed_body(const TokenId* keys, std::size_t n,
                                                           const std::uint64_t* bits, const std::uint32_t* rank,
                                                           const double* below_rl, double* rl) {
  std::size_t missing = 0;
  for (std::size_t m = 0; m < n; ++m) {
    const TokenId w = keys[m];
    const std::uint64_t word = bits[w >> 6];
    const std::uint64_t under = word & ((std::uint64_t{1} << (w & 63)) - 1);
    const bool found = (word >> (w & 63)) & 1;
    const std::size_t i = rank[w >> 6] + static_cast<std::size_t>(std::popcount(under));
    rl[2 * m + 1] = below_rl[found ? 2 * i : 0];
    missing += static_cast<std::size_t>(!found);
  }
  return missing;
}
std::size_t from_indexed(const TokenId* keys, std::size_t n, const std::uint64_t* bits, const std::uint32_t* rank,
                         const double* below_rl, double* rl) {
  return from_indexed_body(keys, n, bits, rank, below_rl, rl);
}
CORVELA_POPCNT std::size_t from_indexed_popcnt(const TokenId* keys, std::size_t n, const std::uint64_t* bits,
                                               const std::uint32_t* rank, const double* below_rl, double* rl) {
  return from_indexed_body(keys, n, bits, rank, below_rl, rl);
}

}  // namespace

// The thread's kept arrays, once the memo has dropped its levels (a new generation) or they exceed
// kKeptArrayBytes: they go to the spares with their capacity, up to the bound.
void DistanceRows::recycle_levels(std::uint64_t generation, Scratch& s) {
if (generation != s.kept_generation || s.kept_bytes > kKeptArrayBytes) {
  // The arrays go to the spares with their capacity, up to the bound.
  for (LevelArrays& arrays : s.kept) {
    if (s.spare_bytes + arrays.bytes() > kKeptArrayBytes) continue;
    s.spare_bytes += arrays.bytes();
    s.spare.push_back(std::move(arrays));
  }
  s.kept.clear();
  s.kept_index.clear();
  s.kept_bytes = 0;
  s.kept_generation = generation;
}
}

// The arrays of level l of the chain (a level the memo keeps), from the thread's store or made.
const LevelArrays& DistanceRows::kept_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0,
                                             Scratch& s) const {
  if (const LevelArrays* kept = s.kept_of(chain.levels[l])) return *kept;
  LevelArrays& a = s.kept.emplace_back();
  if (!s.spare.empty()) {
    s.spare_bytes -= s.spare.back().bytes();
    a = std::move(s.spare.back());
    s.spare.pop_back();
  }
  fill_arrays(chain, l, j0, s, a);
  s.kept_bytes += a.bytes();
  s.kept_index.find_or_add(chain.levels[l], s.kept.size() - 1);
  return a;
}

// The first index at or after `from` whose key is not below w (keys ascending): steps that double
// from `from`, then a binary search in the last step, so a key close to the previous one (the
// usual case: a context's followers are among its suffix's) costs a few compares, a far one
// O(log distance).
std::size_t DistanceRows::gallop(const Array<TokenId>& keys, std::size_t from, TokenId w) {
  const std::size_t n = keys.size();
  if (from >= n || !(keys[from] < w)) return from;
  // Invariant: keys[lo] < w; the answer lies in (lo, hi].
  std::size_t lo = from, step = 1, hi = from + 1;
  while (hi < n && keys[hi] < w) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  hi = std::min(hi, n);
  return static_cast<std::size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                                   keys.begin() + static_cast<std::ptrdiff_t>(hi), w) -
                                  keys.begin());
}

// The arrays of level l of the chain (above the base j0): R_l and gamma_l R_l-1 at its followers,
// R_l-1 from the arrays of the level below when the thread keeps them, else through the chain's
// counts. In separate passes, each a plain loop without calls or data-dependent jumps where it
// can be: listing the followers with their shares, gathering R_l-1, then R_l and L.
void DistanceRows::fill_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s,
                               LevelArrays& e) const {
  const PointModel::Level& lv = *chain.levels[l];
  const double* b = bases_[j0].data();
  const LevelArrays* below = nullptr;
  if (l > j0) {
    below = s.kept_of(chain.levels[l - 1]);
  }
  e.shares = 0.0;
  e.all_finite = true;
  const kernel::Discounts d = pm_.discounts_of(l + 1);
  const double total = static_cast<double>(lv.followers.stats.total);
  const bool tv = metric_ == Metric::total_variation;
  // The followers as arrays: the level's own, or a count map's tokens listed once.
  const TokenId* from_keys = lv.followers.keys.data();
  const std::uint32_t* from_counts = lv.followers.counts.data();
  std::size_t size = lv.followers.keys.size();
  if (lv.followers.map) {
    const std::vector<std::uint32_t>& counts = lv.followers.map->counts;
    s.map_keys.resize(counts.size());
    for (std::size_t w = 0; w < counts.size(); ++w) s.map_keys[w] = static_cast<TokenId>(w);
    from_keys = s.map_keys.data();
    from_counts = counts.data();
    size = counts.size();
  }
  // Written by index into arrays sized for every listed token, then cut to those with a count:
  // the arrays keep their capacity from an earlier level (Scratch::spare), so nothing is allocated
  // while it suffices, and emptied first, so that a larger one does not copy the old entries.
  e.keys.clear();
  e.rl.clear();
  e.keys.resize(size);
  e.rl.resize(2 * size);
  TokenId* keys = e.keys.data();
  double* rl = e.rl.data();
  // Pass 1: the followers with a count and their shares a_w = max(c - D(c), 0) / T, D(c) read
  // from a table by min(c, 3) (c = 0 is never kept), as kernel::Discounts::share() computes it.
  const double discount[4] = {d.d3, d.d1, d.d2, d.d3};
  std::size_t n = 0;
  for (std::size_t m = 0; m < size; ++m) {
    const std::uint32_t c = from_counts[m];
    const double kept = static_cast<double>(c) - discount[std::min<std::uint32_t>(c, 3)];
    keys[n] = from_keys[m];
    rl[2 * n] = (kept > 0.0 ? kept : 0.0) / total;
    n += static_cast<std::size_t>(c != 0);
  }
  // Pass 2: R_l-1 at each follower into the place of L.
  if (l == j0) {
    for (std::size_t m = 0; m < n; ++m) rl[2 * m + 1] = b[keys[m]];
  } else if (below && !below->key_bits.empty()) {
    // Each follower's index in the level below from its id: lookups that do not wait on each other.
    const std::size_t missing =
        (has_popcnt() ? from_indexed_popcnt : from_indexed)(keys, n, below->key_bits.data(), below->key_rank.data(),
                                                            below->rl.data(), rl);
    for (std::size_t m = 0; missing != 0 && m < n; ++m) {
      if (!below->has(keys[m])) rl[2 * m + 1] = pm_.raw_from(chain, j0, l, keys[m], b[keys[m]]);
    }
  } else if (below) {
    // A context's followers are among its suffix's: the next one lies past the previous.
    const TokenId* bk = below->keys.data();
    const double* br = below->rl.data();
    const std::size_t bn = below->keys.size();
    std::size_t from = 0;
    for (std::size_t m = 0; m < n; ++m) {
      const TokenId w = keys[m];
      from = gallop(below->keys, from, w);
      rl[2 * m + 1] = from < bn && bk[from] == w ? br[2 * from] : pm_.raw_from(chain, j0, l, w, b[w]);
    }
  } else {
    for (std::size_t m = 0; m < n; ++m) rl[2 * m + 1] = pm_.raw_from(chain, j0, l, keys[m], b[keys[m]]);
  }
  // Pass 3: R_l = gamma R_l-1 + a (as PointModel::raw() steps a level, so R_l is the value the
  // point queries give) and L = gamma R_l-1.
  const double gamma = lv.gamma;
  double shares = 0.0;
  for (std::size_t m = 0; m < n; ++m) {
    const double r = kernel::interpolate(gamma, rl[2 * m + 1], rl[2 * m]);
    const double lower = gamma * rl[2 * m + 1];
    rl[2 * m] = r;
    rl[2 * m + 1] = lower;
    shares += r - lower;
  }
  e.keys.resize(n);
  e.rl.resize(2 * n);
  e.shares = tv ? shares : 0.0;
  e.key_bits.clear();
  e.key_rank.clear();
  if (tv && n >= kIndexedFollowers * ((v_ + 63) / 64)) {
    const std::size_t words = (v_ + 63) / 64;
    e.key_bits.resize(words);
    e.key_rank.resize(words);
    std::uint64_t* bits = e.key_bits.data();
    std::fill(bits, bits + words, std::uint64_t{0});
    for (std::size_t m = 0; m < n; ++m) bits[keys[m] >> 6] |= std::uint64_t{1} << (keys[m] & 63);
    std::uint32_t before = 0;
    for (std::size_t i = 0; i < words; ++i) {
      e.key_rank[i] = before;
      before += static_cast<std::uint32_t>(std::popcount(bits[i]));
    }
  }
  if (tv) {
    e.log_ratio.clear();
    return;
  }
  e.log_ratio.clear();
  e.log_ratio.resize(n);
  double* log_ratios = e.log_ratio.data();
  bool all_finite = true;
  for (std::size_t m = 0; m < n; ++m) {
    // One log of the ratio: within a unit of the last place of the difference of two logs.
    const double r = rl[2 * m], lower = rl[2 * m + 1];
    const double lr = r > 0.0 && lower > 0.0 ? std::log(r / lower) : std::numeric_limits<double>::quiet_NaN();
    all_finite = all_finite && std::isfinite(lr);
    log_ratios[m] = lr;
  }
  e.all_finite = all_finite;
}

// The sum over a level's followers of q_w log_ratio_w (each at least 0), in two compensated lanes.
template <class T>
double DistanceRows::dot_at(const T* q, const LevelArrays& a) {
  const TokenId* keys = a.keys.data();
  const double* lr = a.log_ratio.data();
  const std::size_t n = a.keys.size();
  kernel::CompensatedSum lane0, lane1;
  std::size_t m = 0;
  for (; m + 2 <= n; m += 2) {
    lane0.add(static_cast<double>(q[keys[m]]) * lr[m]);
    lane1.add(static_cast<double>(q[keys[m + 1]]) * lr[m + 1]);
  }
  if (m < n) lane0.add(static_cast<double>(q[keys[m]]) * lr[m]);
  return lane0.value() + lane1.value();
}

// KL: the sum over a level's followers with q > 0 of q (log R_c - log(gamma_c R_c')) into `sum`;
// false where one of those logs is not finite.
bool DistanceRows::kl_sum(const LevelArrays& a, const Scratch& s, double& sum) {
  sum = 0.0;
  if (a.all_finite) {
    // q = 0 adds 0: no test, no branch.
    sum = s.q_float ? dot_at(s.q_float, a) : dot_at(s.q.data(), a);
    return true;
  }
  kernel::CompensatedSum d;
  for (std::size_t m = 0; m < a.keys.size(); ++m) {
    const double x = s.q[a.keys[m]];
    if (!(x > 0.0)) continue;
    if (!std::isfinite(a.log_ratio[m])) return false;
    d.add(x * a.log_ratio[m]);
  }
  sum = d.value();
  return true;
}

}  // namespace corvela::analysis
