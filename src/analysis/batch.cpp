// Batch analysis: positions in parallel on the pool, in chunks that return to the caller.
#include "analysis/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>

#include "analysis/distances.hpp"
#include "analysis/piecewise_abs.hpp"
#include "analysis/point_model.hpp"
#include "analysis/reference_row.hpp"
#include "analysis/striped_runs.hpp"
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

// The x86-64 base does not count bits in one instruction: the passes that count bits per entry
// have a copy built for processors that do, taken where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVELA_POPCNT __attribute__((target("popcnt")))
bool has_popcnt() {
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}
#else
#define CORVELA_POPCNT
bool has_popcnt() { return false; }
#endif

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
  const PointModel pm(model, smoothed, 0, table, true);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  // The rules' contexts as one tree of shared suffixes, where the follower-only recursion serves.
  std::optional<PointModel::RulePlan> plan;
  if (pm.plans_scores()) {
    plan.emplace(rules, depth);
    if (!plan->usable()) plan.reset();
  }
  run_striped(tokens.size(), checkpoint, [&](std::uint64_t t, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(t);
    memo.ask(tokens.subspan(t, std::min<std::size_t>(PointModel::kAsked, tokens.size() - t)));
    if (plan) {
      pm.probabilities(*plan, history, tokens[t], memo, chain, out.subspan(t * nr, nr));
      return;
    }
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
  run_striped(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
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

// An allocator whose default construction of an element leaves it unset: arrays that are resized
// and then written in full (a level's arrays, refilled from spare capacity at every new level) skip
// the zero fill.
template <class T>
struct NoFill : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFill<U>;
  };
  NoFill() = default;
  template <class U>
  explicit NoFill(const NoFill<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
template <class T>
using Array = std::vector<T, NoFill<T>>;

// The index of each level a position's rules pass through, by the level's address: open addressing
// in a power-of-two table at most half full, emptied through the list of its used slots, so a
// position neither allocates nor clears the whole table (a wide ruleset registers a few hundred).
class LevelSlots {
 public:
  void clear() {
    for (const std::size_t u : used_) keys_[u] = nullptr;
    used_.clear();
  }
  static constexpr std::size_t npos = ~std::size_t{0};
  // The value of `key`, or npos.
  std::size_t find(const void* key) const {
    if (keys_.empty()) return npos;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t at = slot(key, mask); keys_[at] != nullptr; at = (at + 1) & mask) {
      if (keys_[at] == key) return values_[at];
    }
    return npos;
  }
  // The value of `key`, adding `value` for it when absent; second: whether it was added.
  std::pair<std::size_t, bool> find_or_add(const void* key, std::size_t value) {
    if (2 * (used_.size() + 1) > keys_.size()) grow();
    const std::size_t mask = keys_.size() - 1;
    std::size_t at = slot(key, mask);
    while (keys_[at] != nullptr) {
      if (keys_[at] == key) return {values_[at], false};
      at = (at + 1) & mask;
    }
    keys_[at] = key;
    values_[at] = value;
    used_.push_back(at);
    return {value, true};
  }

 private:
  static std::size_t slot(const void* key, std::size_t mask) {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask;
  }
  void grow() {
    std::vector<std::pair<const void*, std::size_t>> entries;
    entries.reserve(used_.size());
    for (const std::size_t u : used_) entries.emplace_back(keys_[u], values_[u]);
    keys_.assign(std::max<std::size_t>(64, 2 * keys_.size()), nullptr);
    values_.resize(keys_.size());
    used_.clear();
    for (const auto& [key, value] : entries) find_or_add(key, value);
  }
  std::vector<const void*> keys_;
  std::vector<std::size_t> values_;
  std::vector<std::size_t> used_;
};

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
    rounding_ = std::numeric_limits<double>::epsilon() * static_cast<double>(v_ + 64);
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
      interleaved_bases_.resize(v_ * bases_.size());
      std::vector<double> least(v_, std::numeric_limits<double>::infinity());
      for (std::size_t w = 0; w < v_; ++w) {
        for (std::size_t j = 0; j < bases_.size(); ++j) {
          interleaved_bases_[w * bases_.size() + j] = bases_[j][w];
          least[w] = std::min(least[w], std::max(0.0, bases_[j][w]));
        }
      }
      least_bases_.resize(v_);
      for (std::size_t w = 0; w < v_; ++w) {
        float f = static_cast<float>(least[w]);
        if (static_cast<double>(f) > least[w]) f = std::nextafter(f, 0.0f);
        least_bases_[w] = f;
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
      interleaved_log_bases_.resize(v_ * bases_.size());
      for (std::size_t w = 0; w < v_; ++w) {
        for (std::size_t j = 0; j < bases_.size(); ++j) interleaved_log_bases_[w * bases_.size() + j] = log_bases_[j][w];
      }
    }
  }

  const PointModel& point_model() const { return pm_; }

  // One level of this position's chains that the memo keeps (a context with many followers or
  // with wildcards, shared by the rules whose chains pass through it): its followers F_c and, at
  // them, R_c and gamma_c * R_c' (c' the context without its first element).
  // What a level's part needs of its context alone, the same at every position: F_c and, at
  // them, R_c and gamma_c R_c', and for KL the log of their ratio (not finite where either is 0).
  struct LevelArrays {
    Array<TokenId> keys;  // F_c, ascending
    // [2m] = R_w and [2m + 1] = L_w = gamma_c R_c',w of the m-th follower side by side: the passes
    // that read a few followers at scattered places fetch one cache line for both.
    Array<double> rl;
    Array<double> log_ratio;
    // TV, a level with many followers (else empty): bit w set for each follower w, and per word of
    // those bits the index of its first follower, so that a follower's index comes from its id in
    // O(1): the passes that match a level against the row's marked entries, or a level above it
    // against its followers, go by words of V bits instead of by followers.
    Array<std::uint64_t> key_bits;
    Array<std::uint32_t> key_rank;
    double shares = 0.0;     // TV: the sum of R - L over F_c
    bool all_finite = true;  // KL: every log_ratio is finite
    std::size_t bytes() const {
      return sizeof(LevelArrays) + keys.capacity() * sizeof(TokenId) +
             (rl.capacity() + log_ratio.capacity()) * sizeof(double) +
             key_bits.capacity() * sizeof(std::uint64_t) + key_rank.capacity() * sizeof(std::uint32_t);
    }
    bool has(TokenId w) const { return (key_bits[w >> 6] >> (w & 63)) & 1; }
  };
  struct LevelTerm {
    const LevelArrays* arrays = nullptr;
    std::vector<double> ts;  // TV: the scale t of every rule through it (then sorted, distinct)
    std::vector<double> e;   // TV: E_c(t) at ts
    double middle_r = 0.0, middle_q = 0.0;  // TV: sums of R and q over the middle followers
    double kl = 0.0;         // KL: sum over F_c, q > 0, of q (log R_c - log(gamma_c R_c'))
    bool finite = true;      // KL: every log of that sum is finite
  };
  // The arrays of the memo's levels are kept across positions while the memo keeps the levels
  // (its generation) and up to this many bytes per thread. When they are dropped, their capacity
  // goes to the spares (kept + spare stay within this bound plus one position's new arrays), so a
  // wide ruleset, which makes a few MB of new arrays at every position, refills the same memory
  // instead of allocating and zeroing it.
  static constexpr std::size_t kKeptArrayBytes = std::size_t{64} << 20;
  // A level is indexed (LevelArrays::key_bits) from this many followers per 64 token ids on: a
  // pass by words then costs less than a pass by followers, and the index at most a quarter of
  // the level's arrays.
  static constexpr std::size_t kIndexedFollowers = 4;

  // Per-thread buffers.
  struct Scratch {
    std::vector<double> q;  // the reference row as doubles
    double q_total = 0.0;   // its sum
    // The row in place when it is contiguous float32 (else null): the passes that read it at
    // scattered ids read these 4-byte entries, half the cache lines of `q`.
    const float* q_float = nullptr;
    std::vector<TokenId> above;  // entries of the row above a threshold (see the finish passes)
    std::size_t above_count = 0;  // TV: how many (the front of `above`)
    bool q_doubles = true;        // `q` holds this row (else TV reads q_float in place)
    std::vector<std::uint64_t> above_bits;  // TV: bit w set for those entries
    std::vector<std::uint32_t> middle;  // TV: a level's followers whose row entry is marked
    std::vector<TokenId> middle_w;      // TV: their ids
    std::vector<double> mid_r, mid_lower, mid_q;  // TV: the middle entries of a level or a base
    // Room for n middle entries (the arrays only grow, so they are not cleared at every use).
    void middle_room(std::size_t n) {
      if (mid_r.size() >= n) return;
      mid_r.resize(n);
      mid_lower.resize(n);
      mid_q.resize(n);
    }
    std::vector<double> dense;
    std::vector<double> log_q;  // KL: log of the row's positive entries, for the dense rechecks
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
      // Set by the finish passes: a bound on the rounding of the assembled distance (0 for a rule
      // valued from its dense row).
      double error = 0.0;
      double level_parts = 0.0;  // TV: t times the level's sum of R - L, over the levels of `inside`
    };
    std::vector<Term> terms;
    std::vector<std::vector<double>> base_alphas;  // TV: per base, its rules' alphas, sorted and distinct
    struct Middle {
      std::vector<double> b, q;
    };
    std::vector<Middle> base_middles;       // TV: per used base, (B_w, q_w) of its middle entries
    std::vector<std::size_t> middle_counts;  // TV: per used base, the entries of base_middles[u] in use
    std::vector<double*> middle_heads;       // TV: per used base, base_middles[u].b and .q data
    std::vector<double> base_bounds;         // TV: per used base, alpha_min and alpha_max
    std::vector<double> base_tops;           // TV: per used base, the sums of B and q over its top entries
    std::vector<std::size_t> used_bases;
    std::vector<double> base_log_sums;        // KL: per used base, sum over q > 0, B > 0, of q log B
    std::vector<std::uint64_t> base_zeros;    // KL: per used base, entries with q > 0 and B = 0
    // The position's shared levels, by the memo's level (stable for the position).
    std::vector<LevelTerm> levels;
    std::size_t levels_used = 0;
    LevelSlots level_of;
    LevelArrays own;  // a level the memo does not keep, for one rule
    // The arrays of the memo's levels, found by the level's address (a deque: references stay
    // valid as it grows).
    std::deque<LevelArrays> kept;
    LevelSlots kept_index;
    const LevelArrays* kept_of(const PointModel::Level* level) const {
      const std::size_t at = kept_index.find(level);
      return at == LevelSlots::npos ? nullptr : &kept[at];
    }
    std::uint64_t kept_generation = ~std::uint64_t{0};
    std::size_t kept_bytes = 0;
    std::vector<LevelArrays> spare;  // arrays of levels no longer kept, reused for their capacity
    std::size_t spare_bytes = 0;
    struct Ref {
      std::size_t level;
      double t;
    };
    std::vector<Ref> refs;
    std::vector<double> t_at;  // per level of a chain: the scale from R there to the rule's p
    PiecewiseAbs at_r;
    std::vector<double> sums_r, sums_lower;
    std::vector<TokenId> map_keys;  // every token id, for a level whose followers are a count map
    // The next position's row, fetched towards the cache in slices while this position's rules are
    // valued (see prefetch_next()): [next, next_end) is what is left of it.
    const char* next = nullptr;
    const char* next_end = nullptr;
  };

  // out[r]: rule r's distance at position i.
  void row(std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain, Scratch& s,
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
    start_next(i, s);
    const auto q = [&](std::size_t j) { return s.q[j]; };
    s.terms.assign(nr, {});
    s.levels_used = 0;
    s.level_of.clear();
    s.refs.clear();
    if (memo.generation() != s.kept_generation || s.kept_bytes > kKeptArrayBytes) {
      // The arrays go to the spares with their capacity, up to the bound.
      for (LevelArrays& arrays : s.kept) {
        if (s.spare_bytes + arrays.bytes() > kKeptArrayBytes) continue;
        s.spare_bytes += arrays.bytes();
        s.spare.push_back(std::move(arrays));
      }
      s.kept.clear();
      s.kept_index.clear();
      s.kept_bytes = 0;
      s.kept_generation = memo.generation();
    }
    bool any = false;
    for (std::size_t r = 0; r < nr; ++r) {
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
    // with the distance: a rule close to the reference (TV 1e-7 against an error near 1e-12) is
    // valued again from its dense row, summed entry by entry as `distributions` rows are compared.
    bool logs = false;  // KL: s.log_q holds this row's logs
    for (std::size_t r = 0; r < nr; ++r) {
      const Scratch::Term& t = s.terms[r];
      if (t.error == 0.0 || std::isnan(out[r]) || std::abs(out[r]) * kRelativeError > t.error) continue;
      const std::optional<RuleAt> at = rule_at(depth_, history, rules_[r], smoothed_);
      s.dense.resize(v_);
      pm_.distribution(at->context, s.dense);
      doubles(s);
      if (metric_ == Metric::total_variation) {
        out[r] = kernel::total_variation(s.dense, q);
        continue;
      }
      // kernel::kl_divergence's sum, term for term, with log q taken once for the row's rules.
      if (!logs) {
        s.log_q.resize(v_);
        for (std::size_t w = 0; w < v_; ++w) s.log_q[w] = s.q[w] > 0.0 ? std::log(s.q[w]) : 0.0;
        logs = true;
      }
      double d = 0.0;
      for (std::size_t w = 0; w < v_; ++w) {
        if (s.q[w] > 0.0) d += s.q[w] * (s.log_q[w] - std::log(s.dense[w]));
      }
      out[r] = d;
    }
  }

 private:
  // The relative error a distance may carry.
  static constexpr double kRelativeError = 1e-9;

  // The rows are read in full at every position, once each: from memory, not from the cache. The
  // hardware follows one pass over a row only a few lines ahead, so each position spends much of
  // that pass waiting. Instead the next position's row (the one this thread most likely takes next:
  // its share of the positions is a contiguous run) is fetched into the second-level cache in
  // slices between this position's rules, so that the fetch overlaps their work.
  void start_next(std::uint64_t i, Scratch& s) const {
    s.next = s.next_end = nullptr;
    if (!shortcut_ || i + 1 >= positions_.size() || reference_.column_stride != reference_.itemsize) return;
    s.next = reference_.data + static_cast<std::int64_t>(i + 1) * reference_.row_stride;
    s.next_end = s.next + v_ * reference_.itemsize;
  }
  // Fetches 1 / `parts` of what is left of the next row.
  static void prefetch_next(Scratch& s, std::size_t parts) {
    constexpr std::size_t kLine = 64;
    if (s.next >= s.next_end || parts == 0) return;
    const auto left = static_cast<std::size_t>(s.next_end - s.next);
    const char* end = s.next + std::min(left, (left / parts + kLine - 1) / kLine * kLine);
    for (; s.next < end; s.next += kLine) __builtin_prefetch(s.next, 0, 2);
    if (s.next >= s.next_end) s.next = s.next_end;
  }

  // Makes s.q hold the row as doubles (and s.q_total its sum) where it was left in place.
  static void doubles(Scratch& s) {
    if (s.q_doubles) return;
    s.q_total = reference_row::read(s.q_float, s.q);
    s.q_doubles = true;
  }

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
    doubles(s);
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
          if (s.q_doubles) {
            own_level_sum(s.q.data(), a, tl, inside);
          } else {
            own_level_sum(s.q_float, a, tl, inside);
          }
          term.level_parts += tl * a.shares;  // each term is within t (R - L) of 0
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
  static void own_level_sum(const T* q, const LevelArrays& a, double t, double& inside) {
    for (std::size_t m = 0; m < a.keys.size(); ++m) {
      const auto x = static_cast<double>(q[a.keys[m]]);
      inside += std::abs(t * a.rl[2 * m] - x) - std::abs(t * a.rl[2 * m + 1] - x);
    }
  }

  // The arrays of level l of the chain (a level the memo keeps), from the thread's store or made.
  const LevelArrays& kept_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s) const {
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
  static std::size_t gallop(const Array<TokenId>& keys, std::size_t from, TokenId w) {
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
  void fill_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s, LevelArrays& e) const {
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

  // The sum over a level's followers of q_w log_ratio_w, in two lanes.
  template <class T>
  static double dot_at(const T* q, const LevelArrays& a) {
    const TokenId* keys = a.keys.data();
    const double* lr = a.log_ratio.data();
    const std::size_t n = a.keys.size();
    double lane0 = 0.0, lane1 = 0.0;
    std::size_t m = 0;
    for (; m + 2 <= n; m += 2) {
      lane0 += static_cast<double>(q[keys[m]]) * lr[m];
      lane1 += static_cast<double>(q[keys[m + 1]]) * lr[m + 1];
    }
    if (m < n) lane0 += static_cast<double>(q[keys[m]]) * lr[m];
    return lane0 + lane1;
  }

  // KL: the sum over a level's followers with q > 0 of q (log R_c - log(gamma_c R_c')) into `sum`;
  // false where one of those logs is not finite.
  static bool kl_sum(const LevelArrays& a, const Scratch& s, double& sum) {
    sum = 0.0;
    if (a.all_finite) {
      // q = 0 adds 0: no test, no branch.
      sum = s.q_float ? dot_at(s.q_float, a) : dot_at(s.q.data(), a);
      return true;
    }
    for (std::size_t m = 0; m < a.keys.size(); ++m) {
      const double x = s.q[a.keys[m]];
      if (!(x > 0.0)) continue;
      if (!std::isfinite(a.log_ratio[m])) return false;
      sum += x * a.log_ratio[m];
    }
    return true;
  }

  // sums[c] = sum_k |ts[c] xs[k] - qs[k]| over the n entries, directly for a few t's, else bucketed.
  static void middle_abs_sums(const std::vector<double>& ts, const double* xs, const double* qs, std::size_t n,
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
  static std::size_t marked_followers(const std::uint64_t* bits, const TokenId* keys, std::size_t size,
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
  static std::size_t marked_followers(const std::uint64_t* bits, const LevelArrays& a, std::uint32_t* out,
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
  static std::size_t class_followers(const T* q, const LevelArrays& a, const std::uint32_t* kept,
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
  void finish_levels(Scratch& s) const {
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
        t.level_parts += 2.0 * (s.refs[f].t * (e.arrays->shares + e.middle_r) + e.middle_q);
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
  bool select_entries(Scratch& s) const {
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

  void finish_total_variation(Scratch& s, std::span<double> out) const {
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
        const double parts = 2.0 * (s.q_total + t.alpha * base_totals_[j]) + t.level_parts;
        t.error = rounding_ * (parts + std::abs(t.inside) + std::abs(t.outside_s));
      }
    }
  }

  // The entries of `above` classed for every used base u in one step, each base's B_w read from
  // the interleaved copy: the top ones summed into base_tops[2u] (B) and [2u + 1] (q), the middle
  // ones' (B_w, q_w) into base_middles[u] (middle_counts[u] of them). Without branches: which
  // class an entry falls in is close to random.
  void class_entries(Scratch& s, std::span<const TokenId> above) const {
    if (s.q_doubles) {
      class_entries(s.q.data(), s, above);
    } else {
      class_entries(s.q_float, s, above);
    }
  }
  template <class T>
  void class_entries(const T* q, Scratch& s, std::span<const TokenId> above) const {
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
  void class_entries_of(const T* q, Scratch& s, std::span<const TokenId> above) const {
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
  void class_entries_any(const T* q, Scratch& s, std::span<const TokenId> above) const {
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

  // KL outside S from sums over the row's positive entries: one pass keeps them, then one walk over
  // them adds q log q and, for every base in use, q log B (or counts B = 0) in the same step.
  void finish_kl(Scratch& s, std::span<double> out) const {
    s.used_bases.clear();
    for (std::size_t j = 0; j < bases_.size(); ++j) {
      for (const Scratch::Term& t : s.terms) {
        if (t.pending && t.base == j) {
          s.used_bases.push_back(j);
          break;
        }
      }
    }
    if (s.used_bases.empty()) return;
    const std::span<const TokenId> positive(s.above.data(), reference_row::above(s.q, 0.0, s.above));
    const std::size_t nb = s.used_bases.size();
    s.base_log_sums.assign(nb, 0.0);
    s.base_zeros.assign(nb, 0);
    double q_log_q = 0.0, q_total = 0.0;
    bool zeros = false;
    for (std::size_t u = 0; u < nb; ++u) zeros = zeros || base_has_zero_[s.used_bases[u]];
    if (!zeros) {
      // Every base positive: q log B of all of them from one line of the interleaved logs.
      const std::size_t all = bases_.size();
      const std::size_t* used = s.used_bases.data();
      double* sums = s.base_log_sums.data();
      for (const TokenId w : positive) {
        const double x = s.q[w];
        q_log_q += x * std::log(x);
        q_total += x;
        const double* lb = interleaved_log_bases_.data() + std::size_t{w} * all;
        for (std::size_t u = 0; u < nb; ++u) sums[u] += x * lb[used[u]];
      }
    }
    for (const TokenId w : zeros ? positive : std::span<const TokenId>()) {
      const double x = s.q[w];
      q_log_q += x * std::log(x);
      q_total += x;
      for (std::size_t u = 0; u < nb; ++u) {
        const std::size_t j = s.used_bases[u];
        if (bases_[j][w] > 0.0) {
          s.base_log_sums[u] += x * log_bases_[j][w];
        } else {
          ++s.base_zeros[u];
        }
      }
    }
    for (std::size_t u = 0; u < nb; ++u) {
      const std::size_t j = s.used_bases[u];
      const double q_log_base = s.base_log_sums[u];
      const std::uint64_t zero_base = s.base_zeros[u];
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
        // Its parts: q log q, q log alpha and q log B over the row (each of one sign where q and B
        // are at most 1), and the sums over S.
        const double logs = std::abs(q_log_q) + std::abs(q_log_base) + std::abs(std::log(t.alpha)) * q_total;
        t.error = rounding_ * (logs + std::abs(t.inside) + std::abs(t.outside_s) + std::abs(t.log_base_s));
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
  // A sum of n terms adds rounding of at most (n - 1) eps times their magnitudes; the assembled
  // distances' sums run over at most V entries (the row, a base) plus a few per level.
  double rounding_ = 0.0;
  std::vector<std::size_t> trailing_;
  std::vector<std::vector<double>> bases_, log_bases_;
  std::vector<double> interleaved_log_bases_;  // KL: [w * bases + j] = log B_j,w
  // TV: [w * bases + j] = B_j,w: the B_w of every base on one or two cache lines, for the pass that
  // classes the row's entries for every base at once (V * bases doubles a call).
  std::vector<double> interleaved_bases_;
  // TV: [w] = the smallest B_j,w over the bases (0 for a non-positive one), as a float not above it:
  // the pass over the row that reads it at every position reads 4 bytes an entry, not 8.
  std::vector<float> least_bases_;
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
    // The row's argmax, ties by lower id (the row as the scratch holds it: doubles, or in place).
    const DistanceRows::Scratch& rs = l.scratch;
    const std::size_t wanted = rs.q_doubles ? reference_row::argmax(rs.q)
                                            : reference_row::argmax(std::span<const float>(rs.q_float, rs.q.size()));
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
  // A contiguous row of float32 or float64 is first checked whole in one vectorised pass; only a
  // row that fails it is read entry by entry, for the column.
  const auto row_valid = [&](std::uint64_t r) {
    const char* p = reference.data + static_cast<std::int64_t>(r) * reference.row_stride;
    if (reference.itemsize == 4 && reference.column_stride == 4 && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0)
      return reference_row::all_valid(reinterpret_cast<const float*>(p), v);
    if (reference.itemsize == 8 && reference.column_stride == 8 && reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0)
      return reference_row::all_valid(reinterpret_cast<const double*>(p), v);
    return false;
  };
  const std::uint64_t outer = by_rows ? rows : v, inner = by_rows ? v : rows;
  pool::run([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, outer, 64), [&](const tbb::blocked_range<std::uint64_t>& b) {
      for (std::uint64_t o = b.begin(); o < b.end(); ++o) {
        interrupt::check();
        if (by_rows && o >= first.load(std::memory_order_relaxed)) return;
        if (by_rows && row_valid(o)) continue;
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
