// The backoff kernel: the formulas the smoothed paths compute with, defined once. The dense
// queries, the batch point model, the count maps and the sharded coordinator all call these. The
// count classes (trie/count_class.hpp) and the per-context statistics and discounts
// (followers/context_stats.hpp) sit in the layers below, which need them first.
//
// For a context S with followers counted c(w) (total T) and a shorter context L (S without its
// first element), interpolated Kneser-Ney gives the raw, unnormalised value
//   R_w(S) = gamma(S) * R_w(L) + a_w(S),   a_w(S) = max(c(w) - D(c(w)), 0) / T,
//   gamma(S) = (D1 * N1 + D2 * N2 + D3 * N3) / T,
// where N1, N2, N3 are the distinct followers seen as a child of count 1, 2 and any other count,
// and D(c) is D1, D2, D3 for c = 1, 2, >= 3 (0 for c = 0). Summing over w gives the normaliser
// with the same recursion: sum(R(S)) = gamma(S) * sum(R(L)) + sum(a(S)).
#pragma once

#include "followers/context_stats.hpp"

namespace corvela::kernel {

// One step of the recursion, for a value (gamma * R_w(L) + a_w) and for the normaliser
// (gamma * sum(R(L)) + sum(a)).
constexpr double interpolate(double gamma, double lower, double share) { return gamma * lower + share; }

}  // namespace corvela::kernel
