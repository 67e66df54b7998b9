// Scores of the point model's memo paths against its whole-follower path: summaries of wildcard
// contexts (made whole when another token is scored) and a memo emptied again and again (keeping
// its costly entries) give the values of a memo that never empties.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/point_model.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "test_support.hpp"

namespace corvela::testing {
namespace {

using analysis::PointModel;

TEST(PointModelMemo, SummariesAndAnEmptyingMemoScoreAsWholeFollowers) {
  // Skewed tokens: frequent ones give wildcard contexts with hundreds of matched nodes, the kind
  // an emptying memo keeps.
  std::mt19937 rng(11);
  std::geometric_distribution<int> draw(0.12);
  constexpr TokenId kV = 40;
  std::vector<TokenId> tokens(30000);
  for (TokenId& t : tokens) t = static_cast<TokenId>(std::min<int>(draw(rng), kV - 1));
  const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, 6, kV), std::nullopt);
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
        ASSERT_NEAR(got, expected, 1e-12 * expected) << "rule " << rule << " at " << t << " token " << w;
      }
    }
  }
  EXPECT_GT(small_memo.generation(), 5u);
  EXPECT_EQ(kept_memo.generation(), 0u);
}

TEST(PointModelMemo, PlannedRulesScoreAsOneRuleAtATime) {
  // The rules' contexts share suffixes (and some are the same context), some are cut to n - 1
  // elements, some are longer than the first histories; a small memo empties between positions.
  std::mt19937 rng(5);
  std::geometric_distribution<int> draw(0.15);
  constexpr TokenId kV = 30;
  std::vector<TokenId> tokens(20000);
  for (TokenId& t : tokens) t = static_cast<TokenId>(std::min<int>(draw(rng), kV - 1));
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
        ASSERT_NEAR(got[r], expected, 1e-12 * expected) << "rule " << rules[r] << " at " << t << " token " << w;
      }
    }
  }
  EXPECT_GT(small_memo.generation(), 5u);
}

}  // namespace
}  // namespace corvela::testing
