// The per-thread buffers of the distance calls: the row, each rule's terms, the position's levels.
//
// Invariants: `terms` has one entry per rule of the position being valued; levels[0, levels_used)
// are this position's shared levels, found through level_of; stamp[w] == epoch marks w in the
// current union S (value[w] then holds R_w / scale); q_doubles says whether `q` holds this row
// (else q_float is the row in place); above[0, above_count) are the marked entries, above_bits
// their bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "analysis/level_arrays.hpp"
#include "analysis/level_slots.hpp"
#include "analysis/piecewise_abs.hpp"
#include "analysis/point_model.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"
#include "util/types.hpp"

namespace corvela::analysis {

// A level that several rules of a position share, valued once for the position.
struct LevelTerm {
  const LevelArrays* arrays = nullptr;
  std::vector<double> ts;  // TV: the scale t of every rule through it (then sorted, distinct)
  std::vector<double> e;   // TV: E_c(t) at ts
  double middle_r = 0.0, middle_q = 0.0;  // TV: sums of R and q over the middle followers
  double kl = 0.0;         // KL: sum over F_c, q > 0, of q (log R_c - log(gamma_c R_c'))
  bool finite = true;      // KL: every log of that sum is finite
};

// Per-thread buffers.
struct DistanceScratch {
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
  std::uint64_t rechecked = 0;  // distances valued again by recheck(), over the call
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
    bool walked = false;  // valued over its union S (not level by level)
    std::size_t refs_begin = 0, refs_end = 0;  // TV: this rule's entries of `refs`
    // Set by the finish passes: a bound on the rounding of the assembled distance (0 for a rule
    // valued from its dense row).
    double error = 0.0;
    double level_parts = 0.0;  // TV: t times the level's sum of R - L, over the levels of `inside`
    // TV: the rounding bound of the levels' parts, each by its own number of followers (a
    // level's sums run over its followers, not over V).
    double level_error = 0.0;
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
  std::vector<kernel::CompensatedSum> base_log_sums;  // KL: per used base, sum over q > 0, B > 0, of q log B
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

}  // namespace corvela::analysis
