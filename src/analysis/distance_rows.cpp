// A position's distances: the reference row read, each rule's terms by levels or over its union S,
// and the one-pass recheck of a rule whose rounding bound exceeds the tolerance.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "analysis/batch_steps.hpp"
#include "analysis/distance_rows.hpp"
#include "analysis/reference_row.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"
#include "util/interrupt.hpp"

namespace corvela::analysis {

// out[r]: rule r's distance at position i.
void DistanceRows::row(std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain, Scratch& s,
                       std::span<double> out) const {
  const std::span<const TokenId> history = tokens_.first(positions_[i]);
  const std::size_t nr = rules_.size();
  s.q.resize(v_);
  s.q_float = nullptr;
  s.q_doubles = true;
  const char* row = reference_.data + static_cast<std::int64_t>(i) * reference_.row_stride;
  if (reference_.itemsize == 4 && reference_.column_stride == 4 &&
      reinterpret_cast<std::uintptr_t>(row) % alignof(float) == 0) {
    s.q_float = reinterpret_cast<const float*>(row);
    // TV reads a float32 row in place (its total comes with the pass in select_entries()); the
    // doubles are made only for a rule valued from its dense row.
    s.q_doubles = !(shortcut_ && metric_ == Metric::total_variation);
    if (s.q_doubles) s.q_total = reference_row::read(s.q_float, s.q);
  } else if (reference_.itemsize == 8 && reference_.column_stride == 8 &&
             reinterpret_cast<std::uintptr_t>(row) % alignof(double) == 0) {
    s.q_total = reference_row::read(reinterpret_cast<const double*>(row), s.q);
  } else {
    for (std::size_t w = 0; w < v_; ++w) s.q[w] = reference_.value(i, w);
    s.q_total = reference_row::total(s.q);
  }
  if (reference_.renormalize) renormalize(s);
  start_next(i, s);
  const auto q = [&](std::size_t j) { return s.q[j]; };
  s.terms.assign(nr, {});
  s.levels_used = 0;
  s.level_of.clear();
  s.refs.clear();
  recycle_levels(memo.generation(), s);
  bool any = false;
  for (std::size_t r = 0; r < nr; ++r) {
    interrupt::check();
    prefetch_next(s, nr - r);
    const std::optional<RuleAt> at = rule_at(depth_, history, rules_[r], smoothed_);
    if (!at) {
      out[r] = kNaN;
      continue;
    }
    if (shortcut_ && !at->zero && sparse_term(at->context, trailing_[r], memo, chain, s, s.terms[r])) {
      any = true;
      continue;
    }
    s.dense.resize(v_);
    if (at->zero) {
      std::fill(s.dense.begin(), s.dense.end(), 0.0);
    } else {
      pm_.distribution(at->context, s.dense);
    }
    doubles(s);
    out[r] = metric_ == Metric::total_variation ? kernel::total_variation(s.dense, q)
                                                : kernel::kl_divergence(s.dense, q);
  }
  if (!any) return;
  if (metric_ == Metric::total_variation) {
    if (select_entries(s)) {
      finish_levels(s);
      finish_total_variation(s, out);
    }
  } else {
    finish_kl(s, out);
  }
  // An assembled distance is a difference of sums of order one, so its rounding does not shrink
  // with the distance: where its bound exceeds the tolerance (a rule very close to the
  // reference), the rule is valued again in one pass over its followers and the row.
  for (std::size_t r = 0; r < nr; ++r) {
    const Scratch::Term& t = s.terms[r];
    if (t.error == 0.0 || std::isnan(out[r]) || (!recheck_all_ && t.error <= kernel::distance_tolerance(out[r]))) {
      continue;
    }
    interrupt::check();
    ++s.rechecked;
    const std::optional<RuleAt> at = rule_at(depth_, history, rules_[r], smoothed_);
    out[r] = recheck(at->context, trailing_[r], memo, chain, s);
  }
}

// The rule's distance summed entry by entry with compensation, as `distributions` rows are
// compared, from its followers: p_w = R_w / sum(R) over the union S of its levels' followers
// (walked as sparse_term() walks them) and alpha B_w elsewhere, so no whole row is built.
double DistanceRows::recheck(const RuleContext& context, std::size_t j0, PointModel::Memo& memo,
                             PointModel::Chain& chain, Scratch& s) const {
  const std::size_t k = context.size();
  double sum = pm_.unigram_sum();
  if (k > 0) {
    pm_.build_levels(context, memo, chain);
    sum = chain.levels.back()->sum;
  }
  double g = 1.0;
  for (std::size_t l = j0; l < k; ++l) {
    if (chain.levels[l]->followers.stats.total != 0) g *= chain.levels[l]->gamma;
  }
  const double alpha = g / sum;
  const std::vector<double>& b = bases_[j0];
  next_epoch(s);
  doubles(s);
  const double to_p = walk_levels(chain, j0, k, [&](TokenId w) { return b[w]; }, s, s.members) / sum;
  const auto p_at = [&](std::size_t w) { return s.stamp[w] == s.epoch ? s.value[w] * to_p : alpha * b[w]; };
  kernel::CompensatedSum d;
  if (metric_ == Metric::total_variation) {
    for (std::size_t w = 0; w < v_; ++w) d.add(std::abs(p_at(w) - s.q[w]));
    return 0.5 * d.value();
  }
  for (std::size_t w = 0; w < v_; ++w) {
    const double x = s.q[w];
    if (x > 0.0) d.add(x * (std::log(x) - std::log(p_at(w))));
  }
  return d.value();
}

// A fresh epoch of the thread's marks over the vocabulary (s.stamp, s.value).
void DistanceRows::next_epoch(Scratch& s) const {
  if (s.stamp.size() != v_) {
    s.stamp.assign(v_, 0);
    s.value.assign(v_, 0.0);
  }
  if (++s.epoch == 0) {
    std::fill(s.stamp.begin(), s.stamp.end(), 0);
    s.epoch = 1;
  }
}

// The rows are read in full at every position, once each: from memory, not from the cache. The
// hardware follows one pass over a row only a few lines ahead, so each position spends much of
// that pass waiting. Instead the next position's row (the one this thread most likely takes next:
// its share of the positions is a contiguous run) is fetched into the second-level cache in
// slices between this position's rules, so that the fetch overlaps their work.
void DistanceRows::start_next(std::uint64_t i, Scratch& s) const {
  s.next = s.next_end = nullptr;
  if (!shortcut_ || i + 1 >= positions_.size() || reference_.column_stride != reference_.itemsize) return;
  s.next = reference_.data + static_cast<std::int64_t>(i + 1) * reference_.row_stride;
  s.next_end = s.next + v_ * reference_.itemsize;
}
// Fetches 1 / `parts` of what is left of the next row.
void DistanceRows::prefetch_next(Scratch& s, std::size_t parts) {
  constexpr std::size_t kLine = 64;
  if (s.next >= s.next_end || parts == 0) return;
  const auto left = static_cast<std::size_t>(s.next_end - s.next);
  const char* end = s.next + std::min(left, (left / parts + kLine - 1) / kLine * kLine);
  for (; s.next < end; s.next += kLine) __builtin_prefetch(s.next, 0, 2);
  if (s.next >= s.next_end) s.next = s.next_end;
}

// A row whose sum is off 1 by more than the bound becomes the row divided by its sum (as doubles,
// so that every pass reads the divided values); its total is then taken again.
void DistanceRows::renormalize(Scratch& s) {
  double total = s.q_total;
  if (!s.q_doubles) total = reference_row::sum(s.q_float, s.q.size());
  if (!(std::abs(total - 1.0) > Reference::kRenormalizeAbove) || !(total > 0.0)) return;
  doubles(s);
  for (double& x : s.q) x /= total;
  s.q_total = reference_row::total(s.q);
  s.q_float = nullptr;
}

// Makes s.q hold the row as doubles (and s.q_total its sum) where it was left in place.
void DistanceRows::doubles(Scratch& s) {
  if (s.q_doubles) return;
  s.q_total = reference_row::read(s.q_float, s.q);
  s.q_doubles = true;
}

// Fills `term` for a context, or false when its chain has a non-positive gamma (dense then).
bool DistanceRows::sparse_term(const RuleContext& context, std::size_t j0, PointModel::Memo& memo,
                               PointModel::Chain& chain, Scratch& s, Scratch::Term& term) const {
  const std::size_t k = context.size();
  double sum = pm_.unigram_sum();
  if (k > 0) {
    pm_.build_levels(context, memo, chain);
    const PointModel::Level& top = *chain.levels.back();
    if (!top.sparse) return false;
    sum = top.sum;
  }
  double g = 1.0;
  for (std::size_t l = j0; l < k; ++l) {
    if (chain.levels[l]->followers.stats.total != 0) g *= chain.levels[l]->gamma;
  }
  term.base = j0;
  term.alpha = g / sum;
  term.pending = true;
  const std::vector<double>& b = bases_[j0];
  const bool tv = metric_ == Metric::total_variation;
  // Level by level, where every log is finite for KL (a base without zeros).
  if ((tv || !base_has_zero_[j0]) && level_terms(k, j0, sum, chain, s, term)) return true;
  next_epoch(s);
  doubles(s);
  term.walked = true;
  // R_w over S, kept divided by the product of the gammas (`scale`).
  const double scale = walk_levels(chain, j0, k, [&](TokenId w) { return b[w]; }, s, s.members);
  const double to_p = scale / sum;
  for (const TokenId w : s.members) {
    const double p = s.value[w] * to_p;
    const double x = s.q[w];
    if (tv) {
      term.inside += std::abs(p - x);
      term.outside_s += std::abs(term.alpha * b[w] - x);
    } else if (x > 0.0) {
      const double log_x = std::log(x);
      term.inside += x * (log_x - std::log(p));
      term.outside_s += x * log_x;
      term.q_s += x;
      if (b[w] > 0.0) {
        term.log_base_s += x * log_bases_[j0][w];
      } else {
        ++term.zero_base_s;
      }
    }
  }
  return true;
}

// R_w / scale over the followers of the chain's levels [from, to), level by level without looking
// counts up, into s.value (current epoch); a token first seen at a level starts from start(w)
// (its value below `from`) and is appended to `members`. Returns scale, the product of the
// levels' gammas: a level multiplies every earlier entry by its gamma at no cost by dividing
// its own shares instead.
template <class Start>
double DistanceRows::walk_levels(const PointModel::Chain& chain, std::size_t from, std::size_t to, const Start& start,
                                 Scratch& s, std::vector<TokenId>& members) const {
  members.clear();
  double scale = 1.0;
  for (std::size_t l = from; l < to; ++l) {
    const PointModel::Level& lv = *chain.levels[l];
    if (lv.followers.stats.total == 0) continue;
    scale *= lv.gamma;
    const kernel::Discounts d = pm_.discounts_of(l + 1);
    const double total = static_cast<double>(lv.followers.stats.total);
    lv.followers.for_each([&](TokenId w, std::uint32_t c) {
      const double add = d.share(c, total) / scale;
      if (s.stamp[w] != s.epoch) {
        s.stamp[w] = s.epoch;
        s.value[w] = start(w) + add;
        members.push_back(w);
      } else {
        s.value[w] += add;
      }
    });
  }
  return scale;
}

// The rule's terms level by level. With t_l the scale from R at level l to the rule's p
// (t = 1 / sum(R) at the top, t_{l-1} = t_l gamma_l), p_w = t_l R_l,w where no level above l
// has w as a follower, so the distance telescopes over the levels:
//   2 TV = sum_l E_l(t_l) + F(alpha),
//   E_l(t) = sum over F_l of |t R_l,w - q_w| - |t gamma_l R_l-1,w - q_w|
//   KL   = (sum of q (log q - log alpha - log B)) - sum_l sum over F_l, q > 0, of
//          q (log R_l,w - log(gamma_l R_l-1,w))
// A level's arrays depend on its context alone, so a level that the memo keeps (one Level per
// context) is valued once for as long as the memo keeps it, and for TV its E at the t of every
// rule of the position through it takes one pass over its followers (finish_levels). False
// (nothing kept) when some KL log is not finite: the rule then walks its union S instead.
bool DistanceRows::level_terms(std::size_t k, std::size_t j0, double sum, const PointModel::Chain& chain, Scratch& s,
                               Scratch::Term& term) const {
  const bool tv = metric_ == Metric::total_variation;
  s.t_at.assign(k, 0.0);
  double t = 1.0 / sum;
  for (std::size_t l = k; l-- > j0;) {
    s.t_at[l] = t;
    if (chain.levels[l]->followers.stats.total != 0) t *= chain.levels[l]->gamma;
  }
  const std::size_t refs_begin = s.refs.size();
  double inside = 0.0;
  const PointModel::Level* const own_first = chain.scratch.data();
  const PointModel::Level* const own_last = own_first + chain.scratch.size();
  for (std::size_t l = j0; l < k; ++l) {
    const PointModel::Level* lv = chain.levels[l];
    if (lv->followers.stats.total == 0) continue;
    // Levels in the chain's scratch are rebuilt for every rule; the others stay for the position.
    const bool own = !std::less<>()(lv, own_first) && std::less<>()(lv, own_last);
    if (own) {
      fill_arrays(chain, l, j0, s, s.own);
      const LevelArrays& a = s.own;
      if (tv) {
        const double tl = s.t_at[l];
        if (s.q_doubles) {
          own_level_sum(s.q.data(), a, tl, inside);
        } else {
          own_level_sum(s.q_float, a, tl, inside);
        }
        term.level_parts += tl * a.shares;  // each term is within t (R - L) of 0
        term.level_error += sum_rounding(a.keys.size()) * tl * a.shares;
        continue;
      }
      double kl = 0.0;
      if (!kl_sum(a, s, kl)) {
        s.refs.resize(refs_begin);
        return false;
      }
      inside -= kl;
      continue;
    }
    const auto [index, added] = s.level_of.find_or_add(lv, s.levels_used);
    if (added) {
      if (s.levels_used == s.levels.size()) s.levels.emplace_back();
      ++s.levels_used;
      LevelTerm& e = s.levels[index];
      e.arrays = &kept_arrays(chain, l, j0, s);
      e.ts.clear();
      e.kl = 0.0;
      e.finite = tv || kl_sum(*e.arrays, s, e.kl);
    }
    const LevelTerm& e = s.levels[index];
    if (!tv) {
      if (!e.finite) {
        s.refs.resize(refs_begin);
        return false;
      }
      inside -= e.kl;
    } else {
      s.levels[index].ts.push_back(s.t_at[l]);
      s.refs.push_back({index, s.t_at[l]});
    }
  }
  term.inside = inside;
  term.refs_begin = refs_begin;
  term.refs_end = s.refs.size();
  return true;
}

// inside += the sum over a level's followers of |t R - q| - |t L - q|.
template <class T>
void DistanceRows::own_level_sum(const T* q, const LevelArrays& a, double t, double& inside) {
  for (std::size_t m = 0; m < a.keys.size(); ++m) {
    const auto x = static_cast<double>(q[a.keys[m]]);
    inside += std::abs(t * a.rl[2 * m] - x) - std::abs(t * a.rl[2 * m + 1] - x);
  }
}

}  // namespace corvela::analysis
