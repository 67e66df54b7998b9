// PointModel: single-token probabilities and top-k lists by visiting only a context's followers.
#include "analysis/point_model.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "followers/shifted_followers.hpp"
#include "followers/adjusted_followers.hpp"
#include "smoothing/registry.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {
namespace {

using ContextView = std::span<const std::optional<TokenId>>;

// Contexts with more followers than this are memoised per thread; smaller ones are cheaper to
// recompute than to look up.
constexpr std::size_t kMemoFollowers = 48;
constexpr std::size_t kMemoAdjustedFollowers = 4;

// Most probable first, ties by lower token id; NaN (a context whose values sum to 0) ranks last,
// which keeps this a strict weak order.
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool a_nan = std::isnan(a.p), b_nan = std::isnan(b.p);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.p != b.p) return a.p > b.p;
  return a.token < b.token;
}

// The k best of `items` (all of them when fewer), sorted.
void keep_best(std::vector<Ranked>& items, std::size_t k) {
  if (items.size() > k) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(), ranks_before);
    items.resize(k);
  }
  std::sort(items.begin(), items.end(), ranks_before);
}

bool has_wildcard(ContextView context) {
  return std::any_of(context.begin(), context.end(), [](const auto& e) { return !e.has_value(); });
}

double sum_in_index_order(const Distribution& d) {
  double s = -0.0;
  for (const double x : d) s += x;
  return s;
}

// The index-order sums of recently rescaled distributions. A distribution from CACHE_S is
// immutable and usually asked for again, and its sum is a sequential pass as long as the vector,
// so sums are remembered by the vector's address; the weak reference tells whether the address
// still holds the same vector. Bounded: emptied when it reaches kSums entries.
class SumCache {
 public:
  double sum(const SharedDistribution& d) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = sums_.find(d.get()); it != sums_.end() && it->second.first.lock() == d) return it->second.second;
    }
    const double s = sum_in_index_order(*d);
    std::lock_guard lock(mutex_);
    if (sums_.size() >= kSums) sums_.clear();
    sums_[d.get()] = {d, s};
    return s;
  }

 private:
  static constexpr std::size_t kSums = 1 << 16;
  std::mutex mutex_;
  std::unordered_map<const Distribution*, std::pair<std::weak_ptr<const Distribution>, double>> sums_;
};

SumCache& sums() {
  static SumCache cache;
  return cache;
}

// Children visited at most when gathering a wildcard context's followers; more go through the
// dense count map (cached across calls).
constexpr std::uint64_t kGatherChildren = std::uint64_t{1} << 22;

std::size_t weigh_row(const Distribution& d) { return sizeof(Distribution) + d.capacity() * sizeof(double); }

// The follower-only recursion reproduces the dense one exactly only where the dense one reads
// every vector in bounds: otherwise the dense path raises its own errors.
bool fits(const Interpolation& kn, std::uint64_t v, std::uint64_t depth) {
  return kn.base.size() == v && kn.d1.size() >= depth && kn.d2.size() >= depth && kn.d3.size() >= depth;
}

// Kinds of the memo's packed keys: levels of wildcard contexts, node lists of patterns.
constexpr unsigned kLevelKind = 0, kListKind = 1;

// Memo key bit of a node's adjusted level, apart from raw levels (bit 63: table entries).
constexpr std::uint64_t kAdjustedKey = std::uint64_t{1} << 62;

// Entries that remake cheaper than this (followers listed, ranges of matched nodes read) are
// dropped whenever the memo empties; costlier ones may stay.
constexpr std::uint64_t kCostly = 256;

std::size_t level_bytes(const PointModel::Level& lv) {
  const bool owned = lv.followers.owner || lv.followers.map;
  return sizeof(PointModel::Level) + (owned ? lv.followers.bytes() : 0) + lv.top.size() * sizeof(Ranked);
}

}  // namespace

void PointModel::Memo::keep_costly() {
  std::fill(recent_.begin(), recent_.end(), Recent{});
  ++generation_;
  contexts_.clear();
  last_list_ = NodeList{};
  struct Candidate {
    std::uint64_t cost;
    std::size_t bytes;
    PackedKey key;
    std::uint32_t slot;
    bool list;
  };
  std::vector<Candidate> candidates;
  // The index lists its levels in hash order, scattered over the deque: each level is read a few
  // entries after its line was asked for.
  std::vector<std::pair<PackedKey, std::uint32_t>> stored;
  stored.reserve(level_index_.size());
  level_index_.for_each([&](const PackedKey& key, std::uint32_t slot) { stored.emplace_back(key, slot); });
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i + kAhead < stored.size()) {
      const char* ahead = reinterpret_cast<const char*>(&levels_[stored[i + kAhead].second]);
      for (std::size_t line = 0; line < sizeof(Level); line += 64) __builtin_prefetch(ahead + line);
    }
    const auto& [key, slot] = stored[i];
    const Level& lv = levels_[slot];
    const std::uint64_t cost = lv.cost + (lv.followers.map ? lv.followers.map->counts.size() : lv.followers.keys.size());
    if (cost >= kCostly) candidates.push_back({cost, level_bytes(lv), key, slot, false});
  }
  list_index_.for_each([&](const PackedKey& key, std::uint32_t slot) {
    const NodeList& list = lists_[slot];
    const std::uint64_t cost = list.ranges.size();
    if (cost >= kCostly) candidates.push_back({cost, 64 + list.bytes(), key, slot, true});
  });
  // Most costly first, until a quarter of either bound is taken.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.cost > b.cost; });
  std::deque<Level> levels;
  std::deque<NodeList> lists;
  // The memo fills up to its bounds again: its tables keep their size (and their pages, already
  // faulted in), emptied in place; the candidates hold the keys they are refilled with.
  level_index_.reset();
  list_index_.reset();
  std::size_t bytes = 0;
  for (const Candidate& c : candidates) {
    if (levels.size() + lists.size() >= max_entries_ / 4 || bytes + c.bytes > max_bytes_ / 4) break;
    bytes += c.bytes;
    if (c.list) {
      list_index_.insert(c.key, static_cast<std::uint32_t>(lists.size()));
      lists.push_back(std::move(lists_[c.slot]));
    } else {
      level_index_.insert(c.key, static_cast<std::uint32_t>(levels.size()));
      levels.push_back(std::move(levels_[c.slot]));
    }
  }
  levels_ = std::move(levels);
  lists_ = std::move(lists);
  bytes_ = bytes;
}

PointModel::PointModel(const SmoothedTrie& model, bool smoothed, std::uint32_t max_k, const FollowerTable* table,
                       bool scores_only)
    : model_(model), table_(table), trie_(model.trie()), smoothed_(smoothed), v_(model.trie()->vocabulary_size()) {
  if (table_) {
    table_rows_ = std::make_unique<BoundedCache<RuleContext, Distribution, RuleContextHash>>(
        std::size_t{1} << 14, std::size_t{256} << 20, &weigh_row);
  }
  if (!smoothed_) return;
  std::optional<Interpolation> kn;
  const Smoothing& kind = model.smoothing();
  if (follower_only(model, true, table_ ? table_->depth() : trie_->depth())) {
    kn = kind.interpolation();
  } else if (const std::optional<Interpolation> given = kind.recursion();
             given && table_ && fits(*given, v_, table_->depth())) {
    // The table holds the counts of each context's order (adjusted where the kind reads them),
    // classed by them: the recursion reads them as they are.
    kn = given;
  } else if (!table_ && adjusted_follower_only(model)) {
    // Its adjusted counts come from the trie's left extensions; without them the dense query raises.
    kn = kind.recursion();
    left_extensions();
    adjusted_ = &kind;
  }
  if (!kn) return;
  sparse_ = true;
  summaries_ = scores_only && !adjusted_ && !table_;
  d1_ = kn->d1;
  d2_ = kn->d2;
  d3_ = kn->d3;
  unigram_ = kn->base;
  unigram_sum_ = -0.0;
  for (const double x : unigram_) unigram_sum_ += x;
  if (max_k > 0) {
    unigram_top_.reserve(v_);
    for (std::size_t i = 0; i < v_; ++i) unigram_top_.push_back({static_cast<TokenId>(i), unigram_[i]});
    keep_best(unigram_top_, max_k);
  }
}

bool PointModel::follower_only(const SmoothedTrie& model, bool smoothed, std::uint64_t depth) {
  if (!smoothed) return true;
  const std::optional<Interpolation> kn = model.smoothing().interpolation();
  return kn && fits(*kn, model.trie()->vocabulary_size(), depth);
}

bool PointModel::table_follower_only(const SmoothedTrie& model, bool smoothed, std::uint64_t depth) {
  if (follower_only(model, smoothed, depth)) return true;
  const std::optional<Interpolation> kn = model.smoothing().recursion();
  return kn && fits(*kn, model.trie()->vocabulary_size(), depth);
}

bool PointModel::adjusted_follower_only(const SmoothedTrie& model) {
  const Smoothing& kind = model.smoothing();
  const Corvela& trie = *model.trie();
  if (!kind.reads_adjusted_counts() || trie.depth() == 0 || trie.root_count() == 0) return false;
  const std::optional<Interpolation> kn = kind.recursion();
  return kn && fits(*kn, trie.vocabulary_size(), trie.depth()) && trie.left_extensions() != nullptr;
}

namespace {

using Walk = PointModel::Walk;

void set_children(const Corvela& trie, std::uint32_t depth, std::uint32_t index, Walk& w) {
  const NodeRange c = node_ops::children_of(trie, depth, index);
  w.first = c.begin;
  w.last = c.end;
}

// One step down from a found node to its child with key x, as the pattern search does (first key
// match); not found when there is none.
template <class E>
Walk step_in(const LevelStack<E>& trie, Walk w, TokenId x) {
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
  next.node = std::uint64_t{next.depth} << 32 | index;
  const NodeRange c = trie.children(next.depth, index);
  next.first = c.begin;
  next.last = c.end;
  return next;
}

Walk step(const Corvela& trie, Walk w, TokenId x) {
  if (!w.found || w.first == w.last) return Walk{};
  return trie.visit([&](const auto& t) { return step_in(t, w, x); });
}

Walk root_walk(const Corvela& trie) {
  Walk w;
  w.found = true;
  set_children(trie, 0, 0, w);
  return w;
}

Followers from_map(const Corvela& trie, std::span<const std::optional<TokenId>> context) {
  return followers::from_map(trie.get_token_count_map(RuleContext(context.begin(), context.end())));
}

// The same followers, each classed by its own (summed) count rather than by the classes of the
// nodes it sums: how interpolated Kneser-Ney classes a context's followers.
Followers classed_by_count(Followers f) {
  if (f.map || f.keys.empty()) return f;
  std::vector<std::uint8_t> classes(f.keys.size());
  kernel::ContextStats stats;
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    classes[i] = kernel::count_class(f.counts[i]);
    stats.total += f.counts[i];
    stats.add_classes(classes[i]);
  }
  return followers::copy_arrays(f.keys, f.counts, classes, stats);
}

}  // namespace

double PointModel::share(const Level& lv, std::size_t j, std::uint32_t c) const {
  return discounts(j).share(c, static_cast<double>(lv.followers.stats.total));
}

PointModel::Walk PointModel::walk(ContextView context, Chain& chain) const {
  const Corvela& trie = *trie_;
  if (context.empty() || context.size() > Chain::kMaxWalkLength) {
    Walk w = root_walk(trie);
    for (const auto& e : context) w = step(trie, w, *e);
    return w;
  }
  auto slot_of = [&](ContextView c) -> Chain::WalkSlot& {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ c.size();
    for (const auto& e : c) h = (h ^ *e) * 0x100000001b3ULL;
    return chain.walks[(h ^ (h >> 29)) & (chain.walks.size() - 1)];
  };
  auto holds = [](const Chain::WalkSlot& s, ContextView c) {
    if (s.length != c.size()) return false;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (s.context[i] != *c[i]) return false;
    }
    return true;
  };
  Chain::WalkSlot& slot = slot_of(context);
  if (holds(slot, context)) return slot.walk;
  const ContextView prefix = context.first(context.size() - 1);
  Walk w;
  if (prefix.empty()) {
    w = step(trie, root_walk(trie), *context.back());
  } else if (const Chain::WalkSlot& p = slot_of(prefix); holds(p, prefix)) {
    w = step(trie, p.walk, *context.back());
  } else {
    w = step(trie, walk(prefix, chain), *context.back());
  }
  Chain::WalkSlot& target = slot_of(context);  // the recursion may have refilled the slot
  target.length = static_cast<std::uint8_t>(context.size());
  for (std::size_t i = 0; i < context.size(); ++i) target.context[i] = *context[i];
  target.walk = w;
  return w;
}

// Where a level not yet kept is to go, as its gathering step found out: the memo's key of its
// context (packed, or the node's with its flag bits) and whether it is worth keeping at all.
struct PointModel::LevelKey {
  bool wildcard = false;
  std::optional<PackedKey> packed;  // of a wildcard context that packs
  std::uint64_t node = 0;           // a trie node (flagged when adjusted) or a table entry (bit 63)
  bool many = false;                // a node with many children: its level is worth keeping for the call
};

// In: a context. Out: its slot in the memo's table of recent levels, null where that table is not
// used (a follower table, a context longer than its slots).
inline PointModel::Memo::Recent* PointModel::recent_slot(ContextView context, Memo& memo) const {
  if (table_ || context.size() > Memo::kRecentLength) return nullptr;
  return &memo.recent_[RuleContextHash{}(context) & (memo.recent_.size() - 1)];
}

// In: a slot and a context. Out: whether the slot remembers this context's level.
inline bool PointModel::recent_holds(const Memo::Recent& recent, ContextView context) {
  bool same = recent.length == context.size();
  for (std::size_t i = 0; same && i < context.size(); ++i) {
    same = recent.context[i] == (context[i] ? std::uint32_t{*context[i]} : 0x10000u);
  }
  return same;
}

// In: a kept level of `context` and its slot (or null). Out: the level, remembered in the slot.
inline const PointModel::Level& PointModel::keep_recent(Memo::Recent* recent, ContextView context,
                                                         const Level& lv) {
  if (recent) {
    recent->length = static_cast<std::uint8_t>(context.size());
    for (std::size_t i = 0; i < context.size(); ++i) {
      recent->context[i] = context[i] ? std::uint32_t{*context[i]} : 0x10000u;
    }
    recent->level = &lv;
  }
  return lv;
}

// In: a context of the follower table. Out: its kept level, or null with its followers in `lv`
// and its key (always kept).
inline const PointModel::Level* PointModel::table_followers(ContextView context, Memo& memo, Level& lv,
                                                             LevelKey& key) const {
  // Table entries are keyed by their index, with the top bit set apart from trie nodes.
  const std::size_t index = table_->index_of(context);
  key.node = std::uint64_t{1} << 63 | index;
  if (const std::uint32_t slot = memo.level_index_.find(pack_node(key.node)); slot != FlatIndex::npos) {
    return &memo.levels_[slot];
  }
  lv.followers = table_->at(index);
  key.many = true;
  return nullptr;
}

// In: a context with a wildcard (no follower table). Out: its kept level, or null with its
// followers (and their cost, and the summary's asked tokens) in `lv` and its packed key. Kept
// inline in level(), as the node's way below.
[[gnu::always_inline]] inline const PointModel::Level* PointModel::wildcard_level_followers(ContextView context, Memo& memo, Level& lv,
                                                                      LevelKey& key) const {
  const Corvela& trie = *trie_;
  key.packed = pack_context(context, kLevelKind);
  if (key.packed) {
    if (const std::uint32_t slot = memo.level_index_.find(*key.packed); slot != FlatIndex::npos) {
      return &memo.levels_[slot];
    }
  } else if (auto it = memo.contexts_.find(context); it != memo.contexts_.end()) {
    return &it->second;
  }
  if (adjusted_ && adjusted_->counts_at(context.size()) == Smoothing::Counts::adjusted) {
    // Its own counts at the context's order, each follower classed by its sum; the matched
    // nodes listed through the memo, each pattern's list from its prefix's.
    std::shared_ptr<const NodeList> hold;
    std::uint64_t ranges = 0;
    const followers::ListSource list_of = [&](ContextView pattern) -> const NodeList& {
      const NodeList& list = node_list(pattern, memo, hold);
      ranges = list.ranges.size();
      return list;
    };
    followers::Gathered g = followers::order_followers(trie, *left_, context, v_, true, memo.scratch_, &list_of);
    lv.followers = g.status == followers::Gathered::Status::ok ? std::move(g.followers) : from_map(trie, context);
    lv.cost = ranges;
  } else if (adjusted_) {
    // The top order reads raw counts, gathered as the raw-count kinds gather them, but classes
    // each follower by its summed count.
    lv.followers = classed_by_count(wildcard_followers(context, memo, false, lv.cost));
  } else {
    lv.followers = wildcard_followers(context, memo, summaries_ && memo.asked_count_ > 0, lv.cost);
    if (lv.followers.kept) {
      lv.summary = true;
      lv.asked = memo.asked_;
      lv.asked_count = memo.asked_count_;
    }
  }
  return nullptr;
}

// In: a wildcard-free context (no follower table). Out: its kept level, or null with its
// followers in `lv` (none when the trie has no such node) and its node key and whether it has
// many children. The common way to a level: kept inline in level() (the compiler would call it).
[[gnu::always_inline]] inline const PointModel::Level* PointModel::node_level_followers(ContextView context, Memo& memo, Chain& chain,
                                                                  Level& lv, LevelKey& key) const {
  const Corvela& trie = *trie_;
  const Walk w = walk(context, chain);
  const bool adjusted = adjusted_ && adjusted_->counts_at(context.size()) == Smoothing::Counts::adjusted;
  // An adjusted level is computed, not read in place: worth keeping from fewer followers on.
  key.many = w.found && w.last - w.first > (adjusted ? kMemoAdjustedFollowers : kMemoFollowers);
  key.node = adjusted ? w.node | kAdjustedKey : w.node;
  if (key.many) {
    if (const std::uint32_t slot = memo.level_index_.find(pack_node(key.node)); slot != FlatIndex::npos) {
      return &memo.levels_[slot];
    }
  }
  if (adjusted) {
    // Found or not in the trie: a context seen only in the sequence's last tokens has followers.
    std::optional<Followers> f;
    if (w.found) f = followers::adjusted_child_followers(trie, *left_, w.depth, static_cast<std::uint32_t>(w.node), w.first, w.last);
    if (!f) {
      std::vector<TokenId> c(context.size());
      for (std::size_t i = 0; i < c.size(); ++i) c[i] = *context[i];
      f = followers::adjusted_followers(*left_, c);
    }
    lv.followers = std::move(*f);
    // A follower outside the vocabulary (a trie read from a file): the count map raises as the
    // dense query does.
    if (!lv.followers.keys.empty() && lv.followers.keys.back() >= v_) lv.followers = from_map(trie, context);
  } else if (w.found && !followers::from_children(trie, w.depth, w.first, w.last, v_, lv.followers)) {
    lv.followers = from_map(trie, context);
  }
  return nullptr;
}

// In: `lv` with its followers, the context's length k and the level below (null: the unigram).
// Out: lv.sum (the raw distribution's sum, or the total unsmoothed), lv.gamma and lv.sparse.
inline void PointModel::recursion_terms(std::size_t k, const Level* lower, Level& lv) const {
  const Followers& f = lv.followers;
  if (!smoothed_) {
    lv.sum = static_cast<double>(f.stats.total);
    return;
  }
  if (!sparse_) return;
  const double lower_sum = lower ? lower->sum : unigram_sum_;
  const bool lower_sparse = lower ? lower->sparse : true;
  if (f.stats.total == 0) {
    lv.sum = lower_sum;
    lv.sparse = lower_sparse;
    return;
  }
  lv.gamma = discounts(k).gamma(f.stats);
  double kept = 0.0;
  if (f.kept) {
    kept = *f.kept;
  } else {
    // The shares' sum is the discounted counts' sum over T: one division per context.
    const kernel::Discounts d = discounts(k);
    if (f.map) {
      f.for_each([&](TokenId, std::uint32_t c) { kept += d.discounted(c); });
    } else {
      kept = d.discounted_sum(f.counts);  // a count of 0 adds +0.0: the same sum
    }
    kept /= static_cast<double>(f.stats.total);
  }
  lv.sum = kernel::interpolate(lv.gamma, lower_sum, kept);
  lv.sparse = lower_sparse && lv.gamma > 0.0 && std::isfinite(lv.gamma);
}

// In: a finished level of `context` and its key. Out: the level where it lives now: in the memo
// (wildcard contexts, nodes with many children, count maps and table entries are kept for the
// call, and remembered in the recent slot), else in `scratch`.
inline const PointModel::Level& PointModel::store_level(ContextView context, Level&& lv, const LevelKey& key,
                                                         Memo& memo, Memo::Recent* recent, Level& scratch) const {
  if (!(key.wildcard || key.many || lv.followers.map)) {
    scratch = std::move(lv);
    return scratch;
  }
  if (key.wildcard && !table_ && !key.packed) {
    const auto [it, added] = memo.contexts_.emplace(RuleContext(context.begin(), context.end()), std::move(lv));
    return keep_recent(recent, context, it->second);
  }
  memo.level_index_.insert(key.wildcard && !table_ ? *key.packed : pack_node(key.node),
                           static_cast<std::uint32_t>(memo.levels_.size()));
  memo.levels_.push_back(std::move(lv));
  return keep_recent(recent, context, memo.levels_.back());
}

// The steps: a recent slot's level, else a kept level or new followers (from the table, a
// wildcard gather or the context's node), then the recursion's terms, then where it is kept.
const PointModel::Level& PointModel::level(ContextView context, const Level* lower, Memo& memo, Chain& chain,
                                           Level& scratch) const {
  Memo::Recent* const recent = recent_slot(context, memo);
  if (recent && recent_holds(*recent, context)) return *recent->level;
  Level lv;
  LevelKey key;
  key.wildcard = has_wildcard(context);
  if (table_) {
    if (const Level* kept = table_followers(context, memo, lv, key)) return *kept;
  } else if (key.wildcard) {
    if (const Level* kept = wildcard_level_followers(context, memo, lv, key)) return keep_recent(recent, context, *kept);
  } else {
    if (const Level* kept = node_level_followers(context, memo, chain, lv, key)) return keep_recent(recent, context, *kept);
  }
  // Followers viewed in place in the trie's own arrays cost the memo nothing but their level.
  if (key.wildcard || key.many || lv.followers.map) {
    const bool owned = lv.followers.owner || lv.followers.map;
    memo.bytes_ += sizeof(Level) + (owned ? lv.followers.bytes() : 0);
  }
  recursion_terms(context.size(), lower, lv);
  return store_level(context, std::move(lv), key, memo, recent, scratch);
}

const LeftExtensions* PointModel::left_extensions() const {
  pool::call_once(left_once_, [this] { left_ = trie_->left_extensions(); });
  return left_.get();
}

Followers PointModel::wildcard_followers(ContextView context, Memo& memo, bool summary, std::uint64_t& cost) const {
  Followers out;
  if (left_extended(context, memo, out, cost, summary)) return out;
  std::shared_ptr<const NodeList> hold;
  const NodeList& list = node_list(context, memo, hold);
  const std::span<const TokenId> asked(memo.asked_.data(), memo.asked_count_);
  // A context over many matched nodes tends to recur at positions that score other tokens, and
  // remaking its summary whole would walk them again: it is kept whole at once.
  summary = summary && list.ranges.size() < kCostly;
  // (*, context) from the same walk, when asked for: a context with a token first and inner
  // wildcards (without them, (*, context) is read from the left extensions directly).
  followers::ShiftedRequest request;
  followers::ShiftedRequest* shifted = nullptr;
  if (memo.want_shifted_ && !adjusted_ && !table_ && context.size() >= 2 && context.front() &&
      context.size() + 2 <= trie_->depth() && has_wildcard(context)) {
    if (const LeftExtensions* x = left_extensions()) {
      request.x = x;
      request.pattern = context;
      request.out = &memo.shifted_;
      shifted = &request;
    }
  }
  followers::Gathered g =
      summary ? followers::gather_summary(*trie_, list, v_, memo.scratch_, kGatherChildren, asked,
                                          discounts(context.size()), shifted)
              : followers::gather(*trie_, list, v_, memo.scratch_, kGatherChildren, shifted);
  cost = list.ranges.size();
  if (request.done) {
    memo.shifted_pattern_.assign(context.begin(), context.end());
    memo.shifted_cost_ = cost;
    memo.shifted_ready_ = true;
  }
  // The count map sums repeated keys or raises the vocabulary error exactly as the dense query does.
  return g.status == followers::Gathered::Status::ok ? std::move(g.followers) : from_map(*trie_, context);
}

void PointModel::whole_levels(const RuleContext& context, TokenId w, Memo& memo, Chain& chain) const {
  const ContextView view(context);
  const std::size_t k = context.size();
  for (std::size_t j = 0; j < chain.levels.size(); ++j) make_whole(view.subspan(k - j - 1), *chain.levels[j], w, memo);
}

void PointModel::prefetch_level(ContextView context, Memo& memo) const {
  if (table_ || context.size() > Memo::kRecentLength) return;
  __builtin_prefetch(&memo.recent_[RuleContextHash{}(context) & (memo.recent_.size() - 1)]);
  if (!has_wildcard(context)) return;
  if (const std::optional<PackedKey> level_key = pack_context(context, kLevelKind)) {
    memo.level_index_.prefetch(*level_key);
    // A context not kept yet lists its nodes first (a context of n - 1 elements has its own list
    // made afresh from its prefix's).
    const bool last = context.size() + 1 >= trie_->depth();
    const ContextView listed = last ? context.first(context.size() - 1) : context;
    if (const std::optional<PackedKey> list_key = pack_context(listed, kListKind)) memo.list_index_.prefetch(*list_key);
  }
}

void PointModel::make_whole(ContextView context, const Level& lv, TokenId w, Memo& memo) const {
  if (!lv.summary || std::find(lv.asked.begin(), lv.asked.begin() + lv.asked_count, w) != lv.asked.begin() + lv.asked_count) {
    return;
  }
  // Statistics, gamma and sum stay: the summary's were those of the whole followers already.
  std::uint64_t cost = 0;
  Followers whole = wildcard_followers(context, memo, false, cost);
  Level& mutable_lv = const_cast<Level&>(lv);
  if (whole.owner || whole.map) memo.bytes_ += whole.bytes();
  mutable_lv.followers = std::move(whole);
  mutable_lv.summary = false;
}

PointModel::RulePlan::RulePlan(std::span<const std::string> rules, std::uint32_t depth) {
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
    for (const auto& e : context) offsets.push_back(e ? static_cast<std::uint32_t>(r - *e) : 0u);
    // Its suffixes, shortest first, so that every parent has its id before its children.
    std::int32_t parent = -1;
    for (std::size_t j = 1; j <= offsets.size(); ++j) {
      std::vector<std::uint32_t> suffix(offsets.end() - static_cast<std::ptrdiff_t>(j), offsets.end());
      const auto [it, added] = ids.emplace(std::move(suffix), static_cast<std::int32_t>(nodes_.size()));
      if (added) {
        nodes_.push_back({parent, static_cast<std::uint32_t>(elements_.size()), static_cast<std::uint32_t>(j)});
        elements_.insert(elements_.end(), it->first.begin(), it->first.end());
        history_ = std::max(history_, *std::max_element(it->first.begin(), it->first.end()));
      }
      parent = it->second;
    }
    rule_node_.push_back(parent);
    rule_history_.push_back(r);
  }
  shifted_child_.assign(nodes_.size(), -1);
  for (const auto& [elements, id] : ids) {
    if (elements.size() < 2 || elements.front() != 0) continue;
    if (const auto it = ids.find(std::vector<std::uint32_t>(elements.begin() + 1, elements.end())); it != ids.end()) {
      shifted_child_[static_cast<std::size_t>(it->second)] = id;
    }
  }
}

void PointModel::probabilities(const RulePlan& plan, std::span<const TokenId> history, TokenId w, Memo& memo,
                               Chain& chain, std::span<double> out) const {
  const std::size_t n = plan.nodes_.size();
  if (chain.plan_stamp.size() < n) {
    chain.plan_scratch.resize(n);
    chain.plan_levels.resize(n);
    chain.plan_raw.resize(n);
    chain.plan_stamp.resize(n, 0);
  }
  const std::uint64_t stamp = ++chain.plan_position;
  // The contexts of this position; an offset past the history's start belongs only to rules that
  // are longer than the history, whose nodes are never built.
  const std::size_t h = history.size();
  chain.plan_contexts.resize(plan.elements_.size());
  for (std::size_t i = 0; i < plan.elements_.size(); ++i) {
    const std::uint32_t offset = plan.elements_[i];
    chain.plan_contexts[i] = offset == 0 || offset > h ? std::nullopt : std::optional<TokenId>(history[h - offset]);
  }
  // Builds node `id` and, first, its parents: R_w(S) = gamma(S) * R_w(S without its first
  // element) + a_w(S), the recursion of raw() one level at a time.
  const auto build = [&](std::int32_t id, const auto& self) -> void {
    const auto i = static_cast<std::size_t>(id);
    if (chain.plan_stamp[i] == stamp) return;
    const RulePlan::Node& node = plan.nodes_[i];
    if (node.parent >= 0) self(node.parent, self);
    const ContextView view(chain.plan_contexts.data() + node.begin, node.length);
    const Level* lower = node.parent >= 0 ? chain.plan_levels[static_cast<std::size_t>(node.parent)] : nullptr;
    const std::int32_t shifted = plan.shifted_child_[i];
    // A gather over this context's nodes makes (*, context)'s followers on the way, when the plan
    // has that context too: it is built right after this one, from them.
    memo.want_shifted_ = shifted >= 0 && chain.plan_stamp[static_cast<std::size_t>(shifted)] != stamp;
    if (memo.want_shifted_) memo.shifted_ready_ = false;
    const Level& lv = level(view, lower, memo, chain, chain.plan_scratch[i]);
    const bool made = memo.want_shifted_ && memo.shifted_ready_;
    memo.want_shifted_ = false;
    if (summaries_) make_whole(view, lv, w, memo);
    double r = node.parent >= 0 ? chain.plan_raw[static_cast<std::size_t>(node.parent)] : unigram_[w];
    if (lv.followers.stats.total != 0) r = kernel::interpolate(lv.gamma, r, share(lv, node.length, lv.followers.count_of(w)));
    chain.plan_levels[i] = &lv;
    chain.plan_raw[i] = r;
    chain.plan_stamp[i] = stamp;
    if (made) self(shifted, self);
  };
  if (h >= plan.history_) {
    // Every node fits the history: all are built, parents first (ids ascend from parent to
    // child), with the memo's table lines of the nodes kAhead on fetched meanwhile.
    constexpr std::size_t kAhead = 6;
    const auto prefetch = [&](std::size_t i) {
      const RulePlan::Node& node = plan.nodes_[i];
      prefetch_level(ContextView(chain.plan_contexts.data() + node.begin, node.length), memo);
    };
    for (std::size_t i = 0; i < std::min(kAhead, n); ++i) prefetch(i);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) prefetch(i + kAhead);
      build(static_cast<std::int32_t>(i), build);
    }
  }
  for (std::size_t r = 0; r < plan.rule_node_.size(); ++r) {
    const std::int32_t id = plan.rule_node_[r];
    if (plan.rule_history_[r] > h) {
      out[r] = std::numeric_limits<double>::quiet_NaN();
    } else if (id < 0) {
      out[r] = unigram_[w] / unigram_sum_;
    } else {
      build(id, build);
      const auto i = static_cast<std::size_t>(id);
      out[r] = chain.plan_raw[i] / chain.plan_levels[i]->sum;
    }
  }
}

const NodeList& PointModel::node_list(ContextView pattern, Memo& memo, std::shared_ptr<const NodeList>& hold) const {
  const std::optional<PackedKey> key = pack_context(pattern, kListKind);
  if (!key) {
    hold = trie_->get_node_list(RuleContext(pattern.begin(), pattern.end()));
    return *hold;
  }
  // A pattern one element short of the trie's depth is no asked pattern's prefix (contexts are
  // shorter than n), so its list serves the one gather of its context: it is made in the thread's
  // scratch list, never kept, and leaves the memo's bounds to the lists that are shared.
  const bool last = pattern.size() + 1 >= trie_->depth();
  if (!last) {
    if (const std::uint32_t slot = memo.list_index_.find(*key); slot != FlatIndex::npos) return memo.lists_[slot];
  }
  // Each list is its prefix's expanded by one element; the rules of a position share prefixes.
  const node_ops::IndexSource index_of = [&](std::uint32_t depth) -> const KeyIndex* {
    if (memo.key_index_asked_.size() <= depth) {
      memo.key_index_asked_.resize(depth + 1, 0);
      memo.key_indexes_.resize(depth + 1);
    }
    if (!memo.key_index_asked_[depth]) {
      memo.key_indexes_[depth] = key_index(*trie_, depth);
      memo.key_index_asked_[depth] = 1;
    }
    return memo.key_indexes_[depth].get();
  };
  NodeList list = pattern.empty() ? node_ops::root_list(*trie_)
                                  : node_ops::expand(node_list(pattern.first(pattern.size() - 1), memo, hold),
                                                     pattern.back(), index_of);
  if (last) {
    memo.last_list_ = std::move(list);
    return memo.last_list_;
  }
  memo.bytes_ += 64 + list.bytes();
  memo.list_index_.insert(*key, static_cast<std::uint32_t>(memo.lists_.size()));
  memo.lists_.push_back(std::move(list));
  return memo.lists_.back();
}

bool PointModel::left_extended(ContextView context, Memo& memo, Followers& out, std::uint64_t& cost,
                               bool summary) const {
  // Leading wildcards, then a pattern P: (*^s, P) matches the windows of P shifted by s.
  std::size_t shift = 0;
  while (shift < context.size() && !context[shift]) ++shift;
  const ContextView pattern = context.subspan(shift);
  const bool inner = std::any_of(pattern.begin(), pattern.end(), [](const auto& e) { return !e; });
  if (shift > LeftExtensions::kMaxShift || (inner && shift == 0)) return false;
  // None for a trie that is not the windows of one sequence (a shard's).
  if (!left_extensions()) return false;
  LeftExtensions::Followers* f = &memo.left_scratch_;
  if (inner && shift == 1 && memo.shifted_ready_ &&
      std::equal(pattern.begin(), pattern.end(), memo.shifted_pattern_.begin(), memo.shifted_pattern_.end())) {
    // Made by the gather over P's nodes just before.
    f = &memo.shifted_;
    cost = memo.shifted_cost_;
    memo.shifted_ready_ = false;
  } else if (inner) {
    // P holds wildcards: its own matched nodes (just listed by the chain's shorter level) carry
    // the followers, with the shifted class bits.
    std::shared_ptr<const NodeList> hold;
    const NodeList& list = node_list(pattern, memo, hold);
    if (!shifted_followers(*left_, list, pattern, static_cast<std::uint32_t>(shift),
                           {memo.scratch_.sums, memo.scratch_.seen}, kGatherChildren, *f)) {
      return false;
    }
    cost = list.ranges.size();
  } else {
    left_->followers(RuleContext(context.begin(), context.end()), *f);
    cost = 0;
  }
  // A follower outside the vocabulary (a trie read from a file) raises on the dense path's terms.
  if (!f->keys.empty() && f->keys.back() >= v_) return false;
  const kernel::ContextStats stats = followers::from_arrays(f->keys, f->counts, f->classes).stats;
  if (!summary || cost >= kCostly || f->keys.size() >= kCostly) {
    out = followers::copy_arrays(f->keys, f->counts, f->classes, stats);
    return true;
  }
  // Only the asked tokens' entries, and the discounted counts' sum over all of them.
  std::array<TokenId, kAsked> keys{};
  std::array<std::uint32_t, kAsked> counts{};
  std::array<std::uint8_t, kAsked> classes{};
  std::size_t listed = 0;
  for (std::size_t i = 0; i < memo.asked_count_; ++i) {
    const auto it = std::lower_bound(f->keys.begin(), f->keys.end(), memo.asked_[i]);
    if (it == f->keys.end() || *it != memo.asked_[i]) continue;
    const auto at = static_cast<std::size_t>(it - f->keys.begin());
    keys[listed] = *it;
    counts[listed] = f->counts[at];
    classes[listed] = f->classes[at];
    ++listed;
  }
  const kernel::Discounts d = discounts(context.size());
  const double kept = d.discounted_sum(f->counts);
  out = followers::copy_arrays(std::span(keys).first(listed), std::span(counts).first(listed),
                               std::span(classes).first(listed), stats);
  out.kept = stats.total == 0 ? 0.0 : kept / static_cast<double>(stats.total);
  return true;
}

void PointModel::build_chain(const RuleContext& context, Memo& memo, Chain& chain) const {
  const std::size_t k = context.size();
  chain.levels.clear();
  if (chain.scratch.size() < k) chain.scratch.resize(k);
  const ContextView view(context);
  for (std::size_t j = 1; j <= k; ++j) {
    const Level* lower = j > 1 ? chain.levels[j - 2] : nullptr;
    chain.levels.push_back(&level(view.subspan(k - j), lower, memo, chain, chain.scratch[j - 1]));
  }
}

double PointModel::raw(const Chain& chain, std::size_t j, TokenId w) const {
  // Shortest suffix first: R_w(S) = gamma(S) * R_w(S without its first element) + a_w(S).
  double r = unigram_[w];
  for (std::size_t i = 0; i < j; ++i) {
    const Level& lv = *chain.levels[i];
    if (lv.followers.stats.total == 0) continue;
    r = kernel::interpolate(lv.gamma, r, share(lv, i + 1, lv.followers.count_of(w)));
  }
  return r;
}

SharedDistribution PointModel::dense(const RuleContext& context, double& sum) const {
  SharedDistribution d = table_ ? table_dense(context) : model_.smoothing().smoothing(trie_, context);
  sum = sums().sum(d);
  return d;
}

void PointModel::need_whole_followers() const {
  if (table_ && table_->summarised()) {
    throw Error("the followers were given as summaries, which serve scores only, not whole distributions");
  }
}

SharedDistribution PointModel::table_dense(const RuleContext& context) const {
  need_whole_followers();
  if (auto hit = table_rows_->get(context)) return hit;
  const Smoothing& smoothing = model_.smoothing();
  SharedDistribution d;
  if (context.empty()) {
    const Followers& root = table_->at(table_->index_of(context));
    d = smoothing.base(root, static_cast<double>(root.stats.total));
  } else {
    const SharedDistribution lower = table_dense(RuleContext(context.begin() + 1, context.end()));
    d = smoothing.combine(context.size(), table_->at(table_->index_of(context)), v_, lower);
  }
  table_rows_->insert(context, d);
  return d;
}

double PointModel::probability(const RuleContext& context, TokenId w, Memo& memo, Chain& chain) const {
  if (!smoothed_) {
    if (chain.scratch.empty()) chain.scratch.resize(1);
    const Followers& f = level(context, nullptr, memo, chain, chain.scratch[0]).followers;
    return f.stats.total == 0 ? 0.0 : static_cast<double>(f.count_of(w)) / static_cast<double>(f.stats.total);
  }
  if (sparse_) {
    build_chain(context, memo, chain);
    if (summaries_) whole_levels(context, w, memo, chain);
    const double sum = context.empty() ? unigram_sum_ : chain.levels.back()->sum;
    return raw(chain, context.size(), w) / sum;
  }
  double sum = 0.0;
  const SharedDistribution d = dense(context, sum);
  if (w >= d->size()) throw IndexError(d->size(), w);
  return (*d)[w] / sum;
}

std::uint64_t least_count(const kernel::Discounts& d, double base, double inverse_total, double bar) {
  const auto bound = [&](std::uint64_t c) { return base + d.discounted(c) * inverse_total; };
  if (!(bound(1) < bar)) return 1;
  if (!(bound(2) < bar)) return 2;
  if (bound(kNoCount - 1) < bar) return kNoCount;
  // From 3 on, the bound is c - D3, then one multiplication and one addition, each rounding
  // monotonically: the least passing count is found from an estimate (within a count or two of
  // it), corrected by evaluating. The estimate is clamped into [3, 2^32).
  const double estimate = (bar - base) / inverse_total + d.d3;
  std::uint64_t c = estimate >= static_cast<double>(kNoCount - 1) ? kNoCount - 1
                    : estimate > 3.0                              ? static_cast<std::uint64_t>(estimate)
                                                                  : 3;
  while (c > 3 && !(bound(c - 1) < bar)) --c;
  while (bound(c) < bar) ++c;
  return c;
}

bool PointModel::lower_raw(const Chain& chain, std::size_t j, TokenId w, double a, double bar, Memo& memo,
                           double& out) const {
  // Levels are read from j - 1 down, each with one count lookup, until w is found in a list (its
  // value there is exact) or the unigram is reached. On the way, w outside level i - 1's list has
  // R_w(i - 1) <= that list's last value, which bounds R_w(j - 1) through the shares read so far
  // (each step gamma * x + a_w, then at most the level's own last value, all monotone for gamma >= 0,
  // which every level below a sparse one has): a bound that keeps w's value below `bar` settles it.
  // The exact value is then composed upwards in raw()'s order, so it is raw()'s to the last bit.
  std::vector<double>& shares = memo.shares_;
  if (shares.size() < j) shares.resize(j);
  const auto list_of = [&](std::size_t i) -> const std::vector<Ranked>& {
    return i == 0 ? unigram_top_ : chain.levels[i - 1]->top;
  };
  const Level& top_level = *chain.levels[j - 1];
  std::size_t from = 0;  // the level whose exact value starts the composition
  double r = 0.0;
  for (std::size_t i = j - 1;; --i) {
    if (i == 0) {
      r = unigram_[w];
      break;
    }
    // R_w(i) from R_w(i - 1): w's share at level i (none where nothing follows level i).
    const Level& li = *chain.levels[i - 1];
    if (li.followers.stats.total != 0) shares[i] = share(li, i, li.followers.count_of(w));
    const std::vector<Ranked>& below = list_of(i - 1);
    const auto found = std::find_if(below.begin(), below.end(), [&](const Ranked& x) { return x.token == w; });
    if (found != below.end()) {
      r = found->p;
      from = i - 1;
      break;
    }
    if (below.empty() || i == 1) continue;  // the unigram is one read away: no bound needed
    double x = below.back().p;
    for (std::size_t l = i; l < j; ++l) {
      const Level& ll = *chain.levels[l - 1];
      if (ll.followers.stats.total != 0) x = kernel::interpolate(ll.gamma, x, shares[l]);
      const std::vector<Ranked>& own = ll.top;
      if (!own.empty() && own.back().p < x) x = own.back().p;
    }
    if (kernel::interpolate(top_level.gamma, x, a) < bar) return false;
  }
  for (std::size_t l = from + 1; l < j; ++l) {
    const Level& ll = *chain.levels[l - 1];
    if (ll.followers.stats.total != 0) r = kernel::interpolate(ll.gamma, r, shares[l]);
  }
  out = r;
  return true;
}

const std::vector<Ranked>& PointModel::raw_top(const Chain& chain, std::size_t j, std::uint32_t k, Memo& memo) const {
  if (j == 0) return unigram_top_;
  const Level& lv = *chain.levels[j - 1];
  if (lv.has_top) return lv.top;
  const std::vector<Ranked>& lower = raw_top(chain, j - 1, k, memo);
  std::vector<Ranked>& top = memo.ranked_;
  top.clear();
  const Followers& f = lv.followers;
  if (f.stats.total == 0) {
    top = lower;
  } else {
    // The k best of R are among the followers and the k best of the shorter context: an unseen
    // token scores gamma * L, and gamma > 0 keeps the shorter context's order.
    std::vector<TokenId>& listed = memo.listed_;
    listed.clear();
    for (const Ranked& r : lower) {
      top.push_back({r.token, kernel::interpolate(lv.gamma, r.p, share(lv, j, f.count_of(r.token)))});
      listed.push_back(r.token);
    }
    std::sort(listed.begin(), listed.end());
    // A follower outside the shorter context's list has R_w(shorter) <= `floor`, the list's last
    // value, so gamma * floor + a_w bounds its value from above (rounding keeps the bound: both
    // operations are monotone for gamma >= 0). Where that bound is below the k-th best value
    // already valued, the follower cannot enter the list and its value is not needed. The k best
    // values so far are a min-heap (`best`), so the bar rises as followers are valued.
    bool prune = k > 0 && lower.size() >= k && lv.gamma >= 0.0;
    double floor = 0.0;
    std::vector<double>& best = memo.best_;
    best.clear();
    if (prune) {
      floor = lower.back().p;
      prune = std::none_of(top.begin(), top.end(), [](const Ranked& r) { return std::isnan(r.p); }) &&
              !std::isnan(floor);
      if (prune) {
        for (const Ranked& r : top) best.push_back(r.p);
        std::make_heap(best.begin(), best.end(), std::greater<>());
        while (best.size() > k) {
          std::pop_heap(best.begin(), best.end(), std::greater<>());
          best.pop_back();
        }
      }
    }
    const kernel::Discounts d = discounts(j);
    const double inverse_total = 1.0 / static_cast<double>(f.stats.total);
    const double base = lv.gamma * floor;
    // The bound grows with the count, so the first test comes down to a least count: the scan
    // compares counts only, and values the few followers that reach it. A first test with the
    // share multiplied by 1 / T is a few units in the last place from the divided one: a margin of
    // 1e-12 of the bar makes it decide only clear cases.
    const auto least = [&] {
      const double kth = best.front();
      return kth > 0.0 ? least_count(d, base, inverse_total, kth * (1.0 - 1e-12)) : std::uint64_t{1};
    };
    std::uint64_t at_least = prune ? least() : 1;
    const auto value = [&](TokenId w, std::uint32_t c) {
      if (std::binary_search(listed.begin(), listed.end(), w)) return;
      const double a = share(lv, j, c);
      double lower_value = 0.0;
      if (!prune) {
        lower_value = raw(chain, j - 1, w);
      } else if (kernel::interpolate(lv.gamma, floor, a) < best.front() ||
                 !lower_raw(chain, j, w, a, best.front(), memo, lower_value)) {
        return;
      }
      const double v = kernel::interpolate(lv.gamma, lower_value, a);
      top.push_back({w, v});
      if (prune && v > best.front()) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.back() = v;
        std::push_heap(best.begin(), best.end(), std::greater<>());
        at_least = least();
      }
    };
    if (f.map) {
      f.for_each([&](TokenId w, std::uint32_t c) {
        if (c >= at_least) value(w, c);
      });
    } else {
      const std::uint32_t* counts = f.counts.data();
      const std::size_t size = f.counts.size();
      for (std::size_t i = 0; i < size; ++i) {
        if (counts[i] >= at_least) value(f.keys[i], counts[i]);
      }
    }
    keep_best(top, k);
  }
  // Scratch levels are rebuilt for every context, memoised ones keep their list for the call.
  Level& mutable_lv = const_cast<Level&>(lv);
  memo.bytes_ += top.size() * sizeof(Ranked);
  mutable_lv.top.assign(top.begin(), top.end());
  mutable_lv.has_top = true;
  return mutable_lv.top;
}

void PointModel::top_k(const RuleContext& context, std::uint32_t k, Memo& memo, Chain& chain,
                       std::vector<Ranked>& out) const {
  need_whole_followers();
  out.clear();
  const std::size_t n = std::min<std::uint64_t>(k, v_);
  if (!smoothed_) {
    if (chain.scratch.empty()) chain.scratch.resize(1);
    const Followers& f = level(context, nullptr, memo, chain, chain.scratch[0]).followers;
    f.for_each([&](TokenId w, std::uint32_t c) { out.push_back({w, static_cast<double>(c)}); });
    keep_best(out, n);
    const auto t = static_cast<double>(f.stats.total);
    for (Ranked& r : out) r.p = r.p / t;
    // Unseen tokens all score 0: the lowest ids fill the list.
    for (std::uint32_t w = 0; out.size() < n && w < v_; ++w) {
      if (f.count_of(static_cast<TokenId>(w)) == 0) out.push_back({static_cast<TokenId>(w), 0.0});
    }
    return;
  }
  if (sparse_) {
    build_chain(context, memo, chain);
    if (context.empty() || chain.levels.back()->sparse) {
      const double sum = context.empty() ? unigram_sum_ : chain.levels.back()->sum;
      for (const Ranked& r : raw_top(chain, context.size(), static_cast<std::uint32_t>(n), memo)) {
        out.push_back({r.token, r.p / sum});
      }
      return;
    }
  }
  double sum = 0.0;
  const SharedDistribution d = dense(context, sum);
  for (std::size_t i = 0; i < d->size(); ++i) out.push_back({static_cast<TokenId>(i), (*d)[i] / sum});
  keep_best(out, n);
}

void PointModel::distribution(const RuleContext& context, std::span<double> out) const {
  need_whole_followers();
  if (!smoothed_) {
    const Followers f = table_ ? table_->at(table_->index_of(context))
                               : followers::from_map(trie_->get_token_count_map(context));
    const auto t = static_cast<double>(f.stats.total);
    std::fill(out.begin(), out.end(), 0.0);
    if (f.stats.total == 0) return;
    f.for_each([&](TokenId w, std::uint32_t c) {
      if (w < out.size()) out[w] = static_cast<double>(c) / t;
    });
    return;
  }
  double sum = 0.0;
  const SharedDistribution d = dense(context, sum);
  if (d->size() != out.size()) {
    throw Error("the distribution of this context has " + std::to_string(d->size()) +
                " entries where the trie's vocabulary has " + std::to_string(out.size()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*d)[i] / sum;
}

}  // namespace corvela::analysis
