// The distances of every rule at one position to that position's reference row (DistanceRows).
//
// Where the members are defined:
//   distance_rows.cpp            a position's row: reading the reference row, each rule's terms
//                                (by levels or over its union S), and the one-pass recheck where
//                                the rounding bound exceeds the tolerance
//   distance_bases.cpp           the constructor: each rule's trailing wildcards and the bases'
//                                rows, logs and sums, built once per call
//   level_arrays.cpp             a level's arrays: kept across positions and recycled, made
//                                (fill_arrays), and summed against a row for KL
//   distance_total_variation.cpp TV: the row's marked entries, their classes per base and per
//                                level, and the assembly of each rule's distance with its bound
//   distance_kl.cpp              KL: the sums over the row's positive entries and the assembly
//
// Invariants: a Term with `pending` set was valued by sparse_term() and is assembled by the finish
// passes of its metric, which set its `error` (the bound on the assembled value's rounding); a Term
// valued from its dense row keeps error 0 and is never rechecked. bases_[j] is the raw
// distribution of j trailing wildcards (bases_[0] the unigram), the same at every position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "analysis/batch.hpp"
#include "analysis/distance_scratch.hpp"
#include "analysis/level_arrays.hpp"
#include "analysis/piecewise_abs.hpp"
#include "analysis/point_model.hpp"

namespace corvela::analysis {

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
  using Scratch = DistanceScratch;

  DistanceRows(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               const FollowerTable* table, std::uint32_t max_k);

  const PointModel& point_model() const { return pm_; }

  // The arrays of the memo's levels are kept across positions while the memo keeps the levels
  // (its generation) and up to this many bytes per thread. When they are dropped, their capacity
  // goes to the spares (kept + spare stay within this bound plus one position's new arrays), so a
  // wide ruleset, which makes a few MB of new arrays at every position, refills the same memory
  // instead of allocating and zeroing it.
  static constexpr std::size_t kKeptArrayBytes = std::size_t{64} << 20;

  // out[r]: rule r's distance at position i.
  void row(std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain, Scratch& s,
           std::span<double> out) const;

  // The rule's distance summed entry by entry with compensation, as `distributions` rows are
  // compared, from its followers (see distance_rows.cpp).
  double recheck(const RuleContext& context, std::size_t j0, PointModel::Memo& memo, PointModel::Chain& chain,
                 Scratch& s) const;

  // A fresh epoch of the thread's marks over the vocabulary (s.stamp, s.value).
  void next_epoch(Scratch& s) const;

 private:
  // distance_rows.cpp: the row, the rules' terms.
  void start_next(std::uint64_t i, Scratch& s) const;
  static void prefetch_next(Scratch& s, std::size_t parts);
  static void renormalize(Scratch& s);
  static void doubles(Scratch& s);
  bool sparse_term(const RuleContext& context, std::size_t j0, PointModel::Memo& memo, PointModel::Chain& chain,
                   Scratch& s, Scratch::Term& term) const;
  template <class Start>
  double walk_levels(const PointModel::Chain& chain, std::size_t from, std::size_t to, const Start& start,
                     Scratch& s, std::vector<TokenId>& members) const;
  bool level_terms(std::size_t k, std::size_t j0, double sum, const PointModel::Chain& chain, Scratch& s,
                   Scratch::Term& term) const;
  template <class T>
  static void own_level_sum(const T* q, const LevelArrays& a, double t, double& inside);

  // level_arrays.cpp: a level's arrays, kept and recycled, made, and summed for KL.
  static void recycle_levels(std::uint64_t generation, Scratch& s);
  const LevelArrays& kept_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s) const;
  static std::size_t gallop(const Array<TokenId>& keys, std::size_t from, TokenId w);
  void fill_arrays(const PointModel::Chain& chain, std::size_t l, std::size_t j0, Scratch& s, LevelArrays& e) const;
  template <class T>
  static double dot_at(const T* q, const LevelArrays& a);
  static bool kl_sum(const LevelArrays& a, const Scratch& s, double& sum);

  // distance_total_variation.cpp.
  static void middle_abs_sums(const std::vector<double>& ts, const double* xs, const double* qs, std::size_t n,
                              PiecewiseAbs& buckets, std::vector<double>& sums);
  static std::size_t marked_followers(const std::uint64_t* bits, const TokenId* keys, std::size_t size,
                                      std::uint32_t* out, TokenId* out_w);
  static std::size_t marked_followers(const std::uint64_t* bits, const LevelArrays& a, std::uint32_t* out,
                                      TokenId* out_w);
  template <class T>
  static std::size_t class_followers(const T* q, const LevelArrays& a, const std::uint32_t* kept,
                                     const TokenId* kept_w, std::size_t n, double t_min, double t_max, Scratch& s,
                                     double& top, double& middle);
  void finish_levels(Scratch& s) const;
  bool select_entries(Scratch& s) const;
  void finish_total_variation(Scratch& s, std::span<double> out) const;
  void class_entries(Scratch& s, std::span<const TokenId> above) const;
  template <class T>
  void class_entries(const T* q, Scratch& s, std::span<const TokenId> above) const;
  template <std::size_t NU, class T>
  void class_entries_of(const T* q, Scratch& s, std::span<const TokenId> above) const;
  template <class T>
  void class_entries_any(const T* q, Scratch& s, std::span<const TokenId> above) const;

  // distance_kl.cpp.
  void finish_kl(Scratch& s, std::span<double> out) const;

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
  bool recheck_all_ = false;
  // A sum of n terms adds rounding of at most (n - 1) eps times their magnitudes; the assembled
  // distances' sums run over at most V entries (the row, a base) plus a few per level.
  double rounding_ = 0.0;
  // The same for a distance whose sums are compensated: a few units of the last place per term,
  // for the term's own rounding, the logs, and R as a chain of up to n levels makes it.
  static constexpr double row_rounding_ = 64 * std::numeric_limits<double>::epsilon();
  // The bound per unit of magnitude of a plain sum of n terms (n - 1 ulps) plus what its terms carry.
  static double sum_rounding(std::size_t n) {
    return std::numeric_limits<double>::epsilon() * static_cast<double>(n + 64);
  }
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

}  // namespace corvela::analysis
