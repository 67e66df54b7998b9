// Adjusted followers: one definition of the counts a(C, w) for every caller (the dense recursion,
// the batch engines, a shard's part for the coordinator).
#include "followers/adjusted_followers.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "trie/shard_extensions.hpp"
#include "trie/trienode/plain_level.hpp"
#include "util/error.hpp"
#include "util/token_scratch.hpp"

namespace corvela::followers {
namespace {

// Followers with counts u and one class per follower (that of its u), kept alive by `owner`.
struct OwnedFollowers {
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint8_t> classes;
};

Followers owned_followers(std::shared_ptr<OwnedFollowers> o) {
  o->classes.clear();
  for (const std::uint32_t c : o->counts) o->classes.push_back(kernel::count_class(c));
  Followers f = from_arrays(o->keys, o->counts, o->classes);
  f.owner = std::move(o);
  return f;
}

}  // namespace

Followers classed_by_count(std::vector<TokenId> keys, std::vector<std::uint32_t> counts) {
  auto o = std::make_shared<OwnedFollowers>();
  o->keys = std::move(keys);
  o->counts = std::move(counts);
  return owned_followers(std::move(o));
}

Followers adjusted_followers(const LeftExtensions& le, std::span<const TokenId> c) {
  auto o = std::make_shared<OwnedFollowers>();
  if (c.size() + 2 > le.depth()) return owned_followers(std::move(o));
  LeftExtensions::Followers out;
  le.extension_followers(c, out);
  o->keys = std::move(out.keys);
  o->counts = std::move(out.counts);
  return owned_followers(std::move(o));
}

std::optional<Followers> adjusted_child_followers(const Corvela& trie, const LeftExtensions& le, std::uint32_t depth,
                                                  std::uint32_t index, std::uint32_t first, std::uint32_t last) {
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

Gathered order_followers(const Corvela& trie, const LeftExtensions& le, std::span<const std::optional<TokenId>> context,
                         std::uint64_t v, bool adjusted, GatherScratch& scratch, const ListSource* list_of) {
  Gathered g;
  const std::size_t k = context.size();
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
    if (le.followers(RuleContext(context.begin(), context.end()), *f)) {
      if (!f->keys.empty() && f->keys.back() >= v) {
        g.status = Gathered::Status::out_of_vocabulary;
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
  // Adjusted counts after s >= 1 leading wildcards and then a pattern P with wildcards of its own:
  // every node that (*, *^s, P, w) matches has a node or tail node (P, w) as its (s + 1)-fold
  // suffix, so a(*^s, P, w) is the sum of a_{s + 1} over the nodes (P, w) matches, read from P's
  // matched nodes (far fewer than those of the whole context).
  const std::size_t from = adjusted && shift > 0 && shift + 1 <= LeftExtensions::kMaxShift ? shift : 0;
  const auto shift_of_counts = static_cast<std::uint32_t>(from + 1);
  const std::span<const std::optional<TokenId>> pattern = context.subspan(from);
  std::shared_ptr<const NodeList> held;
  const NodeList* list = nullptr;
  if (list_of) {
    list = &(*list_of)(pattern);
  } else {
    held = trie.get_node_list(RuleContext(pattern.begin(), pattern.end()));
    list = held.get();
  }
  std::vector<std::uint32_t>& sums = scratch.sums;
  token_scratch::ready(sums, scratch.seen);
  // A key is listed when its sum first leaves 0; children whose u is 0 add nothing and are skipped.
  std::vector<TokenId>& keys = scratch.keys;
  keys.clear();
  const auto add = [&](TokenId key, std::uint32_t u) {
    if (u == 0) return;
    if (sums[key] == 0) keys.push_back(key);
    sums[key] += u;
  };
  const auto d = static_cast<std::uint32_t>(pattern.size());
  if (!list->empty() && list->depth == d) {
    const std::span<const std::uint16_t> capped =
        adjusted ? le.capped_extension_counts(d + 1, shift_of_counts) : std::span<const std::uint16_t>{};
    trie.visit([&](const auto& t) {
      using E = typename std::remove_cvref_t<decltype(t)>::Level;
      const auto& here = t.level(d);
      const auto& below = t.level(d + 1);
      // With a shift, a child that no window extends to the left is no follower of the context:
      // the dense query never reads its key.
      const auto note_key = [&](TokenId key, std::uint32_t u) {
        if (key >= v && (from == 0 || u != 0) && g.status == Gathered::Status::ok) {
          g.status = Gathered::Status::out_of_vocabulary;
          g.bad_key = key;
        }
      };
      if constexpr (std::is_same_v<E, PlainLevel>) {
        if (adjusted && d >= 1) {
          // The matched nodes lie far apart in a wide list: their first children, then the
          // children's keys and counts, are read kAhead ranges ahead of their use.
          constexpr std::size_t kAhead = 8;
          const std::span<const NodeRange> ranges = list->ranges;
          const std::uint32_t* fc = here.first_child_span().data();
          const TokenId* key_of = below.key_span().data();
          const std::uint16_t* a_of = capped.data();
          std::vector<NodeRange>& kids = scratch.ranges;
          kids.resize(ranges.size());
          for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (i + kAhead < ranges.size()) {
              __builtin_prefetch(fc + ranges[i + kAhead].begin);
              __builtin_prefetch(fc + ranges[i + kAhead].end);
            }
            kids[i] = {fc[ranges[i].begin], fc[ranges[i].end]};
          }
          for (std::size_t i = 0; i < kids.size(); ++i) {
            if (i + kAhead < kids.size()) {
              __builtin_prefetch(key_of + kids[i + kAhead].begin);
              __builtin_prefetch(a_of + kids[i + kAhead].begin);
            }
            for (std::uint32_t j = kids[i].begin; j < kids[i].end; ++j) {
              std::uint32_t u = a_of[j];
              if (u == 0xFFFF) u = le.extension_count(LeftExtensions::NodeRef{d + 1, j}, shift_of_counts);
              note_key(key_of[j], u);
              add(key_of[j], u);
            }
          }
          return;
        }
      }
      for (const NodeRange& r : list->ranges) {
        const auto [first, last] = here.children(r);
        for (std::uint32_t j = first; j < last; ++j) {
          const TokenId key = below.key(j);
          std::uint32_t u = below.count(j);
          if (adjusted) {
            u = capped[j];
            if (u == 0xFFFF) u = le.extension_count(LeftExtensions::NodeRef{d + 1, j}, shift_of_counts);
          }
          note_key(key, u);
          add(key, u);
        }
      }
    });
  }
  if (adjusted) {
    // Tail nodes (P, w): matched only in the sequence's last tokens, no node of the trie.
    for (const LeftExtensions::NodeRef& t : le.tail_nodes()) {
      if (t.depth != d + 1) continue;
      const std::vector<TokenId> path = le.path(t);
      bool match = path[d] < v;  // the dense query has no entry for a key not below V
      for (std::size_t i = 0; i < d && match; ++i) match = !pattern[i] || *pattern[i] == path[i];
      if (match) add(path[d], le.extension_count(t, shift_of_counts));
    }
  }
  // The sums in key order, each classed by itself, then copied into one block the followers keep.
  thread_local std::vector<std::uint32_t> counts;
  thread_local std::vector<std::uint8_t> classes;
  counts.clear();
  classes.clear();
  kernel::ContextStats stats;
  const auto take = [&](TokenId key) {
    const std::uint32_t c = sums[key];
    counts.push_back(c);
    classes.push_back(kernel::count_class(c));
    stats.total += c;
    stats.add_classes(classes.back());
    sums[key] = 0;
  };
  if (keys.size() > kTokenIdCount / 64) {
    // Many keys: a pass over the sums lists them in order for less than sorting them.
    const auto top = *std::max_element(keys.begin(), keys.end());
    keys.clear();
    for (std::uint32_t key = 0; key <= top; ++key) {
      if (sums[key]) {
        keys.push_back(static_cast<TokenId>(key));
        take(static_cast<TokenId>(key));
      }
    }
  } else {
    std::sort(keys.begin(), keys.end());
    for (const TokenId key : keys) take(key);
  }
  if (g.status == Gathered::Status::ok) g.followers = copy_arrays(keys, counts, classes, stats);
  return g;
}

void adjusted_part(const Corvela& trie, std::span<const std::optional<TokenId>> pattern, std::vector<TokenId>& keys,
                   std::vector<std::uint32_t>& counts) {
  const std::size_t k = pattern.size();
  if (k + 2 > trie.depth()) return;
  const std::uint64_t v = trie.vocabulary_size();
  // Leading wildcards, then tokens only: a shard reads them from its stored counts.
  std::size_t wildcards = 0;
  while (wildcards < k && !pattern[wildcards]) ++wildcards;
  const bool stored_form = wildcards < k && std::all_of(pattern.begin() + static_cast<std::ptrdiff_t>(wildcards),
                                                        pattern.end(), [](const auto& e) { return e.has_value(); });
  const std::shared_ptr<const ShardExtensions> stored = trie.shard_extensions();
  if (stored_form && stored) {
    std::vector<TokenId> r;
    for (std::size_t i = wildcards; i < k; ++i) r.push_back(*pattern[i]);
    stored->followers(trie, static_cast<std::uint32_t>(wildcards), r, keys, counts);
    return;
  }
  // The nodes (x, P, w): the children of the nodes (*, P) matches, one per child of non-zero count.
  RuleContext extended;
  extended.push_back(std::nullopt);
  extended.insert(extended.end(), pattern.begin(), pattern.end());
  const std::shared_ptr<const NodeList> list = trie.get_node_list(extended);
  if (list->empty() || list->depth != k + 1) return;
  thread_local std::vector<std::uint32_t> sums;
  if (sums.empty()) sums.assign(kTokenIdCount, 0);
  std::vector<TokenId> seen;
  const auto d = static_cast<std::uint32_t>(k + 1);
  trie.visit([&](const auto& t) {
    const auto& here = t.level(d);
    const auto& below = t.level(d + 1);
    for (const NodeRange& r : list->ranges) {
      const auto [first, last] = here.children(r);
      for (std::uint32_t j = first; j < last; ++j) {
        if (below.count(j) == 0) continue;
        const TokenId key = below.key(j);
        if (key >= v) {
          for (const TokenId s : seen) sums[s] = 0;
          throw IndexError(v, key);
        }
        if (sums[key]++ == 0) seen.push_back(key);
      }
    }
  });
  std::sort(seen.begin(), seen.end());
  for (const TokenId key : seen) {
    keys.push_back(key);
    counts.push_back(sums[key]);
    sums[key] = 0;
  }
}

}  // namespace corvela::followers
