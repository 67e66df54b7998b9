// ModifiedBackoffKneserNey: discounts per context length and a continuation-count unigram,
// estimated from a fitted trie; distributions back off to the context without its first element.
#pragma once

#include <array>

#include "smoothing/smoothing.hpp"

namespace corvela {

// What the model is estimated from. Both are sums over nodes, so the figures of tries that hold
// disjoint sets of n-grams (shards split by first token) add up to those of their union.
struct KneserNeyStatistics {
  // counts_of_counts[z - 1][c - 1]: nodes at depth z (1..n) whose count is exactly c (1..4).
  std::vector<std::array<std::uint64_t, 4>> counts_of_counts;
  // predecessors[w2]: distinct w1 with a depth-2 node (w1, w2); V entries.
  std::vector<std::uint64_t> predecessors;
};

// The model's parameters, in file order. Entry k of d1/d2/d3 serves contexts of length k.
struct KneserNeyParameters {
  std::vector<double> d1{}, d2{}, d3{};
  std::vector<double> unigram{};  // distribution of the empty context, indexed by token id
  std::uint64_t vocabulary_size = 0;
};

class ModifiedBackoffKneserNey final : public Smoothing {
 public:
  // The distribution of the empty context: the continuation counts as they are, or interpolated
  // with the uniform distribution the way the longer contexts interpolate with their shorter one
  // (every token of the vocabulary then gets mass).
  enum class Base { continuation, uniform };

  ModifiedBackoffKneserNey() = default;
  // A model with these parameters (and, like every model, a fresh id).
  explicit ModifiedBackoffKneserNey(KneserNeyParameters parameters, Base base = Base::continuation)
      : p_(std::move(parameters)), base_(base) {}

  // Estimates the model from `trie` (logs under "corvela::smoothing"). Throws IndexError when a
  // depth-2 token is not below the trie's vocabulary size.
  static std::unique_ptr<ModifiedBackoffKneserNey> new_(const std::shared_ptr<const Corvela>& trie,
                                                        Base base = Base::continuation);
  // The two halves of new_: the figures of one trie (same IndexError), and the model of a trie of
  // n-grams up to n with V root children whose figures (possibly summed over shards) are `stats`.
  static KneserNeyStatistics statistics(const Corvela& trie);
  static std::unique_ptr<ModifiedBackoffKneserNey> from_statistics(const KneserNeyStatistics& stats,
                                                                   Base base = Base::continuation);

  SharedDistribution base(const Followers& root, double windows) const override;  // the stored unigram
  SharedDistribution combine(std::size_t k, const Followers& f, std::uint64_t v,
                             const SharedDistribution& lower) const override;
  const SmoothingKindRow& kind() const override;
  std::optional<Interpolation> interpolation() const override;
  using Smoothing::save;
  void save(const std::string& filename, file_io::StagedFiles& files) const override;  // filename + "_smoothing.json"
  void load(const std::string& filename, const Corvela& trie) override;
  void reset_cache(const Corvela& trie) const override;

  // Read-only: only load() changes the parameters, and it renews the model's id with them.
  const KneserNeyParameters& parameters() const { return p_; }
  const std::vector<double>& d1() const { return p_.d1; }
  const std::vector<double>& d2() const { return p_.d2; }
  const std::vector<double>& d3() const { return p_.d3; }
  const std::vector<double>& unigram() const { return p_.unigram; }
  std::uint64_t vocabulary_size() const { return p_.vocabulary_size; }

 private:
  KneserNeyParameters p_;
  Base base_ = Base::continuation;
};

}  // namespace corvela
