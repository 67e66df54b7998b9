// Building the trie, its node handles, node search and the node census.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "test_support.hpp"
#include "util/error.hpp"

namespace corvela::testing {
namespace {

struct Child {
  int key;
  std::uint32_t count;
};

// A node's children fill one contiguous index range in the next level, so a handle needs just
// depth + 1 and an index. The unchecked key() relies on these handles lying below the root.
std::vector<Child> children_of(TrieNode node) {
  std::vector<Child> out;
  const NodeRange r = node.children();
  for (std::uint32_t i = r.begin; i < r.end; ++i) {
    TrieNode c{node.trie, node.depth + 1, i};
    out.push_back({*c.key(), c.count()});
  }
  return out;
}

bool operator==(const Child& a, const Child& b) { return a.key == b.key && a.count == b.count; }

TEST(Fit, CountsEveryWindowOnce) {
  // The four windows are (1 2), (2 3), (3 1) and (1 2), so path 1 2 reaches count 2. The last
  // token starts no window, which leaves root child 2 at count 1.
  auto trie = fit({1, 2, 3, 1, 2}, 2, 0);
  EXPECT_EQ(trie->root_count(), 4u);
  EXPECT_EQ(children_of(trie->root()), (std::vector<Child>{{1, 2}, {2, 1}, {3, 1}}));
  EXPECT_EQ(children_of(*trie->root().child(1)), (std::vector<Child>{{2, 2}}));
  EXPECT_EQ(children_of(*trie->root().child(2)), (std::vector<Child>{{3, 1}}));
  EXPECT_EQ(children_of(*trie->root().child(3)), (std::vector<Child>{{1, 1}}));
  EXPECT_TRUE(children_of(*trie->root().child(1)->child(2)).empty());
}

TEST(Fit, MaxTokensLimitsTheUsableSequence) {
  EXPECT_EQ(fit({1, 2, 3, 1, 2}, 2, 0, 3)->root_count(), 2u);
  auto sink = CapturingSink::install();
  // A limit above the sequence length changes no count, but the logged estimates are for the
  // limit, 1000000, rather than for the five tokens present.
  auto whole = fit({1, 2, 3, 1, 2}, 2, 0, 1000000);
  EXPECT_EQ(whole->root_count(), 4u);
  const auto m = sink->messages();
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[0], "----- Trie fitting -----");
  EXPECT_EQ(m[1], "Expected time for 1000000 tokens: 0.04 min");
  EXPECT_EQ(m[2], "Expected ram usage for 1000000 tokens: 273.67 MB");
  EXPECT_TRUE(m[3].starts_with("Time taken to fit trie: ")) << m[3];
  EXPECT_EQ(m[4], "----- Shrinking trie -----");
  EXPECT_TRUE(m[5].starts_with("Time taken to shrink to fit: ")) << m[5];
  for (const auto& r : sink->records) {
    EXPECT_EQ(r.target, "corvela::trie");
    EXPECT_EQ(r.level, log::Level::info);
  }
  log::set_sink(nullptr);
}

TEST(Fit, EstimateKeepsTheSignOfATinyNegativeTime) {
  auto sink = CapturingSink::install();
  Corvela::estimate_time_and_ram(44000);
  // The estimate for 44000 tokens is slightly below zero and rounds to zero at two decimals; the
  // minus sign must survive formatting.
  EXPECT_EQ(sink->messages().at(0), "Expected time for 44000 tokens: -0.00 min");
  log::set_sink(nullptr);
}

TEST(Fit, PremadeRootChildrenHaveCountZero) {
  auto trie = fit({7, 8, 7, 8}, 2, 5);
  // Windows (7 8), (8 7) and (7 8) add keys 7 and 8 behind the five premade keys 0 to 4, which no
  // window touches.
  EXPECT_EQ(children_of(trie->root()), (std::vector<Child>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {7, 2}, {8, 1}}));
  EXPECT_EQ(trie->count_nodes(), (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ(trie->vocabulary_size(), 7u);
  // Premade nodes have no children but sit between nodes that do.
  EXPECT_TRUE(children_of(*trie->root().child(4)).empty());
  EXPECT_EQ(children_of(*trie->root().child(7)), (std::vector<Child>{{8, 2}}));
}

TEST(Fit, KeysAreOrderedAsUnsignedNumbers) {
  auto trie = fit({5, 1, 3, 2, 9, 4, 65535, 0, 0, 7}, 2, 0);
  std::vector<int> keys;
  for (const auto& c : children_of(trie->root())) keys.push_back(c.key);
  // As a signed 16-bit number 65535 would be -1 and sort first. Key 0 starts two windows yet is
  // listed once, and 7 is missing because it appears just as the last token.
  EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3, 4, 5, 9, 65535}));
  EXPECT_EQ(trie->root().child(65535)->child(0)->count(), 1u);
}

TEST(Fit, ShortSequencesGiveTriesWithoutWindows) {
  // The window count len - n + 1 is 0 for length 2 and would wrap around in unsigned arithmetic
  // for 0 and 1, so both sides of that edge are tried.
  for (std::size_t len : {0u, 1u, 2u}) {
    std::vector<TokenId> tokens(len, 1);
    auto trie = fit(tokens, 3, 4);  // len == n - 1 has exactly no window, shorter has none either
    EXPECT_EQ(trie->root_count(), 0u);
    EXPECT_EQ(trie->count_nodes(), (std::vector<std::uint64_t>{1, 4, 0}));
  }
}

TEST(Fit, ZeroLengthWindowsOnlyCountAtTheRoot) {
  // An empty window fits at each of the L + 1 positions, 4 for three tokens. It has no first
  // token, so it adds to the root count and to no child.
  auto trie = fit({4, 5, 6}, 0, 2);
  EXPECT_EQ(trie->root_count(), 4u);
  EXPECT_EQ(children_of(trie->root()), (std::vector<Child>{{0, 0}, {1, 0}}));
  EXPECT_EQ(trie->count_nodes(), (std::vector<std::uint64_t>{1}));
}

TEST(Fit, CountNodesReportsDepthsBelowTheDeepest) {
  EXPECT_EQ(fit({1, 2, 3}, 1, 0)->count_nodes(), (std::vector<std::uint64_t>{1}));
  // Windows (1 2 3), (2 3 1), (3 1 2) and (1 2 4) share three first tokens and three first pairs;
  // their four depth-3 nodes are left out of the census.
  EXPECT_EQ(fit({1, 2, 3, 1, 2, 4}, 3, 0)->count_nodes(), (std::vector<std::uint64_t>{1, 3, 3}));
  EXPECT_EQ(Corvela::new_(3, 5)->count_nodes(), (std::vector<std::uint64_t>{1, 5, 0}));
}

TEST(Fit, HugeRootCapacityGivesEveryTokenIdOnce) {
  auto trie = Corvela::new_(2, std::uint64_t{1} << 40);
  EXPECT_EQ(trie->vocabulary_size(), 65536u);
  EXPECT_EQ(*TrieNode(trie->root()).child(65535)->key(), 65535);
  EXPECT_EQ(fit({1, 2}, 2, 70000)->vocabulary_size(), 65536u);
}

TEST(Fit, RefusesMoreWindowsThanACountHolds) {
  std::vector<TokenId> few(4, 0);
  // A view claiming 2^32 tokens: the refusal must come before any token is read.
  std::span<const TokenId> huge(few.data(), std::size_t{1} << 32);
  auto sink = CapturingSink::install();
  EXPECT_THROW(Corvela::fit(huge, 0, 0, std::nullopt), Error);
  // The limit trims the sequence to 2^32 - 1 tokens, which still gives 2^32 empty windows, one
  // more than a 32-bit count can hold.
  EXPECT_THROW(Corvela::fit(huge, 0, 0, 0xFFFFFFFFULL), Error);  // L + 1 windows for n = 0
  EXPECT_TRUE(sink->records.empty());
  log::set_sink(nullptr);
}

// Every node's count equals the number of windows starting with its path, for random sequences,
// window lengths on every code path (packed keys, longer tails, very long windows) and capacities.
TEST(Fit, MatchesBruteForceCounts) {
  std::mt19937 rng(7);
  struct Case {
    std::uint32_t n;
    int vocab;
    std::size_t len;
    std::uint64_t cap;
  };
  for (const Case& c : std::vector<Case>{{1, 5, 200, 0},
                                         {2, 3, 500, 8},
                                         {3, 50, 3000, 20},
                                         {4, 2, 400, 0},
                                         {5, 4, 5000, 2},
                                         {6, 3, 2000, 0},
                                         {9, 2, 1500, 3},
                                         {300, 2, 700, 1},
                                         {5, 60000, 300000, 65536},
                                         {2, 1, 100, 0},
                                         {2, 2, 3000, 0},
                                         {3, 3, 4000, 0},
                                         {4, 200, 200000, 0}}) {
    std::uniform_int_distribution<int> tok(0, c.vocab - 1);
    std::vector<TokenId> tokens(c.len);
    // The large vocabulary is reduced to 40 * 3 = 120 distinct ids between 0 and 58502, so keys
    // spread over the 16-bit range while prefixes still repeat.
    for (auto& t : tokens) t = static_cast<TokenId>(c.vocab > 1000 ? tok(rng) % 40 * 1500 + tok(rng) % 3 : tok(rng));
    auto trie = fit(tokens, c.n, c.cap);
    const std::size_t windows = c.len - c.n + 1;
    ASSERT_EQ(trie->root_count(), windows);
    // Brute force: count of every prefix of every window.
    std::map<std::vector<TokenId>, std::uint32_t> expected;
    for (std::size_t g = 0; g < windows; ++g) {
      for (std::uint32_t d = 1; d <= c.n; ++d) {
        ++expected[std::vector<TokenId>(tokens.begin() + static_cast<std::ptrdiff_t>(g),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(g + d))];
      }
    }
    // Premade keys join with count 0; try_emplace leaves a key that already has a count alone. The
    // bound 65536 keeps the cast to a token id from wrapping.
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(c.cap, 65536); ++k) {
      expected.try_emplace({static_cast<TokenId>(k)}, 0);
    }
    // Walk the trie depth-first: paths come out in the map's (lexicographic) order.
    std::map<std::vector<TokenId>, std::uint32_t> actual;
    std::vector<std::pair<TrieNode, std::vector<TokenId>>> stack{{trie->root(), {}}};
    while (!stack.empty()) {
      // These are copies: pop_back and the later push_back would invalidate references into the
      // stack.
      auto [node, path] = stack.back();
      stack.pop_back();
      if (node.depth > 0) actual[path] = node.count();
      const NodeRange r = node.children();
      // Children are pushed from last to first so that the smallest key is popped first. Testing
      // before decrementing also ends the loop correctly at begin 0 and for an empty range.
      for (std::uint32_t i = r.end; i-- > r.begin;) {
        TrieNode child{trie.get(), node.depth + 1, i};
        auto p = path;
        p.push_back(*child.key());
        stack.push_back({child, p});
      }
    }
    ASSERT_EQ(actual, expected) << "n = " << c.n;
  }
}

TEST(FindAllNodes, ListsMatchingNodesInPathOrder) {
  auto trie = fit({7, 8, 7, 8}, 2, 0);  // windows (7 8), (8 7), (7 8)
  const TrieNode root = trie->root();
  auto keys = [&](const NodeList& list) {
    std::vector<std::vector<int>> out;
    for (std::uint32_t i : list.indices()) {
      // Recover the path: depth-2 nodes here have a unique parent by range.
      const PlainLevel& l1 = trie->plain_level(1);
      // Parent p owns the indices from first_child(p) up to first_child(p + 1). Keys 7 and 8 have
      // the ranges [0, 1) and [1, 2), so index 1 moves on to parent 1 and gives path 8 7.
      std::uint32_t parent = 0;
      while (l1.first_child(parent + 1) <= i) ++parent;
      out.push_back({l1.key(parent), trie->plain_level(2).key(i)});
    }
    return out;
  };
  // An empty pattern gives an empty list, not the root itself.
  EXPECT_TRUE(root.find_all_nodes({}).empty());
  EXPECT_EQ(keys(root.find_all_nodes(ctx({W, 8}))), (std::vector<std::vector<int>>{{7, 8}}));
  EXPECT_EQ(keys(root.find_all_nodes(ctx({W, W}))), (std::vector<std::vector<int>>{{7, 8}, {8, 7}}));
  EXPECT_TRUE(root.find_all_nodes(ctx({W, W, W})).empty());
  EXPECT_TRUE(root.find_all_nodes(ctx({9})).empty());
  auto all = root.find_all_nodes(ctx({W}));
  EXPECT_EQ(all.depth, 1u);
  EXPECT_EQ(all.indices(), (std::vector<std::uint32_t>{0, 1}));
  // Below a non-root node.
  auto under7 = root.child(7)->find_all_nodes(ctx({W}));
  EXPECT_EQ(under7.size(), 1u);
  // Depth is counted from the trie's root, not from the node searched.
  EXPECT_EQ(under7.depth, 2u);
}

TEST(FindAllNodes, ListKeepsItsTrieAlive) {
  // The pointer returned by fit is a temporary that ends with this statement, so list.owner must
  // keep the trie for the lookup below.
  NodeList list = fit({1, 2, 1, 3}, 2, 0)->root().find_all_nodes(ctx({1, W}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(TrieNode(list.owner.get(), 2, list.indices()[1]).key(), 3);
}

TEST(FindAllNodes, LargeListsAreExpandedInOrder) {
  // Enough nodes to take the parallel path; the result must equal a sequential walk.
  std::mt19937 rng(3);
  std::vector<TokenId> tokens(400000);
  for (auto& t : tokens) t = static_cast<TokenId>(rng() % 3000);
  auto trie = fit(tokens, 3, 0);
  NodeList list = trie->root().find_all_nodes(ctx({W, W, 17}));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < trie->level_size(2); ++i) {
    if (auto c = TrieNode{trie.get(), 2, i}.child(17)) expected.push_back(c->index);
  }
  EXPECT_EQ(list.indices(), expected);
  // Keeps the comparison above from passing on two empty lists; about 133 of the 399998 windows
  // should end in 17.
  EXPECT_GT(expected.size(), 10u);
}

}  // namespace
}  // namespace corvela::testing
