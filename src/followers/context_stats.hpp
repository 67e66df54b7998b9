// Per-context statistics of a follower list and the discounts applied to its counts: what every
// source of followers gives with them (a summary keeps the discounted sum instead of every
// follower), and what the smoothing kinds above compute with.
#pragma once

#include <cstdint>
#include <span>

#include "trie/count_class.hpp"

namespace corvela::kernel {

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

}  // namespace corvela::kernel
