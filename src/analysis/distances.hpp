// Comparing and scoring distributions: total variation, KL divergence and perplexity, defined once
// for the batch engines and the binding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace corvela::kernel {

// A sum that carries its own rounding error (Neumaier's form of compensated summation): its value
// is within 2 eps of the exact sum of the terms added, plus n eps^2 of their magnitudes, however
// many there are, where a plain sum of n terms may be off by (n - 1) eps of their magnitudes (over a
// vocabulary of 50,000, 1e-11 of an order-one sum). The distances use it wherever a sum runs over
// a whole row, so that their rounding stays far below the distances that matter.
struct CompensatedSum {
  double sum = 0.0;
  double carry = 0.0;
  void add(double x) {
    const double t = sum + x;
    // The low part lost by the add, taken from the larger operand's side (exact in binary64).
    carry += std::abs(sum) >= std::abs(x) ? (sum - t) + x : (x - t) + sum;
    sum = t;
  }
  // An infinite term makes the sum infinite (its carry is then NaN and not used).
  double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

// What "equal" means for two distances (total variation, or KL in nats): within 1e-9 of the
// larger one's size or 1e-10, whichever is larger. The batch distances promise this against
// the ones computed from whole distributions, and ties among rules are counted by it.
inline constexpr double kDistanceRelative = 1e-9;
inline constexpr double kDistanceAbsolute = 1e-10;
inline double distance_tolerance(double d) { return std::max(kDistanceRelative * std::abs(d), kDistanceAbsolute); }

// Total variation between `p` and a reference given entry by entry (q(i)): half the L1 distance,
// summed with compensation.
template <class Reference>
double total_variation(std::span<const double> p, const Reference& q) {
  CompensatedSum d;
  for (std::size_t j = 0; j < p.size(); ++j) d.add(std::abs(p[j] - q(j)));
  return 0.5 * d.value();
}

// KL(q || p) in nats over the entries where the reference is positive; a positive reference
// entry where p is 0 makes it infinite. Summed with compensation.
template <class Reference>
double kl_divergence(std::span<const double> p, const Reference& q) {
  CompensatedSum d;
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = q(j);
    if (x > 0.0) d.add(x * (std::log(x) - std::log(p[j])));
  }
  return d.value();
}

// Perplexity of a rule over positions: exp of the mean negative log probability over the answered
// (non-NaN) positions, summed in position order; NaN when none is answered. A probability of 0
// makes it infinite; `zeros` says at how many positions that happened.
struct Perplexity {
  double sum = 0.0;
  std::uint64_t answered = 0;
  std::uint64_t zeros = 0;

  void add(double p) {
    if (std::isnan(p)) return;
    sum -= std::log(p);
    ++answered;
    zeros += p == 0.0;
  }
  double value() const {
    return answered == 0 ? std::numeric_limits<double>::quiet_NaN()
                         : std::exp(sum / static_cast<double>(answered));
  }
};

}  // namespace corvela::kernel
