// The backoff kernel: every formula the smoothed paths compute with, defined once. The dense
// queries, the batch point model, the count maps and the sharded coordinator all call these.
//
// For a context S with followers counted c(w) (total T) and a shorter context L (S without its
// first element), interpolated Kneser-Ney gives the raw, unnormalised value
//   R_w(S) = gamma(S) * R_w(L) + a_w(S),   a_w(S) = max(c(w) - D(c(w)), 0) / T,
//   gamma(S) = (D1 * N1 + D2 * N2 + D3 * N3) / T,
// where N1, N2, N3 are the distinct followers seen as a child of count 1, 2 and any other count,
// and D(c) is D1, D2, D3 for c = 1, 2, >= 3 (0 for c = 0). Summing over w gives the normaliser
// with the same recursion: sum(R(S)) = gamma(S) * sum(R(L)) + sum(a(S)).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace corvela::kernel {

// Class bits of a follower: it follows some matched node as a child of count exactly 1, exactly 2,
// or any other count (3 and more, and the 0 of pre-made root children). A token that follows
// several nodes may carry several bits; bits of disjoint node sets combine by union.
inline constexpr std::uint8_t kOnce = 1, kTwice = 2, kOther = 4;

// The class bit of one child count.
constexpr std::uint8_t count_class(std::uint64_t c) { return c == 1 ? kOnce : c == 2 ? kTwice : kOther; }

// Per-context statistics: the total of the follower counts and the number of distinct followers
// in each class.
struct ContextStats {
  std::uint64_t total = 0;
  std::uint64_t n_once = 0, n_twice = 0, n_three_plus = 0;

  // One distinct follower with these class bits.
  void add_classes(std::uint8_t bits) {
    n_once += (bits & kOnce) != 0;
    n_twice += (bits & kTwice) != 0;
    n_three_plus += (bits & kOther) != 0;
  }
};

// The three discounts of one context length.
struct Discounts {
  double d1 = 0.0, d2 = 0.0, d3 = 0.0;

  // D(c) for a non-zero count.
  double of(std::uint64_t c) const { return c == 1 ? d1 : c == 2 ? d2 : d3; }

  // Weight of the shorter context's value (T > 0).
  double gamma(const ContextStats& s) const {
    return (d1 * static_cast<double>(s.n_once) + d2 * static_cast<double>(s.n_twice) +
            d3 * static_cast<double>(s.n_three_plus)) /
           static_cast<double>(s.total);
  }

  // The discounted count max(c - D(c), 0), 0 for c = 0.
  double discounted(std::uint64_t c) const {
    if (c == 0) return 0.0;
    const double kept = static_cast<double>(c) - of(c);
    return kept > 0.0 ? kept : 0.0;
  }

  // The sum of discounted(c) over `counts`, added in their order. Without branches: the classes of
  // a long list's counts follow no pattern that a branch predictor could learn.
  double discounted_sum(std::span<const std::uint32_t> counts) const {
    const double minus[4] = {0.0, d1, d2, d3};
    double sum = 0.0;
    for (const std::uint32_t c : counts) {
      const double kept = static_cast<double>(c) - minus[c < 3 ? c : 3];
      sum += kept > 0.0 ? kept : 0.0;
    }
    return sum;
  }

  // The discounted share a_w = max(c - D(c), 0) / T, 0 for c = 0.
  double share(std::uint64_t c, double total) const { return discounted(c) / total; }
};

// One step of the recursion, for a value (gamma * R_w(L) + a_w) and for the normaliser
// (gamma * sum(R(L)) + sum(a)) alike.
constexpr double interpolate(double gamma, double lower, double share) { return gamma * lower + share; }

// ---- comparing and scoring distributions ---------------------------------------------------------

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
