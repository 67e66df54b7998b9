// Batch analysis: positions in parallel on the pool, in chunks that return to the caller.
#include "analysis/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "analysis/piecewise_abs.hpp"
#include "analysis/point_model.hpp"
#include "analysis/suffix_scores.hpp"
#include "smoothing/kernel.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs body(i, memo, chain) for i in [0, n) on the pool, in chunks sized to take about 50 ms, and calls
// `checkpoint` on the calling thread after each chunk.
template <class Body>
void run_chunked(std::uint64_t n, const Checkpoint& checkpoint, const Body& body) {
  using Clock = std::chrono::steady_clock;
  constexpr double kChunkSeconds = 0.05;
  struct Scratch {
    PointModel::Memo memo;
    PointModel::Chain chain;
  };
  tbb::enumerable_thread_specific<Scratch> scratch;
  std::uint64_t done = 0;
  std::uint64_t chunk = 16;
  while (done < n) {
    const std::uint64_t end = std::min(n, done + chunk);
    const auto start = Clock::now();
    pool::run([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(done, end, std::max<std::uint64_t>(1, (end - done) / 64)),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          Scratch& s = scratch.local();
                          for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                            interrupt::check();
                            s.memo.clear_if_large();
                            body(i, s.memo, s.chain);
                          }
                        });
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Grow or shrink towards the target, at most 4x per step.
    const double factor = seconds <= 0.0 ? 4.0 : std::clamp(kChunkSeconds / seconds, 0.25, 4.0);
    chunk = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(end - done) * factor));
    done = end;
    if (checkpoint) checkpoint(done, n);
  }
}

// The context of rule r at a history, for the chosen kind of query; nullopt when the rule is longer
// than the history. `zero` is set when nothing can follow the context (unsmoothed: all zeros).
struct RuleAt {
  RuleContext context;
  bool zero = false;
};

// Levels below the root where a context's followers lie: the trie's, or the table's n.
std::uint32_t depth_of(const SmoothedTrie& model, const FollowerTable* table) {
  return table ? table->depth() : model.trie()->depth();
}

std::optional<RuleAt> rule_at(std::uint32_t depth, std::span<const TokenId> history, const std::string& rule,
                              bool smoothed) {
  if (rule.size() > history.size()) return std::nullopt;
  RuleAt at;
  if (smoothed) {
    at.context = SmoothedTrie::smoothed_context(history, rule, depth);
  } else {
    at.context = _preprocess_rule_context(history, rule);
    at.zero = at.context.size() >= depth;
  }
  return at;
}

}  // namespace

void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  if (suffix_scores::serves(model, rules, smoothed, table)) {
    suffix_scores::score(model, tokens, rules, out, checkpoint);
    return;
  }
  const PointModel pm(model, smoothed, 0, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  run_chunked(tokens.size(), checkpoint, [&](std::uint64_t t, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(t);
    for (std::size_t r = 0; r < nr; ++r) {
      double& slot = out[t * nr + r];
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (!at) {
        slot = kNaN;
      } else if (at->zero) {
        slot = 0.0;
      } else {
        slot = pm.probability(at->context, tokens[t], memo, chain);
      }
    }
  });
}

void top_k(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
           std::span<const std::string> rules, std::uint32_t k, bool smoothed, std::span<std::int32_t> ids,
           std::span<double> probs, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, k, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  tbb::enumerable_thread_specific<std::vector<Ranked>> lists;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(positions[i]);
    std::vector<Ranked>& list = lists.local();
    for (std::size_t r = 0; r < nr; ++r) {
      list.clear();
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (at && at->zero) {
        for (std::uint32_t w = 0; w < k && w < pm.vocabulary_size(); ++w)
          list.push_back({static_cast<TokenId>(w), 0.0});
      } else if (at) {
        pm.top_k(at->context, k, memo, chain, list);
      }
      const std::size_t base = (i * nr + r) * k;
      for (std::uint32_t j = 0; j < k; ++j) {
        ids[base + j] = j < list.size() ? list[j].token : -1;
        probs[base + j] = j < list.size() ? list[j].p : kNaN;
      }
    }
  });
}

namespace {

// Distances of every rule at one position to that position's reference row.
//
// For an interpolated model whose vectors fit (PointModel::sparse), a rule's context c of k
// elements ends in j0 >= 0 wildcards; its suffix of those j0 wildcards does not depend on the
// history, and its raw distribution B (the unigram for j0 = 0) is built once per call. Every level
// above it adds a discounted share only at its followers, so outside the union S of the followers
// of levels j0+1..k the rule's distribution is alpha * B_w, alpha = (product of those levels'
// gammas) / sum(R). The sums over w outside S come from one pass over the row per base for all
// rules: for KL, the sums of q log q, q and q log B; for total variation,
// F(alpha) = sum_w |alpha B_w - q_w| at every rule's alpha, by bucketing the ratios q_w / B_w
// between the sorted alphas. Inside S, the distance telescopes over the chain's levels, and each
// level's part depends on its context and on one scale per rule (level_terms): the levels that
// the rules of a position share (the short suffixes, with the most followers) are valued once per
// position, so a rule costs O(levels) plus the followers of the levels it alone has. Where some
// gamma is not positive (or the model is stupid backoff, relative frequencies, or vectors that do
// not fit), the rule's dense row is used; where a KL log is not finite, the rule walks S.
class DistanceRows {
 public:
  DistanceRows(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               const FollowerTable* table, std::uint32_t max_k)
      : pm_(model, smoothed, max_k, table),
        tokens_(tokens),
        positions_(positions),
        rules_(rules),
        reference_(reference),
        metric_(metric),
        smoothed_(smoothed),
        depth_(depth_of(model, table)),
        v_(pm_.vocabulary_size()) {
    shortcut_ = smoothed_ && pm_.sparse();
    if (!shortcut_) return;
    // Trailing wildcards of each rule's context: they depend on the rule alone.
    std::size_t most = 0;
    trailing_.resize(rules_.size());
    for (std::size_t r = 0; r < rules_.size(); ++r) {
      const std::vector<TokenId> zeros(rules_[r].size(), 0);
      const RuleContext c = SmoothedTrie::smoothed_context(zeros, rules_[r], depth_);
      std::size_t j = 0;
      while (j < c.size() && !c[c.size() - 1 - j]) ++j;
      trailing_[r] = j;
      most = std::max(most, j);
    }
    bases_.resize(most + 1);
    const std::span<const double> u = pm_.unigram();
    bases_[0].assign(u.begin(), u.end());
    if (most > 0) {
      PointModel::Memo memo;
      PointModel::Chain chain;
      pm_.build_levels(RuleContext(most, std::nullopt), memo, chain);
      for (std::size_t j = 1; j <= most; ++j) {
        bases_[j].resize(v_);
        for (std::size_t w = 0; w < v_; ++w) {
          bases_[j][w] = pm_.raw_from(chain, j - 1, j, static_cast<TokenId>(w), bases_[j - 1][w]);
        }
      }
    }
    if (metric_ == Metric::total_variation) {
      inverse_bases_.resize(bases_.size());
      for (std::size_t j = 0; j < bases_.size(); ++j) {
        inverse_bases_[j].resize(v_);
        for (std::size_t w = 0; w < v_; ++w) inverse_bases_[j][w] = bases_[j][w] > 0.0 ? 1.0 / bases_[j][w] : 0.0;
      }
    }
    base_totals_.assign(bases_.size(), 0.0);
    for (std::size_t j = 0; j < bases_.size(); ++j) {
      for (const double x : bases_[j]) base_totals_[j] += x;
    }
    base_has_zero_.resize(bases_.size());
    for (std::size_t j = 0; j < bases_.size(); ++j) {
      base_has_zero_[j] = std::any_of(bases_[j].begin(), bases_[j].end(), [](double x) { return !(x > 0.0); });
    }
    if (metric_ == Metric::kl_divergence) {
      log_bases_.resize(bases_.size());
      for (std::size_t j = 0; j < bases_.size(); ++j) {
        log_bases_[j].resize(v_);
        for (std::size_t w = 0; w < v_; ++w) log_bases_[j][w] = std::log(bases_[j][w]);
      }
    }
  }

  const PointModel& point_model() const { return pm_; }

  // One level of this position's chains that the memo keeps (a context with many followers or
  // with wildcards, shared by the rules whose chains pass through it): its followers F_c and, at
  // them, R_c and gamma_c * R_c' (c' the context without its first element).
  // What a level's part needs of its context alone, the same at every position: F_c and, at
  // them, R_c and gamma_c R_c' with their inverses (TV; 0 for 0) or the log of their ratio (KL;
  // not finite where either is 0).
  struct LevelArrays {
    std::vector<TokenId> keys;  // F_c, ascending
    std::vector<double> r, lower, inverse_r, inverse_lower, log_ratio;
    std::size_t bytes() const {
      return sizeof(LevelArrays) + keys.capacity() * sizeof(TokenId) +
             (r.capacity() + lower.capacity() + inverse_r.capacity() + inverse_lower.capacity() +
              log_ratio.capacity()) * sizeof(double);
    }
  };
  struct LevelTerm {
    const LevelArrays* arrays = nullptr;
    std::vector<double> ts;  // TV: the scale t of every rule through it (then sorted, distinct)
    std::vector<double> e;   // TV: E_c(t) at ts
    double kl = 0.0;         // KL: sum over F_c, q > 0, of q (log R_c - log(gamma_c R_c'))
    bool finite = true;      // KL: every log of that sum is finite
  };
  // The arrays of the memo's levels are kept across positions while the memo keeps the levels
  // (its generation) and up to this many bytes per thread.
  static constexpr std::size_t kKeptArrayBytes = std::size_t{64} << 20;

  // Per-thread buffers.
  struct Scratch {
    std::vector<double> q;  // the reference row as doubles
    std::vector<double> dense;
    std::vector<std::uint32_t> stamp;
    std::vector<double> value;     // R_w / scale for w in S
    std::vector<TokenId> members;  // S
    std::uint32_t epoch = 0;
    struct Term {
      std::size_t base = 0;
      double alpha = 0.0;
      double inside = 0.0;      // TV: sum over S of |p - q|; KL: sum over S of q (log q - log p)
      double outside_s = 0.0;   // TV: sum over S of |alpha B - q|; KL: sum over S, q > 0, of q log q
      double q_s = 0.0;         // KL: sum over S, q > 0, of q
      double log_base_s = 0.0;  // KL: sum over S, q > 0, B > 0, of q log B
      std::uint64_t zero_base_s = 0;  // KL: entries of S with q > 0 and B = 0
      bool pending = false;
      std::size_t refs_begin = 0, refs_end = 0;  // TV: this rule's entries of `refs`
    };
    std::vector<Term> terms;
    std::vector<std::vector<double>> base_alphas;  // TV: per base, its rules' alphas, sorted and distinct
    std::vector<std::vector<TokenId>> heavy;       // TV: per base, entries with q >= alpha_min B
    std::vector<std::size_t> used_bases;
    // The position's shared levels, by the memo's level (stable for the position).
    std::vector<LevelTerm> levels;
    std::size_t levels_used = 0;
    std::unordered_map<const PointModel::Level*, std::size_t> level_of;
    LevelArrays own;  // a level the memo does not keep, for one rule
    std::unordered_map<const PointModel::Level*, LevelArrays> kept;
    std::uint64_t kept_generation = ~std::uint64_t{0};
    std::size_t kept_bytes = 0;
    struct Ref {
      std::size_t level;
      double t;
    };
    std::vector<Ref> refs;
    std::vector<double> t_at;  // per level of a chain: the scale from R there to the rule's p
    PiecewiseAbs at_r, at_lower;
    std::vector<double> sums_r, sums_lower;
  };

  // out[r]: rule r's distance at position i.
  void row(std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain, Scratch& s,
           std::span<double> out) const {
    const std::span<const TokenId> history = tokens_.first(positions_[i]);
    const std::size_t nr = rules_.size();
    s.q.resize(v_);
    if (reference_.itemsize == 4 && reference_.column_stride == 4) {
      const char* row = reference_.data + static_cast<std::int64_t>(i) * reference_.row_stride;
      for (std::size_t w = 0; w < v_; ++w) {
        float x;
        std::memcpy(&x, row + w * sizeof x, sizeof x);
        s.q[w] = x;
      }
    } else {
      for (std::size_t w = 0; w < v_; ++w) s.q[w] = reference_.value(i, w);
    }
    const auto q = [&](std::size_t j) { return s.q[j]; };
    s.terms.assign(nr, {});
    s.levels_used = 0;
    s.level_of.clear();
    s.refs.clear();
    if (memo.generation() != s.kept_generation || s.kept_bytes > kKeptArrayBytes) {
      s.kept.clear();
      s.kept_bytes = 0;
      s.kept_generation = memo.generation();
    }
    bool any = false;
    for (std::size_t r = 0; r < nr; ++r) {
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
      out[r] = metric_ == Metric::total_variation ? kernel::total_variation(s.dense, q)
                                                  : kernel::kl_divergence(s.dense, q);
    }
    if (!any) return;
    if (metric_ == Metric::total_variation) {
      finish_levels(s);
      finish_total_variation(s, out);
    } else {
      finish_kl(s, out);
    }
  }

 private:
  // Fills `term` for a context, or false when its chain has a non-positive gamma (dense then).
  bool sparse_term(const RuleContext& context, std::size_t j0, PointModel::Memo& memo, PointModel::Chain& chain,
                   Scratch& s, Scratch::Term& term) const {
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
    if (s.stamp.size() != v_) {
      s.stamp.assign(v_, 0);
      s.value.assign(v_, 0.0);
    }
    if (++s.epoch == 0) {
      std::fill(s.stamp.begin(), s.stamp.end(), 0);
      s.epoch = 1;
    }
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
  double walk_levels(const PointModel::Chain& chain, std::size_t from, std::size_t to, const Start& start,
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
  // rule of the position through it takes one pass over its followers (finish_levels). False (nothing kept) when some KL log is
  // not finite: the rule then walks its union S instead.
  bool level_terms(std::size_t k, std::size_t j0, double sum, const PointModel::Chain& chain, Scratch& s,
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
          for (std::size_t m = 0; m < a.keys.size(); ++m) {
            const double x = s.q[a.keys[m]];
            inside += std::abs(tl * a.r[m] - x) - std::abs(tl * a.lower[m] - x);
          }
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
      std::size_t index;
      if (const auto it = s.level_of.find(lv); it != s.level_of.end()) {
        index = it->second;
      } else {
        if (s.levels_used == s.levels.size()) s.levels.emplace_back();
        index = s.levels_used++;
        LevelTerm& e = s.levels[index];
        e.arrays = &kept_arrays(chain, l, j0, s);
        e.ts.clear();
        e.kl = 0.0;
        e.finite = tv || kl_sum(*e.arrays, s, e.kl);
        s.level_of.emplace(lv, index);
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

  // The arrays of level l of the chain (a level the memo keeps), from the thread's store or made.
  const LevelArrays& kept_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s) const {
    if (const auto it = s.kept.find(chain.levels[l]); it != s.kept.end()) return it->second;
    LevelArrays a;
    fill_arrays(chain, l, j0, s, a);
    s.kept_bytes += a.bytes();
    return s.kept.emplace(chain.levels[l], std::move(a)).first->second;
  }

  // The arrays of level l of the chain (above the base j0): R_l and gamma_l R_l-1 at its followers,
  // R_l-1 from the arrays of the level below when the thread keeps them, else through the chain's
  // counts.
  void fill_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s, LevelArrays& e) const {
    const PointModel::Level& lv = *chain.levels[l];
    const std::vector<double>& b = bases_[j0];
    const LevelArrays* below = nullptr;
    if (l > j0) {
      if (const auto it = s.kept.find(chain.levels[l - 1]); it != s.kept.end()) below = &it->second;
    }
    e.keys.clear();
    e.r.clear();
    e.lower.clear();
    e.inverse_r.clear();
    e.inverse_lower.clear();
    e.log_ratio.clear();
    const kernel::Discounts d = pm_.discounts_of(l + 1);
    const double total = static_cast<double>(lv.followers.stats.total);
    const bool tv = metric_ == Metric::total_variation;
    std::size_t from = 0;  // followers ascend: the next one is found past the previous
    lv.followers.for_each([&](TokenId w, std::uint32_t c) {
      double r_below;
      if (l == j0) {
        r_below = b[w];
      } else if (below) {
        const auto it = std::lower_bound(below->keys.begin() + static_cast<std::ptrdiff_t>(from), below->keys.end(), w);
        from = static_cast<std::size_t>(it - below->keys.begin());
        r_below = it != below->keys.end() && *it == w ? below->r[from] : pm_.raw_from(chain, j0, l, w, b[w]);
      } else {
        r_below = pm_.raw_from(chain, j0, l, w, b[w]);
      }
      // As PointModel::raw() steps a level, so R_l is the value the point queries give.
      const double r = kernel::interpolate(lv.gamma, r_below, d.share(c, total));
      const double lower = lv.gamma * r_below;
      e.keys.push_back(w);
      e.r.push_back(r);
      e.lower.push_back(lower);
      if (tv) {
        e.inverse_r.push_back(r > 0.0 ? 1.0 / r : 0.0);
        e.inverse_lower.push_back(lower > 0.0 ? 1.0 / lower : 0.0);
      } else {
        e.log_ratio.push_back(r > 0.0 && lower > 0.0 ? std::log(r) - std::log(lower)
                                                     : std::numeric_limits<double>::quiet_NaN());
      }
    });
  }

  // KL: the sum over a level's followers with q > 0 of q (log R_c - log(gamma_c R_c')) into `sum`;
  // false where one of those logs is not finite.
  static bool kl_sum(const LevelArrays& a, const Scratch& s, double& sum) {
    sum = 0.0;
    for (std::size_t m = 0; m < a.keys.size(); ++m) {
      const double x = s.q[a.keys[m]];
      if (!(x > 0.0)) continue;
      if (!std::isfinite(a.log_ratio[m])) return false;
      sum += x * a.log_ratio[m];
    }
    return true;
  }

  // TV: E_c at the t of every rule through each kept level (two sums of |t x - q| over its
  // followers, in one pass for all t), added to the rules' inside.
  void finish_levels(Scratch& s) const {
    for (std::size_t i = 0; i < s.levels_used; ++i) {
      LevelTerm& e = s.levels[i];
      if (e.ts.empty()) continue;
      std::sort(e.ts.begin(), e.ts.end());
      e.ts.erase(std::unique(e.ts.begin(), e.ts.end()), e.ts.end());
      s.at_r.start(e.ts);
      s.at_lower.start(e.ts);
      const LevelArrays& a = *e.arrays;
      for (std::size_t m = 0; m < a.keys.size(); ++m) {
        const double x = s.q[a.keys[m]];
        s.at_r.add(a.r[m], a.inverse_r[m], x);
        s.at_lower.add(a.lower[m], a.inverse_lower[m], x);
      }
      s.at_r.finish(s.sums_r);
      s.at_lower.finish(s.sums_lower);
      e.e.resize(e.ts.size());
      for (std::size_t c = 0; c < e.ts.size(); ++c) e.e[c] = s.sums_r[c] - s.sums_lower[c];
    }
    for (Scratch::Term& t : s.terms) {
      if (!t.pending) continue;
      for (std::size_t f = t.refs_begin; f < t.refs_end; ++f) {
        const LevelTerm& e = s.levels[s.refs[f].level];
        const auto c = static_cast<std::size_t>(std::lower_bound(e.ts.begin(), e.ts.end(), s.refs[f].t) - e.ts.begin());
        t.inside += e.e[c];
      }
    }
  }

  // F(alpha) = sum_w |alpha B_w - q_w| for every pending rule of each base. An entry with
  // q_w < alpha_min B_w (alpha_min the base's smallest alpha) gives alpha B_w - q_w at every
  // alpha, so one pass over the row, for all bases at once, sets apart the few entries of each
  // base that do not; only those are bucketed, and the others enter through the base's total:
  //   F(alpha) = alpha (sum B - B over them) - (sum q - q over them) + (their |alpha B - q|).
  void finish_total_variation(Scratch& s, std::span<double> out) const {
    s.base_alphas.resize(bases_.size());
    s.heavy.resize(bases_.size());
    s.used_bases.clear();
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
      s.heavy[j].clear();
    }
    if (s.used_bases.empty()) return;
    double q_total = 0.0;
    for (std::size_t w = 0; w < v_; ++w) {
      const double x = s.q[w];
      q_total += x;
      for (const std::size_t j : s.used_bases) {
        if (!(x < s.base_alphas[j].front() * bases_[j][w])) s.heavy[j].push_back(static_cast<TokenId>(w));
      }
    }
    for (const std::size_t j : s.used_bases) {
      const std::vector<double>& a = s.base_alphas[j];
      const std::vector<double>& b = bases_[j];
      const std::vector<double>& inverse = inverse_bases_[j];
      s.at_r.start(a);
      double heavy_b = 0.0, heavy_q = 0.0;
      for (const TokenId w : s.heavy[j]) {
        s.at_r.add(b[w], inverse[w], s.q[w]);
        heavy_b += b[w];
        heavy_q += s.q[w];
      }
      std::vector<double>& f_at = s.sums_r;
      s.at_r.finish(f_at);
      const double light_b = base_totals_[j] - heavy_b, light_q = q_total - heavy_q;
      for (std::size_t r = 0; r < s.terms.size(); ++r) {
        Scratch::Term& t = s.terms[r];
        if (!t.pending || t.base != j) continue;
        const std::size_t c = static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), t.alpha) - a.begin());
        const double f = f_at[c] + (t.alpha * light_b - light_q);
        out[r] = 0.5 * (t.inside + (f - t.outside_s));
        t.pending = false;
      }
    }
  }

  void finish_kl(Scratch& s, std::span<double> out) const {
    double q_log_q = 0.0, q_total = 0.0;
    for (std::size_t w = 0; w < v_; ++w) {
      const double x = s.q[w];
      if (x > 0.0) {
        q_log_q += x * std::log(x);
        q_total += x;
      }
    }
    for (std::size_t j = 0; j < bases_.size(); ++j) {
      bool used = false;
      for (const Scratch::Term& t : s.terms) used = used || (t.pending && t.base == j);
      if (!used) continue;
      double q_log_base = 0.0;
      std::uint64_t zero_base = 0;
      const std::vector<double>& b = bases_[j];
      const std::vector<double>& log_b = log_bases_[j];
      for (std::size_t w = 0; w < v_; ++w) {
        const double x = s.q[w];
        if (!(x > 0.0)) continue;
        if (b[w] > 0.0) {
          q_log_base += x * log_b[w];
        } else {
          ++zero_base;
        }
      }
      for (std::size_t r = 0; r < s.terms.size(); ++r) {
        Scratch::Term& t = s.terms[r];
        if (!t.pending || t.base != j) continue;
        // Outside S: sum of q (log q - log alpha - log B) over q > 0; infinite where B is 0.
        const double outside =
            zero_base > t.zero_base_s
                ? std::numeric_limits<double>::infinity()
                : (q_log_q - t.outside_s) - std::log(t.alpha) * (q_total - t.q_s) - (q_log_base - t.log_base_s);
        out[r] = t.inside + outside;
        t.pending = false;
      }
    }
  }

  PointModel pm_;
  std::span<const TokenId> tokens_;
  std::span<const std::uint64_t> positions_;
  std::span<const std::string> rules_;
  const Reference& reference_;
  Metric metric_;
  bool smoothed_;
  std::uint32_t depth_;
  std::size_t v_;
  bool shortcut_ = false;
  std::vector<std::size_t> trailing_;
  std::vector<std::vector<double>> bases_, inverse_bases_, log_bases_;
  std::vector<char> base_has_zero_;  // per base: some B_w is 0
  std::vector<double> base_totals_;  // per base: sum of B_w
};

}  // namespace

void distances(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const DistanceRows rows(model, tokens, positions, rules, reference, metric, smoothed, table, 0);
  const std::size_t nr = rules.size();
  tbb::enumerable_thread_specific<DistanceRows::Scratch> scratch;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    rows.row(i, memo, chain, scratch.local(), out.subspan(i * nr, nr));
  });
}

void closest(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
             std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
             std::span<std::int64_t> index, std::span<double> distance, std::span<std::uint8_t> agrees,
             const Checkpoint& checkpoint, const FollowerTable* table) {
  const DistanceRows rows(model, tokens, positions, rules, reference, metric, smoothed, table, 1);
  const PointModel& pm = rows.point_model();
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  struct Local {
    DistanceRows::Scratch scratch;
    std::vector<double> d;
    std::vector<Ranked> top;
  };
  tbb::enumerable_thread_specific<Local> locals;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    Local& l = locals.local();
    l.d.resize(nr);
    rows.row(i, memo, chain, l.scratch, l.d);
    std::int64_t best = -1;
    for (std::size_t r = 0; r < nr; ++r) {
      if (!std::isnan(l.d[r]) && (best < 0 || l.d[r] < l.d[static_cast<std::size_t>(best)])) {
        best = static_cast<std::int64_t>(r);
      }
    }
    index[i] = best;
    distance[i] = best < 0 ? kNaN : l.d[static_cast<std::size_t>(best)];
    agrees[i] = 0;
    if (best < 0 || pm.vocabulary_size() == 0) return;
    // The row's argmax, ties by lower id (the row was read into the scratch).
    const std::vector<double>& q = l.scratch.q;
    const std::size_t wanted = static_cast<std::size_t>(std::max_element(q.begin(), q.end()) - q.begin());
    const std::optional<RuleAt> at =
        rule_at(depth, tokens.first(positions[i]), rules[static_cast<std::size_t>(best)], smoothed);
    TokenId top = 0;  // a context nothing can follow: every token 0, the lowest id first
    if (!at->zero) {
      pm.top_k(at->context, 1, memo, chain, l.top);
      top = l.top.empty() ? 0 : l.top.front().token;
    }
    agrees[i] = top == wanted;
  });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> first_invalid_row(const Reference& reference,
                                                                         std::uint64_t rows, std::uint64_t v) {
  // A row whose bad entry is found; the smallest wins. Rows are scanned whole along the array's
  // inner dimension, so a column-major array is read column by column.
  std::atomic<std::uint64_t> first{rows};
  std::atomic<std::uint64_t> column{0};
  std::mutex found;
  auto note = [&](std::uint64_t r, std::uint64_t c) {
    const std::lock_guard lock(found);
    if (r < first.load()) {
      first.store(r);
      column.store(c);
    } else if (r == first.load() && c < column.load()) {
      column.store(c);
    }
  };
  const auto bad = [](double x) { return !(x >= 0.0) || std::isinf(x); };  // NaN fails x >= 0
  const bool by_rows = std::abs(reference.column_stride) <= std::abs(reference.row_stride);
  const std::uint64_t outer = by_rows ? rows : v, inner = by_rows ? v : rows;
  pool::run([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, outer, 64), [&](const tbb::blocked_range<std::uint64_t>& b) {
      for (std::uint64_t o = b.begin(); o < b.end(); ++o) {
        interrupt::check();
        if (by_rows && o >= first.load(std::memory_order_relaxed)) return;
        for (std::uint64_t k = 0; k < inner; ++k) {
          const std::uint64_t r = by_rows ? o : k, c = by_rows ? k : o;
          if (!by_rows && r >= first.load(std::memory_order_relaxed)) break;
          if (bad(reference.value(r, c))) {
            note(r, c);
            break;
          }
        }
      }
    });
  });
  if (first.load() == rows) return std::nullopt;
  return std::pair{first.load(), column.load()};
}

void distributions(const SmoothedTrie& model, std::span<const TokenId> history, std::span<const std::string> rules,
                   bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, 0, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t v = pm.vocabulary_size();
  // One rule per step, in chunks like the positions of the other calls.
  run_chunked(rules.size(), checkpoint, [&](std::uint64_t r, PointModel::Memo&, PointModel::Chain&) {
    const std::span<double> row = out.subspan(r * v, v);
    const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
    if (!at) {
      std::fill(row.begin(), row.end(), kNaN);
    } else if (at->zero) {
      std::fill(row.begin(), row.end(), 0.0);
    } else {
      pm.distribution(at->context, row);
    }
  });
}

void counts(const SmoothedTrie& model, std::span<const RuleContext> patterns, std::span<std::int64_t> out,
            const Checkpoint& checkpoint) {
  run_chunked(patterns.size(), checkpoint,
              [&](std::uint64_t i, PointModel::Memo&, PointModel::Chain&) { out[i] = model.get_count(patterns[i]); });
}

}  // namespace corvela::analysis

namespace corvela::analysis {

ContextIndex needed_contexts(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                             std::span<const std::string> rules, bool smoothed, std::uint32_t depth,
                             std::vector<std::pair<std::uint32_t, TokenId>>* targets) {
  ContextIndex out;
  for (const std::uint64_t p : positions) {
    interrupt::check();
    const std::span<const TokenId> history = tokens.first(p);
    const bool scored = targets && p < tokens.size();
    for (const std::string& rule : rules) {
      const std::optional<RuleAt> at = rule_at(depth, history, rule, smoothed);
      if (!at || at->zero) continue;
      const ContextIndex::View context(at->context);
      // Suffixes longest first (smoothed); once one is known, its shorter ones are too, unless
      // the tokens each one scores are being listed.
      for (std::size_t j = 0; j <= (smoothed ? context.size() : 0); ++j) {
        const auto [index, added] = out.insert(context.subspan(j));
        if (scored) targets->emplace_back(static_cast<std::uint32_t>(index), tokens[p]);
        if (!added && !scored) break;
      }
    }
  }
  if (targets) {
    std::sort(targets->begin(), targets->end());
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
  }
  return out;
}

}  // namespace corvela::analysis
