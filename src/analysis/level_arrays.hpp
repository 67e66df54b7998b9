// A level's arrays for the distance calls: its followers with R and L side by side, indexed by id.
//
// Invariants: keys ascending; rl[2m] = R_w >= rl[2m + 1] = L_w = gamma_c R_c',w at w = keys[m]
// (a share is never negative); key_bits and key_rank are empty or index exactly `keys`; log_ratio
// is empty for total variation, one entry per follower for KL. DistanceRows::fill_arrays() makes
// them (level_arrays.cpp), and DistanceRows::kl_sum() reads them against a row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/level_slots.hpp"
#include "util/types.hpp"

namespace corvela::analysis {

// The x86-64 base does not count bits in one instruction: the passes that count bits per entry
// have a copy built for processors that do, taken where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVELA_POPCNT __attribute__((target("popcnt")))
inline bool has_popcnt() {
  static const bool yes = __builtin_cpu_supports("popcnt");
  return yes;
}
#else
#define CORVELA_POPCNT
inline bool has_popcnt() { return false; }
#endif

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

// A level is indexed (LevelArrays::key_bits) from this many followers per 64 token ids on: a
// pass by words then costs less than a pass by followers, and the index at most a quarter of
// the level's arrays.
inline constexpr std::size_t kIndexedFollowers = 4;

}  // namespace corvela::analysis
