// Followers with per-token classes, and follower summaries, for putting shards together.
#include "smoothed_trie/shard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "smoothing/kernel.hpp"
#include "smoothing/registry.hpp"
#include "trie/shard_extensions.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"

namespace corvela {
namespace {

// The followers of one context with their class bits (from the counts when `classes` is unset).
// A context without wildcards names at most one node: its children, found by a walk, are the
// followers as they stand (unless their keys repeat or leave the vocabulary: then the gather).
Followers followers_of(const Corvela& trie, const RuleContext& context) {
  const std::uint64_t v = trie.vocabulary_size();
  if (std::all_of(context.begin(), context.end(), [](const auto& e) { return e.has_value(); })) {
    std::uint32_t depth = 0;
    NodeRange children = node_ops::children_of(trie, 0, 0);
    for (const auto& e : context) {
      const std::optional<std::uint32_t> at =
          depth < trie.depth()
              ? trie.visit([&](const auto& t) { return t.level(depth + 1).find(children, *e); })
              : std::nullopt;
      if (!at) return {};
      children = node_ops::children_of(trie, ++depth, *at);
    }
    Followers f;
    if (followers::from_children(trie, depth, children.begin, children.end, v, f)) return f;
  }
  const std::shared_ptr<const NodeList> list = trie.get_node_list(context);
  thread_local followers::GatherScratch scratch;
  followers::Gathered g = followers::gather(trie, *list, v, scratch, std::numeric_limits<std::uint64_t>::max());
  if (g.status == followers::Gathered::Status::out_of_vocabulary) throw IndexError(v, g.bad_key);
  return std::move(g.followers);
}

}  // namespace

void classed_followers(const Corvela& trie, const RuleContext& context, std::vector<TokenId>& keys,
                       std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes) {
  const Followers f = followers_of(trie, context);
  keys.insert(keys.end(), f.keys.begin(), f.keys.end());
  counts.insert(counts.end(), f.counts.begin(), f.counts.end());
  if (f.classes.empty()) {
    for (const std::uint32_t c : f.counts) classes.push_back(kernel::count_class(c));
  } else {
    classes.insert(classes.end(), f.classes.begin(), f.classes.end());
  }
}

namespace {

// The summary under interpolated Kneser-Ney: the counts its order reads (the stored left-extension
// counts below the top order, for a context without wildcards; the raw counts at it), each
// follower classed by its count, and that kind's discounts.
FollowerSummary summarise_adjusted(const Corvela& trie, const Smoothing& model, const RuleContext& context,
                                   std::span<const TokenId> targets, std::span<std::uint32_t> target_counts) {
  const std::size_t k = context.size();
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  if (model.counts_at(k) == Smoothing::Counts::adjusted) {
    const std::shared_ptr<const ShardExtensions> stored = trie.shard_extensions();
    std::size_t wildcards = 0;
    while (wildcards < k && !context[wildcards]) ++wildcards;
    std::vector<TokenId> r;
    for (std::size_t i = wildcards; i < k; ++i) {
      if (!context[i]) {
        throw Error("a summary below the top order of " + std::string(model.kind().name) +
                    " takes leading wildcards and then tokens only");
      }
      r.push_back(*context[i]);
    }
    if (r.empty()) {
      throw Error("a summary below the top order of " + std::string(model.kind().name) + " takes at least one token");
    }
    if (!stored) throw Error("this shard holds no left-extension counts");
    stored->followers(trie, static_cast<std::uint32_t>(wildcards), r, keys, counts);
  } else {
    followers_of(trie, context).for_each([&](TokenId w, std::uint32_t c) {
      keys.push_back(w);
      counts.push_back(c);
    });
  }
  FollowerSummary s;
  for (const std::uint32_t c : counts) {
    s.stats.total += c;
    s.stats.add_classes(kernel::count_class(c));
  }
  s.kept = std::numeric_limits<double>::quiet_NaN();
  const std::optional<Interpolation> p = model.recursion();
  if (p && k < p->d1.size() && k < p->d2.size() && k < p->d3.size() && s.stats.total != 0) {
    const kernel::Discounts d{p->d1[k], p->d2[k], p->d3[k]};
    const auto t = static_cast<double>(s.stats.total);
    double kept = 0.0;
    for (const std::uint32_t c : counts) kept += d.share(c, t);
    s.kept = kept;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto at = std::lower_bound(keys.begin(), keys.end(), targets[i]);
    target_counts[i] = at != keys.end() && *at == targets[i] ? counts[static_cast<std::size_t>(at - keys.begin())] : 0;
  }
  return s;
}

}  // namespace

FollowerSummary summarise_followers(const Corvela& trie, const Smoothing& smoothing, const RuleContext& context,
                                    std::span<const TokenId> targets, std::span<std::uint32_t> target_counts) {
  if (smoothing.reads_adjusted_counts()) return summarise_adjusted(trie, smoothing, context, targets, target_counts);
  const Followers f = followers_of(trie, context);
  FollowerSummary s;
  s.stats = f.stats;
  s.kept = std::numeric_limits<double>::quiet_NaN();
  const std::optional<Interpolation> p = smoothing.interpolation();
  const std::size_t k = context.size();
  if (p && k < p->d1.size() && k < p->d2.size() && k < p->d3.size() && f.stats.total != 0) {
    // The point model's sum of the discounted shares, term for term in ascending token order.
    const kernel::Discounts d{p->d1[k], p->d2[k], p->d3[k]};
    const auto t = static_cast<double>(f.stats.total);
    double kept = 0.0;
    f.for_each([&](TokenId, std::uint32_t c) { kept += d.share(c, t); });
    s.kept = kept;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) target_counts[i] = f.count_of(targets[i]);
  return s;
}

}  // namespace corvela
