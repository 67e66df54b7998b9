// Scores of the point model's memo paths against its whole-follower path: summaries of wildcard
// contexts (made whole when another token is scored) and a memo emptied again and again (keeping
// its costly entries) give the values of a memo that never empties. The bound of the top-k scan
// against brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/point_model.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "test_support.hpp"

namespace corvela::testing {
namespace {

using analysis::PointModel;

// n tokens below v, geometrically distributed with parameter p (the last id takes the tail):
// a few frequent tokens whose wildcard contexts match many nodes, and a long tail.
std::vector<TokenId> skewed_tokens(unsigned seed, double p, TokenId v, std::size_t n) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> draw(p);
  std::vector<TokenId> tokens(n);
  for (TokenId& t : tokens) t = static_cast<TokenId>(std::min<int>(draw(rng), v - 1));
  return tokens;
}

class PointModelKinds : public ::testing::TestWithParam<std::optional<std::string>> {};

// Every kind of the follower-only recursion: raw counts at every order, and adjusted counts below
// the top one (whose wildcard levels are gathered whole, never summarised).
INSTANTIATE_TEST_SUITE_P(Kinds, PointModelKinds,
                         ::testing::Values(std::nullopt, std::optional<std::string>("interpolated_kneser_ney")));

TEST_P(PointModelKinds, SummariesAndAnEmptyingMemoScoreAsWholeFollowers) {
  // Skewed tokens: frequent ones give wildcard contexts with hundreds of matched nodes, the kind
  // an emptying memo keeps.
  constexpr TokenId kV = 40;
  const std::vector<TokenId> tokens = skewed_tokens(11, 0.12, kV, 30000);
  const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, 6, kV), GetParam());
  const std::uint32_t depth = model.trie()->depth();
  // Wildcards first, inner and last, dropped tokens, short contexts.
  const std::vector<std::string> rules{"+",    "*+",   "+*+",   "+**+",  "**+",    "+*+*+",
                                       "+*-+", "+*+-", "+-*+*", "++*",   "*+*++",  "+***-"};

  const PointModel whole(model, true);
  const PointModel summarised(model, true, 0, nullptr, true);
  PointModel::Memo kept_memo;
  PointModel::Memo small_memo(300, std::size_t{1} << 20);
  PointModel::Chain whole_chain, summarised_chain;
  for (std::size_t t = 8; t < 2500; ++t) {
    small_memo.clear_if_large();
    kept_memo.clear_if_large();
    const std::span<const TokenId> history = std::span(tokens).first(t);
    small_memo.ask(std::span(tokens).subspan(t, PointModel::kAsked));
    for (const std::string& rule : rules) {
      const RuleContext context = SmoothedTrie::smoothed_context(history, rule, depth);
      // The scored token, and one the summaries were not asked for.
      for (const TokenId w : {tokens[t], static_cast<TokenId>((tokens[t] * 7 + 3) % kV)}) {
        const double expected = whole.probability(context, w, kept_memo, whole_chain);
        const double got = summarised.probability(context, w, small_memo, summarised_chain);
        ASSERT_EQ(got, expected) << "rule " << rule << " at " << t << " token " << w;
      }
    }
  }
  EXPECT_GT(small_memo.generation(), 5u);
  EXPECT_EQ(kept_memo.generation(), 0u);
}

// Top-k lists against the dense distribution, sorted: long chains over skewed tokens put many
// followers near the k-th value at every level, where the scan settles them by count, by a bound
// read level by level downwards, or by their value in a shorter context's list.
TEST_P(PointModelKinds, TopKListsAreTheDenseRanking) {
  constexpr TokenId kV = 120;
  const std::vector<TokenId> tokens = skewed_tokens(3, 0.05, kV, 40000);
  const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, 7, kV), GetParam());
  const std::uint32_t depth = model.trie()->depth();
  const std::vector<std::string> rules{"++++++", "+*++++", "*+++++", "++*+*+", "+-++++", "**++++", "+++"};
  for (const std::uint32_t k : {1u, 5u, 12u}) {
    const PointModel pm(model, true, k);
    PointModel::Memo memo;
    PointModel::Chain chain;
    std::vector<analysis::Ranked> got;
    std::vector<double> dense(kV);
    for (std::size_t t = 6; t < 306; ++t) {
      const std::span<const TokenId> history = std::span(tokens).first(t);
      for (const std::string& rule : rules) {
        const RuleContext context = SmoothedTrie::smoothed_context(history, rule, depth);
        pm.top_k(context, k, memo, chain, got);
        pm.distribution(context, dense);
        std::vector<TokenId> order(kV);
        for (TokenId w = 0; w < kV; ++w) order[w] = w;
        std::stable_sort(order.begin(), order.end(), [&](TokenId a, TokenId b) { return dense[a] > dense[b]; });
        ASSERT_EQ(got.size(), k);
        for (std::size_t i = 0; i < k; ++i) {
          ASSERT_EQ(got[i].token, order[i]) << "rule " << rule << " at " << t << " k " << k << " place " << i;
          ASSERT_NEAR(got[i].p, dense[order[i]], 1e-12 * dense[order[i]]);
        }
      }
    }
  }
}

// The count that the top-k scan compares followers with: every smaller count's bound is below the
// bar, its own is not (evaluated in the same order). Discounts that zero the lower counts, bars at
// a bound exactly, below every bound and above all of them.
TEST(PointModelTopK, LeastCountIsTheFirstCountWhoseBoundReachesTheBar) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto bound = [](const kernel::Discounts& d, double base, double inverse, std::uint64_t c) {
    return base + d.discounted(c) * inverse;
  };
  for (int trial = 0; trial < 4000; ++trial) {
    const kernel::Discounts d{1.5 * unit(rng), 2.5 * unit(rng), 3.5 * unit(rng)};
    const double total = std::floor(1.0 + 5000.0 * unit(rng));
    const double inverse = 1.0 / total;
    const double base = trial % 5 == 0 ? 0.0 : unit(rng);
    double bar = base + unit(rng) * 3000.0 * inverse;
    if (trial % 7 == 0) bar = bound(d, base, inverse, 1 + static_cast<std::uint64_t>(unit(rng) * 3000.0));
    if (trial % 11 == 0) bar = base - 1e-3;
    const std::uint64_t least = analysis::least_count(d, base, inverse, bar);
    ASSERT_GE(least, 1u);
    ASSERT_LT(least, analysis::kNoCount);
    ASSERT_FALSE(bound(d, base, inverse, least) < bar) << trial;
    for (std::uint64_t c = 1; c < least; ++c) ASSERT_LT(bound(d, base, inverse, c), bar) << trial << " count " << c;
  }
  const kernel::Discounts d{0.7, 1.1, 1.4};
  EXPECT_EQ(analysis::least_count(d, 0.5, 1e-9, 0.5 + 1e-9 * 5e9), analysis::kNoCount);
  EXPECT_EQ(analysis::least_count(d, 0.5, 1e-9, 0.5 + 1e-9 * 4e9), 4000000002u);
}

TEST(PointModelMemo, PlannedRulesScoreAsOneRuleAtATime) {
  // The rules' contexts share suffixes (and some are the same context), some are cut to n - 1
  // elements, some are longer than the first histories; a small memo empties between positions.
  constexpr TokenId kV = 30;
  const std::vector<TokenId> tokens = skewed_tokens(5, 0.15, kV, 20000);
  const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, 5, kV), std::nullopt);
  const std::uint32_t depth = model.trie()->depth();
  const std::vector<std::string> rules{"",     "-",    "+",     "-+",     "*+",      "+*+",     "**+",
                                       "+*+*", "+-+",  "++++",  "+++++++", "*+*+*+*", "+**-",    "*"};
  const PointModel whole(model, true);
  const PointModel summarised(model, true, 0, nullptr, true);
  ASSERT_TRUE(summarised.plans_scores());
  const PointModel::RulePlan plan(rules, depth);
  ASSERT_TRUE(plan.usable());
  PointModel::Memo kept_memo;
  PointModel::Memo small_memo(200, std::size_t{1} << 20);
  PointModel::Chain whole_chain, planned_chain;
  std::vector<double> got(rules.size());
  for (std::size_t t = 0; t < 1500; ++t) {
    small_memo.clear_if_large();
    const std::span<const TokenId> history = std::span(tokens).first(t);
    small_memo.ask(std::span(tokens).subspan(t, PointModel::kAsked));
    // The scored token, and one the summaries were not asked for.
    for (const TokenId w : {tokens[t], static_cast<TokenId>((tokens[t] * 7 + 3) % kV)}) {
      summarised.probabilities(plan, history, w, small_memo, planned_chain, got);
      for (std::size_t r = 0; r < rules.size(); ++r) {
        if (rules[r].size() > t) {
          EXPECT_TRUE(std::isnan(got[r])) << "rule " << rules[r] << " at " << t;
          continue;
        }
        const RuleContext context = SmoothedTrie::smoothed_context(history, rules[r], depth);
        const double expected = whole.probability(context, w, kept_memo, whole_chain);
        ASSERT_EQ(got[r], expected) << "rule " << rules[r] << " at " << t << " token " << w;
      }
    }
  }
  EXPECT_GT(small_memo.generation(), 5u);
}

TEST(PointModelMemo, PlannedRulesOfWholeFollowersAreOneRuleAtATimeToTheBit) {
  // Without summaries the plan must change nothing but the order in which contexts are built:
  // the same sums in the same order. Orders down to 1, a vocabulary of one token, and the kind
  // whose lower orders read adjusted counts.
  struct Case {
    std::uint32_t n;
    TokenId v;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases{{1, 3, std::nullopt},  {2, 3, std::nullopt}, {5, 1, std::nullopt},
                                {5, 30, std::nullopt}, {6, 3, std::nullopt}, {5, 30, "interpolated_kneser_ney"},
                                {2, 3, "interpolated_kneser_ney"}};
  const std::vector<std::string> rules{"",   "+",    "*+",   "+*+",  "*+*+", "**+", "+-+",
                                       "-+", "++++", "+*-+", "+**-", "*",    "+++++++"};
  for (const Case& c : cases) {
    const std::vector<TokenId> tokens = skewed_tokens(9, 0.2, c.v, 5000);
    const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, c.n, c.v), c.kind);
    const std::uint32_t depth = model.trie()->depth();
    const PointModel whole(model, true);
    ASSERT_TRUE(whole.plans_scores()) << c.n << " " << c.v;
    const PointModel::RulePlan plan(rules, depth);
    PointModel::Memo planned_memo, kept_memo;
    PointModel::Chain planned_chain, chain;
    std::vector<double> got(rules.size());
    for (std::size_t t = 0; t < 400; ++t) {
      const std::span<const TokenId> history = std::span(tokens).first(t);
      const TokenId w = tokens[t];
      whole.probabilities(plan, history, w, planned_memo, planned_chain, got);
      for (std::size_t r = 0; r < rules.size(); ++r) {
        if (rules[r].size() > t) continue;
        const RuleContext context = SmoothedTrie::smoothed_context(history, rules[r], depth);
        const double expected = whole.probability(context, w, kept_memo, chain);
        // n = 1 leaves Kneser-Ney no continuation counts: every rule gives NaN, as the dense rows.
        if (std::isnan(expected) && std::isnan(got[r])) continue;
        ASSERT_EQ(got[r], expected) << "n " << c.n << " V " << c.v << " rule " << rules[r] << " at " << t;
      }
    }
  }
}

}  // namespace
}  // namespace corvela::testing
