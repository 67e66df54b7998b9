// The sources of followers: one node's children, a gather over many nodes, count maps, arrays.
#include "followers/followers.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "followers/shifted_followers.hpp"
#include "util/error.hpp"
#include "util/sort_tokens.hpp"
#include "util/token_scratch.hpp"

namespace corvela {

namespace {

// Follower lists longer than this are searched from a guessed place.
constexpr std::size_t kGuessedSearch = 256;

}  // namespace

std::uint32_t Followers::count_of(TokenId w) const {
  if (map) return w < map->counts.size() ? map->counts[w] : 0;
  if (keys.empty()) return 0;
  // Keys strictly ascending: when they are one run of consecutive ids (a context that almost
  // everything follows), w's entry is at w - first.
  const TokenId first = keys.front();
  if (std::size_t{keys.back()} - first + 1 == keys.size()) {
    return w >= first && w <= keys.back() ? counts[w - first] : 0;
  }
  if (w < first || w > keys.back()) return 0;
  const std::size_t n = keys.size();
  std::size_t lo = 0, hi = n;  // the first key >= w lies in [lo, hi)
  if (n > kGuessedSearch) {
    // Token ids spread fairly evenly over a long list: start where w would be if they were even,
    // and widen by doubling steps until the range holds w's place.
    const auto guess = static_cast<std::size_t>(static_cast<double>(w - first) * static_cast<double>(n - 1) /
                                                static_cast<double>(keys.back() - first));
    const std::size_t g = std::min(guess, n - 1);
    if (keys[g] < w) {
      std::size_t step = 1;
      lo = g + 1;
      while (lo + step < n && keys[lo + step - 1] < w) step *= 2;
      hi = std::min(n, lo + step);
    } else {
      std::size_t step = 1;
      hi = g + 1;
      while (step <= g && keys[g - step] >= w) step *= 2;
      lo = step <= g ? g - step : 0;
    }
  }
  const auto it = std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(lo),
                                   keys.begin() + static_cast<std::ptrdiff_t>(hi), w);
  if (it == keys.end() || *it != w) return 0;
  return counts[static_cast<std::size_t>(it - keys.begin())];
}

namespace followers {

void view_children(const Levels& trie, std::uint32_t depth, NodeRange r, Followers& out) {
  if (r.begin == r.end) return;
  if (const std::vector<PlainLevel>* plain = trie.plain()) {
    // Zero-copy: the followers are the level's own arrays.
    const PlainLevel& level = (*plain)[depth];
    out.keys = level.key_span().subspan(r.begin, r.size());
    out.counts = level.count_span().subspan(r.begin, r.size());
    return;
  }
  struct Decoded {
    std::vector<TokenId> keys;
    std::vector<std::uint32_t> counts;
  };
  auto owned = std::make_shared<Decoded>();
  owned->keys.resize(r.size());
  owned->counts.resize(r.size());
  trie.visit([&](const auto& t) {
    t.level(depth + 1).keys(r, owned->keys.data());
    t.level(depth + 1).counts(r, owned->counts.data());
  });
  out.keys = owned->keys;
  out.counts = owned->counts;
  out.owner = std::move(owned);
}

bool from_children(const Corvela& trie, std::uint32_t depth, std::uint32_t first, std::uint32_t last,
                   std::uint64_t v, Followers& out) {
  if (first == last) return true;
  view_children(trie, depth, {first, last}, out);
  // 32-bit total, as the count map sums it.
  std::uint32_t total = 0;
  kernel::ContextStats s;
  for (std::size_t i = 0; i < out.keys.size(); ++i) {
    if (out.keys[i] >= v || (i > 0 && out.keys[i] <= out.keys[i - 1])) return false;
    total += out.counts[i];
    s.add_classes(kernel::count_class(out.counts[i]));
  }
  s.total = total;
  out.stats = s;
  return true;
}

Followers from_map(std::shared_ptr<const TokenCountMap> map) {
  Followers f;
  f.stats.total = map->total;
  f.stats.n_once = map->n_once;
  f.stats.n_twice = map->n_twice;
  f.stats.n_three_plus = map->n_three_plus;
  f.map = std::move(map);
  return f;
}

namespace {

// The three arrays of a follower list in one allocation: keys, then counts, then class bits.
struct Owned {
  std::shared_ptr<std::uint32_t[]> block;
  std::span<TokenId> keys;
  std::span<std::uint32_t> counts;
  std::span<std::uint8_t> classes;
  explicit Owned(std::size_t n) : block(std::make_shared_for_overwrite<std::uint32_t[]>(n + (n * 3 + 3) / 4 + 1)) {
    counts = std::span<std::uint32_t>(block.get(), n);
    auto* bytes = reinterpret_cast<unsigned char*>(block.get() + n);
    keys = std::span<TokenId>(reinterpret_cast<TokenId*>(bytes), n);
    classes = std::span<std::uint8_t>(bytes + n * sizeof(TokenId), n);
  }
  Followers followers(const kernel::ContextStats& stats) {
    Followers f;
    f.stats = stats;
    f.keys = keys;
    f.counts = counts;
    f.classes = classes;
    f.owner = std::move(block);
    return f;
  }
};

// Sums the counts of the children of every node `list` holds into the scratch tables, listing
// each key once (unordered) in scratch.keys. False (nothing touched) when they are more than
// `max_children`; a key not below `v` is noted in `g`.
template <class E>
bool walk_in(const LevelStack<E>& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
             std::uint64_t max_children, Gathered& g, ShiftedRequest* shifted) {
  // The children range of every listed range. Listed nodes lie far apart in a wide list, so each
  // read of their first children, and then of the children's keys and counts, is a cache miss:
  // the reads kPrefetch ranges ahead are started while the current ones are used.
  constexpr std::size_t kPrefetch = 8;
  std::vector<NodeRange>& kids = scratch.ranges;
  kids.resize(list.ranges.size());
  std::uint64_t children = 0;
  const std::size_t n = list.ranges.size();
  if constexpr (std::is_same_v<E, PlainLevel>) {
    if (list.depth >= 1 && list.depth < trie.depth()) {
      const std::span<const std::uint32_t> fc = trie.level(list.depth).first_child_span();
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetch < n) {
          __builtin_prefetch(fc.data() + list.ranges[i + kPrefetch].begin);
          __builtin_prefetch(fc.data() + list.ranges[i + kPrefetch].end);
        }
        kids[i] = {fc[list.ranges[i].begin], fc[list.ranges[i].end]};
        children += kids[i].size();
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) children += (kids[i] = trie.children(list.depth, list.ranges[i])).size();
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) children += (kids[i] = trie.children(list.depth, list.ranges[i])).size();
  }
  if (children > max_children) {
    g.status = Gathered::Status::too_many;
    return false;
  }
  const E& level = trie.level(list.depth + 1);
  std::vector<std::uint32_t>& sums = scratch.sums;
  std::vector<std::uint8_t>& seen = scratch.seen;
  token_scratch::ready(sums, seen);
  using token_scratch::kListed;
  std::vector<TokenId>& keys = scratch.keys;
  keys.clear();
  bool out_of_vocabulary = false;
  const auto add = [&](TokenId key, std::uint32_t c) {
    if (key >= v && !out_of_vocabulary) {
      out_of_vocabulary = true;
      g.bad_key = key;
    }
    if (!(seen[key] & kListed)) keys.push_back(key);
    seen[key] |= static_cast<std::uint8_t>(kListed | kernel::count_class(c));
    sums[key] += c;
  };
  if constexpr (std::is_same_v<E, PlainLevel>) {
    const TokenId* key_of = level.key_span().data();
    const std::uint32_t* count_of = level.count_span().data();
    if (shifted) {
      // The same walk, with the shift-1 class bits of every child united per key as well, a block
      // of siblings at a time from their packed words.
      if (scratch.shifted.empty()) scratch.shifted.assign(kTokenIdCount, 0);
      std::uint8_t* united = scratch.shifted.data();
      const std::uint32_t child_depth = list.depth + 1;
      const bool has_classes = shifted->x->max_shift(child_depth) >= 1;
      constexpr std::uint32_t kBlock = 256;
      std::uint8_t classes[kBlock] = {};
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetch < n) {
          __builtin_prefetch(key_of + kids[i + kPrefetch].begin);
          __builtin_prefetch(count_of + kids[i + kPrefetch].begin);
        }
        for (std::uint32_t b = kids[i].begin; b < kids[i].end; b += kBlock) {
          const std::uint32_t e = std::min(kids[i].end, b + kBlock);
          if (has_classes) shifted->x->classes(child_depth, {b, e}, 1, classes);
          for (std::uint32_t j = b; j < e; ++j) {
            add(key_of[j], count_of[j]);
            united[key_of[j]] |= classes[j - b];
          }
        }
      }
      if (out_of_vocabulary) g.status = Gathered::Status::out_of_vocabulary;
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPrefetch < n) {
        __builtin_prefetch(key_of + kids[i + kPrefetch].begin);
        __builtin_prefetch(count_of + kids[i + kPrefetch].begin);
      }
      for (std::uint32_t j = kids[i].begin; j < kids[i].end; ++j) add(key_of[j], count_of[j]);
    }
  } else {
    for (const NodeRange& r : kids) {
      for_each_key_count(level, r, [&](std::uint32_t, TokenId key, std::uint32_t c) { add(key, c); });
    }
  }
  if (out_of_vocabulary) g.status = Gathered::Status::out_of_vocabulary;
  return true;
}

// The followers of (*, P) from a walk over P's nodes that united their shifted class bits, before
// the walk's own followers are finished (sums untouched, the walk's keys left sorted); the shifted
// entries read are zeroed. Only for a walk that gave no error.
void finish_shifted(GatherScratch& scratch, ShiftedRequest& request) {
  std::vector<std::uint32_t>& sums = scratch.sums;
  std::vector<std::uint8_t>& seen = scratch.seen;
  std::vector<std::uint8_t>& united = scratch.shifted;
  std::vector<TokenId>& keys = scratch.keys;
  using token_scratch::kListed;
  // Bits of a united entry above the class bits: listed as an end's key, corrected by an end.
  constexpr std::uint8_t kCorrected = 16;
  sort_distinct_tokens(keys);
  std::vector<EndCorrection> corrections;
  shifted_end_corrections(*request.x, request.pattern, 1, corrections);
  std::vector<TokenId> extra;  // keys the ends add that no child has
  for (const EndCorrection& c : corrections) {
    if (!(seen[c.key] & kListed) && !(united[c.key] & kListed)) extra.push_back(c.key);
    united[c.key] |= static_cast<std::uint8_t>(kListed | c.classes | (c.delta != 0 ? kCorrected : 0));
  }
  std::sort(extra.begin(), extra.end());
  LeftExtensions::Followers& out = *request.out;
  out.keys.clear();
  out.counts.clear();
  out.classes.clear();
  out.total = out.n_once = out.n_twice = out.n_three_plus = 0;
  const auto take = [&](TokenId key) {
    std::uint32_t count = sums[key];
    if (united[key] & kCorrected) {
      for (const EndCorrection& c : corrections) {
        if (c.key == key) count += static_cast<std::uint32_t>(static_cast<std::int32_t>(c.delta));
      }
    }
    const auto classes = static_cast<std::uint8_t>(united[key] & 7);
    united[key] = 0;
    if (count != 0) out.append(key, count, classes);
  };
  // Both lists ascending and disjoint: merged in key order.
  std::size_t e = 0;
  for (const TokenId key : keys) {
    while (e < extra.size() && extra[e] < key) take(extra[e++]);
    take(key);
  }
  while (e < extra.size()) take(extra[e++]);
  request.done = true;
}

// The walked followers in key order, whole; the scratch entries read are zeroed.
void finish_whole(GatherScratch& scratch, Gathered& g) {
  std::vector<std::uint32_t>& sums = scratch.sums;
  std::vector<std::uint8_t>& seen = scratch.seen;
  std::vector<TokenId>& keys = scratch.keys;
  sort_distinct_tokens(keys);
  // Counts and class bits in key order, written over the scratch entries they are read from: the
  // keys' own entries are read once, then zeroed.
  std::uint32_t total = 0;  // 32-bit, as the count map sums it
  kernel::ContextStats s;
  Owned owned(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TokenId key = keys[i];
    const auto bits = static_cast<std::uint8_t>(seen[key] & ~token_scratch::kListed);
    owned.keys[i] = key;
    owned.counts[i] = sums[key];
    owned.classes[i] = bits;
    total += sums[key];
    s.add_classes(bits);
    sums[key] = 0;
    seen[key] = 0;
  }
  if (g.status != Gathered::Status::ok) return;
  s.total = total;
  g.followers = owned.followers(s);
}

// The walked followers as a summary: whole statistics and discounted sum, the counts of `asked`
// only; the scratch entries read are zeroed. The sum runs in key order, as for whole followers, so
// a summary gives the same bits whichever walk made it and whatever the thread had asked before.
void finish_summary(GatherScratch& scratch, std::span<const TokenId> asked, const kernel::Discounts& d,
                    Gathered& g) {
  std::vector<std::uint32_t>& sums = scratch.sums;
  std::vector<std::uint8_t>& seen = scratch.seen;
  sort_distinct_tokens(scratch.keys);
  std::size_t listed = 0;
  for (const TokenId w : asked) listed += sums[w] != 0;
  Owned owned(listed);
  listed = 0;
  for (const TokenId w : asked) {
    if (sums[w] == 0) continue;
    owned.keys[listed] = w;
    owned.counts[listed] = sums[w];
    owned.classes[listed] = static_cast<std::uint8_t>(seen[w] & ~token_scratch::kListed);
    ++listed;
  }
  std::uint32_t total = 0;  // 32-bit, as the count map sums it
  kernel::ContextStats s;
  double kept = 0.0;
  for (const TokenId key : scratch.keys) {
    total += sums[key];
    s.add_classes(static_cast<std::uint8_t>(seen[key] & ~token_scratch::kListed));
    kept += d.discounted(sums[key]);
    sums[key] = 0;
    seen[key] = 0;
  }
  if (g.status != Gathered::Status::ok) return;
  s.total = total;
  g.followers = owned.followers(s);
  g.followers.kept = total == 0 ? 0.0 : kept / static_cast<double>(total);
}

}  // namespace

namespace {

// Walks the children of the listed nodes (and the shifted class bits when asked for and served);
// false when they are too many. The shifted followers are finished here, or their entries zeroed
// after an error.
bool walk(const Corvela& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
          std::uint64_t max_children, Gathered& g, ShiftedRequest* shifted) {
  if (shifted && !trie.plain()) shifted = nullptr;
  if (!trie.visit([&](const auto& t) { return walk_in(t, list, v, scratch, max_children, g, shifted); })) return false;
  if (shifted) {
    if (g.status == Gathered::Status::ok) {
      finish_shifted(scratch, *shifted);
    } else {
      for (const TokenId key : scratch.keys) scratch.shifted[key] = 0;
    }
  }
  return true;
}

}  // namespace

Gathered gather(const Corvela& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
                std::uint64_t max_children, ShiftedRequest* shifted) {
  Gathered g;
  if (list.empty() || list.depth >= trie.depth()) return g;
  if (walk(trie, list, v, scratch, max_children, g, shifted)) finish_whole(scratch, g);
  return g;
}

Gathered gather_summary(const Corvela& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
                        std::uint64_t max_children, std::span<const TokenId> asked, const kernel::Discounts& d,
                        ShiftedRequest* shifted) {
  Gathered g;
  if (list.empty() || list.depth >= trie.depth()) {
    g.followers.kept = 0.0;
    return g;
  }
  if (walk(trie, list, v, scratch, max_children, g, shifted)) {
    finish_summary(scratch, asked, d, g);
  }
  return g;
}

Followers copy_arrays(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                      std::span<const std::uint8_t> classes, const kernel::ContextStats& stats) {
  Owned owned(keys.size());
  std::copy(keys.begin(), keys.end(), owned.keys.begin());
  std::copy(counts.begin(), counts.end(), owned.counts.begin());
  std::copy(classes.begin(), classes.end(), owned.classes.begin());
  return owned.followers(stats);
}

Followers from_arrays(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                      std::span<const std::uint8_t> classes) {
  Followers f;
  f.keys = keys;
  f.counts = counts;
  f.classes = classes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    f.stats.total += counts[i];
    f.stats.add_classes(classes[i]);
  }
  return f;
}

}  // namespace followers

namespace {

std::string describe(std::span<const std::optional<TokenId>> context) {
  std::string out = "[";
  for (std::size_t i = 0; i < context.size(); ++i) {
    if (i) out += ", ";
    out += context[i] ? std::to_string(*context[i]) : "None";
  }
  return out + "]";
}

}  // namespace

FollowerTable::FollowerTable(std::vector<RuleContext> contexts, std::vector<std::uint64_t> offsets,
                             std::vector<TokenId> keys, std::vector<std::uint32_t> counts,
                             std::vector<std::uint8_t> classes, std::uint64_t v, std::uint32_t depth)
    : keys_(std::move(keys)), counts_(std::move(counts)), classes_(std::move(classes)), depth_(depth) {
  if (offsets.size() != contexts.size() + 1 || offsets.front() != 0 || offsets.back() != keys_.size() ||
      counts_.size() != keys_.size() || classes_.size() != keys_.size()) {
    throw Error("the follower arrays do not match: offsets must hold one entry more than the contexts, from 0 to "
                "the length of keys, counts and classes");
  }
  followers_.reserve(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const std::uint64_t b = offsets[i], e = offsets[i + 1];
    if (b > e || e > keys_.size()) throw Error("the follower offsets must not decrease");
    for (std::uint64_t j = b; j < e; ++j) {
      if (keys_[j] >= v) throw IndexError(v, keys_[j]);
      if ((j > b && keys_[j] <= keys_[j - 1]) || classes_[j] == 0 || (classes_[j] & ~7u) != 0) {
        throw Error("the followers of context " + describe(contexts[i]) +
                    " are not strictly ascending tokens with class bits");
      }
    }
    followers_.push_back(followers::from_arrays(std::span(keys_).subspan(b, e - b),
                                                std::span(counts_).subspan(b, e - b),
                                                std::span(classes_).subspan(b, e - b)));
    if (index_.insert(contexts[i]).second) entry_.push_back(i);
  }
}

void FollowerTable::summarise(std::size_t row, const kernel::ContextStats& stats, double kept) {
  followers_.at(row).stats = stats;
  followers_[row].kept = kept;
  summarised_ = true;
}

std::size_t FollowerTable::index_of(std::span<const std::optional<TokenId>> context) const {
  const std::size_t i = index_.find(context);
  if (i == ContextIndex::npos) throw Error("the followers of context " + describe(context) + " were not given");
  return i;
}

}  // namespace corvela
