// Pattern counts, next-token count maps and the trie caches.
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "trie/trie_caches.hpp"
#include "util/error.hpp"

namespace corvela::testing {
namespace {

// CACHE_N and CACHE_C outlive a single test, so they are emptied before each one; leftover entries
// would change the sizes asserted below.
class Counts : public ::testing::Test {
 protected:
  void SetUp() override {
    CACHE_N().clear();
    CACHE_C().clear();
  }
};

// Each count through the three routes: the pattern's own cached list, its prefix's list, the walk.
std::vector<std::uint32_t> count_all_routes(const std::shared_ptr<const Corvela>& trie, const RuleContext& p) {
  // The walk has to come first, while CACHE_N is empty, and the prefix route before the pattern's
  // own list is cached. In another order a cached list could answer in place of the route meant.
  CACHE_N().clear();
  const std::uint32_t walk = trie->get_count(p);
  // An empty pattern has no prefix to cache, so the walk's result fills this slot and callers can
  // still expect three equal values.
  std::uint32_t from_prefix = walk;
  if (!p.empty()) {
    trie->get_token_count_map(RuleContext(p.begin(), p.end() - 1));  // caches the prefix list
    from_prefix = trie->get_count(p);
  }
  trie->get_token_count_map(p);  // caches the pattern's own list
  const std::uint32_t own = trie->get_count(p);
  return {walk, from_prefix, own};
}

TEST_F(Counts, PatternCountsAgreeOnEveryRoute) {
  auto trie = fit({7, 8, 7, 8}, 2, 10);  // windows (7 8), (8 7), (7 8)
  struct Row {
    RuleContext pattern;
    std::uint32_t expected;
  };
  // Four tokens with n = 2 give three windows, so the empty pattern, (W) and (W W) each count 3.
  // Id 9 starts no window and (W W 1) is longer than a window, so both count 0.
  const std::vector<Row> rows{
      {ctx({}), 3},  {ctx({7, W}), 2}, {ctx({W, 8}), 2}, {ctx({8, 7}), 1}, {ctx({W, W}), 3},
      {ctx({W}), 3}, {ctx({9}), 0},    {ctx({7, 7}), 0}, {ctx({7}), 2},    {ctx({W, W, 1}), 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(count_all_routes(trie, row.pattern), std::vector<std::uint32_t>(3, row.expected));
  }
}

TEST_F(Counts, PremadeChildrenCountZeroButAreMatched) {
  // The windows are (1 2 1), (2 1 2), (1 2 1). Capacity 6 makes root children for ids 0 to 5, so a
  // wildcard finds six nodes although just 1 and 2 start a window.
  auto trie = fit({1, 2, 1, 2, 1}, 3, 6);
  EXPECT_EQ(trie->get_count(ctx({W, W, W})), trie->root_count());
  EXPECT_EQ(trie->get_count(ctx({0})), 0u);
  EXPECT_EQ(trie->root().find_all_nodes(ctx({W})).size(), 6u);
}

// Small alphabets give dense tries; a large skewed one gives wide levels, whose expansion by a
// token after wildcards goes through the level's key index.
TEST_F(Counts, RandomPatternsMatchBruteForce) {
  struct Case {
    std::size_t length;
    unsigned alphabet;
    bool skewed;
  };
  for (const Case c : {Case{20000, 6, false}, Case{60000, 400, true}}) {
    SCOPED_TRACE("alphabet " + std::to_string(c.alphabet));
    std::mt19937 rng(11);
    std::vector<TokenId> tokens(c.length);
    for (auto& t : tokens) {
      t = static_cast<TokenId>(c.skewed ? rng() % (1 + rng() % c.alphabet) : rng() % c.alphabet);
    }
    const std::uint32_t n = 4;
    auto trie = fit(tokens, n, c.alphabet);
    for (int trial = 0; trial < 200; ++trial) {
      RuleContext p;
      const std::size_t len = rng() % (n + 1);
      for (std::size_t i = 0; i < len; ++i) {
        if (rng() % 3 == 0) {
          p.emplace_back(std::nullopt);
        } else {
          p.emplace_back(tokens[rng() % tokens.size()]);
        }
      }
      std::uint32_t expected = 0;
      // Only starts with n tokens left count, even for a shorter pattern: 20000 tokens give 19997
      // windows. This also keeps tokens[g + i] in range, since p is at most n long.
      for (std::size_t g = 0; g + n <= tokens.size(); ++g) {
        bool match = true;
        for (std::size_t i = 0; i < p.size(); ++i) match = match && (!p[i] || *p[i] == tokens[g + i]);
        expected += match;
      }
      EXPECT_EQ(count_all_routes(trie, p), std::vector<std::uint32_t>(3, expected));
    }
  }
}

struct MapRow {
  RuleContext pattern;
  // Must be listed by ascending token id, because expect_map collects the nonzero counts in that
  // order and compares whole vectors.
  std::vector<std::pair<int, std::uint32_t>> nonzero;
  std::uint32_t total, once, twice, three_plus;
};

void expect_map(const TokenCountMap& m, const MapRow& row, std::size_t v) {
  ASSERT_EQ(m.counts.size(), v);
  std::vector<std::pair<int, std::uint32_t>> nonzero;
  for (std::size_t k = 0; k < v; ++k) {
    if (m.counts[k]) nonzero.emplace_back(static_cast<int>(k), m.counts[k]);
  }
  EXPECT_EQ(nonzero, row.nonzero);
  EXPECT_EQ(m.total, row.total);
  EXPECT_EQ(m.n_once, row.once);
  EXPECT_EQ(m.n_twice, row.twice);
  EXPECT_EQ(m.n_three_plus, row.three_plus);
}

TEST_F(Counts, TokenCountMapWorkedExample) {
  auto trie = fit({7, 8, 7, 8}, 2, 10);  // V = 10
  // The empty pattern expects 8 in the last field: of ten root children, token 8 counts once and
  // token 7 twice, and the eight with count zero fall into three_plus. (7 8) fills a window and so
  // has no follower.
  const std::vector<MapRow> rows{
      {ctx({7}), {{8, 2}}, 2, 0, 1, 0},
      {ctx({8}), {{7, 1}}, 1, 1, 0, 0},
      {ctx({W}), {{7, 1}, {8, 2}}, 3, 1, 1, 0},
      {ctx({}), {{7, 2}, {8, 1}}, 3, 1, 1, 8},
      {ctx({7, 8}), {}, 0, 0, 0, 0},
  };
  for (const MapRow& row : rows) expect_map(*trie->get_token_count_map(row.pattern), row, 10);
  // Again after a reset, and served from the cached prefix list for a trailing wildcard.
  trie->reset_cache();
  EXPECT_EQ(CACHE_N().size(), 1u);
  EXPECT_EQ(CACHE_C().size(), 1u);
  for (const MapRow& row : rows) expect_map(*trie->get_token_count_map(row.pattern), row, 10);
}

TEST_F(Counts, RepeatedQueriesShareTheCachedRecord) {
  auto trie = fit({1, 2, 3, 1, 2}, 2, 4);
  auto a = trie->get_token_count_map(ctx({1}));
  auto b = trie->get_token_count_map(ctx({1}));
  // Compares addresses, not contents. Both pointers are still held, so an equal address cannot be
  // a reused allocation.
  EXPECT_EQ(a.get(), b.get());
}

TEST_F(Counts, CachedValuesNeverCrossTries) {
  auto first = fit({1, 2, 1, 2}, 2, 3);
  auto second = fit({1, 1, 1, 1}, 2, 3);
  // Both tries are asked for the same pattern (1), the second while the first's record is cached.
  // If keys lacked the trie's id, the second would see the first's followers instead of its own
  // three (1 1) windows.
  EXPECT_EQ(first->get_token_count_map(ctx({1}))->counts[2], 2u);
  EXPECT_EQ(second->get_token_count_map(ctx({1}))->counts[1], 3u);
  EXPECT_EQ(second->get_count(ctx({1, 2})), 0u);
  EXPECT_EQ(first->get_count(ctx({1, 2})), 2u);
}

TEST_F(Counts, FollowerOutsideTheVocabularyIsAnIndexError) {
  auto small = fit({0, 1, 5, 0}, 2, 0);  // root children 0, 1, 5: V = 3
  try {
    small->get_token_count_map(ctx({1}));
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 3 but the index is 5");
  }
  // The failed query must leave no record behind that a later one could be served.
  EXPECT_EQ(CACHE_C().get({small->id(), ctx({1})}), nullptr);
  auto wide = fit({0, 1, 5, 0}, 2, 6);
  EXPECT_EQ(wide->get_token_count_map(ctx({1}))->counts[5], 1u);
}

TEST_F(Counts, LargeCountMapsAreDeterministic) {
  std::mt19937 rng(5);
  std::vector<TokenId> tokens(300000);
  for (auto& t : tokens) t = static_cast<TokenId>(rng() % 5000 < 2500 ? rng() % 50 : rng() % 5000);
  auto trie = fit(tokens, 3, 5000);
  auto wildcard = trie->get_token_count_map(ctx({W, W}));
  // Recount sequentially from the windows.
  std::vector<std::uint32_t> expected(5000, 0);
  // Under (W W) the follower is the third token of a window, so 300000 tokens give 299998 counted
  // followers.
  for (std::size_t g = 0; g + 3 <= tokens.size(); ++g) ++expected[tokens[g + 2]];
  EXPECT_EQ(wildcard->counts, expected);
  EXPECT_EQ(wildcard->total, tokens.size() - 2);
}

TEST(BoundedCacheTest, EnforcesEntryAndByteBounds) {
  using Cache = BoundedCache<int, std::vector<char>>;
  Cache by_entries(32, std::size_t{1} << 30, [](const std::vector<char>& v) { return v.size(); });
  for (int i = 0; i < 1000; ++i) by_entries.insert(i, std::make_shared<const std::vector<char>>(10));
  EXPECT_LE(by_entries.size(), 32u);
  EXPECT_GT(by_entries.size(), 0u);

  // Here the bytes decide: 1600000 / 50000 leaves room for at most 32 values, under the 40 checked
  // below.
  Cache by_bytes(1000000, 16 * 100000, [](const std::vector<char>& v) { return v.size(); });
  for (int i = 0; i < 1000; ++i) by_bytes.insert(i, std::make_shared<const std::vector<char>>(50000));
  EXPECT_LE(by_bytes.bytes(), by_bytes.max_bytes());
  EXPECT_LT(by_bytes.size(), 40u);
  // A value heavier than a shard's budget is not kept, and the cache stays usable.
  by_bytes.insert(-1, std::make_shared<const std::vector<char>>(1 << 20));
  EXPECT_EQ(by_bytes.get(-1), nullptr);
  auto held = by_bytes.get(999);
  ASSERT_NE(held, nullptr);
  by_bytes.clear();
  EXPECT_EQ(by_bytes.size(), 0u);
  EXPECT_EQ(held->size(), 50000u);  // still valid after the cache let go
}

TEST(BoundedCacheTest, ConcurrentUseKeepsEveryValueConsistent) {
  using Cache = BoundedCache<int, int>;
  Cache cache(64, std::size_t{1} << 20, [](const int&) { return sizeof(int); });
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. The other captures are references, valid
    // because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 20000; ++i) {
        // 7 and 200 share no factor, so each thread runs through all 200 keys, more than the 64
        // entries allowed, and inserts keep forcing others out.
        const int key = (i * 7 + t) % 200;
        if (auto v = cache.get(key)) {
          // The value follows from the key, so one returned for a wrong key shows up. v keeps it
          // alive if another thread clears meanwhile.
          if (*v != key * 3) ++wrong;
        } else {
          cache.insert(key, std::make_shared<const int>(key * 3));
        }
        if (i % 5000 == 4999 && t == 0) cache.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 64u);
}

// The cached node lists hold their trie; the owning reference breaks that cycle when it goes.
TEST_F(Counts, TrieEntriesGoWithTheLastOwningReference) {
  const auto other = fit({1, 2, 3, 1, 2}, 3, 4);
  other->get_token_count_map(ctx({1}));
  // Taken with the other trie's entries in place, so returning to exactly these sizes shows that
  // just the dying trie's entries were dropped.
  const std::size_t others_n = CACHE_N().size(), others_c = CACHE_C().size();
  std::weak_ptr<const Levels> watch;  // the trie itself, not the owning reference
  {
    auto trie = Corvela::owned(fit({1, 2, 3, 1, 2, 3, 4, 1, 2}, 3, 5));
    watch = trie->weak_from_this();
    const auto copy = trie;  // a query's copy is an owner too
    trie->get_token_count_map(ctx({W, 2}));
    trie->get_token_count_map(ctx({1}));
    EXPECT_GT(CACHE_N().size(), others_n);
    trie.reset();
    EXPECT_GT(CACHE_N().size(), others_n);  // the copy still owns it
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());  // freed, not kept alive by its node lists
  EXPECT_EQ(CACHE_N().size(), others_n);
  EXPECT_EQ(CACHE_C().size(), others_c);
  EXPECT_EQ(other->get_count(ctx({1, 2})), 1u);
}

TEST(BoundedCacheTest, EraseIfDropsMatchingEntriesOnly) {
  using Cache = BoundedCache<int, std::vector<char>>;
  Cache cache(1000, std::size_t{1} << 30, [](const std::vector<char>& v) { return v.size(); });
  for (int i = 0; i < 100; ++i) cache.insert(i, std::make_shared<const std::vector<char>>(10));
  const std::size_t before = cache.bytes();
  const std::size_t dropped = cache.erase_if([](int k) { return k % 2 == 1; });
  EXPECT_EQ(cache.size(), 50u);
  // erase_if returns the bytes it freed, not the number of entries.
  EXPECT_EQ(cache.bytes(), before - dropped);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(cache.get(i) != nullptr, i % 2 == 0) << i;
  for (int i = 100; i < 150; ++i) cache.insert(i, std::make_shared<const std::vector<char>>(10));  // slots reused
  EXPECT_EQ(cache.size(), 100u);
}

}  // namespace
}  // namespace corvela::testing
