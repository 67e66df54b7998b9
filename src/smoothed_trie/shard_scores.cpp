// Level terms of scores on a model split by first token, and the chain that puts them together.
#include "smoothed_trie/shard_scores.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "smoothed_trie/smoothed_trie.hpp"
#include "followers/followers.hpp"
#include "smoothing/kernel.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"

namespace corvela {

ShardScorePlan::ShardScorePlan(std::span<const std::string> rules, std::uint32_t depth) {
  std::map<std::vector<std::uint32_t>, std::int32_t> ids;
  std::vector<TokenId> window;
  std::vector<std::uint32_t> offsets;
  for (const std::string& rule : rules) {
    const std::size_t r = rule.size();
    if (r > 0xFFFF) {
      usable_ = false;
      return;
    }
    // A window whose token i is i: the context's tokens are their window positions.
    window.resize(r);
    for (std::size_t i = 0; i < r; ++i) window[i] = static_cast<TokenId>(i);
    const RuleContext context = SmoothedTrie::smoothed_context(window, rule, depth);
    offsets.clear();
    for (const auto& e : context) {
      if (!e) {
        usable_ = false;
        return;
      }
      offsets.push_back(static_cast<std::uint32_t>(r - *e));
    }
    std::int32_t parent = -1;
    for (std::size_t j = 1; j <= offsets.size(); ++j) {
      std::vector<std::uint32_t> suffix(offsets.end() - static_cast<std::ptrdiff_t>(j), offsets.end());
      const auto [it, added] = ids.emplace(std::move(suffix), static_cast<std::int32_t>(nodes_.size()));
      if (added) {
        nodes_.push_back({parent, static_cast<std::uint32_t>(offsets_.size()), static_cast<std::uint32_t>(j)});
        offsets_.insert(offsets_.end(), it->first.begin(), it->first.end());
      }
      parent = it->second;
    }
    rule_node_.push_back(parent);
    rule_history_.push_back(r);
  }
}

namespace {

// Where a context leads in the trie: the children of the one node it names.
struct Walk {
  bool found = false;
  std::uint32_t depth = 0, index = 0, first = 0, last = 0;
};

template <class E>
Walk step_in(const LevelStack<E>& trie, const Walk& w, TokenId x) {
  const E& level = trie.level(w.depth + 1);
  std::uint32_t index;
  // The root's children are usually every id from 0: then id x sits at x.
  if (w.depth == 0 && x < w.last && level.key(x) == x && (x == 0 || level.key(x - 1u) < x)) {
    index = x;
  } else if (const auto found = level.find({w.first, w.last}, x)) {
    index = *found;
  } else {
    return Walk{};
  }
  Walk next;
  next.found = true;
  next.depth = w.depth + 1;
  next.index = index;
  const NodeRange c = trie.children(next.depth, index);
  next.first = c.begin;
  next.last = c.end;
  return next;
}

// Starts reading the children of a found node (keys and counts of a plain level).
template <class E>
void prefetch_children(const LevelStack<E>& trie, const Walk& w) {
  if constexpr (requires(const E& l) { l.key_span(); l.count_span(); }) {
    if (w.depth + 1 > trie.depth()) return;
    const E& level = trie.level(w.depth + 1);
    const TokenId* keys = level.key_span().data();
    __builtin_prefetch(keys + w.first);
    __builtin_prefetch(level.count_span().data() + w.first);
    // The next position's step searches these keys: its first probes, for a range past a line.
    if (w.last - w.first > 32) {
      const std::uint32_t mid = w.first + (w.last - w.first) / 2;
      __builtin_prefetch(keys + mid);
      __builtin_prefetch(keys + (w.first + mid) / 2);
      __builtin_prefetch(keys + (mid + w.last) / 2);
    }
  }
}

Walk step(const Corvela& trie, const Walk& w, TokenId x) {
  if (!w.found || w.first == w.last || w.depth >= trie.depth()) return Walk{};
  return trie.visit([&](const auto& t) { return step_in(t, w, x); });
}

// Walks of recent contexts by their tokens (one slot per hash): a context is usually the previous
// position's context of one element less, plus one token, so its walk is one step from a kept one.
class WalkCache {
 public:
  explicit WalkCache(const Corvela& trie) : trie_(trie) {
    root_.found = true;
    const NodeRange c = node_ops::children_of(trie, 0, 0);
    root_.first = c.begin;
    root_.last = c.end;
  }

  Walk walk(std::span<const TokenId> context) {
    if (context.empty()) return root_;
    if (context.size() > kMaxLength) {
      Walk w = root_;
      for (const TokenId x : context) w = step(trie_, w, x);
      return w;
    }
    Slot& slot = slot_of(context);
    if (holds(slot, context)) return slot.walk;
    const Walk w = step(trie_, walk(context.first(context.size() - 1)), context.back());
    Slot& target = slot_of(context);  // the recursion may have refilled the slot
    target.length = static_cast<std::uint8_t>(context.size());
    std::copy(context.begin(), context.end(), target.context.begin());
    target.walk = w;
    return w;
  }

 private:
  static constexpr std::size_t kMaxLength = 8;
  struct Slot {
    std::uint8_t length = 0xFF;  // 0xFF: empty
    std::array<TokenId, kMaxLength> context{};
    Walk walk;
  };
  Slot& slot_of(std::span<const TokenId> c) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ c.size();
    for (const TokenId x : c) h = (h ^ x) * 0x100000001b3ULL;
    return slots_[(h ^ (h >> 29)) & (slots_.size() - 1)];
  }
  static bool holds(const Slot& s, std::span<const TokenId> c) {
    return s.length == c.size() && std::equal(c.begin(), c.end(), s.context.begin());
  }
  const Corvela& trie_;
  Walk root_;
  std::vector<Slot> slots_ = std::vector<Slot>(4096);
};

// A context's followers with its gamma and kept sum, remade for a node with few children and kept
// for the call for one with many.
struct Level {
  Followers followers;
  kernel::Discounts discounts;  // of the context's length, when gamma and kept were made
  double gamma = 1.0;
  double kept = 0.0;
};

// The levels of nodes with many children, kept from call to call for each trie (the frequent
// contexts recur in every call: remaking them would read all their children each time), bounded
// in entries and in the bytes of followers they own. A level is served only under the discounts
// it was made with, so a model given new smoothing remakes them. A trie's levels are lent to one
// call at a time; a call that finds them lent makes its own for the call.
class KeptLevels {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 17;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  const Level* find(std::uint64_t key, const kernel::Discounts& d) const {
    const auto it = levels_.find(key);
    if (it == levels_.end()) return nullptr;
    const kernel::Discounts& e = it->second.discounts;
    return e.d1 == d.d1 && e.d2 == d.d2 && e.d3 == d.d3 ? &it->second : nullptr;
  }
  const Level& insert(std::uint64_t key, Level level) {
    if (levels_.size() >= kMaxEntries || bytes_ >= kMaxBytes) {
      levels_.clear();
      bytes_ = 0;
    }
    const Followers& f = level.followers;
    if (f.owner || f.map) bytes_ += f.bytes();
    Level& at = levels_[key];
    at = std::move(level);
    return at;
  }

  // The levels of one trie for the length of a call, handed back when it ends.
  struct Lease {
    explicit Lease(const std::shared_ptr<const Corvela>& trie);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::weak_ptr<const Corvela> trie;
    std::unique_ptr<KeptLevels> levels;
  };

 private:
  std::unordered_map<std::uint64_t, Level> levels_;
  std::size_t bytes_ = 0;
};

// The kept levels of every trie that has them, by the trie (owner-based, so a trie made where a
// dropped one was never meets the dropped one's levels); entries of dropped tries go on the next lease.
std::mutex registry_mutex;
std::map<std::weak_ptr<const Corvela>, std::unique_ptr<KeptLevels>, std::owner_less<std::weak_ptr<const Corvela>>>
    registry;

KeptLevels::Lease::Lease(const std::shared_ptr<const Corvela>& t) : trie(t) {
  const std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const auto& e) { return e.first.expired(); });
  if (auto it = registry.find(trie); it != registry.end() && it->second) {
    levels = std::move(it->second);
  } else {
    levels = std::make_unique<KeptLevels>();
  }
}

KeptLevels::Lease::~Lease() {
  const std::lock_guard lock(registry_mutex);
  if (trie.expired()) return;
  std::unique_ptr<KeptLevels>& slot = registry[trie];
  if (!slot) slot = std::move(levels);
}

constexpr std::uint32_t kKeptChildren = 16;

}  // namespace

std::vector<LevelTerms> shard_level_terms(const std::shared_ptr<const Corvela>& held, const Interpolation& kn,
                                          std::span<const TokenId> tokens, const ShardScorePlan& plan,
                                          void (*check)()) {
  const Corvela& trie = *held;
  const std::uint64_t v = trie.vocabulary_size();
  if (const std::uint32_t n = trie.n_gram_max_length(); kn.d1.size() < n || kn.d2.size() < n || kn.d3.size() < n) {
    throw Error("the model's discounts do not cover its context lengths");
  }
  // A node's context at position t is its prefix's at t - 1 (every offset one less) plus one token:
  // when the plan holds that prefix, its walk at t - 1 is one step from this one's. That walk was
  // made here, as the prefix starts with the same token (the same token position). Others walk
  // from the root, through the cache of recent walks.
  const auto& nodes = plan.nodes();
  std::vector<std::int32_t> prefix(nodes.size(), -1);
  {
    std::map<std::vector<std::uint32_t>, std::int32_t> ids;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto o = plan.offsets(nodes[i]);
      ids.emplace(std::vector<std::uint32_t>(o.begin(), o.end()), static_cast<std::int32_t>(i));
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto o = plan.offsets(nodes[i]);
      if (o.size() < 2) continue;
      std::vector<std::uint32_t> shorter;
      for (std::size_t j = 0; j + 1 < o.size(); ++j) shorter.push_back(o[j] - 1);
      if (const auto it = ids.find(shorter); it != ids.end()) prefix[i] = it->second;
    }
  }
  WalkCache walks(trie);
  const Walk root = walks.walk({});
  // This shard's first tokens: the root children it counts windows of.
  std::vector<std::uint8_t> owned(kTokenIdCount, 0);
  if (trie.depth() > 0) {
    trie.visit([&](const auto& tr) {
      const auto& level = tr.level(1);
      for (std::uint32_t j = root.first; j < root.last; ++j) {
        if (level.count(j) != 0) owned[level.key(j)] = 1;
      }
    });
  }
  const KeptLevels::Lease lease(held);
  KeptLevels& kept_levels = *lease.levels;
  std::vector<LevelTerms> out;
  std::vector<TokenId> context;
  Level scratch;
  // The walks of position t into `into`, from those of t - 1 in `from`; the children of every
  // node found are fetched meanwhile, so that the terms of t, made while the walks of t + 1 are,
  // find them in cache.
  // Positions go in blocks: first every walk of the block, node by node (shorter contexts first,
  // so a prefix's walks are made before the walks that step from them), so that the key searches
  // of one node at neighbouring positions, which do not depend on each other, overlap their memory
  // reads; the children of every node found are fetched meanwhile. Then the block's terms, in
  // entry order. Row i of `rows` holds node i's walks at positions t0 - 1 .. t0 + kBlock - 1.
  constexpr std::size_t kBlock = 64;
  std::vector<Walk> rows(nodes.size() * (kBlock + 1));
  std::vector<std::size_t> by_length(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::size_t x, std::size_t y) { return nodes[x].length < nodes[y].length; });
  const auto holds = [&](std::size_t t, std::span<const std::uint32_t> offsets) {
    // The farthest element lies in the history, and this shard counts windows of its token.
    return offsets.front() <= t && owned[tokens[t - offsets.front()]];
  };
  for (std::size_t t0 = 0; t0 < tokens.size(); t0 += kBlock) {
    if (check) check();
    const std::size_t t1 = std::min(tokens.size(), t0 + kBlock);
    for (const std::size_t i : by_length) {
      const std::span<const std::uint32_t> offsets = plan.offsets(nodes[i]);
      Walk* row = rows.data() + i * (kBlock + 1);
      const Walk* from = prefix[i] >= 0 ? rows.data() + static_cast<std::size_t>(prefix[i]) * (kBlock + 1) : nullptr;
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t j = t - t0 + 1;
        if (!holds(t, offsets)) continue;
        Walk at;
        if (offsets.size() == 1) {
          at = step(trie, root, tokens[t - offsets.front()]);
        } else if (from) {
          at = step(trie, from[j - 1], tokens[t - offsets.back()]);
        } else {
          context.clear();
          for (const std::uint32_t o : offsets) context.push_back(tokens[t - o]);
          at = walks.walk(context);
        }
        row[j] = at;
        if (at.found && at.first != at.last) trie.visit([&](const auto& tr) { prefetch_children(tr, at); });
      }
    }
  for (std::size_t t = t0; t < t1; ++t) {
    const TokenId w = tokens[t];
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::span<const std::uint32_t> offsets = plan.offsets(nodes[i]);
      if (!holds(t, offsets)) continue;
      const std::size_t k = offsets.size();
      const Walk& at = rows[i * (kBlock + 1) + (t - t0 + 1)];
      LevelTerms terms;  // (1, 0, 0): nothing follows
      if (at.found && at.first != at.last) {
        const kernel::Discounts d{kn.d1[k], kn.d2[k], kn.d3[k]};
        const bool many = at.last - at.first > kKeptChildren;
        const std::uint64_t key = std::uint64_t{at.depth} << 32 | at.index;
        const Level* lv = nullptr;
        if (many) lv = kept_levels.find(key, d);
        if (!lv) {
          Level made;
          if (!followers::from_children(trie, at.depth, at.first, at.last, v, made.followers)) {
            // Keys that repeat or leave the vocabulary: the count map sums them or raises.
            RuleContext pattern;
            for (const std::uint32_t o : offsets) pattern.push_back(tokens[t - o]);
            made.followers = followers::from_map(trie.get_token_count_map(pattern));
          }
          const Followers& f = made.followers;
          made.discounts = d;
          if (f.stats.total != 0) {
            // As the point model makes a level: gamma, then the discounted counts' sum over T.
            made.gamma = d.gamma(f.stats);
            double kept = 0.0;
            if (f.map) {
              f.for_each([&](TokenId, std::uint32_t c) { kept += d.discounted(c); });
            } else {
              kept = d.discounted_sum(f.counts);
            }
            made.kept = kept / static_cast<double>(f.stats.total);
          }
          if (many) {
            lv = &kept_levels.insert(key, std::move(made));
          } else {
            scratch = std::move(made);
            lv = &scratch;
          }
        }
        if (lv->followers.stats.total != 0) {
          terms.gamma = lv->gamma;
          terms.kept = lv->kept;
          terms.share = d.share(lv->followers.count_of(w), static_cast<double>(lv->followers.stats.total));
        }
      }
      out.push_back(terms);
    }
  }
    // The block's last walks are the next block's previous position's.
    for (std::size_t i = 0; i < nodes.size(); ++i) rows[i * (kBlock + 1)] = rows[i * (kBlock + 1) + (t1 - t0)];
  }
  return out;
}

void combine_level_terms(const Interpolation& kn, std::span<const TokenId> tokens, const ShardScorePlan& plan,
                         std::span<const std::int64_t> owner, std::span<const std::span<const LevelTerms>> parts,
                         std::span<double> out) {
  const auto& nodes = plan.nodes();
  const auto& rule_nodes = plan.rule_nodes();
  const auto& histories = plan.rule_histories();
  const std::size_t rules = rule_nodes.size();
  const std::uint64_t v = kn.base.size();
  double unigram_sum = -0.0;
  for (const double x : kn.base) unigram_sum += x;
  std::vector<std::size_t> at(parts.size(), 0);
  std::vector<double> raw(nodes.size()), sum(nodes.size());
  const auto refuse = [] { throw Error("the shards' level terms do not match the positions they own"); };
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const TokenId w = tokens[t];
    const double base = w < v ? kn.base[w] : std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const ShardScorePlan::Node& node = nodes[i];
      const std::span<const std::uint32_t> offsets = plan.offsets(node);
      if (offsets.front() > t) continue;
      const TokenId first = tokens[t - offsets.front()];
      const std::int64_t s = first < owner.size() ? owner[first] : -1;
      LevelTerms terms;
      if (s >= 0) {
        const auto shard = static_cast<std::size_t>(s);
        if (shard >= parts.size() || at[shard] >= parts[shard].size()) refuse();
        terms = parts[shard][at[shard]++];
      }
      const double lower_raw = node.parent >= 0 ? raw[static_cast<std::size_t>(node.parent)] : base;
      const double lower_sum = node.parent >= 0 ? sum[static_cast<std::size_t>(node.parent)] : unigram_sum;
      raw[i] = kernel::interpolate(terms.gamma, lower_raw, terms.share);
      sum[i] = kernel::interpolate(terms.gamma, lower_sum, terms.kept);
    }
    for (std::size_t r = 0; r < rules; ++r) {
      const std::int32_t id = rule_nodes[r];
      double& cell = out[t * rules + r];
      if (histories[r] > t) {
        cell = std::numeric_limits<double>::quiet_NaN();
      } else if (id < 0) {
        cell = base / unigram_sum;
      } else {
        cell = raw[static_cast<std::size_t>(id)] / sum[static_cast<std::size_t>(id)];
      }
    }
  }
  for (std::size_t s = 0; s < parts.size(); ++s) {
    if (at[s] != parts[s].size()) refuse();
  }
}

}  // namespace corvela
