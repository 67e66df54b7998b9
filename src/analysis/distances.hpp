// Comparing and scoring distributions: total variation, KL divergence and perplexity, defined once
// for the batch engines and the binding.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace corvela::kernel {

// Total variation between `p` and a reference given entry by entry (q(i)): half the L1 distance.
template <class Reference>
double total_variation(std::span<const double> p, const Reference& q) {
  double d = 0.0;
  for (std::size_t j = 0; j < p.size(); ++j) d += std::abs(p[j] - q(j));
  return 0.5 * d;
}

// KL(q || p) in nats over the entries where the reference is positive; a positive reference
// entry where p is 0 makes it infinite.
template <class Reference>
double kl_divergence(std::span<const double> p, const Reference& q) {
  double d = 0.0;
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = q(j);
    if (x > 0.0) d += x * (std::log(x) - std::log(p[j]));
  }
  return d;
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
