// Interpolated Kneser-Ney: estimation from adjusted counts and the dense recursion over CACHE_S.
#include "smoothing/interpolated_kneser_ney.hpp"

#include <algorithm>

#include "followers/adjusted_followers.hpp"
#include "followers/followers.hpp"
#include "smoothing/backoff.hpp"
#include "smoothing/kernel.hpp"
#include "smoothing/registry.hpp"
#include "trie/left_extension.hpp"
#include "trie/shard_extensions.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/token_scratch.hpp"

namespace corvela {
namespace {

using Base = ModifiedBackoffKneserNey::Base;

// The trie's left extensions; none for a trie without windows (every adjusted count is 0 there).
std::shared_ptr<const LeftExtensions> extensions_of(const Corvela& trie) {
  if (trie.depth() == 0 || trie.root_count() == 0) return nullptr;
  std::shared_ptr<const LeftExtensions> le = trie.left_extensions();
  if (!le) {
    throw Error(std::string(kInterpolatedKneserNeyName) +
                " reads the left extensions of one token sequence, which this trie (a shard's, or not the "
                "windows of one sequence) does not have");
  }
  return le;
}

// Counts of counts (1..4) of the adjusted counts a(v) of the nodes and tail nodes at depth d.
std::array<std::uint64_t, 4> adjusted_counts_of_counts(const LeftExtensions& le, std::uint32_t d) {
  std::array<std::uint64_t, 4> n{0, 0, 0, 0};
  auto add = [&](std::uint32_t a) {
    if (a >= 1 && a <= 4) ++n[a - 1];
  };
  const std::size_t size = le.trie().level_size(d);
  for (std::size_t i = 0; i < size; ++i) add(le.extension_count(LeftExtensions::NodeRef{d, static_cast<std::uint32_t>(i)}));
  for (const LeftExtensions::NodeRef& t : le.tail_nodes()) {
    if (t.depth == d) add(le.extension_count(t));
  }
  return n;
}

// The raw followers of the top order, one class per follower (that of its summed count).
Followers raw_followers(const TokenCountMap& raw) {
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  for (std::size_t w = 0; w < raw.counts.size(); ++w) {
    if (!raw.counts[w]) continue;
    keys.push_back(static_cast<TokenId>(w));
    counts.push_back(raw.counts[w]);
  }
  return followers::classed_by_count(std::move(keys), std::move(counts));
}

}  // namespace

InterpolatedKneserNey::InterpolatedKneserNey() : InterpolatedKneserNey(KneserNeyParameters{}) {}

InterpolatedKneserNey::InterpolatedKneserNey(KneserNeyParameters parameters)
    : formulas_(std::make_unique<ModifiedBackoffKneserNey>(std::move(parameters), Base::uniform)) {}

KneserNeyStatistics InterpolatedKneserNey::statistics(const Corvela& trie) {
  KneserNeyStatistics stats = ModifiedBackoffKneserNey::statistics(trie);
  const std::uint32_t n = trie.n_gram_max_length();
  if (trie.vocabulary_size() == 0 || n == 0) return stats;
  if (n == 1) {
    // The empty context is the top order: the raw first-token counts.
    std::fill(stats.predecessors.begin(), stats.predecessors.end(), 0);
    if (trie.depth() >= 1) {
      trie.visit([&](const auto& t) {
        const auto& l1 = t.level(1);
        for (std::uint32_t i = 0; i < l1.size(); ++i) {
          const TokenId key = l1.key(i);
          if (key >= stats.predecessors.size()) throw IndexError(stats.predecessors.size(), key);
          stats.predecessors[key] += l1.count(i);
        }
      });
    }
    return stats;
  }
  if (const std::shared_ptr<const ShardExtensions> sx = trie.shard_extensions()) {
    stats.counts_of_counts[0] = {0, 0, 0, 0};
    for (std::uint32_t k = 1; k + 1 < n; ++k) stats.counts_of_counts[k] = sx->counts_of_counts(k + 1);
    return stats;
  }
  const std::shared_ptr<const LeftExtensions> le = extensions_of(trie);
  if (!le) return stats;
  // Orders 0 .. n - 2 read a(v) of the nodes at depth k + 1; the top order keeps its raw figures.
  for (std::uint32_t k = 0; k + 1 < n; ++k) {
    stats.counts_of_counts[k] =
        k + 1 < le->depth() ? adjusted_counts_of_counts(*le, k + 1) : std::array<std::uint64_t, 4>{0, 0, 0, 0};
  }
  return stats;
}

std::unique_ptr<InterpolatedKneserNey> InterpolatedKneserNey::new_(const std::shared_ptr<const Corvela>& trie) {
  return from_statistics(statistics(*trie));
}

std::unique_ptr<InterpolatedKneserNey> InterpolatedKneserNey::from_statistics(const KneserNeyStatistics& stats) {
  KneserNeyStatistics s = stats;
  if (!s.counts_of_counts.empty()) {
    // a(w) (at n = 1 the first-token counts) are the predecessors.
    std::array<std::uint64_t, 4> row{0, 0, 0, 0};
    for (const std::uint64_t a : s.predecessors) {
      if (a >= 1 && a <= 4) ++row[a - 1];
    }
    s.counts_of_counts[0] = row;
  }
  return std::make_unique<InterpolatedKneserNey>(ModifiedBackoffKneserNey::from_statistics(s, Base::uniform)->parameters());
}

SharedDistribution InterpolatedKneserNey::smoothing(const std::shared_ptr<const Corvela>& trie,
                                                    const RuleContext& context) const {
  std::shared_ptr<const LeftExtensions> le;
  bool looked = false;
  return backoff_distribution(
      *trie, SmoothingCacheKey{id(), trie->id(), context}, [&] { return base_of(*trie); },
      [&](std::size_t k, std::shared_ptr<const TokenCountMap> map, const SharedDistribution& lower) {
        const std::uint64_t v = map->counts.size();
        if (!reads_adjusted(k)) return combine(k, raw_followers(*map), v, lower);
        if (!looked) {
          le = extensions_of(*trie);
          looked = true;
        }
        if (!le) return combine(k, Followers{}, v, lower);
        // The recursion's context of k elements is the last k elements of the one asked for.
        const RuleContext suffix(context.end() - static_cast<std::ptrdiff_t>(k), context.end());
        if (std::all_of(suffix.begin(), suffix.end(), [](const auto& e) { return e.has_value(); })) {
          std::vector<TokenId> c;
          c.reserve(k);
          for (const auto& e : suffix) c.push_back(*e);
          return combine(k, followers::adjusted_followers(*le, c), v, lower);
        }
        // A pattern with wildcards: the extension counts of its matched nodes' children (or of the
        // shifted nodes for leading wildcards), gathered once, as the batch engines read them. The
        // count map above has raised already for a follower not below V.
        thread_local followers::GatherScratch scratch;
        followers::Gathered g = followers::order_followers(*trie, *le, suffix, v, true, scratch);
        return combine(k, g.followers, v, lower);
      });
}

SharedDistribution InterpolatedKneserNey::base(const Followers& root, double windows) const {
  return formulas_->base(root, windows);
}

SharedDistribution InterpolatedKneserNey::combine(std::size_t k, const Followers& f, std::uint64_t v,
                                                  const SharedDistribution& lower) const {
  return formulas_->combine(k, f, v, lower);
}

const SmoothingKindRow& InterpolatedKneserNey::kind() const {
  return smoothing_kind(std::string(kInterpolatedKneserNeyName));
}

void InterpolatedKneserNey::reset_cache(const Corvela& trie) const {
  CACHE_S().clear();
  CACHE_S().insert({id(), trie.id(), {}}, base_of(trie));
}

}  // namespace corvela
