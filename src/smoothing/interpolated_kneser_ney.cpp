// Interpolated Kneser-Ney: estimation from adjusted counts and the dense recursion over CACHE_S.
#include "smoothing/interpolated_kneser_ney.hpp"

#include <algorithm>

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

// Followers with counts u and one class per follower (that of its u), kept alive by `owner`.
struct OwnedFollowers {
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint8_t> classes;
};

Followers owned_followers(std::shared_ptr<OwnedFollowers> o) {
  o->classes.clear();
  for (const std::uint32_t c : o->counts) o->classes.push_back(kernel::count_class(c));
  Followers f = followers::from_arrays(o->keys, o->counts, o->classes);
  f.owner = std::move(o);
  return f;
}

// The adjusted followers of a context of k elements below the top order: a(C, w) for every w
// with a(C, w) > 0.
Followers adjusted_followers(const Corvela& trie, const LeftExtensions& le, const RuleContext& context,
                             const TokenCountMap& raw) {
  auto o = std::make_shared<OwnedFollowers>();
  const std::size_t k = context.size();
  if (k + 2 > le.depth()) return owned_followers(std::move(o));
  const bool plain = std::all_of(context.begin(), context.end(), [](const auto& e) { return e.has_value(); });
  if (plain) {
    std::vector<TokenId> c;
    c.reserve(k);
    for (const auto& e : context) c.push_back(*e);
    return InterpolatedKneserNey::extension_followers(le, c);
  }
  // A pattern with wildcards: every w with a(C, w) > 0 follows a matched node (the raw followers)
  // or ends a tail node's path (a pattern matched only in the sequence's last tokens).
  std::vector<TokenId> candidates;
  for (std::size_t w = 0; w < raw.counts.size(); ++w) {
    if (raw.counts[w]) candidates.push_back(static_cast<TokenId>(w));
  }
  for (const LeftExtensions::NodeRef& t : le.tail_nodes()) {
    for (const TokenId x : le.path(t)) candidates.push_back(x);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  RuleContext pattern = context;
  pattern.push_back(TokenId{0});
  for (const TokenId w : candidates) {
    if (w >= trie.vocabulary_size()) continue;
    pattern.back() = w;
    const std::uint64_t a = le.extension_count(pattern);
    if (a == 0) continue;
    o->keys.push_back(w);
    o->counts.push_back(static_cast<std::uint32_t>(a));
  }
  return owned_followers(std::move(o));
}

// The raw followers of the top order, one class per follower (that of its summed count).
Followers raw_followers(const TokenCountMap& raw) {
  auto o = std::make_shared<OwnedFollowers>();
  for (std::size_t w = 0; w < raw.counts.size(); ++w) {
    if (!raw.counts[w]) continue;
    o->keys.push_back(static_cast<TokenId>(w));
    o->counts.push_back(raw.counts[w]);
  }
  return owned_followers(std::move(o));
}

}  // namespace

Followers InterpolatedKneserNey::extension_followers(const LeftExtensions& le, std::span<const TokenId> c) {
  auto o = std::make_shared<OwnedFollowers>();
  if (c.size() + 2 > le.depth()) return owned_followers(std::move(o));
  LeftExtensions::Followers out;
  le.extension_followers(c, out);
  o->keys = std::move(out.keys);
  o->counts = std::move(out.counts);
  return owned_followers(std::move(o));
}

std::optional<Followers> InterpolatedKneserNey::child_followers(const Corvela& trie, const LeftExtensions& le,
                                                                std::uint32_t depth, std::uint32_t index,
                                                                std::uint32_t first, std::uint32_t last) {
  auto o = std::make_shared<OwnedFollowers>();
  if (depth + 2 > le.depth()) return owned_followers(std::move(o));
  if (le.has_tail_child(LeftExtensions::NodeRef{depth, index})) return std::nullopt;
  const std::span<const std::uint16_t> capped = le.capped_extension_counts(depth + 1);
  o->keys.reserve(last - first);
  o->counts.reserve(last - first);
  o->classes.reserve(last - first);
  trie.visit([&](const auto& t) {
    const auto& below = t.level(depth + 1);
    for (std::uint32_t j = first; j < last; ++j) {
      std::uint32_t a = capped[j];
      if (a == 0xFFFF) a = le.extension_count(LeftExtensions::NodeRef{depth + 1, j});
      if (a == 0) continue;
      o->keys.push_back(below.key(j));
      o->counts.push_back(a);
    }
  });
  return owned_followers(std::move(o));
}

followers::Gathered InterpolatedKneserNey::wildcard_followers(const Corvela& trie, const LeftExtensions& le,
                                                             const RuleContext& context, std::uint64_t v,
                                                             followers::GatherScratch& scratch) const {
  followers::Gathered g;
  const std::size_t k = context.size();
  const bool adjusted = reads_adjusted(k);
  if (k == 0 || k >= trie.depth() || (adjusted && k + 2 > le.depth())) return g;
  // Leading wildcards, then tokens: read from the children of the one node the tokens name.
  std::size_t shift = 0;
  while (shift < k && !context[shift]) ++shift;
  const bool leading = std::all_of(context.begin() + static_cast<std::ptrdiff_t>(shift), context.end(),
                                   [](const auto& e) { return e.has_value(); });
  if (adjusted && leading) {
    // a(*^s, r, w) is the shifted extension count of the node (r, w).
    std::vector<TokenId> r;
    for (std::size_t i = shift; i < k; ++i) r.push_back(*context[i]);
    auto f = std::make_shared<LeftExtensions::Followers>();
    if (le.extension_followers(static_cast<std::uint32_t>(shift), r, *f) && (f->keys.empty() || f->keys.back() < v)) {
      auto o = std::make_shared<OwnedFollowers>();
      o->keys = std::move(f->keys);
      o->counts = std::move(f->counts);
      g.followers = owned_followers(std::move(o));
      return g;
    }
  }
  if (!adjusted && leading) {
    // Raw counts: the shifted windows of the tokens (their classes are those of the matched
    // nodes, not of the sums).
    auto f = std::make_shared<LeftExtensions::Followers>();
    if (le.followers(context, *f)) {
      if (!f->keys.empty() && f->keys.back() >= v) {
        g.status = followers::Gathered::Status::out_of_vocabulary;
        g.bad_key = f->keys.back();
        return g;
      }
      auto o = std::make_shared<OwnedFollowers>();
      o->keys = std::move(f->keys);
      o->counts = std::move(f->counts);
      g.followers = owned_followers(std::move(o));
      return g;
    }
  }
  const std::shared_ptr<const NodeList> list = trie.get_node_list(context);
  std::vector<std::uint32_t>& sums = scratch.sums;
  token_scratch::ready(sums, scratch.seen);
  // A key is listed when its sum first leaves 0; children whose u is 0 add nothing and are skipped.
  std::vector<TokenId> keys;
  const auto add = [&](TokenId key, std::uint32_t u) {
    if (u == 0) return;
    if (sums[key] == 0) keys.push_back(key);
    sums[key] += u;
  };
  const auto d = static_cast<std::uint32_t>(k);
  if (!list->empty() && list->depth == d) {
    const std::span<const std::uint16_t> capped =
        adjusted ? le.capped_extension_counts(d + 1) : std::span<const std::uint16_t>{};
    trie.visit([&](const auto& t) {
      const auto& here = t.level(d);
      const auto& below = t.level(d + 1);
      for (const NodeRange& r : list->ranges) {
        const auto [first, last] = here.children(r);
        for (std::uint32_t j = first; j < last; ++j) {
          const TokenId key = below.key(j);
          if (key >= v && g.status == followers::Gathered::Status::ok) {
            g.status = followers::Gathered::Status::out_of_vocabulary;
            g.bad_key = key;
          }
          std::uint32_t u = below.count(j);
          if (adjusted) {
            u = capped[j];
            if (u == 0xFFFF) u = le.extension_count(LeftExtensions::NodeRef{d + 1, j});
          }
          add(key, u);
        }
      }
    });
  }
  if (adjusted) {
    // Tail nodes (C, w): matched only in the sequence's last tokens, no node of the trie.
    for (const LeftExtensions::NodeRef& t : le.tail_nodes()) {
      if (t.depth != d + 1) continue;
      const std::vector<TokenId> path = le.path(t);
      bool match = path[d] < v;  // the dense query has no entry for a key not below V
      for (std::size_t i = 0; i < k && match; ++i) match = !context[i] || *context[i] == path[i];
      if (match) add(path[d], le.extension_count(t));
    }
  }
  auto o = std::make_shared<OwnedFollowers>();
  o->keys.reserve(keys.size());
  o->counts.reserve(keys.size());
  const auto take = [&](TokenId key) {
    o->keys.push_back(key);
    o->counts.push_back(sums[key]);
    sums[key] = 0;
  };
  if (keys.size() > kTokenIdCount / 64) {
    // Many keys: a pass over the sums lists them in order for less than sorting them.
    const auto top = *std::max_element(keys.begin(), keys.end());
    for (std::uint32_t key = 0; key <= top; ++key) {
      if (sums[key]) take(static_cast<TokenId>(key));
    }
  } else {
    std::sort(keys.begin(), keys.end());
    for (const TokenId key : keys) take(key);
  }
  if (g.status == followers::Gathered::Status::ok) g.followers = owned_followers(std::move(o));
  return g;
}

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
        return combine(k, adjusted_followers(*trie, *le, suffix, *map), v, lower);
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
