// Total variation: the row's marked entries, their classes per base and per shared level, and each
// rule's distance assembled from those sums with the bound on its rounding.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "analysis/distance_rows.hpp"
#include "analysis/reference_row.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"

namespace corvela::analysis {

namespace {

// The followers (by index into `out`, by id into `out_w`) of a level indexed by `keys` (a bitmap of
// its followers, `words` words) and `rank` (the index of each word's first follower) whose bit is
// set in `bits`; returns how many. A word of each bitmap at a time, then one step per match.
[[gnu::always_inline]] inline std::size_t marked_indexed_body(const std::uint64_t* bits, const std::uint64_t* keys,
                                                             const std::uint32_t* rank, std::size_t words,
                                                             std::uint32_t* out, TokenId* out_w) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t word = keys[i];
    for (std::uint64_t x = bits[i] & word; x != 0; x &= x - 1) {
      const auto at = static_cast<unsigned>(std::countr_zero(x));
      out[n] = rank[i] + static_cast<std::uint32_t>(std::popcount(word & ((std::uint64_t{1} << at) - 1)));
      out_w[n] = static_cast<TokenId>(i * 64 + at);
      ++n;
    }
  }
  return n;
}
std::size_t marked_indexed(const std::uint64_t* bits, const std::uint64_t* keys, const std::uint32_t* rank,
                           std::size_t words, std::uint32_t* out, TokenId* out_w) {
  return marked_indexed_body(bits, keys, rank, words, out, out_w);
}
CORVELA_POPCNT std::size_t marked_indexed_popcnt(const std::uint64_t* bits, const std::uint64_t* keys,
                                                 const std::uint32_t* rank, std::size_t words, std::uint32_t* out,
                                                 TokenId* out_w) {
  return marked_indexed_body(bits, keys, rank, words, out, out_w);
}

// x where `keep` holds, else +0, without a jump: a conditional expression of doubles is often made
// a jump, which mispredicts where the condition is close to random (a class of a row's entries).
inline double kept_if(bool keep, double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - static_cast<std::uint64_t>(keep)));
}

}  // namespace

// sums[c] = sum_k |ts[c] xs[k] - qs[k]| over the n entries, directly for a few t's, else bucketed.
void DistanceRows::middle_abs_sums(const std::vector<double>& ts, const double* xs, const double* qs, std::size_t n,
                                   PiecewiseAbs& buckets, std::vector<double>& sums) {
  if (ts.size() <= kDirectAbsSums) {
    abs_sums_direct(ts, xs, qs, n, sums);
    return;
  }
  buckets.start(ts);
  for (std::size_t k = 0; k < n; ++k) buckets.add(xs[k], xs[k] > 0.0 ? 1.0 / xs[k] : 0.0, qs[k]);
  buckets.finish(sums);
}

// The followers of a level whose entry of the row is marked in `bits`: their indexes at the front
// of `out`, their ids at the front of `out_w` (room for every follower each); returns how many.
// Reads the keys in order and a bitmap of V bits, which stays in the nearest cache; branch-free,
// as which ones pass is close to random.
std::size_t DistanceRows::marked_followers(const std::uint64_t* bits, const TokenId* keys, std::size_t size,
                                           std::uint32_t* out, TokenId* out_w) {
  std::size_t n = 0;
  for (std::size_t m = 0; m < size; ++m) {
    const TokenId w = keys[m];
    out[n] = static_cast<std::uint32_t>(m);
    out_w[n] = w;
    n += static_cast<std::size_t>((bits[w >> 6] >> (w & 63)) & 1);
  }
  return n;
}
// The same for an indexed level, word by word of the two bitmaps: O(V / 64) plus the matches.
std::size_t DistanceRows::marked_followers(const std::uint64_t* bits, const LevelArrays& a, std::uint32_t* out,
                                           TokenId* out_w) {
  return has_popcnt() ? marked_indexed_popcnt(bits, a.key_bits.data(), a.key_rank.data(), a.key_bits.size(), out, out_w)
                      : marked_indexed(bits, a.key_bits.data(), a.key_rank.data(), a.key_bits.size(), out, out_w);
}

// Classes the n marked followers of a level exactly, without branches: the sums of R - L over the
// top ones (q > t_max R) into `top` and over the middle ones (neither top nor light, q <= t_min L)
// into `middle`, the middle ones' (R, L, q) gathered into the scratch's mid arrays; returns how
// many are middle. Their R and L lie at scattered places of arrays larger than the cache: fetched
// a few followers ahead.
template <class T>
std::size_t DistanceRows::class_followers(const T* q, const LevelArrays& a, const std::uint32_t* kept,
                                          const TokenId* kept_w, std::size_t n, double t_min, double t_max, Scratch& s,
                                          double& top, double& middle) {
  constexpr std::size_t kAhead = 16;
  const double* rl = a.rl.data();
  double* mid_r = s.mid_r.data();
  double* mid_lower = s.mid_lower.data();
  double* mid_q = s.mid_q.data();
  std::size_t nm = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) __builtin_prefetch(rl + 2 * std::size_t{kept[k + kAhead]});
    const std::size_t m = kept[k];
    const auto x = static_cast<double>(q[kept_w[k]]);
    const double r = rl[2 * m], lower = rl[2 * m + 1];
    const bool is_light = x <= t_min * lower, is_top = x > t_max * r;
    const bool is_middle = !is_light && !is_top;
    top += kept_if(is_top, r - lower);
    middle += kept_if(is_middle, r - lower);
    mid_r[nm] = r;
    mid_lower[nm] = lower;
    mid_q[nm] = x;
    nm += static_cast<std::size_t>(is_middle);
  }
  return nm;
}

// TV: E_c at the t of every rule through each kept level, added to the rules' inside. With
// R_w >= L_w = gamma_c R_c',w (the share is never negative), a follower with q_w <= t_min L_w
// (light) gives |t R_w - q_w| - |t L_w - q_w| = t (R_w - L_w) at every t of the level, one with
// q_w > t_max R_w (top) gives -t (R_w - L_w): those enter through sums of R - L (the light ones'
// as the level's total less the others'), and only the others (the middle) are bucketed between
// the t's, in one pass for all t's. The followers whose entry of the row is marked are found by
// a pass over the level's keys against the row's bitmap (a large level: over both bitmaps), and
// only those are classed exactly.
// The total less the others loses nothing that matters: t times the total is at most 1.
void DistanceRows::finish_levels(Scratch& s) const {
  for (std::size_t i = 0; i < s.levels_used; ++i) {
    LevelTerm& e = s.levels[i];
    if (e.ts.empty()) continue;
    std::sort(e.ts.begin(), e.ts.end());
    e.ts.erase(std::unique(e.ts.begin(), e.ts.end()), e.ts.end());
    const LevelArrays& a = *e.arrays;
    const double t_min = e.ts.front(), t_max = e.ts.back();
    const std::size_t size = a.keys.size();
    if (s.middle.size() < size) {
      s.middle.resize(size);
      s.middle_w.resize(size);
    }
    std::uint32_t* kept = s.middle.data();
    TokenId* kept_w = s.middle_w.data();
    // A follower that is not light has q_w > t_min L_w >= alpha B_w for the alpha of each rule
    // through the level (each level below multiplies R by at least its gamma), so its entry is
    // among the ones that select_entries() marked.
    const std::size_t n = a.key_bits.empty()
                              ? marked_followers(s.above_bits.data(), a.keys.data(), size, kept, kept_w)
                              : marked_followers(s.above_bits.data(), a, kept, kept_w);
    s.middle_room(n);
    double top = 0.0, middle = 0.0;
    const std::size_t nm = s.q_doubles
                               ? class_followers(s.q.data(), a, kept, kept_w, n, t_min, t_max, s, top, middle)
                               : class_followers(s.q_float, a, kept, kept_w, n, t_min, t_max, s, top, middle);
    const double light = a.shares - (top + middle);
    e.e.resize(e.ts.size());
    for (std::size_t c = 0; c < e.ts.size(); ++c) e.e[c] = e.ts[c] * (light - top);
    e.middle_r = 0.0;
    e.middle_q = 0.0;
    if (nm == 0) continue;
    for (std::size_t k = 0; k < nm; ++k) {
      e.middle_r += s.mid_r[k];
      e.middle_q += s.mid_q[k];
    }
    middle_abs_sums(e.ts, s.mid_r.data(), s.mid_q.data(), nm, s.at_r, s.sums_r);
    middle_abs_sums(e.ts, s.mid_lower.data(), s.mid_q.data(), nm, s.at_r, s.sums_lower);
    for (std::size_t c = 0; c < e.ts.size(); ++c) e.e[c] += s.sums_r[c] - s.sums_lower[c];
  }
  for (Scratch::Term& t : s.terms) {
    if (!t.pending) continue;
    for (std::size_t f = t.refs_begin; f < t.refs_end; ++f) {
      const LevelTerm& e = s.levels[s.refs[f].level];
      const auto c = static_cast<std::size_t>(std::lower_bound(e.ts.begin(), e.ts.end(), s.refs[f].t) - e.ts.begin());
      t.inside += e.e[c];
      // t (R - L) summed over the followers twice (their total, the light ones'), and the middle
      // ones' |t R - q| and |t L - q| apart.
      const double part = 2.0 * (s.refs[f].t * (e.arrays->shares + e.middle_r) + e.middle_q);
      t.level_parts += part;
      t.level_error += sum_rounding(e.arrays->keys.size()) * part;
    }
  }
}

// F(alpha) = sum_w |alpha B_w - q_w| for every pending rule of each base, alpha_min..alpha_max
// the base's alphas. An entry with q_w <= alpha_min B_w (light) gives alpha B_w - q_w at every
// alpha, one with q_w > alpha_max B_w (top) q_w - alpha B_w, so only the entries between (the
// middle) are summed at each alpha; the others enter through sums:
//   F(alpha) = alpha B_light - q_light + q_top - alpha B_top + (middle's |alpha B - q|),
// with B_light = sum B - B_top - B_middle (and q alike).
//
// No entry with q_w <= a min_j B_j,w (a the smallest alpha of all used bases) is anything but
// light, so one branch-free pass over the row keeps the others; a second classes those for
// every used base in the same step (class_entries()).
//
// select_entries() makes that pass (and marks the entries kept in a bitmap for finish_levels());
// false when no rule is pending.
bool DistanceRows::select_entries(Scratch& s) const {
  s.base_alphas.resize(bases_.size());
  s.used_bases.clear();
  double alpha_least = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < bases_.size(); ++j) {
    std::vector<double>& alphas = s.base_alphas[j];
    alphas.clear();
    for (const Scratch::Term& t : s.terms) {
      if (t.pending && t.base == j) alphas.push_back(t.alpha);
    }
    if (alphas.empty()) continue;
    std::sort(alphas.begin(), alphas.end());
    alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
    s.used_bases.push_back(j);
    alpha_least = std::min(alpha_least, alphas.front());
  }
  if (s.used_bases.empty()) return false;
  // Kept: every entry above alpha_least B_w less a margin far above the rounding of any alpha or
  // L (a few units of the last place each), so the rounding never drops one that is not light;
  // the extra ones are classed exactly like the others.
  const double scale = alpha_least * (1.0 - 0x1p-30);
  const std::size_t words = (v_ + 63) / 64;
  if (s.q_doubles) {
    s.above_count = reference_row::above(s.q.data(), v_, scale, least_bases_.data(), s.above);
    s.above_bits.assign(words, 0);
    for (std::size_t k = 0; k < s.above_count; ++k) {
      const TokenId w = s.above[k];
      s.above_bits[w >> 6] |= std::uint64_t{1} << (w & 63);
    }
    return true;
  }
  // A float32 row in place: the pass marks the bits (and sums the row), the ids come from them.
  s.above_bits.resize(words);
  reference_row::above_bits(s.q_float, v_, scale, least_bases_.data(), s.above_bits.data(), &s.q_total);
  if (s.above.size() < v_) s.above.resize(v_);
  s.above_count = reference_row::ids_of(s.above_bits.data(), words, s.above.data());
  return true;
}

void DistanceRows::finish_total_variation(Scratch& s, std::span<double> out) const {
  const std::span<const TokenId> above(s.above.data(), s.above_count);
  const std::size_t nu = s.used_bases.size();
  s.base_bounds.resize(2 * nu);
  s.base_tops.assign(2 * nu, 0.0);
  s.middle_counts.assign(nu, 0);
  if (s.base_middles.size() < nu) s.base_middles.resize(nu);
  s.middle_heads.resize(2 * nu);
  for (std::size_t u = 0; u < nu; ++u) {
    const std::vector<double>& a = s.base_alphas[s.used_bases[u]];
    s.base_bounds[2 * u] = a.front();
    s.base_bounds[2 * u + 1] = a.back();
    Scratch::Middle& m = s.base_middles[u];
    if (m.b.size() < above.size()) {
      m.b.resize(above.size());
      m.q.resize(above.size());
    }
    s.middle_heads[2 * u] = m.b.data();
    s.middle_heads[2 * u + 1] = m.q.data();
  }
  class_entries(s, above);
  for (std::size_t u = 0; u < nu; ++u) {
    const std::size_t j = s.used_bases[u];
    const std::vector<double>& a = s.base_alphas[j];
    const Scratch::Middle& m = s.base_middles[u];
    const std::size_t nm = s.middle_counts[u];
    const double top_b = s.base_tops[2 * u], top_q = s.base_tops[2 * u + 1];
    double middle_b = 0.0, middle_q = 0.0;
    for (std::size_t k = 0; k < nm; ++k) {
      middle_b += m.b[k];
      middle_q += m.q[k];
    }
    std::vector<double>& f_at = s.sums_r;
    if (nm > 0) {
      middle_abs_sums(a, m.b.data(), m.q.data(), nm, s.at_r, f_at);
    } else {
      f_at.assign(a.size(), 0.0);
    }
    const double light_b = base_totals_[j] - (top_b + middle_b), light_q = s.q_total - (top_q + middle_q);
    for (std::size_t r = 0; r < s.terms.size(); ++r) {
      Scratch::Term& t = s.terms[r];
      if (!t.pending || t.base != j) continue;
      const std::size_t c = static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), t.alpha) - a.begin());
      const double f = f_at[c] + (t.alpha * light_b - light_q) + (top_q - t.alpha * top_b);
      out[r] = 0.5 * (t.inside + (f - t.outside_s));
      t.pending = false;
      // Its parts: q and alpha B, each summed over the row and again by class; each level's
      // t (R - L) over its followers; the sums over S.
      const double row_parts = 2.0 * (s.q_total + t.alpha * base_totals_[j]);
      // Valued over its union S: plain sums of up to V terms there too. Level by level: the row's
      // sums run over V, each level's over its followers, and `inside` adds up a few levels.
      t.error = t.walked ? rounding_ * (row_parts + t.level_parts + std::abs(t.inside) + std::abs(t.outside_s))
                         : rounding_ * row_parts + t.level_error + row_rounding_ * std::abs(t.inside);
    }
  }
}

// The entries of `above` classed for every used base u in one step, each base's B_w read from
// the interleaved copy: the top ones summed into base_tops[2u] (B) and [2u + 1] (q), the middle
// ones' (B_w, q_w) into base_middles[u] (middle_counts[u] of them). Without branches: which
// class an entry falls in is close to random.
void DistanceRows::class_entries(Scratch& s, std::span<const TokenId> above) const {
  if (s.q_doubles) {
    class_entries(s.q.data(), s, above);
  } else {
    class_entries(s.q_float, s, above);
  }
}
template <class T>
void DistanceRows::class_entries(const T* q, Scratch& s, std::span<const TokenId> above) const {
  switch (s.used_bases.size()) {
    case 1:
      return class_entries_of<1>(q, s, above);
    case 2:
      return class_entries_of<2>(q, s, above);
    case 3:
      return class_entries_of<3>(q, s, above);
    case 4:
      return class_entries_of<4>(q, s, above);
    case 5:
      return class_entries_of<5>(q, s, above);
    default:
      return class_entries_any(q, s, above);
  }
}
// The same for a ruleset using NU bases (the usual few): the bounds, sums, counts and write heads
// stay in registers for the whole pass instead of being loaded and stored through the scratch's
// arrays for every entry and base.
template <std::size_t NU, class T>
void DistanceRows::class_entries_of(const T* q, Scratch& s, std::span<const TokenId> above) const {
  const std::size_t nb = bases_.size();
  std::size_t used[NU], counts[NU];
  double low[NU], high[NU], top_b[NU], top_q[NU];
  double *heads_b[NU], *heads_q[NU];
  for (std::size_t u = 0; u < NU; ++u) {
    used[u] = s.used_bases[u];
    counts[u] = s.middle_counts[u];
    low[u] = s.base_bounds[2 * u];
    high[u] = s.base_bounds[2 * u + 1];
    top_b[u] = s.base_tops[2 * u];
    top_q[u] = s.base_tops[2 * u + 1];
    heads_b[u] = s.middle_heads[2 * u];
    heads_q[u] = s.middle_heads[2 * u + 1];
  }
  constexpr std::size_t kAhead = 8;
  const double* interleaved = interleaved_bases_.data();
  for (std::size_t k = 0; k < above.size(); ++k) {
    if (k + kAhead < above.size()) {
      const double* ahead = interleaved + std::size_t{above[k + kAhead]} * nb;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + nb - 1);
    }
    const TokenId w = above[k];
    const auto x = static_cast<double>(q[w]);
    const double* bw = interleaved + std::size_t{w} * nb;
    for (std::size_t u = 0; u < NU; ++u) {
      const double b = bw[used[u]];
      const bool light = x <= low[u] * b;
      const bool top = x > high[u] * b;
      top_b[u] += kept_if(top, b);
      top_q[u] += kept_if(top, x);
      heads_b[u][counts[u]] = b;
      heads_q[u][counts[u]] = x;
      counts[u] += static_cast<std::size_t>(!light && !top);
    }
  }
  for (std::size_t u = 0; u < NU; ++u) {
    s.middle_counts[u] = counts[u];
    s.base_tops[2 * u] = top_b[u];
    s.base_tops[2 * u + 1] = top_q[u];
  }
}
template <class T>
void DistanceRows::class_entries_any(const T* q, Scratch& s, std::span<const TokenId> above) const {
  const std::size_t nb = bases_.size(), nu = s.used_bases.size();
  const std::size_t* used = s.used_bases.data();
  const double* bounds = s.base_bounds.data();
  double* tops = s.base_tops.data();
  std::size_t* counts = s.middle_counts.data();
  double* const* heads = s.middle_heads.data();
  // Each entry's line of bases is read at a scattered place of an array larger than the cache:
  // it is fetched a few entries ahead.
  constexpr std::size_t kAhead = 8;
  const double* interleaved = interleaved_bases_.data();
  for (std::size_t k = 0; k < above.size(); ++k) {
    if (k + kAhead < above.size()) {
      const double* ahead = interleaved + std::size_t{above[k + kAhead]} * nb;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + nb - 1);
    }
    const TokenId w = above[k];
    const auto x = static_cast<double>(q[w]);
    const double* bw = interleaved + std::size_t{w} * nb;
    for (std::size_t u = 0; u < nu; ++u) {
      const double b = bw[used[u]];
      const bool light = x <= bounds[2 * u] * b;
      const bool top = x > bounds[2 * u + 1] * b;  // B_w = 0 < q_w is top: q_w at every alpha
      tops[2 * u] += kept_if(top, b);
      tops[2 * u + 1] += kept_if(top, x);
      const std::size_t n = counts[u];
      heads[2 * u][n] = b;
      heads[2 * u + 1][n] = x;
      counts[u] = n + static_cast<std::size_t>(!light && !top);
    }
  }
}

}  // namespace corvela::analysis
