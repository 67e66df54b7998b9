// InterpolatedKneserNey: interpolated modified Kneser-Ney with adjusted counts below the top order.
//
// For a context C of k elements on a trie of n-grams up to n, the count a follower w is given is
//   u(C, w) = c(C, w)   for k = n - 1 (the longest context the trie holds): the raw count,
//   u(C, w) = a(C, w)   below it: the number of nodes of non-zero count that (*, C, w) matches,
//                       that is the number of distinct tokens before (C, w) when C has no wildcard.
// Each level is interpolated with the kernel's formulas (kernel.hpp): the discounts D1, D2, D3 of
// order k come from the counts of counts of the u that order uses, the classes N1, N2, N3+ of C
// are those of its u(C, w), and a context nothing follows takes its shorter context's distribution.
// The empty context uses the continuation counts a(w) interpolated with the uniform distribution,
// as the uniform base of ModifiedBackoffKneserNey does, so every token gets mass. At n = 1 the
// empty context is the top order: its counts are the raw first-token counts.
//
// The adjusted counts are read from the trie's left extensions (trie/left_extension.hpp), which
// only a trie of one token sequence has. A shard's trie cannot serve this kind by itself; once
// the shards have exchanged their left-extension counts (trie/shard_extensions.hpp) it gives its
// part of the estimate's figures, and a coordinator serves the model from the shards' followers.
// The parameters are those of Kneser-Ney (d1, d2, d3 per context length and the base), stored in
// <base>_interpolated_kneser_ney.json with the layout of <base>_smoothing.json.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "followers/followers.hpp"
#include "smoothing/modified_kneser_ney.hpp"
#include "trie/left_extension.hpp"

namespace corvela {

class InterpolatedKneserNey final : public Smoothing {
 public:
  InterpolatedKneserNey();
  explicit InterpolatedKneserNey(KneserNeyParameters parameters);

  // Estimates the model from `trie`. Throws Error when the trie has no left extensions.
  static std::unique_ptr<InterpolatedKneserNey> new_(const std::shared_ptr<const Corvela>& trie);
  // The figures the estimate reads: counts of counts of the u of every order, and the counts the
  // empty context interpolates (a(w), or the raw first-token counts at n = 1).
  // A shard's trie reads its installed left-extension counts (trie/shard_extensions.hpp) instead:
  // its part of the rows of orders 1 .. n - 2, the top order's raw row and its predecessors, which
  // add up over shards; the empty context's row is left 0 (see from_statistics).
  static KneserNeyStatistics statistics(const Corvela& trie);
  // The model of figures summed over shards. The counts of counts of the empty context's counts
  // a(w) do not add up over shards, but a(w) are the predecessors, which do: that row is computed
  // from them here and the one handed in is not read.
  static std::unique_ptr<InterpolatedKneserNey> from_statistics(const KneserNeyStatistics& stats);

  SharedDistribution smoothing(const std::shared_ptr<const Corvela>& trie, const RuleContext& context) const override;
  SharedDistribution base(const Followers& root, double windows) const override;
  // `f` must hold the counts u of the context's order (smoothing() reads them so).
  SharedDistribution combine(std::size_t k, const Followers& f, std::uint64_t v,
                             const SharedDistribution& lower) const override;
  const SmoothingKindRow& kind() const override;
  using Smoothing::save;
  void save(const std::string& filename, file_io::StagedFiles& files) const override;
  void load(const std::string& filename, const Corvela& trie) override;
  void reset_cache(const Corvela& trie) const override;

  const KneserNeyParameters& parameters() const { return formulas_->parameters(); }
  // The discounts and base of the recursion, for a caller that hands every level the counts u of
  // its order itself (the recursion over raw counts alone is not this kind's, so interpolation()
  // stays unset).
  Interpolation formulas() const { return *formulas_->interpolation(); }
  // Whether a context of k elements reads adjusted counts: every order below the top one.
  bool reads_adjusted(std::size_t k) const { return k + 1 < parameters().d1.size(); }
  // The adjusted followers of a wildcard-free context c below the top order, a(c, w) for every w
  // with a(c, w) > 0 and the class of each: the followers combine() takes for c.
  static Followers extension_followers(const LeftExtensions& le, std::span<const TokenId> c);
  // The same for the context that names node `index` of `depth`, whose children are [first, last)
  // of the next level: their extension counts read in place. Nothing when a tail node is a child
  // too (extension_followers() then merges it).
  static std::optional<Followers> child_followers(const Corvela& trie, const LeftExtensions& le, std::uint32_t depth,
                                                  std::uint32_t index, std::uint32_t first, std::uint32_t last);
  // The followers combine() takes for a context with wildcards: u(C, w) gathered over the nodes C
  // matches, raw counts at the top order and below it the extension counts a of the matched
  // nodes' children plus those of the tail nodes (C, w) matches; each follower is classed by its
  // sum. As followers::gather: out_of_vocabulary (bad_key set) when a child's key is not below V,
  // which the count map then raises as the dense query does.
  followers::Gathered wildcard_followers(const Corvela& trie, const LeftExtensions& le, const RuleContext& context,
                                         std::uint64_t v, followers::GatherScratch& scratch) const;

 private:
  // The interpolation itself, with the uniform base: the same recursion over other counts.
  std::unique_ptr<ModifiedBackoffKneserNey> formulas_;
};

}  // namespace corvela
