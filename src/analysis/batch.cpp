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
#include <limits>

#include "analysis/point_model.hpp"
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
// between the sorted alphas. A rule then costs O(|S|). Where some gamma is not positive (or the
// model is stupid backoff, relative frequencies, or vectors that do not fit), the rule's dense
// row is used, as before. For KL, the lower levels that many rules of a position share (the
// shortest suffixes, with the most followers) are summed once per position (Scratch::Shared).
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
    share_followers_ = std::clamp<std::size_t>(v_ / 8, 2, 64);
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
    };
    std::vector<Term> terms;
    std::vector<double> alphas, bucket_u, bucket_q;
    // One lower part of the chains of this position's rules: the levels of a shared suffix u (from
    // the rule's base up), whose raw values R_u over the union S_u of their followers and sums
    // over S_u are computed once and serve every rule whose chain contains u.
    struct Shared {
      RuleContext key;                 // u
      double g_low = 1.0;              // product of the gammas of u's levels: R_u = g_low B outside S_u
      std::vector<TokenId> members;    // S_u, ascending
      std::vector<double> r;           // R_u at members
      double q = 0.0, q_log_r = 0.0, q_log_base = 0.0;  // sums over S_u, q > 0
      std::uint64_t zero_base = 0;                      // entries of S_u with q > 0 and B = 0
    };
    std::vector<Shared> shared;
    std::size_t shared_used = 0;  // entries of `shared` that belong to the current position
    std::vector<double> low;      // R_u,w for w in a rule's own S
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
    s.shared_used = 0;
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
    // KL: the lowest levels have the most followers and are common to many rules of the position,
    // so the levels up to the last one with many followers are shared, where the base has no zero
    // (then every R_u and every log in the shared sums is finite). An entry costs one pass over its
    // followers. (TV would need the entry's ratios sorted, which costs more than it saves here.)
    if (!tv && !base_has_zero_[j0]) {
      std::size_t split = j0;
      for (std::size_t l = k; l-- > j0 && split == j0;) {
        const Followers& f = chain.levels[l]->followers;
        if ((f.map ? f.map->counts.size() : f.keys.size()) >= share_followers_) split = l + 1;
      }
      if (split > j0) {
        shared_term(context, j0, split, sum, chain, s, term);
        return true;
      }
    }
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

  // The entry of this position for the suffix of `context` of `split` elements, built on first use.
  const Scratch::Shared& shared_entry(const RuleContext& context, std::size_t j0, std::size_t split,
                                      const PointModel::Chain& chain, Scratch& s) const {
    const auto key_begin = context.end() - static_cast<std::ptrdiff_t>(split);
    for (std::size_t e = 0; e < s.shared_used; ++e) {
      const RuleContext& key = s.shared[e].key;
      if (key.size() == split && std::equal(key.begin(), key.end(), key_begin)) return s.shared[e];
    }
    if (s.shared_used == s.shared.size()) s.shared.emplace_back();
    Scratch::Shared& e = s.shared[s.shared_used++];
    e.key.assign(key_begin, context.end());
    const std::vector<double>& b = bases_[j0];
    if (++s.epoch == 0) {
      std::fill(s.stamp.begin(), s.stamp.end(), 0);
      s.epoch = 1;
    }
    // R_u over S_u as a rule's own walk does.
    const double scale = walk_levels(chain, j0, split, [&](TokenId w) { return b[w]; }, s, e.members);
    std::sort(e.members.begin(), e.members.end());
    e.g_low = scale;
    e.r.resize(e.members.size());
    e.q = e.q_log_r = e.q_log_base = 0.0;
    e.zero_base = 0;
    for (std::size_t m = 0; m < e.members.size(); ++m) {
      const TokenId w = e.members[m];
      const double r = s.value[w] * scale;
      const double x = s.q[w];
      e.r[m] = r;
      if (x > 0.0) {
        e.q += x;
        e.q_log_r += x * std::log(r);
        if (b[w] > 0.0) {
          e.q_log_base += x * log_bases_[j0][w];
        } else {
          ++e.zero_base;
        }
      }
    }
    return e;
  }

  // A rule's KL term from the shared entry of its lower levels and a walk over its levels above
  // `split` alone. With beta = (product of the upper gammas) / sum(R), the rule's distribution is
  // beta R_u outside the upper followers S; so the sums outside S are the entry's sums over all
  // tokens (its part over S_u, plus the base's part outside S_u that the per-base pass adds)
  // less their part over S.
  void shared_term(const RuleContext& context, std::size_t j0, std::size_t split, double sum,
                   const PointModel::Chain& chain, Scratch& s, Scratch::Term& term) const {
    if (s.stamp.size() != v_) {
      s.stamp.assign(v_, 0);
      s.value.assign(v_, 0.0);
    }
    const Scratch::Shared& e = shared_entry(context, j0, split, chain, s);
    const std::vector<double>& b = bases_[j0];
    const std::size_t k = context.size();
    if (s.low.size() != v_) s.low.assign(v_, 0.0);
    if (++s.epoch == 0) {
      std::fill(s.stamp.begin(), s.stamp.end(), 0);
      s.epoch = 1;
    }
    // A token's value below `split` is the shared entry's (R_u over S_u, g_low * B outside it).
    const double scale = walk_levels(
        chain, split, k,
        [&](TokenId w) {
          const auto it = std::lower_bound(e.members.begin(), e.members.end(), w);
          const double r = it != e.members.end() && *it == w ? e.r[static_cast<std::size_t>(it - e.members.begin())]
                                                             : e.g_low * b[w];
          s.low[w] = r;
          return r;
        },
        s, s.members);
    const double beta = scale / sum;
    // KL outside S: sum over q > 0 of q (log q - log beta - log R_u), R_u = g_low B outside
    // S_u. The per-base pass gives q log q - log(alpha) q - q log B summed outside the term's
    // set (here S_u through q_s, log_base_s and zero_base_s); what remains is added to inside.
    const double log_beta = std::log(beta);
    double inside = -log_beta * e.q - e.q_log_r;
    for (const TokenId w : s.members) {
      const double x = s.q[w];
      if (x > 0.0) inside += x * (log_beta + std::log(s.low[w]) - std::log(s.value[w] * beta));
    }
    term.inside = inside;
    term.outside_s = 0.0;
    term.q_s = e.q;
    term.log_base_s = e.q_log_base;
    term.zero_base_s = e.zero_base;
  }

  // F(alpha) = sum_w |alpha B_w - q_w| for every pending rule of each base, in one pass per base.
  void finish_total_variation(Scratch& s, std::span<double> out) const {
    for (std::size_t j = 0; j < bases_.size(); ++j) {
      s.alphas.clear();
      for (const Scratch::Term& t : s.terms) {
        if (t.pending && t.base == j) s.alphas.push_back(t.alpha);
      }
      if (s.alphas.empty()) continue;
      std::sort(s.alphas.begin(), s.alphas.end());
      s.alphas.erase(std::unique(s.alphas.begin(), s.alphas.end()), s.alphas.end());
      const std::size_t m = s.alphas.size();
      s.bucket_u.assign(m + 1, 0.0);
      s.bucket_q.assign(m + 1, 0.0);
      const double* a = s.alphas.data();
      const std::vector<double>& b = bases_[j];
      const std::vector<double>& inverse = inverse_bases_[j];
      double unbased = 0.0;  // q where B is 0: |alpha * 0 - q| = q for every alpha
      for (std::size_t w = 0; w < v_; ++w) {
        const double x = s.q[w];
        if (!(b[w] > 0.0)) {
          unbased += x;
          continue;
        }
        const double ratio = x * inverse[w];
        // Bucket: the number of alphas below the ratio (a branch-free lower bound).
        const double* f = a;
        std::size_t len = m;
        while (len > 1) {
          const std::size_t half = len / 2;
          f += f[half - 1] < ratio ? half : 0;
          len -= half;
        }
        const std::size_t bucket = static_cast<std::size_t>(f - a) + (*f < ratio ? 1 : 0);
        s.bucket_u[bucket] += b[w];
        s.bucket_q[bucket] += x;
      }
      double u_all = 0.0, q_all = 0.0;
      for (std::size_t c = 0; c <= m; ++c) {
        u_all += s.bucket_u[c];
        q_all += s.bucket_q[c];
      }
      // F at a_c: entries in buckets <= c have ratio <= a_c, so alpha B - q >= 0 there.
      std::vector<double>& f_at = s.bucket_u;  // reused in place: prefix then F
      double u_low = 0.0, q_low = 0.0;
      for (std::size_t c = 0; c < m; ++c) {
        u_low += s.bucket_u[c];
        q_low += s.bucket_q[c];
        f_at[c] = (a[c] * u_low - q_low) + ((q_all - q_low) - a[c] * (u_all - u_low)) + unbased;
      }
      for (std::size_t r = 0; r < s.terms.size(); ++r) {
        Scratch::Term& t = s.terms[r];
        if (!t.pending || t.base != j) continue;
        const std::size_t c = static_cast<std::size_t>(std::lower_bound(a, a + m, t.alpha) - a);
        out[r] = 0.5 * (t.inside + (f_at[c] - t.outside_s));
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
  // Levels with at least this many followers are shared between the rules of a position: 64, or
  // fewer in a small vocabulary (one eighth of it, at least 2).
  std::size_t share_followers_ = 64;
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
