// ModifiedBackoffKneserNey: discounts per context length and a continuation-count unigram,
// estimated from a fitted trie; distributions back off to the context without its first element.
#pragma once

#include "smoothing/smoothing.hpp"

namespace corvela {

class ModifiedBackoffKneserNey final : public Smoothing {
 public:
  // Estimates the model from `trie` (logs under "corvela::smoothing"). Throws IndexError when a
  // depth-2 token is not below the trie's vocabulary size.
  static std::unique_ptr<ModifiedBackoffKneserNey> new_(const std::shared_ptr<const Corvela>& trie);

  SharedDistribution smoothing(const std::shared_ptr<const Corvela>& trie, const RuleContext& context) const override;
  using Smoothing::save;
  void save(const std::string& filename, file_io::StagedFiles& files) const override;  // filename + "_smoothing.json"
  void load(const std::string& filename, const Corvela& trie) override;
  void reset_cache(const Corvela& trie) const override;

  // Fields in file order. Entry k of d1/d2/d3 serves contexts of length k.
  std::vector<double> d1, d2, d3;
  std::vector<double> unigram;  // distribution of the empty context, indexed by token id
  std::uint64_t vocabulary_size = 0;
};

}  // namespace corvela
