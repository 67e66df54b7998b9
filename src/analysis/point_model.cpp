// PointModel: single-token probabilities and top-k lists by visiting only a context's followers.
#include "analysis/point_model.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "smoothing/modified_kneser_ney.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"

namespace corvela::analysis {
namespace {

using ContextView = std::span<const std::optional<TokenId>>;

// Contexts with more followers than this are memoised per thread; smaller ones are cheaper to
// recompute than to look up.
constexpr std::size_t kMemoFollowers = 48;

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

// The followers of a wildcard context from the children of its matched nodes: summed per key,
// and the distinct keys seen as a child of count 1, 2 or other, as the count map defines them.
// `sums` and `seen` are per-thread scratch of 65536 entries, zero on entry and on return.
template <class FromMap>
Followers gather(const Corvela& trie, ContextView context, std::uint64_t v, std::vector<std::uint32_t>& sums,
                 std::vector<std::uint8_t>& seen, const FromMap& from_map) {
  const std::shared_ptr<const NodeList> list = trie.get_node_list(RuleContext(context.begin(), context.end()));
  Followers f;
  if (list->empty() || list->depth >= trie.depth()) return f;
  std::uint64_t children = 0;
  const auto& fc = trie.level(list->depth).first_child;
  for (const NodeRange& r : list->ranges) children += fc[r.end] - fc[r.begin];
  if (children > kGatherChildren) return from_map();
  const Corvela::Level& level = trie.level(list->depth + 1);
  if (sums.empty()) {
    sums.assign(kTokenIdCount, 0);
    seen.assign(kTokenIdCount, 0);
  }
  constexpr std::uint8_t kOnce = 1, kTwice = 2, kOther = 4, kListed = 8;
  std::vector<TokenId> keys;
  bool out_of_vocabulary = false;
  for (const NodeRange& r : list->ranges) {
    for (std::uint32_t j = fc[r.begin]; j < fc[r.end]; ++j) {
      const TokenId key = level.key[j];
      const std::uint32_t c = level.count[j];
      out_of_vocabulary |= key >= v;
      if (!(seen[key] & kListed)) keys.push_back(key);
      seen[key] |= static_cast<std::uint8_t>(kListed | (c == 1 ? kOnce : c == 2 ? kTwice : kOther));
      sums[key] += c;
    }
  }
  std::sort(keys.begin(), keys.end());
  auto owned = std::make_shared<std::pair<std::vector<TokenId>, std::vector<std::uint32_t>>>();
  owned->first.reserve(keys.size());
  owned->second.reserve(keys.size());
  std::uint32_t total = 0, once = 0, twice = 0, other = 0;
  for (const TokenId key : keys) {
    owned->first.push_back(key);
    owned->second.push_back(sums[key]);
    total += sums[key];
    once += (seen[key] & kOnce) != 0;
    twice += (seen[key] & kTwice) != 0;
    other += (seen[key] & kOther) != 0;
    sums[key] = 0;
    seen[key] = 0;
  }
  // The count map raises the vocabulary error exactly as the dense query does.
  if (out_of_vocabulary) return from_map();
  f.total = total;
  f.n_once = once;
  f.n_twice = twice;
  f.n_three_plus = other;
  f.keys = owned->first;
  f.counts = owned->second;
  f.gathered = std::move(owned);
  return f;
}

}  // namespace

std::uint32_t Followers::count_of(TokenId w) const {
  if (map) return w < map->counts.size() ? map->counts[w] : 0;
  const auto it = std::lower_bound(keys.begin(), keys.end(), w);
  if (it == keys.end() || *it != w) return 0;
  return counts[static_cast<std::size_t>(it - keys.begin())];
}

PointModel::PointModel(const SmoothedTrie& model, bool smoothed, std::uint32_t max_k)
    : model_(model), trie_(model.trie()), smoothed_(smoothed), v_(model.trie()->vocabulary_size()) {
  if (!smoothed_) return;
  const auto* kn = dynamic_cast<const ModifiedBackoffKneserNey*>(&model.smoothing());
  // The follower-only recursion reproduces the dense one exactly only where the dense one reads
  // every vector in bounds: otherwise the dense path raises its own errors.
  const std::uint64_t depth = trie_->depth();
  if (!kn || kn->unigram().size() != v_ || kn->d1().size() < depth || kn->d2().size() < depth ||
      kn->d3().size() < depth) {
    return;
  }
  sparse_ = true;
  d1_ = kn->d1();
  d2_ = kn->d2();
  d3_ = kn->d3();
  unigram_ = kn->unigram();
  unigram_sum_ = -0.0;
  for (const double x : unigram_) unigram_sum_ += x;
  if (max_k > 0) {
    unigram_top_.reserve(v_);
    for (std::size_t i = 0; i < v_; ++i) unigram_top_.push_back({static_cast<TokenId>(i), unigram_[i]});
    keep_best(unigram_top_, max_k);
  }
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
Walk step(const Corvela& trie, Walk w, TokenId x) {
  if (!w.found || w.first == w.last) return Walk{};
  const Level& level = trie.level(w.depth + 1);
  std::uint32_t index;
  // The root's children are usually every id from 0: then id x sits at x.
  if (w.depth == 0 && x < w.last && level.key[x] == x && (x == 0 || level.key[x - 1u] < x)) {
    index = x;
  } else if (const auto found = node_ops::find_key(level, {w.first, w.last}, x)) {
    index = *found;
  } else {
    return Walk{};
  }
  Walk next;
  next.found = true;
  next.depth = w.depth + 1;
  next.node = std::uint64_t{next.depth} << 32 | index;
  set_children(trie, next.depth, index, next);
  return next;
}

Walk root_walk(const Corvela& trie) {
  Walk w;
  w.found = true;
  set_children(trie, 0, 0, w);
  return w;
}

// Followers from one node's children; false when the keys are repeated or out of the vocabulary
// (only in tries read from files): the count map then sums them or raises the vocabulary error
// exactly as the dense query does.
bool from_children(const Corvela& trie, const Walk& w, std::uint64_t v, Followers& f) {
  if (w.first == w.last) return true;
  const Corvela::Level& level = trie.level(w.depth + 1);
  f.keys = std::span<const TokenId>(level.key.data() + w.first, w.last - w.first);
  f.counts = std::span<const std::uint32_t>(level.count.data() + w.first, w.last - w.first);
  std::uint32_t total = 0, once = 0, twice = 0, other = 0;
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    if (f.keys[i] >= v || (i > 0 && f.keys[i] <= f.keys[i - 1])) return false;
    const std::uint32_t c = f.counts[i];
    total += c;
    once += c == 1;
    twice += c == 2;
    other += c != 1 && c != 2;
  }
  f.total = total;
  f.n_once = once;
  f.n_twice = twice;
  f.n_three_plus = other;
  return true;
}

Followers from_map(const Corvela& trie, std::span<const std::optional<TokenId>> context) {
  Followers f;
  f.map = trie.get_token_count_map(RuleContext(context.begin(), context.end()));
  f.total = f.map->total;
  f.n_once = f.map->n_once;
  f.n_twice = f.map->n_twice;
  f.n_three_plus = f.map->n_three_plus;
  return f;
}

}  // namespace

double PointModel::share(const Level& lv, std::size_t j, std::uint32_t c) const {
  if (c == 0) return 0.0;
  const double x = static_cast<double>(c) - (c == 1 ? d1_[j] : c == 2 ? d2_[j] : d3_[j]);
  return (x > 0.0 ? x : 0.0) / static_cast<double>(lv.followers.total);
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

const PointModel::Level& PointModel::level(ContextView context, const Level* lower, Memo& memo, Chain& chain,
                                           Level& scratch) const {
  const Corvela& trie = *trie_;
  Level lv;
  const bool wildcard = has_wildcard(context);
  std::uint64_t node = 0;
  bool many = false;  // a node with many children: its level is worth keeping for the call
  if (wildcard) {
    if (auto it = memo.contexts_.find(RuleContext(context.begin(), context.end())); it != memo.contexts_.end()) {
      return it->second;
    }
    lv.followers = gather(trie, context, v_, memo.sums_, memo.seen_, [&] { return from_map(trie, context); });
  } else {
    const Walk w = walk(context, chain);
    many = w.found && w.last - w.first > kMemoFollowers;
    if (many) {
      if (auto it = memo.nodes_.find(w.node); it != memo.nodes_.end()) return it->second;
    }
    if (w.found && !from_children(trie, w, v_, lv.followers)) lv.followers = from_map(trie, context);
    node = w.node;
  }
  // Wildcard contexts, nodes with many children and count maps are kept for the call.
  const bool memoise = wildcard || many || lv.followers.map;
  if (memoise) {
    memo.bytes_ += 128 + context.size() * sizeof(std::optional<TokenId>) +
                   (lv.followers.map ? lv.followers.map->bytes() : lv.followers.keys.size() * 6);
  }
  const Followers& f = lv.followers;
  if (!smoothed_) {
    lv.sum = f.total;
  } else if (sparse_) {
    const double lower_sum = lower ? lower->sum : unigram_sum_;
    const bool lower_sparse = lower ? lower->sparse : true;
    if (f.total == 0) {
      lv.sum = lower_sum;
      lv.sparse = lower_sparse;
    } else {
      const std::size_t k = context.size();
      const double t = f.total;
      lv.gamma = (d1_[k] * f.n_once + d2_[k] * f.n_twice + d3_[k] * f.n_three_plus) / t;
      double kept = 0.0;
      f.for_each([&](TokenId, std::uint32_t c) { kept += share(lv, k, c); });
      lv.sum = lv.gamma * lower_sum + kept;
      lv.sparse = lower_sparse && lv.gamma > 0.0 && std::isfinite(lv.gamma);
    }
  }
  if (!memoise) {
    scratch = std::move(lv);
    return scratch;
  }
  if (wildcard) {
    return memo.contexts_.emplace(RuleContext(context.begin(), context.end()), std::move(lv)).first->second;
  }
  return memo.nodes_.emplace(node, std::move(lv)).first->second;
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
    if (lv.followers.total == 0) continue;
    r = lv.gamma * r + share(lv, i + 1, lv.followers.count_of(w));
  }
  return r;
}

SharedDistribution PointModel::dense(const RuleContext& context, double& sum) const {
  SharedDistribution d = model_.smoothing().smoothing(trie_, context);
  sum = sums().sum(d);
  return d;
}

double PointModel::probability(const RuleContext& context, TokenId w, Memo& memo, Chain& chain) const {
  if (!smoothed_) {
    if (chain.scratch.empty()) chain.scratch.resize(1);
    const Followers& f = level(context, nullptr, memo, chain, chain.scratch[0]).followers;
    return f.total == 0 ? 0.0 : static_cast<double>(f.count_of(w)) / static_cast<double>(f.total);
  }
  if (sparse_) {
    build_chain(context, memo, chain);
    const double sum = context.empty() ? unigram_sum_ : chain.levels.back()->sum;
    return raw(chain, context.size(), w) / sum;
  }
  double sum = 0.0;
  const SharedDistribution d = dense(context, sum);
  if (w >= d->size()) throw IndexError(d->size(), w);
  return (*d)[w] / sum;
}

const std::vector<Ranked>& PointModel::raw_top(const Chain& chain, std::size_t j, std::uint32_t k, Memo& memo) const {
  if (j == 0) return unigram_top_;
  const Level& lv = *chain.levels[j - 1];
  if (lv.has_top) return lv.top;
  const std::vector<Ranked>& lower = raw_top(chain, j - 1, k, memo);
  std::vector<Ranked> top;
  const Followers& f = lv.followers;
  if (f.total == 0) {
    top = lower;
  } else {
    // The k best of R are among the followers and the k best of the shorter context: an unseen
    // token scores gamma * L, and gamma > 0 keeps the shorter context's order.
    std::vector<TokenId> listed;
    listed.reserve(lower.size());
    for (const Ranked& r : lower) {
      top.push_back({r.token, lv.gamma * r.p + share(lv, j, f.count_of(r.token))});
      listed.push_back(r.token);
    }
    std::sort(listed.begin(), listed.end());
    f.for_each([&](TokenId w, std::uint32_t c) {
      if (!std::binary_search(listed.begin(), listed.end(), w)) {
        top.push_back({w, lv.gamma * raw(chain, j - 1, w) + share(lv, j, c)});
      }
    });
    keep_best(top, k);
  }
  // Scratch levels are rebuilt for every context, memoised ones keep their list for the call.
  Level& mutable_lv = const_cast<Level&>(lv);
  memo.bytes_ += top.size() * sizeof(Ranked);
  mutable_lv.top = std::move(top);
  mutable_lv.has_top = true;
  return mutable_lv.top;
}

void PointModel::top_k(const RuleContext& context, std::uint32_t k, Memo& memo, Chain& chain,
                       std::vector<Ranked>& out) const {
  out.clear();
  const std::size_t n = std::min<std::uint64_t>(k, v_);
  if (!smoothed_) {
    if (chain.scratch.empty()) chain.scratch.resize(1);
    const Followers& f = level(context, nullptr, memo, chain, chain.scratch[0]).followers;
    f.for_each([&](TokenId w, std::uint32_t c) { out.push_back({w, static_cast<double>(c)}); });
    keep_best(out, n);
    const double t = f.total;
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
  if (!smoothed_) {
    const std::shared_ptr<const TokenCountMap> map = trie_->get_token_count_map(context);
    const double t = map->total;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = map->total == 0 || i >= map->counts.size() ? 0.0 : static_cast<double>(map->counts[i]) / t;
    }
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
