// Left extensions: suffix links, extension counts, shifted classes and the leading-wildcard
// queries built on them, against brute force over the token sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "followers_support.hpp"
#include "test_support.hpp"
#include "trie/left_extension.hpp"
#include "trie/trie_caches.hpp"

namespace corvela::testing {
namespace {

using Path = std::vector<TokenId>;

// Every quantity straight from the definitions: windows i in [0, W) of the sequence t.
struct Brute {
  Path t;
  std::uint32_t n;
  std::uint64_t windows;

  Brute(Path tokens, std::uint32_t n_) : t(std::move(tokens)), n(n_) {
    windows = t.size() + 1 >= n ? t.size() + 1 - n : 0;
  }
  bool at(std::uint64_t p, std::span<const TokenId> r) const {
    return p + r.size() <= t.size() && std::equal(r.begin(), r.end(), t.begin() + static_cast<std::ptrdiff_t>(p));
  }
  Path slice(std::uint64_t p, std::uint64_t len) const {
    return Path(t.begin() + static_cast<std::ptrdiff_t>(p), t.begin() + static_cast<std::ptrdiff_t>(p + len));
  }
  std::uint32_t count(std::uint32_t s, std::span<const TokenId> r) const {
    std::uint32_t c = 0;
    for (std::uint64_t i = 0; i < windows; ++i) c += at(i + s, r);
    return c;
  }
  LeftExtensions::Followers followers(std::uint32_t s, const Path& r) const {
    std::map<TokenId, std::pair<std::uint32_t, std::uint8_t>> f;
    for (std::uint64_t i = 0; i < windows; ++i) {
      if (!at(i + s, r)) continue;
      auto& [sum, cls] = f[t[i + s + r.size()]];
      ++sum;
      cls |= count_class(count(0, slice(i, s + r.size() + 1)));
    }
    LeftExtensions::Followers out;
    for (const auto& [key, v] : f) out.append(key, v.first, v.second);
    return out;
  }
  // Nodes of non-zero count matching (*, pattern).
  std::uint64_t extensions(const RuleContext& pattern) const {
    std::set<Path> nodes;
    for (std::uint64_t i = 0; i < windows; ++i) {
      bool match = true;
      for (std::size_t k = 0; k < pattern.size() && match; ++k) match = !pattern[k] || *pattern[k] == t[i + 1 + k];
      if (match) nodes.insert(slice(i, pattern.size() + 1));
    }
    return nodes.size();
  }
  // OR of the classes of the nodes at depth |v| + s whose last |v| tokens are v.
  std::uint8_t classes(const Path& v, std::uint32_t s) const {
    std::uint8_t out = 0;
    for (std::uint64_t i = 0; i < windows; ++i) {
      if (at(i + s, v)) out |= count_class(count(0, slice(i, s + v.size())));
    }
    return out;
  }
};

RuleContext pattern_of(const Path& p) { return RuleContext(p.begin(), p.end()); }

// The aggregate read back from its stored form, in an 8-byte aligned buffer that it keeps.
std::shared_ptr<const LeftExtensions> stored_copy(const LeftExtensions& x, const Levels& trie, std::string& bytes) {
  bytes.clear();
  x.write([&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); });
  EXPECT_EQ(bytes.size(), x.stored_bytes());
  auto buffer = std::shared_ptr<std::uint64_t[]>(new std::uint64_t[bytes.size() / 8 + 1]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return LeftExtensions::map(trie, {reinterpret_cast<const unsigned char*>(buffer.get()), bytes.size()}, buffer);
}

// A stored aggregate answers as the one it was written from, node by node, and writes the same bytes.
void expect_same_stored(const LeftExtensions& x, const Levels& trie, const std::string& where) {
  std::string bytes, again;
  const auto y = stored_copy(x, trie, bytes);
  ASSERT_TRUE(y->mapped()) << where;
  EXPECT_EQ(Path(y->head().begin(), y->head().end()), Path(x.head().begin(), x.head().end())) << where;
  EXPECT_EQ(Path(y->tail().begin(), y->tail().end()), Path(x.tail().begin(), x.tail().end())) << where;
  std::vector<LeftExtensions::NodeRef> refs(x.tail_nodes().begin(), x.tail_nodes().end());
  ASSERT_EQ(refs, std::vector<LeftExtensions::NodeRef>(y->tail_nodes().begin(), y->tail_nodes().end())) << where;
  refs.push_back({});
  for (std::uint32_t d = 1; d <= trie.depth(); ++d) {
    for (std::uint32_t i = 0; i < trie.level_size(d); ++i) refs.push_back({d, i});
  }
  for (const auto& ref : refs) {
    ASSERT_EQ(y->path(ref), x.path(ref)) << where;
    EXPECT_EQ(y->find(x.path(ref)), ref) << where;
    EXPECT_EQ(y->extension_count(ref), x.extension_count(ref)) << where;
    for (std::uint32_t s = 1; s <= x.max_shift(ref.depth); ++s) {
      EXPECT_EQ(y->classes(ref, s), x.classes(ref, s)) << where;
      EXPECT_EQ(y->extension_count(ref, s), x.extension_count(ref, s)) << where;
    }
  }
  stored_copy(*y, trie, again);
  EXPECT_EQ(again, bytes) << where;
}

// Checks the structure and every query of one sequence, with r drawn from the sequence and at random.
void check_sequence(const Path& tokens, std::uint32_t n, std::uint64_t root_capacity, std::uint32_t vocabulary,
                    std::mt19937& rng) {
  const std::string where = "n=" + std::to_string(n) + " L=" + std::to_string(tokens.size()) +
                            " cap=" + std::to_string(root_capacity) + " V=" + std::to_string(vocabulary);
  const auto trie = fit(tokens, n, root_capacity);
  const auto x = LeftExtensions::build(*trie, {.keep_suffix_links = true});
  const Brute b(tokens, n);
  const LeftExtensions::Bytes bytes = x->bytes();
  EXPECT_EQ(LeftExtensions::estimated_bytes(*trie, {.keep_suffix_links = true}), bytes.total() - bytes.tail) << where;
  const std::uint32_t depth = trie->depth();

  // The ends of an open walk; a closed one repeats with period W and needs no correction.
  if (n >= 2 && b.windows > 0) {
    const Path head = b.slice(0, n - 1), tail = b.slice(b.windows, n - 1);
    if (head == tail) {
      EXPECT_TRUE(x->head().empty()) << where;
    } else {
      EXPECT_EQ(Path(x->head().begin(), x->head().end()), head) << where;
      EXPECT_EQ(Path(x->tail().begin(), x->tail().end()), tail) << where;
    }
  }

  // Every node and tail node: its suffix link, extension count and classes.
  std::vector<LeftExtensions::NodeRef> refs(x->tail_nodes().begin(), x->tail_nodes().end());
  for (std::uint32_t d = 1; d <= depth; ++d) {
    for (std::uint32_t i = 0; i < trie->level_size(d); ++i) refs.push_back({d, i});
  }
  for (const auto& ref : refs) {
    const Path p = x->path(ref);
    ASSERT_EQ(p.size(), ref.depth) << where;
    const bool is_tail = ref.index >= trie->level_size(ref.depth);
    if (is_tail) {
      EXPECT_EQ(b.count(0, p), 0u) << where;  // no window starts with it
      bool in_tail = false;
      for (std::uint64_t q = b.windows; q < tokens.size(); ++q) in_tail |= b.at(q, p);
      EXPECT_TRUE(in_tail) << where;
    } else if (ref.depth >= 2) {
      EXPECT_EQ(x->path(x->suffix(ref.depth, ref.index)), Path(p.begin() + 1, p.end())) << where;
    }
    const auto found = x->find(p);
    ASSERT_TRUE(found.has_value()) << where;
    EXPECT_EQ(*found, ref) << where;
    if (ref.depth < depth) {
      EXPECT_EQ(x->extension_count(ref), b.extensions(pattern_of(p))) << where;
      // a_s: the nodes s levels down whose path ends in p, those that (*^(s - 1), p) extends.
      for (std::uint32_t s = 1; s <= x->max_shift(ref.depth); ++s) {
        RuleContext shifted = pattern_of(p);
        shifted.insert(shifted.begin(), s - 1, std::nullopt);
        EXPECT_EQ(x->extension_count(ref, s), b.extensions(shifted)) << where << " s=" << s;
      }
    }
    for (std::uint32_t s = 1; s <= x->max_shift(ref.depth); ++s) {
      EXPECT_EQ(x->classes(ref, s), b.classes(p, s)) << where << " s=" << s;
    }
  }

  expect_same_stored(*x, *trie, where);

  // Queries: every shift, r from the sequence and at random, patterns with wildcards anywhere.
  std::uniform_int_distribution<std::uint32_t> token(0, vocabulary);  // vocabulary itself never occurs
  LeftExtensions::Followers got;
  for (std::uint32_t s = 0; s <= n; ++s) {
    for (int trial = 0; trial < 12; ++trial) {
      const std::uint32_t k = std::uniform_int_distribution<std::uint32_t>(0, n - s)(rng);
      Path r;
      if (trial % 3 != 2 && tokens.size() >= k) {
        r = b.slice(std::uniform_int_distribution<std::uint64_t>(0, tokens.size() - k)(rng), k);
      } else {
        for (std::uint32_t i = 0; i < k; ++i) r.push_back(static_cast<TokenId>(token(rng)));
      }
      const std::string at = where + " s=" + std::to_string(s) + " |r|=" + std::to_string(k);
      EXPECT_EQ(x->count(s, r), b.count(s, r)) << at;
      if (s + k + 1 <= n) {
        x->followers(s, r, got);
        const auto want = b.followers(s, r);
        expect_same(got, want, at);
        RuleContext wild(s, std::nullopt);
        wild.insert(wild.end(), r.begin(), r.end());
        LeftExtensions::Followers by_context;
        EXPECT_TRUE(x->followers(wild, by_context)) << at;
        expect_same(by_context, want, at);
        // The trie's own count map of the wildcard context agrees (where it can hold every follower).
        if (s > 0 && root_capacity > vocabulary) {
          const auto map = trie->get_token_count_map(wild);
          EXPECT_EQ(map->total, want.total) << at;
          EXPECT_EQ(map->n_once, want.n_once) << at;
          EXPECT_EQ(map->n_twice, want.n_twice) << at;
          EXPECT_EQ(map->n_three_plus, want.n_three_plus) << at;
        }
      }
      if (s + k + 2 <= n) {
        // Adjusted counts of every follower after s wildcards and r: the nodes that (*, *^s, r, w)
        // matches, from the definition, for every token w.
        if (s == 0) {
          x->extension_followers(r, got);
        } else {
          EXPECT_TRUE(x->extension_followers(s, r, got)) << at;
        }
        LeftExtensions::Followers want;
        for (std::uint32_t w = 0; w <= vocabulary; ++w) {
          RuleContext p = pattern_of(r);
          p.insert(p.begin(), s, std::nullopt);
          p.emplace_back(static_cast<TokenId>(w));
          const auto a = static_cast<std::uint32_t>(b.extensions(p));
          if (a == 0) continue;
          want.keys.push_back(static_cast<TokenId>(w));
          want.counts.push_back(a);
          want.classes.push_back(count_class(a));
          want.total += a;
          want.n_once += a == 1;
          want.n_twice += a == 2;
          want.n_three_plus += a >= 3;
        }
        expect_same(got, want, at + " adjusted");
      }
      if (k + s + 1 <= n && k + s >= 1) {
        RuleContext p = pattern_of(r);
        p.insert(p.begin(), s, std::nullopt);
        // One more wildcard inside, where there is room.
        if (!p.empty() && trial % 2) p[std::uniform_int_distribution<std::size_t>(0, p.size() - 1)(rng)] = std::nullopt;
        EXPECT_EQ(x->extension_count(p), b.extensions(p)) << at;
      }
    }
  }
}

class LeftExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    CACHE_N().clear();
    CACHE_C().clear();
  }
};

TEST_F(LeftExtension, RandomSequencesMatchBruteForce) {
  std::mt19937 rng(20261216);
  for (std::uint32_t n = 1; n <= 6; ++n) {
    for (const std::uint32_t vocabulary : {1u, 2u, 3u, 7u}) {
      for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{n - 1}, std::uint64_t{n},
                                         std::uint64_t{n + 1}, std::uint64_t{2 * n}, std::uint64_t{40},
                                         std::uint64_t{90}}) {
        Path tokens(length);
        std::uniform_int_distribution<std::uint32_t> token(0, vocabulary - 1);
        for (auto& t : tokens) t = static_cast<TokenId>(token(rng));
        // A premade root child for every id, or for none: then tokens seen only at the end of the
        // sequence are no node of depth 1.
        for (const std::uint64_t cap : {std::uint64_t{vocabulary + 1}, std::uint64_t{0}}) {
          check_sequence(tokens, n, cap, vocabulary, rng);
        }
      }
    }
  }
}

TEST_F(LeftExtension, PeriodicAndSkewedSequences) {
  std::mt19937 rng(7);
  const std::vector<Path> sequences{
      {0, 1, 2, 0, 1, 2, 0, 1},        // period 3: a closed walk for small n
      {0, 1, 0, 1, 0, 1, 0},           // period 2
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 4},  // one token, then one seen only at the end
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // one seen only at the start
      {0, 1, 2, 3, 4, 5, 6, 7, 0, 1},  // all but one suffix chain unique
  };
  for (std::uint32_t n = 1; n <= 6; ++n) {
    for (const Path& tokens : sequences) check_sequence(tokens, n, 9, 8, rng);
  }
}

// a(v) reaches 65536 when every token id precedes v: kept exactly past 16 bits.
TEST_F(LeftExtension, ExtensionCountsOfEveryTokenId) {
  Path tokens{0, 0};
  for (std::uint32_t id = 1; id < kTokenIdCount; ++id) {
    tokens.push_back(static_cast<TokenId>(id));
    tokens.push_back(0);
  }
  tokens.insert(tokens.end(), {0, 0});
  const auto trie = fit(tokens, 3, kTokenIdCount);
  const auto x = LeftExtensions::build(*trie);
  const Brute b(tokens, 3);
  const Path zero{0}, one{1};
  EXPECT_EQ(x->extension_count(*x->find(zero)), 65536u);
  EXPECT_EQ(x->extension_count(RuleContext{TokenId{0}}), 65536u);
  EXPECT_EQ(x->extension_count(*x->find(one)), 1u);
  EXPECT_EQ(x->extension_count(RuleContext{std::nullopt}), b.extensions(RuleContext{std::nullopt}));
  LeftExtensions::Followers f;
  EXPECT_FALSE(x->followers(ctx({0, W}), f));  // an inner wildcard is not served
  x->followers(1, zero, f);  // (*, 0) is followed by every id
  EXPECT_EQ(f.keys.size(), 65536u);
  EXPECT_EQ(f.total, b.count(1, zero));
  // (k, 0) ends a node (0, k, 0) for every id k: a_2 of (0) is past 16 bits too.
  const std::uint64_t two = b.extensions(RuleContext{std::nullopt, TokenId{0}});
  ASSERT_GE(two, 65535u);
  EXPECT_EQ(x->extension_count(*x->find(zero), 2), two);
  std::string bytes;
  const auto stored = stored_copy(*x, *trie, bytes);
  EXPECT_EQ(stored->extension_count(*x->find(zero)), 65536u);
  EXPECT_EQ(stored->extension_count(*x->find(zero), 2), two);
}

// Stored bytes that would lead a reader outside them are refused, each naming its fault.
TEST_F(LeftExtension, DamagedStoredFormIsRefused) {
  Path tokens{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 7};
  const auto trie = fit(tokens, 4, 8);
  const auto x = LeftExtensions::build(*trie);
  std::string good;
  stored_copy(*x, *trie, good);
  ASSERT_FALSE(x->tail_nodes().empty());
  // Before the tail nodes' shifted counts (one u32 per shift from 2) and the 6 end tokens, padded.
  std::size_t tail_shifted = 0;
  for (const auto& t : x->tail_nodes()) tail_shifted += 4 * (std::max<std::uint32_t>(x->max_shift(t.depth), 1) - 1);
  const std::size_t tails_at = good.size() - 16 - (tail_shifted + 7) / 8 * 8 - 32 * x->tail_nodes().size();
  const auto u32_at = [](std::string s, std::size_t at, std::uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {good.substr(0, good.size() - 8), "cut short"},
      {good + std::string(8, '\0'), "bytes past the end"},
      {u32_at(good, 0, 3), "depth 3 is not the trie's 4"},
      {u32_at(good, 4, 7), "7 tail nodes, more than"},
      {u32_at(good, 8, 2), "ends of 2 and 3 tokens"},
      {u32_at(good, tails_at + 4, 1000), "tail node 0 links outside"},
      {u32_at(good, tails_at, 9), "tail node 0 is out of order"},
      {u32_at(good, tails_at + 28, 1), "padding that is not zero"},
      {u32_at(good, good.size() - 4, 1), "padding is not zero"},
  };
  for (const auto& [bytes, message] : cases) {
    auto buffer = std::shared_ptr<std::uint64_t[]>(new std::uint64_t[bytes.size() / 8 + 1]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    const std::span<const unsigned char> view(reinterpret_cast<const unsigned char*>(buffer.get()), bytes.size());
    EXPECT_NE(error_text([&] { LeftExtensions::map(*trie, view, buffer); }).find(message), std::string::npos) << message;
  }
}

// The trie of one shard of first tokens is not the windows of one sequence.
TEST_F(LeftExtension, RefusesAShardTrie) {
  Path tokens;
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) tokens.push_back(static_cast<TokenId>(rng() % 20));
  const Path first{0, 1, 2, 3, 4}, root{};
  const auto shard = Corvela::fit_shard(tokens, 4, first, root, std::nullopt);
  EXPECT_NE(error_text([&] { LeftExtensions::build(*shard); }).find("one token sequence"), std::string::npos);
}

}  // namespace
}  // namespace corvela::testing
