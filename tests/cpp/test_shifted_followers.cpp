// Followers of leading wildcards then a pattern with wildcards, from the pattern's own nodes,
// against brute force over the token sequence and against gathering the whole context's nodes.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "followers/followers.hpp"
#include "followers/shifted_followers.hpp"
#include "followers_support.hpp"
#include "test_support.hpp"
#include "trie/trie_caches.hpp"

namespace corvela::testing {
namespace {

using Path = std::vector<TokenId>;

// Followers of (*^s, pattern) from the definition: windows i in [0, W) whose tokens from i + s
// match the pattern, their next token, and the class of the count of their first s + |pattern| + 1
// tokens.
LeftExtensions::Followers brute(const Path& t, std::uint32_t n, std::uint32_t s, const RuleContext& pattern) {
  const std::uint64_t windows = t.size() + 1 >= n ? t.size() + 1 - n : 0;
  const std::size_t k = pattern.size();
  LeftExtensions::Followers out;
  if (s + k + 1 > n) return out;
  const auto matches = [&](std::uint64_t i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (pattern[j] && *pattern[j] != t[i + s + j]) return false;
    }
    return true;
  };
  const auto prefix_count = [&](std::uint64_t i, std::size_t len) {
    std::uint32_t c = 0;
    for (std::uint64_t q = 0; q < windows; ++q) {
      bool same = true;
      for (std::size_t j = 0; j < len && same; ++j) same = t[q + j] == t[i + j];
      c += same;
    }
    return c;
  };
  std::map<TokenId, std::pair<std::uint32_t, std::uint8_t>> f;
  for (std::uint64_t i = 0; i < windows; ++i) {
    if (!matches(i)) continue;
    auto& [sum, classes] = f[t[i + s + k]];
    ++sum;
    classes |= count_class(prefix_count(i, s + k + 1));
  }
  for (const auto& [key, v] : f) out.append(key, v.first, v.second);
  return out;
}

std::string describe(const RuleContext& c) {
  std::string out;
  for (const auto& e : c) out += e ? std::to_string(*e) + " " : "* ";
  return out;
}

// Every shift and random patterns (a token first, wildcards after it) of one sequence.
void check_sequence(const Path& tokens, std::uint32_t n, std::uint32_t vocabulary, std::mt19937& rng) {
  CACHE_N().clear();
  CACHE_C().clear();
  const auto trie = fit(tokens, n, vocabulary + 1);
  const auto x = LeftExtensions::build(*trie);
  std::vector<std::uint32_t> sums;
  std::vector<std::uint8_t> seen;
  followers::GatherScratch gather_scratch;
  std::uniform_int_distribution<std::uint32_t> token(0, vocabulary);  // vocabulary itself never occurs
  for (std::uint32_t s = 1; s < n; ++s) {
    for (int trial = 0; trial < 10; ++trial) {
      const std::uint32_t k = std::uniform_int_distribution<std::uint32_t>(2, std::max(2u, n - s))(rng);
      RuleContext pattern;
      const bool from_sequence = trial % 3 != 2 && tokens.size() >= k;
      const std::uint64_t at =
          from_sequence ? std::uniform_int_distribution<std::uint64_t>(0, tokens.size() - k)(rng) : 0;
      for (std::uint32_t i = 0; i < k; ++i) {
        pattern.emplace_back(from_sequence ? tokens[at + i] : static_cast<TokenId>(token(rng)));
      }
      // Wildcards after the first token: one inner or trailing, sometimes all of them.
      pattern[std::uniform_int_distribution<std::size_t>(1, k - 1)(rng)] = std::nullopt;
      if (trial % 4 == 3) std::fill(pattern.begin() + 1, pattern.end(), std::nullopt);
      const std::string where = "n=" + std::to_string(n) + " L=" + std::to_string(tokens.size()) +
                                " V=" + std::to_string(vocabulary) + " s=" + std::to_string(s) +
                                " P=" + describe(pattern);
      const auto list = trie->get_node_list(pattern);
      LeftExtensions::Followers got;
      ASSERT_TRUE(shifted_followers(*x, *list, pattern, s, {sums, seen}, ~std::uint64_t{0}, got)) << where;
      const LeftExtensions::Followers want = brute(tokens, n, s, pattern);
      expect_same(got, want, where);
      // Gathering every node of the whole context agrees.
      RuleContext whole(s, std::nullopt);
      whole.insert(whole.end(), pattern.begin(), pattern.end());
      const followers::Gathered g =
          followers::gather(*trie, *trie->get_node_list(whole), kTokenIdCount, gather_scratch, ~std::uint64_t{0});
      ASSERT_EQ(g.status, followers::Gathered::Status::ok) << where;
      EXPECT_EQ(Path(g.followers.keys.begin(), g.followers.keys.end()), want.keys) << where;
      EXPECT_EQ(std::vector<std::uint8_t>(g.followers.classes.begin(), g.followers.classes.end()), want.classes)
          << where;
      // The scratch is left zero.
      EXPECT_TRUE(std::all_of(sums.begin(), sums.end(), [](std::uint32_t c) { return c == 0; })) << where;
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::uint8_t c) { return c == 0; })) << where;
    }
  }
}

TEST(ShiftedFollowers, RandomSequencesMatchBruteForce) {
  std::mt19937 rng(16122026);
  for (std::uint32_t n = 3; n <= 7; ++n) {
    for (const std::uint32_t vocabulary : {1u, 2u, 3u, 7u}) {
      for (const std::uint64_t length : {std::uint64_t{n - 1}, std::uint64_t{n}, std::uint64_t{n + 1},
                                         std::uint64_t{2 * n}, std::uint64_t{40}, std::uint64_t{90}}) {
        Path tokens(length);
        std::uniform_int_distribution<std::uint32_t> token(0, vocabulary - 1);
        for (auto& t : tokens) t = static_cast<TokenId>(token(rng));
        check_sequence(tokens, n, vocabulary, rng);
      }
    }
  }
}

// Closed walks (no correction), one token seen only at either end, and tail nodes.
TEST(ShiftedFollowers, PeriodicAndSkewedSequences) {
  std::mt19937 rng(5);
  const std::vector<Path> sequences{
      {0, 1, 2, 0, 1, 2, 0, 1},        // period 3
      {0, 1, 0, 1, 0, 1, 0},           // period 2
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 4},  // one token, then one seen only at the end
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // one seen only at the start
      {0, 1, 2, 3, 4, 5, 6, 7, 0, 1},  // all but one suffix chain unique
  };
  for (std::uint32_t n = 3; n <= 7; ++n) {
    for (const Path& tokens : sequences) check_sequence(tokens, n, 8, rng);
  }
}

// Where the route does not apply, nothing is written.
TEST(ShiftedFollowers, DeclinesOtherContexts) {
  const Path tokens{0, 1, 2, 0, 1, 3, 0, 2, 2, 1};
  const auto trie = fit(tokens, 5, 4);
  const auto x = LeftExtensions::build(*trie);
  std::vector<std::uint32_t> sums;
  std::vector<std::uint8_t> seen;
  LeftExtensions::Followers out;
  out.keys = {9};
  const RuleContext pattern = ctx({0, W, 2});
  const auto list = trie->get_node_list(pattern);
  const struct {
    std::uint32_t shift;
    RuleContext pattern;
    std::uint64_t max_children;
  } rows[] = {
      {0, pattern, ~std::uint64_t{0}},                             // no leading wildcard
      {LeftExtensions::kMaxShift + 1, pattern, ~std::uint64_t{0}},  // class bits not kept
      {1, ctx({W, 1, 2}), ~std::uint64_t{0}},                      // a wildcard first
      {1, ctx({0, W}), ~std::uint64_t{0}},                         // the list is of another depth
      {1, pattern, 0},                                             // too many children
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(shifted_followers(*x, *list, row.pattern, row.shift, {sums, seen}, row.max_children, out))
        << row.shift << " " << describe(row.pattern);
    EXPECT_EQ(out.keys, Path{9});
  }
}

}  // namespace
}  // namespace corvela::testing
