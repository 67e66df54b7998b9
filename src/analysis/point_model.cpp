// PointModel: single-token probabilities and top-k lists by visiting only a context's followers.
#include "analysis/point_model.hpp"

#include <algorithm>
#include <cmath>

#include "smoothing/modified_kneser_ney.hpp"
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

}  // namespace

std::uint32_t Followers::count_of(TokenId w) const {
  if (map) return w < map->counts.size() ? map->counts[w] : 0;
  const auto it = std::lower_bound(keys.begin(), keys.end(), w);
  if (it == keys.end() || *it != w) return 0;
  return counts[static_cast<std::size_t>(it - keys.begin())];
}

PointModel::PointModel(const SmoothedTrie& model, bool smoothed, std::uint32_t max_k)
    : model_(model), trie_(model.trie), smoothed_(smoothed), v_(model.trie->vocabulary_size()) {
  if (!smoothed_) return;
  const auto* kn = dynamic_cast<const ModifiedBackoffKneserNey*>(model.smoothing.get());
  // The follower-only recursion reproduces the dense one exactly only where the dense one reads
  // every vector in bounds: otherwise the dense path raises its own errors.
  const std::uint64_t depth = trie_->depth();
  if (!kn || kn->unigram.size() != v_ || kn->d1.size() < depth || kn->d2.size() < depth || kn->d3.size() < depth) {
    return;
  }
  sparse_ = true;
  d1_ = kn->d1;
  d2_ = kn->d2;
  d3_ = kn->d3;
  unigram_ = kn->unigram;
  unigram_sum_ = -0.0;
  for (const double x : unigram_) unigram_sum_ += x;
  if (max_k > 0) {
    unigram_top_.reserve(v_);
    for (std::size_t i = 0; i < v_; ++i) unigram_top_.push_back({static_cast<TokenId>(i), unigram_[i]});
    keep_best(unigram_top_, max_k);
  }
}

Followers PointModel::followers(ContextView context) const {
  Followers f;
  const Corvela& trie = *trie_;
  auto from_map = [&] {
    f.map = trie.get_token_count_map(RuleContext(context.begin(), context.end()));
    f.total = f.map->total;
    f.n_once = f.map->n_once;
    f.n_twice = f.map->n_twice;
    f.n_three_plus = f.map->n_three_plus;
    return f;
  };
  if (has_wildcard(context)) return from_map();
  // Walk to the one node the context names, as the pattern search does (first key match).
  std::uint32_t depth = 0, index = 0;
  std::uint32_t first = 0, last = 0;  // children of (depth, index) in level depth + 1
  auto children = [&] {
    if (depth >= trie.depth()) {
      first = last = 0;
    } else if (depth == 0) {
      first = 0;
      last = static_cast<std::uint32_t>(trie.level(1).size());
    } else {
      first = trie.level(depth).first_child[index];
      last = trie.level(depth).first_child[index + 1];
    }
  };
  children();
  for (const auto& e : context) {
    const Corvela::Level& next = trie.level(depth + 1 <= trie.depth() ? depth + 1 : trie.depth());
    if (first == last) return f;  // nothing matches: no followers
    const TokenId* keys = next.key.data();
    const TokenId* it = std::lower_bound(keys + first, keys + last, *e);
    if (it == keys + last || *it != *e) return f;
    index = static_cast<std::uint32_t>(it - keys);
    ++depth;
    children();
  }
  if (first == last) return f;
  const Corvela::Level& level = trie.level(depth + 1);
  f.keys = std::span<const TokenId>(level.key.data() + first, last - first);
  f.counts = std::span<const std::uint32_t>(level.count.data() + first, last - first);
  // Repeated or out-of-vocabulary keys (only in tries read from files) need the count map, which
  // sums repeated keys and raises the vocabulary error exactly as the dense query does.
  std::uint32_t total = 0, once = 0, twice = 0, other = 0;
  for (std::size_t i = 0; i < f.keys.size(); ++i) {
    if (f.keys[i] >= v_ || (i > 0 && f.keys[i] <= f.keys[i - 1])) return from_map();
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
  return f;
}

const PointModel::Level& PointModel::level(ContextView context, Memo& memo, Level& scratch) const {
  Followers f = followers(context);
  const bool memoise = f.map || f.keys.size() > kMemoFollowers;
  if (memoise) {
    auto it = memo.levels_.find(RuleContext(context.begin(), context.end()));
    if (it != memo.levels_.end()) return it->second;
  }
  Level lv;
  lv.followers = std::move(f);
  const Followers& fl = lv.followers;
  if (!smoothed_) {
    lv.sum = fl.total;
  } else if (sparse_) {
    // The shorter context's sum: the empty context's is the unigram's.
    double lower_sum = unigram_sum_;
    bool lower_sparse = true;
    if (!context.empty()) {
      Level lower_scratch;
      const Level& lower = context.size() == 1 ? lower_scratch : level(context.subspan(1), memo, lower_scratch);
      if (context.size() > 1) {
        lower_sum = lower.sum;
        lower_sparse = lower.sparse;
      }
    }
    if (fl.total == 0) {
      lv.gamma = 1.0;
      lv.sum = lower_sum;
      lv.sparse = lower_sparse;
    } else {
      const std::size_t k = context.size();
      const double d1 = d1_[k], d2 = d2_[k], d3 = d3_[k];
      const double t = fl.total;
      lv.gamma = (d1 * fl.n_once + d2 * fl.n_twice + d3 * fl.n_three_plus) / t;
      double kept = 0.0;
      fl.for_each([&](TokenId, std::uint32_t c) {
        const double x = static_cast<double>(c) - (c == 1 ? d1 : c == 2 ? d2 : d3);
        kept += (x > 0.0 ? x : 0.0) / t;
      });
      lv.sum = lv.gamma * lower_sum + kept;
      lv.sparse = lower_sparse && lv.gamma > 0.0 && std::isfinite(lv.gamma);
    }
  }
  if (memoise) {
    return memo.levels_.emplace(RuleContext(context.begin(), context.end()), std::move(lv)).first->second;
  }
  scratch = std::move(lv);
  return scratch;
}

double PointModel::raw(ContextView context, TokenId w, Memo& memo) const {
  // Shortest suffix first: R_w(S) = gamma(S) * R_w(S without its first element) + a_w(S).
  double r = unigram_[w];
  Level scratch;
  for (std::size_t j = 1; j <= context.size(); ++j) {
    const ContextView s = context.subspan(context.size() - j);
    const Level& lv = level(s, memo, scratch);
    const Followers& f = lv.followers;
    if (f.total == 0) continue;
    const std::uint32_t c = f.count_of(w);
    double a = 0.0;
    if (c != 0) {
      const double x = static_cast<double>(c) - (c == 1 ? d1_[j] : c == 2 ? d2_[j] : d3_[j]);
      a = (x > 0.0 ? x : 0.0) / static_cast<double>(f.total);
    }
    r = lv.gamma * r + a;
  }
  return r;
}

SharedDistribution PointModel::dense(const RuleContext& context, double& sum) const {
  SharedDistribution d = model_.smoothing->smoothing(trie_, context);
  sum = sum_in_index_order(*d);
  return d;
}

double PointModel::probability(const RuleContext& context, TokenId w, Memo& memo) const {
  if (!smoothed_) {
    Level scratch;
    const Followers& f = level(context, memo, scratch).followers;
    return f.total == 0 ? 0.0 : static_cast<double>(f.count_of(w)) / static_cast<double>(f.total);
  }
  if (sparse_) {
    Level scratch;
    const double sum = context.empty() ? unigram_sum_ : level(context, memo, scratch).sum;
    return raw(context, w, memo) / sum;
  }
  double sum = 0.0;
  const SharedDistribution d = dense(context, sum);
  if (w >= d->size()) throw IndexError(d->size(), w);
  return (*d)[w] / sum;
}

const std::vector<Ranked>& PointModel::raw_top(ContextView context, std::uint32_t k, Memo& memo,
                                               Level& scratch) const {
  if (context.empty()) return unigram_top_;
  const Level& lv = level(context, memo, scratch);
  if (lv.has_top) return lv.top;
  Level lower_scratch;
  const std::vector<Ranked>& lower = raw_top(context.subspan(1), k, memo, lower_scratch);
  std::vector<Ranked> top;
  const Followers& f = lv.followers;
  if (f.total == 0) {
    top = lower;
  } else {
    // The k best of R are among the followers and the k best of the shorter context: an unseen
    // token scores gamma * L, and gamma > 0 keeps the shorter context's order.
    const std::size_t j = context.size();
    const double t = f.total;
    auto share = [&](std::uint32_t c) {
      if (c == 0) return 0.0;
      const double x = static_cast<double>(c) - (c == 1 ? d1_[j] : c == 2 ? d2_[j] : d3_[j]);
      return (x > 0.0 ? x : 0.0) / t;
    };
    std::vector<TokenId> listed;
    listed.reserve(lower.size());
    for (const Ranked& r : lower) {
      top.push_back({r.token, lv.gamma * r.p + share(f.count_of(r.token))});
      listed.push_back(r.token);
    }
    std::sort(listed.begin(), listed.end());
    f.for_each([&](TokenId w, std::uint32_t c) {
      if (!std::binary_search(listed.begin(), listed.end(), w)) {
        top.push_back({w, lv.gamma * raw(context.subspan(1), w, memo) + share(c)});
      }
    });
    keep_best(top, k);
  }
  // A memoised level keeps its list; a scratch level lives only as long as the caller's frame.
  Level& mutable_lv = const_cast<Level&>(lv);
  mutable_lv.top = std::move(top);
  mutable_lv.has_top = true;
  return mutable_lv.top;
}

void PointModel::top_k(const RuleContext& context, std::uint32_t k, Memo& memo, std::vector<Ranked>& out) const {
  out.clear();
  const std::size_t n = std::min<std::uint64_t>(k, v_);
  if (!smoothed_) {
    Level scratch;
    const Followers& f = level(context, memo, scratch).followers;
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
    Level scratch;
    const Level& lv = context.empty() ? scratch : level(context, memo, scratch);
    if (context.empty() || lv.sparse) {
      const double sum = context.empty() ? unigram_sum_ : lv.sum;
      Level top_scratch;
      for (const Ranked& r : raw_top(context, static_cast<std::uint32_t>(n), memo, top_scratch)) {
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
