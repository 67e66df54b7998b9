// Smoothing models: Kneser-Ney estimation and probabilities, stupid backoff, and CACHE_S identity.
#include <gtest/gtest.h>

#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/stupid_backoff.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace corvela::testing {
namespace {

// A model like `m` with some parameters changed by `edit` (as if loaded from another file): a
// new model, with an id of its own.
template <class Edit>
std::unique_ptr<ModifiedBackoffKneserNey> edited(const ModifiedBackoffKneserNey& m, Edit edit) {
  KneserNeyParameters p = m.parameters();
  edit(p);
  return std::make_unique<ModifiedBackoffKneserNey>(std::move(p));
}

using Vec = std::vector<double>;

// Trie of the windows (0, 1, 0), (1, 0, 2), (0, 2, 0), (2, 0, 1); V = 3; every count of counts
// below 4, so every discount is a default.
std::shared_ptr<const Corvela> worked_trie(std::uint64_t root_capacity = 3) {
  return fit({0, 1, 0, 2, 0, 1}, 3, root_capacity);
}

void expect_close(const Vec& actual, const Vec& expected, double tol = 1e-15) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "entry " << i;
}

std::vector<LoggedRecord> smoothing_records(const CapturingSink& sink) {
  std::vector<LoggedRecord> out;
  for (const auto& r : sink.records) {
    if (r.target == log::kSmoothing) out.push_back(r);
  }
  return out;
}

bool cached(const Smoothing& m, const Corvela& trie, const RuleContext& c) {
  return CACHE_S().get({m.id(), trie.id(), c}) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Estimation

TEST(KneserNeyEstimation, WorkedExampleParametersAndLog) {
  auto trie = worked_trie();
  auto sink = CapturingSink::install();
  auto m = ModifiedBackoffKneserNey::new_(trie);
  log::set_sink(nullptr);

  EXPECT_EQ(m->d1(), (Vec{0.1, 0.1, 0.1}));
  EXPECT_EQ(m->d2(), (Vec{0.2, 0.2, 0.2}));
  EXPECT_EQ(m->d3(), (Vec{0.3, 0.3, 0.3}));
  EXPECT_EQ(m->unigram(), (Vec{0.5, 0.25, 0.25}));
  EXPECT_EQ(m->vocabulary_size(), 3u);

  const auto recs = smoothing_records(*sink);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].message, "----- Calculating d values for smoothing -----");
  EXPECT_TRUE(recs[1].message.starts_with("Time taken: ")) << recs[1].message;
  EXPECT_EQ(recs[2].message,
            "Smoothing calculated, d1: [0.1, 0.1, 0.1], d2: [0.2, 0.2, 0.2], d3: [0.3, 0.3, 0.3], uniform: 0.3333");
  EXPECT_EQ(recs[3].message, "Sum of unigrams: 1.0000");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recs[i].level, log::Level::info);
  EXPECT_EQ(recs[3].level, log::Level::debug);
}

TEST(KneserNeyEstimation, SumOfUnigramsOnlyWhenDebugIsEnabled) {
  auto trie = worked_trie();
  auto sink = CapturingSink::install();
  sink->max_level = log::Level::info;
  ModifiedBackoffKneserNey::new_(trie);
  log::set_sink(nullptr);
  const auto recs = smoothing_records(*sink);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[2].message.starts_with("Smoothing calculated")) << recs[2].message;
}

// Depth-2 counts of counts n1..n4 = 10, 5, 2, 1 (and one node of count 5, which is not tallied):
// entry 1 is 0.5, 1.4, 2.0; depth 1 has no node of count 1..4, so entry 0 takes the defaults.
TEST(KneserNeyEstimation, DiscountsFromCountsOfCounts) {
  std::vector<std::uint32_t> child_counts;
  for (std::uint32_t c : {1u, 2u, 3u, 4u, 5u}) {
    const int copies = c == 1 ? 10 : c == 2 ? 5 : c == 3 ? 2 : 1;
    for (int i = 0; i < copies; ++i) child_counts.push_back(c);
  }
  const auto children = static_cast<std::uint32_t>(child_counts.size());  // 19
  Corvela::LevelData l1, l2;
  std::uint32_t sum = 0;
  for (std::uint32_t c : child_counts) sum += c;
  for (std::uint32_t k = 0; k < 20; ++k) {
    l1.key.push_back(static_cast<TokenId>(k));
    l1.count.push_back(k == 0 ? sum : 0);
    l1.first_child.push_back(k == 0 ? 0 : children);
  }
  l1.first_child.push_back(children);
  for (std::uint32_t j = 0; j < children; ++j) {
    l2.key.push_back(static_cast<TokenId>(j));
    l2.count.push_back(child_counts[j]);
  }
  auto trie = Corvela::from_levels(2, sum, {l1, l2});
  auto m = ModifiedBackoffKneserNey::new_(trie);

  ASSERT_EQ(m->d1().size(), 2u);
  EXPECT_DOUBLE_EQ(m->d1()[1], 0.5);
  EXPECT_DOUBLE_EQ(m->d2()[1], 1.4);
  EXPECT_DOUBLE_EQ(m->d3()[1], 2.0);
  EXPECT_EQ(m->d1()[0], 0.1);
  EXPECT_EQ(m->d2()[0], 0.2);
  EXPECT_EQ(m->d3()[0], 0.3);
  // Every w2 below 19 has the single predecessor 0.
  ASSERT_EQ(m->unigram().size(), 20u);
  for (std::size_t w = 0; w < 19; ++w) EXPECT_NEAR(m->unigram()[w], 1.0 / 19, 1e-16);
  EXPECT_EQ(m->unigram()[19], 0.0);
}

// A trie read from a file may repeat keys; the predecessor sets still hold distinct tokens.
TEST(KneserNeyEstimation, RepeatedKeysCountEachPredecessorOnce) {
  struct Case {
    Corvela::LevelData l1, l2;
  };
  const std::vector<Case> cases{
      // Root children 0, 1, 1, 3: node 0 -> {1}, first node 1 -> {2}, second node 1 -> {2, 3}.
      {{{0, 1, 1, 3}, {1, 1, 2, 0}, {0, 1, 2, 4, 4}}, {{1, 2, 2, 3}, {1, 1, 1, 1}, {}}},
      // Root children 0, 1: node 0 -> {1}, node 1 -> {2, 2, 3}.
      {{{0, 1, 2, 3}, {1, 3, 0, 0}, {0, 1, 4, 4, 4}}, {{1, 2, 2, 3}, {1, 1, 1, 1}, {}}},
  };
  for (const Case& c : cases) {
    auto m = ModifiedBackoffKneserNey::new_(Corvela::from_levels(2, 4, {c.l1, c.l2}));
    // S(1) = {0}, S(2) = {1}, S(3) = {1}: s = 3.
    expect_close(m->unigram(), {0.0, 1.0 / 3, 1.0 / 3, 1.0 / 3});
  }
}

TEST(KneserNeyEstimation, EdgeCases) {
  struct Case {
    const char* name;
    std::shared_ptr<const Corvela> trie;
    Vec d1, d2, d3, unigram;
    std::vector<std::string> messages;  // "*" matches the time line
  };
  const double third = 1.0 / 3;
  const std::vector<Case> cases{
      {"empty vocabulary: no info lines, zero discounts",
       Corvela::new_(3, 0),
       {0, 0, 0},
       {0, 0, 0},
       {0, 0, 0},
       {},
       {"Sum of unigrams: 0.0000"}},
      {"no windows counted, N = 0: empty vectors are logged",
       Corvela::new_(0, 3),
       {},
       {},
       {},
       {0, 0, 0},
       {"----- Calculating d values for smoothing -----", "*",
        "Smoothing calculated, d1: [], d2: [], d3: [], uniform: 0.3333", "Sum of unigrams: 0.0000"}},
      // Depth-1 counts 1, 2, 3, 4: Y = 1/3; no depth-2 nodes, so the unigram stays all zeros.
      {"N = 1",
       fit({0, 1, 1, 2, 2, 2, 3, 3, 3, 3}, 1, 0),
       {1 - (2 * third) * 1.0},
       {2 - (3 * third) * 1.0},
       {3 - (4 * third) * 1.0},
       {0, 0, 0, 0},
       {"----- Calculating d values for smoothing -----", "*",
        "Smoothing calculated, d1: [0.33333333333333337], d2: [1.0], d3: [1.6666666666666667], uniform: 0.2500",
        "Sum of unigrams: 0.0000"}},
      // Pre-made ids that never start a window count in V only.
      {"pre-made root children",
       worked_trie(10),
       {0.1, 0.1, 0.1},
       {0.2, 0.2, 0.2},
       {0.3, 0.3, 0.3},
       {0.5, 0.25, 0.25, 0, 0, 0, 0, 0, 0, 0},
       {"----- Calculating d values for smoothing -----", "*",
        "Smoothing calculated, d1: [0.1, 0.1, 0.1], d2: [0.2, 0.2, 0.2], d3: [0.3, 0.3, 0.3], uniform: 0.1000",
        "Sum of unigrams: 1.0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = CapturingSink::install();
    auto m = ModifiedBackoffKneserNey::new_(c.trie);
    log::set_sink(nullptr);
    EXPECT_EQ(m->d1(), c.d1);
    EXPECT_EQ(m->d2(), c.d2);
    EXPECT_EQ(m->d3(), c.d3);
    EXPECT_EQ(m->unigram(), c.unigram);
    EXPECT_EQ(m->vocabulary_size(), c.trie->vocabulary_size());
    const auto recs = smoothing_records(*sink);
    ASSERT_EQ(recs.size(), c.messages.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (c.messages[i] == "*") {
        EXPECT_TRUE(recs[i].message.starts_with("Time taken: ")) << recs[i].message;
      } else {
        EXPECT_EQ(recs[i].message, c.messages[i]);
      }
    }
  }
}

// Shards split by first token (odd and even ids here) hold disjoint nodes: their figures add up to
// the whole trie's, and the model from the sums is the whole trie's model bit for bit.
TEST(KneserNeyEstimation, ShardFiguresAddUpToTheWholeTrie) {
  std::vector<TokenId> tokens(4000);
  std::uint32_t x = 12345;
  for (TokenId& t : tokens) {
    x = x * 1103515245u + 12345u;
    t = static_cast<TokenId>((x >> 16) % 11 % (1 + (x >> 8) % 7));  // skewed, so counts 1..4 all occur
  }
  const std::uint32_t n = 4;
  const auto whole = Corvela::fit(tokens, n, 16, std::nullopt);
  std::vector<TokenId> root(16), even, odd;
  for (TokenId k = 0; k < 16; ++k) {
    root[k] = k;
    (k % 2 ? odd : even).push_back(k);
  }
  KneserNeyStatistics sum = ModifiedBackoffKneserNey::statistics(*whole);
  for (auto& row : sum.counts_of_counts) row = {0, 0, 0, 0};
  std::fill(sum.predecessors.begin(), sum.predecessors.end(), 0);
  std::uint32_t windows = 0;
  for (const auto& owned : {even, odd}) {
    const auto shard = Corvela::fit_shard(tokens, n, owned, root, std::nullopt);
    ASSERT_EQ(shard->vocabulary_size(), whole->vocabulary_size());
    windows += shard->root_count();
    const KneserNeyStatistics s = ModifiedBackoffKneserNey::statistics(*shard);
    for (std::size_t z = 0; z < n; ++z) {
      for (std::size_t i = 0; i < 4; ++i) sum.counts_of_counts[z][i] += s.counts_of_counts[z][i];
    }
    for (std::size_t w = 0; w < s.predecessors.size(); ++w) sum.predecessors[w] += s.predecessors[w];
  }
  EXPECT_EQ(windows, whole->root_count());
  const KneserNeyStatistics expected = ModifiedBackoffKneserNey::statistics(*whole);
  EXPECT_EQ(sum.counts_of_counts, expected.counts_of_counts);
  EXPECT_EQ(sum.predecessors, expected.predecessors);
  const auto from_sum = ModifiedBackoffKneserNey::from_statistics(sum);
  const auto direct = ModifiedBackoffKneserNey::new_(whole);
  EXPECT_NE(direct->d1().back(), 0.1);  // estimated, not the defaults
  EXPECT_EQ(from_sum->d1(), direct->d1());
  EXPECT_EQ(from_sum->d2(), direct->d2());
  EXPECT_EQ(from_sum->d3(), direct->d3());
  EXPECT_EQ(from_sum->unigram(), direct->unigram());
}

TEST(KneserNeyEstimation, SecondTokenOutsideTheVocabularyIsAnIndexError) {
  auto trie = fit({0, 5}, 2, 0);  // V = 1, depth-2 node (0, 5)
  EXPECT_EQ(error_text<IndexError>([&] { ModifiedBackoffKneserNey::new_(trie); }),
            "index out of bounds: the len is 1 but the index is 5");
}

// ---------------------------------------------------------------------------------------------
// Kneser-Ney probabilities

TEST(KneserNey, WorkedExampleRows) {
  auto trie = worked_trie();
  auto m = ModifiedBackoffKneserNey::new_(trie);
  m->reset_cache(*trie);
  // (2, 0) first: it computes (0) on the way and must back off to it, not to (2).
  const std::vector<std::pair<RuleContext, Vec>> rows{
      {ctx({2, 0}), {0.005, 0.9475, 0.0475}},
      {ctx({2}), {0.95, 0.025, 0.025}},
      {ctx({0}), {0.05, 0.475, 0.475}},
      {ctx({}), {0.5, 0.25, 0.25}},
  };
  for (const auto& [context, expected] : rows) {
    SCOPED_TRACE(::testing::PrintToString(context));
    auto r = m->smoothing(trie, context);
    expect_close(*r, expected);
    EXPECT_EQ(m->smoothing(trie, context), r) << "second call is served from the cache";
  }
  EXPECT_EQ(CACHE_S().size(), 4u);
}

TEST(KneserNey, EmptyContextIsACopyOfTheUnigramEvenWhenNotCached) {
  auto trie = worked_trie();
  auto m = ModifiedBackoffKneserNey::new_(trie);
  CACHE_S().clear();
  auto r = m->smoothing(trie, {});
  EXPECT_EQ(*r, m->unigram());
  EXPECT_NE(r->data(), m->unigram().data());
  EXPECT_EQ(CACHE_S().size(), 1u);
  EXPECT_TRUE(cached(*m, *trie, {}));
}

// Nothing follows a context of N positions or an unseen one: it takes the shorter context's values.
TEST(KneserNey, ContextWithoutFollowersEqualsItsShorterContext) {
  auto trie = worked_trie();
  auto m = ModifiedBackoffKneserNey::new_(trie);
  m->reset_cache(*trie);
  EXPECT_EQ(*m->smoothing(trie, ctx({0, 1, 0})), *m->smoothing(trie, ctx({1, 0})));
  EXPECT_EQ(*m->smoothing(trie, ctx({1, 1})), *m->smoothing(trie, ctx({1})));
  EXPECT_EQ(*m->smoothing(trie, ctx({W, W, W, W})), *m->smoothing(trie, ctx({W, W, W})));
}

// With discounts chosen per context length: a wildcard context uses the entry of its full length,
// a count of 5 is discounted like a count of 3, and a count of 0 keeps only gamma * L.
TEST(KneserNey, DiscountsFollowCountAndFullContextLength) {
  {
    auto trie = worked_trie();
    auto m = ModifiedBackoffKneserNey::new_(trie);
    m = edited(*m, [](KneserNeyParameters& p) { p.d1 = {0.9, 0.5, 0.25}; });
    m = edited(*m, [](KneserNeyParameters& p) { p.d2 = {0.9, 1.0, 0.9}; });
    m = edited(*m, [](KneserNeyParameters& p) { p.d3 = {0.9, 0.9, 0.9}; });
    m->reset_cache(*trie);
    // (*): counts (2, 1, 1), T = 4, three ids seen once: gamma = 0.5 * 3 / 4.
    expect_close(*m->smoothing(trie, ctx({W})), {0.4375, 0.21875, 0.21875});
    // (0): counts (0, 1, 1), T = 2, gamma = 0.5 * 2 / 2, L = unigram (0.5, 0.25, 0.25).
    // (*, 0): the same counts at length 2, gamma = 0.25 * 2 / 2, L = result of (0), not of (*).
    expect_close(*m->smoothing(trie, ctx({W, 0})), {0.0625, 0.46875, 0.46875});
  }
  {
    auto trie = fit({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2}, 2, 3);  // (0) is followed by 1 five times, by 2 once
    auto m = ModifiedBackoffKneserNey::new_(trie);
    m = edited(*m, [](KneserNeyParameters& p) { p.d1 = {0.9, 0.25}; });
    m = edited(*m, [](KneserNeyParameters& p) { p.d2 = {0.9, 0.5}; });
    m = edited(*m, [](KneserNeyParameters& p) { p.d3 = {0.9, 0.75}; });
    m->reset_cache(*trie);
    expect_close(m->unigram(), {1.0 / 3, 1.0 / 3, 1.0 / 3});
    const double gamma = (0.25 + 0.75) / 6;
    expect_close(*m->smoothing(trie, ctx({0})), {gamma / 3, gamma / 3 + (5 - 0.75) / 6, gamma / 3 + (1 - 0.25) / 6});
  }
}

TEST(KneserNey, IndexErrorsLeaveShorterContextsCached) {
  {
    auto trie = worked_trie(4);  // id 3 starts no window
    auto m = ModifiedBackoffKneserNey::new_(trie);
    m = edited(*m, [](KneserNeyParameters& p) { p.d1 = {0.1}; });  // as if loaded from a file of a model with N = 1
    m->reset_cache(*trie);
    // (0, 1) fails in its shorter context (1), the first one of length 1 with followers.
    EXPECT_EQ(error_text<IndexError>([&] {
                m->smoothing(trie, ctx({0, 1}));
              }),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_TRUE(cached(*m, *trie, {}));
    EXPECT_FALSE(cached(*m, *trie, ctx({1})));
    EXPECT_FALSE(cached(*m, *trie, ctx({0, 1})));
    // A context without followers needs no discount.
    EXPECT_EQ(*m->smoothing(trie, ctx({3})), m->unigram());
    // Any of the three vectors may be the short one.
    m = edited(*m, [](KneserNeyParameters& p) { p.d1 = {0.1, 0.1, 0.1}; });
    m = edited(*m, [](KneserNeyParameters& p) { p.d3 = {0.3}; });
    m->reset_cache(*trie);
    EXPECT_EQ(error_text<IndexError>([&] { m->smoothing(trie, ctx({0})); }),
              "index out of bounds: the len is 1 but the index is 1");
  }
  {
    auto trie = worked_trie();
    auto m = ModifiedBackoffKneserNey::new_(trie);
    m = edited(*m, [](KneserNeyParameters& p) { p.unigram = {0.5, 0.5}; });  // shorter than the trie's vocabulary
    m->reset_cache(*trie);
    EXPECT_EQ(error_text<IndexError>([&] {
                m->smoothing(trie, ctx({2, 0}));
              }),
              "index out of bounds: the len is 2 but the index is 2");
    EXPECT_FALSE(cached(*m, *trie, ctx({0})));
    EXPECT_FALSE(cached(*m, *trie, ctx({2, 0})));
    EXPECT_EQ(CACHE_S().size(), 1u);
    // Longer than needed is fine: only the first V entries are read.
    m = edited(*m, [](KneserNeyParameters& p) { p.unigram = {0.5, 0.25, 0.25, 7.0}; });
    m->reset_cache(*trie);
    expect_close(*m->smoothing(trie, ctx({2})), {0.95, 0.025, 0.025});
    EXPECT_EQ(m->smoothing(trie, ctx({1, 1}))->size(), 3u);
  }
}

// ---------------------------------------------------------------------------------------------
// Stupid backoff

TEST(StupidBackoff, WorkedExample) {
  auto trie = worked_trie();
  StupidBackoff m(StupidBackoff::kDefaultBackoffFactor, trie->vocabulary_size());
  m.reset_cache(*trie);
  const std::vector<std::pair<RuleContext, Vec>> rows{
      {ctx({2, 0}), {0.08, 1, 0.2}},
      {ctx({2}), {1, 0.1, 0.1}},
      {ctx({0}), {0.2, 0.5, 0.5}},
      {ctx({}), {0.5, 0.25, 0.25}},
  };
  for (const auto& [context, expected] : rows) {
    SCOPED_TRACE(::testing::PrintToString(context));
    expect_close(*m.smoothing(trie, context), expected);
  }
}

TEST(StupidBackoff, BacksOffToTheContextWithoutItsFirstToken) {
  auto trie = fit({0, 1, 2, 0, 1}, 2, 5);  // bigrams 01, 12, 20, 01; ids 3, 4 pre-made only
  StupidBackoff m(0.4, trie->vocabulary_size());
  CACHE_S().clear();  // before any reset: the empty context is still the first-token frequencies
  const Vec base{0.5, 0.25, 0.25, 0, 0};
  expect_close(*m.smoothing(trie, {}), base);
  // (0, 2) is followed by nothing: 0.4 times the scores of (2), not of (0). (2) is followed by 0.
  expect_close(*m.smoothing(trie, ctx({2})), {1, 0.1, 0.1, 0, 0});
  expect_close(*m.smoothing(trie, ctx({0, 2})), {0.4, 0.04, 0.04, 0, 0});
  // An id that starts no window: T = 0 and every score is 0.4 times the base.
  expect_close(*m.smoothing(trie, ctx({4})), {0.2, 0.1, 0.1, 0, 0});
  StupidBackoff keep(1.0, trie->vocabulary_size());
  expect_close(*keep.smoothing(trie, ctx({0, 2})), {1, 0.25, 0.25, 0, 0});
}

TEST(StupidBackoff, TrieWithoutWindowsHasAZeroBase) {
  auto trie = fit({0}, 2, 3);
  StupidBackoff m(0.4, trie->vocabulary_size());
  m.reset_cache(*trie);
  EXPECT_EQ(*m.smoothing(trie, {}), Vec(3, 0.0));
}

TEST(StupidBackoff, BaseLengthComesFromTheModel) {
  auto trie = worked_trie();
  StupidBackoff short_base(0.4, 2);
  short_base.reset_cache(*trie);
  EXPECT_EQ(error_text<IndexError>([&] { short_base.smoothing(trie, ctx({0})); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(CACHE_S().size(), 1u);
  StupidBackoff long_base(0.4, 5);
  long_base.reset_cache(*trie);
  EXPECT_EQ(long_base.smoothing(trie, {})->size(), 5u);
  expect_close(*long_base.smoothing(trie, {}), {0.5, 0.25, 0.25, 0, 0});
  expect_close(*long_base.smoothing(trie, ctx({0})), {0.2, 0.5, 0.5});
}

// ---------------------------------------------------------------------------------------------
// CACHE_S and model identity

TEST(SmoothingCache, ResetLeavesOnlyTheBaseEntry) {
  auto trie = worked_trie();
  auto kn = ModifiedBackoffKneserNey::new_(trie);
  StupidBackoff sb(0.4, 3);
  kn->reset_cache(*trie);
  kn->smoothing(trie, ctx({2, 0}));
  EXPECT_EQ(CACHE_S().size(), 3u);

  auto sink = CapturingSink::install();
  sb.reset_cache(*trie);
  kn->reset_cache(*trie);
  log::set_sink(nullptr);
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].message, "----- Resetting stupid backoff cache -----");
  EXPECT_EQ(sink->records[1].message, "----- Resetting smoothing cache -----");
  for (const auto& r : sink->records) {
    EXPECT_EQ(r.level, log::Level::info);
    EXPECT_EQ(r.target, log::kSmoothing);
  }
  EXPECT_EQ(CACHE_S().size(), 1u);
  EXPECT_TRUE(cached(*kn, *trie, {}));
  EXPECT_FALSE(cached(sb, *trie, {}));

  auto empty = Corvela::new_(3, 0);
  auto kn_empty = ModifiedBackoffKneserNey::new_(empty);
  kn_empty->reset_cache(*empty);
  EXPECT_EQ(CACHE_S().size(), 1u);
  EXPECT_TRUE(kn_empty->smoothing(empty, {})->empty());
}

TEST(SmoothingCache, ModelsAndTriesNeverShareEntries) {
  auto trie = worked_trie();
  auto other_trie = fit({0, 1, 2, 0, 1}, 3, 3);
  auto kn = ModifiedBackoffKneserNey::new_(trie);
  auto kn2 = ModifiedBackoffKneserNey::new_(trie);
  kn2 = edited(*kn2, [](KneserNeyParameters& p) { p.d1 = {0.5, 0.5, 0.5}; });
  StupidBackoff sb(0.4, 3);
  EXPECT_NE(kn->id(), kn2->id());
  EXPECT_NE(kn->id(), sb.id());

  kn->reset_cache(*trie);
  expect_close(*sb.smoothing(trie, {}), {0.5, 0.25, 0.25});
  expect_close(*kn->smoothing(trie, ctx({0})), {0.05, 0.475, 0.475});
  expect_close(*sb.smoothing(trie, ctx({0})), {0.2, 0.5, 0.5});
  expect_close(*kn2->smoothing(trie, ctx({0})), {0.25, 0.375, 0.375});
  // On the other trie the only window starting with 0 continues with 1; each id starts one window.
  expect_close(*sb.smoothing(other_trie, ctx({0})), {0.4 / 3, 1, 0.4 / 3});
  // Equal contexts built separately hit one entry; a wildcard makes a different one.
  EXPECT_EQ(kn->smoothing(trie, ctx({0})), kn->smoothing(trie, RuleContext{TokenId{0}}));
  EXPECT_NE(*kn->smoothing(trie, ctx({W})), *kn->smoothing(trie, ctx({0})));
}

TEST(SmoothingCache, ReturnedVectorOutlivesTheReset) {
  auto trie = worked_trie();
  auto kn = ModifiedBackoffKneserNey::new_(trie);
  kn->reset_cache(*trie);
  auto r = kn->smoothing(trie, ctx({2, 0}));
  const Vec before = *r;
  kn->reset_cache(*trie);
  EXPECT_FALSE(cached(*kn, *trie, ctx({2, 0})));
  EXPECT_EQ(*r, before);
}

}  // namespace
}  // namespace corvela::testing
