// Rulesets generated from the three alphabets, and rules applied to histories.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "trie/rules.hpp"
#include "util/error.hpp"

namespace corvela::testing {
namespace {

// Checks the generator of rulesets against a table of expected lists and sizes, then its limits on
// length, and last how a rule is laid over the end of a token history. Lists are compared entry by
// entry, so the order of the generated rules counts too.
const std::vector<std::string>& kFull = kFullAlphabet;
const std::vector<std::string>& kSuffix = kSuffixAlphabet;
const std::vector<std::string>& kSubgram = kSubgramAlphabet;

using Rules = std::vector<std::string>;

TEST(CalculateRuleset, ReferenceTable) {
  const Rules full3{"-", "+", "+-", "++", "+*", "+--", "+-+", "++-", "+++", "++*", "+*-", "+*+", "+**"};
  struct Row {
    const std::vector<std::string>* alphabet;
    std::uint32_t length;
    Rules expected;  // empty: only the size is checked
    std::size_t size;
  };
  // The subgram sizes are 2^length and the suffix alphabet gives one rule per length. In the full
  // lists no "*" directly follows a "-": of the 27 strings of length 4 that begin with "+", 6
  // contain "-*", so 21 join the 13 shorter rules and make 34.
  const std::vector<Row> rows{
      {&kFull, 1, {"+", "-"}, 2},
      {&kFull, 2, {"-", "+", "+-", "++", "+*"}, 5},
      {&kFull, 3, full3, 13},
      {&kFull, 4, {}, 34},
      {&kFull, 5, {}, 89},
      {&kSuffix, 1, {"+"}, 1},
      {&kSuffix, 4, {"+", "++", "+++", "++++"}, 4},
      {&kSubgram, 1, {"+", "-"}, 2},
      {&kSubgram, 2, {"-", "+", "+-", "++"}, 4},
      {&kSubgram, 3, {"-", "+", "+-", "++", "+--", "+-+", "++-", "+++"}, 8},
      {&kSubgram, 4, {}, 16},
      {&kSubgram, 5, {}, 32},
  };
  for (const Row& row : rows) {
    const Rules got = _calculate_ruleset(row.length, *row.alphabet);
    EXPECT_EQ(got.size(), row.size) << (*row.alphabet)[0] << row.alphabet->size() << " L=" << row.length;
    if (!row.expected.empty()) {
      EXPECT_EQ(got, row.expected) << "L=" << row.length;
    }
  }
  // Longer rulesets start with the shorter ones, and every rule of length >= 2 starts with "+".
  const Rules full5 = _calculate_ruleset(5, kFull);
  // This form of std::equal does not check lengths, so full5 must hold at least the 13 entries of
  // full3; the table puts it at 89.
  EXPECT_TRUE(std::equal(full3.begin(), full3.end(), full5.begin()));
  for (const auto& r : full5) {
    if (r.size() >= 2) {
      EXPECT_EQ(r[0], '+') << r;
    }
  }
  for (const auto& r : _calculate_ruleset(6, kSubgram)) EXPECT_EQ(r.find('*'), std::string::npos);
}

TEST(CalculateRuleset, DegenerateLengths) {
  EXPECT_TRUE(_calculate_ruleset(0, kFull).empty());
  // The largest 32-bit length yields an empty ruleset, while the length one below it is refused in
  // the next test.
  EXPECT_TRUE(_calculate_ruleset(0xFFFFFFFFu, kFull).empty());
  EXPECT_EQ(_calculate_ruleset(1000, kSuffix).size(), 1000u);
}

TEST(CalculateRuleset, RefusesLengthsWhoseCandidatesCannotBeHeld) {
  try {
    _calculate_ruleset(40, kFull);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Ruleset length 40 is too large"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("at most 14"), std::string::npos) << e.what();
  }
  EXPECT_THROW(_calculate_ruleset(0xFFFFFFFEu, kSuffix), Error);
  EXPECT_THROW(_calculate_ruleset(100, kSubgram), Error);
  // Length 14, the limit named in the message, must itself be accepted without an exception.
  EXPECT_EQ(_calculate_ruleset(14, kFull).size(), _calculate_ruleset(14, kFull).size());
}

// A rule of k bytes is laid over the last k tokens: "+" keeps its token, "*" puts a wildcard there
// and "-" drops it. For "+*-" the window is 6 7 8, which gives 6 and a wildcard.
TEST(PreprocessRuleContext, RulesTurnTheHistoryTailIntoPatterns) {
  const std::vector<TokenId> history{5, 6, 7, 8};
  struct Row {
    std::string rule;
    RuleContext expected;
  };
  const std::vector<Row> rows{
      {"+", ctx({8})},
      {"++", ctx({7, 8})},
      {"+*-", ctx({6, W})},
      {"+-+", ctx({6, 8})},
      {"*", ctx({W})},
      {"-", ctx({})},
      {"", ctx({})},
      {"++++", ctx({5, 6, 7, 8})},  // the whole history
      {"x?+", ctx({6, 7, 8})},      // any other character keeps its token
      {"\xc3\xa9+", ctx({6, 7})},   // "é+" is 3 bytes: window 6 7 8, two characters
  };
  for (const Row& row : rows) EXPECT_EQ(_preprocess_rule_context(history, row.rule), row.expected) << row.rule;
}

}  // namespace
}  // namespace corvela::testing
