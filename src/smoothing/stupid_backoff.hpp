// StupidBackoff: relative frequency after the context where the token was seen, otherwise
// backoff_factor times the score under the context without its first element, down to each
// token's relative frequency as a window's first token. Not normalised.
#pragma once

#include "smoothing/smoothing.hpp"

namespace corvela {

// The model's parameters, in file order.
struct StupidBackoffParameters {
  double backoff_factor = 0;
  std::uint64_t vocabulary_size = 0;  // length of the base distribution
};

class StupidBackoff final : public Smoothing {
 public:
  static constexpr double kDefaultBackoffFactor = 0.4;

  StupidBackoff(double factor, std::uint64_t vocabulary) : p_{factor, vocabulary} {}

  // Each token's relative frequency as a window's first token: vocabulary_size() entries, zeros
  // without windows; root children whose id is not below it have no entry.
  SharedDistribution base(const Followers& root, double windows) const override;
  // Relative frequency where the token follows the context, else the factor times the shorter
  // context's score.
  SharedDistribution combine(std::size_t k, const Followers& f, std::uint64_t v,
                             const SharedDistribution& lower) const override;
  const SmoothingKindRow& kind() const override;
  using Smoothing::save;
  void save(const std::string& filename,
            file_io::StagedFiles& files) const override;  // filename + "_stupid_backoff.json"
  void load(const std::string& filename, const Corvela& trie) override;
  void reset_cache(const Corvela& trie) const override;

  // Read-only: only load() changes the parameters, and it renews the model's id with them.
  const StupidBackoffParameters& parameters() const { return p_; }
  double backoff_factor() const { return p_.backoff_factor; }
  std::uint64_t vocabulary_size() const { return p_.vocabulary_size; }

 private:
  StupidBackoffParameters p_;
};

}  // namespace corvela
