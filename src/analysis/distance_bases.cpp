// The bases of the distance calls, built once per call: each rule's trailing wildcards, the raw
// distribution of each number of them (the unigram for none), their logs, sums and copies
// interleaved by token, and the rounding unit of the call.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "analysis/batch_steps.hpp"
#include "analysis/distance_rows.hpp"
#include "analysis/distances.hpp"
#include "smoothing/kernel.hpp"

namespace corvela::analysis {

DistanceRows::DistanceRows(const SmoothedTrie& model, std::span<const TokenId> tokens,
                           std::span<const std::uint64_t> positions, std::span<const std::string> rules,
                           const Reference& reference, Metric metric, bool smoothed, const FollowerTable* table,
                           std::uint32_t max_k)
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
  // The tests set it to compare every assembled distance's recheck with the dense rows: against
  // their small references the bound never calls for one.
  recheck_all_ = std::getenv("CORVELA_RECHECK_EVERY_DISTANCE") != nullptr;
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
    kernel::CompensatedSum total;
    for (const double x : bases_[j]) total.add(x);
    base_totals_[j] = total.value();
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

}  // namespace corvela::analysis
