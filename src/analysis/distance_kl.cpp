// KL divergence: the sums over the row's positive entries for every base in use, and each rule's
// distance assembled from them with the bound on its rounding.
#include <cmath>
#include <limits>

#include "analysis/distance_rows.hpp"
#include "analysis/reference_row.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"

namespace corvela::analysis {

// KL outside S from sums over the row's positive entries: one pass keeps them, then one walk over
// them adds q log q and, for every base in use, q log B (or counts B = 0) in the same step.
void DistanceRows::finish_kl(Scratch& s, std::span<double> out) const {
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
  // Sums over the whole row: compensated, so that their rounding does not grow with V.
  s.base_log_sums.assign(nb, kernel::CompensatedSum{});
  s.base_zeros.assign(nb, 0);
  kernel::CompensatedSum q_log_q_sum, q_total_sum;
  bool zeros = false;
  for (std::size_t u = 0; u < nb; ++u) zeros = zeros || base_has_zero_[s.used_bases[u]];
  if (!zeros) {
    // Every base positive: q log B of all of them from one line of the interleaved logs.
    const std::size_t all = bases_.size();
    const std::size_t* used = s.used_bases.data();
    kernel::CompensatedSum* sums = s.base_log_sums.data();
    for (const TokenId w : positive) {
      const double x = s.q[w];
      q_log_q_sum.add(x * std::log(x));
      q_total_sum.add(x);
      const double* lb = interleaved_log_bases_.data() + std::size_t{w} * all;
      for (std::size_t u = 0; u < nb; ++u) sums[u].add(x * lb[used[u]]);
    }
  }
  for (const TokenId w : zeros ? positive : std::span<const TokenId>()) {
    const double x = s.q[w];
    q_log_q_sum.add(x * std::log(x));
    q_total_sum.add(x);
    for (std::size_t u = 0; u < nb; ++u) {
      const std::size_t j = s.used_bases[u];
      if (bases_[j][w] > 0.0) {
        s.base_log_sums[u].add(x * log_bases_[j][w]);
      } else {
        ++s.base_zeros[u];
      }
    }
  }
  const double q_log_q = q_log_q_sum.value(), q_total = q_total_sum.value();
  for (std::size_t u = 0; u < nb; ++u) {
    const std::size_t j = s.used_bases[u];
    const double q_log_base = s.base_log_sums[u].value();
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
      // are at most 1) and the levels' sums (each term at least 0), all compensated: a few
      // units of rounding per term plus what R and the logs carry (row_rounding_ per unit of q).
      // A rule valued over its union S adds plain sums over S.
      const double logs = std::abs(q_log_q) + std::abs(q_log_base) + std::abs(std::log(t.alpha)) * q_total;
      t.error = t.walked ? rounding_ * (logs + std::abs(t.inside) + std::abs(t.outside_s) + std::abs(t.log_base_s))
                         : row_rounding_ * (logs + std::abs(t.inside) + q_total);
    }
  }
}

}  // namespace corvela::analysis
