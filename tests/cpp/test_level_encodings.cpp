// Every reader through a second level encoding: a trie copied into InterleavedLevel (test-only,
// no spans) must answer every query exactly as the plain trie it was copied from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/batch.hpp"
#include "interleaved_level.hpp"
#include "smoothed_trie/shard.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/registry.hpp"
#include "test_support.hpp"
#include "trie/trie_caches.hpp"
#include "trie/trie_file.hpp"

namespace corvela::testing {
namespace {

// Rebuilds a plain trie in a second level layout and puts the same questions to both. Tries come
// from fitting token sequences or, for extreme counts, from hand-written levels; each travels with
// tokens from which query contexts are drawn under a fixed seed. The raw count readers are
// compared first, then smoothed models and batch scores built on them, and last the check of child
// links is fed damaged arrays. The root is no level: levels start at depth 1 and its count is
// passed separately.
std::shared_ptr<const Corvela> interleaved_copy(const Corvela& plain) {
  std::vector<InterleavedLevel> levels;
  for (std::uint32_t d = 1; d <= plain.depth(); ++d) {
    const PlainLevel& l = plain.plain_level(d);
    std::vector<InterleavedLevel::Node> nodes;
    for (std::uint32_t i = 0; i < l.size(); ++i) nodes.push_back({l.count(i), l.key(i)});
    const auto links = l.first_child_span();
    levels.emplace_back(std::move(nodes), std::vector<std::uint32_t>(links.begin(), links.end()));
  }
  return Corvela::from_encoded(plain.n_gram_max_length(), plain.root_count(), std::move(levels), nullptr, false);
}

// A trie from explicit levels, for counts no fit makes.
std::shared_ptr<const Corvela> from_arrays(std::uint32_t n, std::uint32_t root_count,
                                           std::vector<std::vector<TokenId>> keys,
                                           std::vector<std::vector<std::uint32_t>> counts,
                                           std::vector<std::vector<std::uint32_t>> links) {
  // The three outer vectors run in parallel, one entry per depth, and keys sets the number of
  // levels, so counts and links need an entry for each depth too; the deepest passes an empty
  // links entry.
  std::vector<LevelData> levels(keys.size());
  for (std::size_t d = 0; d < keys.size(); ++d) {
    levels[d].key.assign(keys[d].begin(), keys[d].end());
    levels[d].count.assign(counts[d].begin(), counts[d].end());
    levels[d].first_child.assign(links[d].begin(), links[d].end());
  }
  return Corvela::from_levels(n, root_count, std::move(levels));
}

std::vector<TokenId> random_tokens(std::size_t length, unsigned alphabet, bool skewed, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TokenId> tokens(length);
  // The skewed draw first picks a bound from 1 to alphabet and then a token below it. With
  // alphabet 60, token 0 is possible under every bound, while token 59 needs the bound 60 and then
  // comes up once in 60, about once in 3600 draws.
  for (auto& t : tokens) t = static_cast<TokenId>(skewed ? rng() % (1 + rng() % alphabet) : rng() % alphabet);
  return tokens;
}

// Equal entry by entry, NaN matching NaN (a trie without windows has no distribution).
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  // The form with both end iterators also returns false when the lengths differ, so a missing
  // entry cannot pass.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

bool same(const RuleDistributions& a, const RuleDistributions& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_values(x.second, y.second); });
}

struct Case {
  std::string name;
  std::shared_ptr<const Corvela> trie;
  std::vector<TokenId> tokens;  // the fitted sequence, or tokens below V to query with
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto fitted = [&](std::string name, std::vector<TokenId> tokens, std::uint32_t n, std::uint64_t v) {
    out.push_back({std::move(name), fit(tokens, n, v), tokens});
  };
  fitted("skewed n=4", random_tokens(3000, 60, true, 5), 4, 60);
  fitted("uniform n=3", random_tokens(2000, 7, false, 6), 3, 7);
  fitted("V=1", std::vector<TokenId>(50, 0), 3, 1);
  fitted("n=1", random_tokens(200, 9, false, 7), 1, 9);
  fitted("n=2 premade ids beyond the text", random_tokens(300, 5, false, 8), 2, 12);
  // Nothing was fitted here, so the tokens are written out: patterns() takes a remainder by their
  // number and needs at least one.
  out.push_back({"empty", Corvela::new_(3, 4), {0, 1, 2, 3, 1}});
  // Counts near 2^32: two root children whose counts add up to the root count, one level below.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max() - 3;
  // big is 4294967292. The root's children hold 4294967290 and 2, adding up to big; links {0, 2,
  // 3} give the first one entries 0 and 1 of the next level (4294967289 + 1) and the second one
  // entry 2 (count 2). Sums over a wildcard therefore come within three of the 32-bit limit.
  out.push_back({"counts near 2^32",
                 from_arrays(2, big, {{0, 1}, {0, 1, 1}}, {{big - 2, 2}, {big - 3, 1, 2}}, {{0, 2, 3}, {}}),
                 {0, 1, 0, 0, 1}});
  return out;
}

std::vector<RuleContext> patterns(const std::vector<TokenId>& tokens, std::uint32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<RuleContext> out{{}, ctx({W}), ctx({W, W})};
  for (int trial = 0; trial < 60; ++trial) {
    RuleContext p;
    // Lengths run from 0 to n + 1, so some contexts can be longer than the longest n-gram of the
    // trie.
    const std::size_t len = rng() % (n + 2);
    for (std::size_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {
        p.emplace_back(std::nullopt);
      } else {
        // Drawing from the sequence rather than from the alphabet favours frequent tokens; the
        // combination itself may never occur in the text.
        p.emplace_back(tokens[rng() % tokens.size()]);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(LevelEncodings, CountsNodeListsAndCountMapsAgree) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto plain = c.trie;
    const auto other = interleaved_copy(*plain);
    // If the copy came out as a plain trie, the checks below would compare one encoding with
    // itself.
    ASSERT_FALSE(other->plain());
    EXPECT_EQ(other->count_nodes(), plain->count_nodes());
    EXPECT_EQ(other->node_count(), plain->node_count());
    EXPECT_EQ(trie_file::serialize(*other), trie_file::serialize(*plain));
    for (const RuleContext& p : patterns(c.tokens, plain->n_gram_max_length(), 3)) {
      EXPECT_EQ(other->get_count(p), plain->get_count(p));
      EXPECT_EQ(other->get_node_list(p)->ranges, plain->get_node_list(p)->ranges);
      const auto a = plain->get_token_count_map(p);
      const auto b = other->get_token_count_map(p);
      EXPECT_EQ(b->counts, a->counts);
      EXPECT_EQ(std::tie(b->total, b->n_once, b->n_twice, b->n_three_plus),
                std::tie(a->total, a->n_once, a->n_twice, a->n_three_plus));
    }
    // Node handles: key, count and child of every node of the first two levels.
    for (std::uint32_t d = 0; d <= std::min<std::uint32_t>(plain->depth(), 2); ++d) {
      // Depth 0 is the root, a single node that has no level to ask for its size.
      const std::uint32_t size = d == 0 ? 1 : static_cast<std::uint32_t>(plain->level_size(d));
      for (std::uint32_t i = 0; i < size; ++i) {
        const TrieNode x{plain.get(), d, i}, y{other.get(), d, i};
        EXPECT_EQ(y.key(), x.key());
        EXPECT_EQ(y.count(), x.count());
        EXPECT_EQ(y.children(), x.children());
        // 59 is the top id of the V=60 case and no node of the smaller cases has it, so failed
        // lookups are compared as well.
        for (const TokenId k : {TokenId{0}, TokenId{1}, TokenId{59}}) {
          EXPECT_EQ(y.child(k).has_value(), x.child(k).has_value());
          if (x.child(k)) {
            EXPECT_EQ(y.child(k)->index, x.child(k)->index);
          }
        }
      }
    }
  }
}

TEST(LevelEncodings, SmoothedQueriesAndBatchScoresAgree) {
  for (const Case& c : cases()) {
    for (const SmoothingKindRow& kind : smoothing_kinds()) {
      SCOPED_TRACE(c.name + " / " + std::string(kind.name));
      const std::optional<std::string> name{std::string(kind.name)};
      // Estimation reads the levels too (counts of counts, predecessors, left extensions).
      const SmoothedTrie a = SmoothedTrie::new_(c.trie, name);
      const SmoothedTrie b = SmoothedTrie::new_(interleaved_copy(*c.trie), name);
      const std::vector<TokenId> history(c.tokens.begin(), c.tokens.begin() + std::min<std::ptrdiff_t>(5, std::ssize(c.tokens)));
      // Each cache is emptied right before its query, so neither result is one kept from an
      // earlier call.
      a.reset_cache();
      const auto pa = a.get_smoothed_probabilities(history, std::nullopt);
      b.reset_cache();
      const auto pb = b.get_smoothed_probabilities(history, std::nullopt);
      EXPECT_TRUE(same(pb, pa));
      EXPECT_TRUE(same(b.get_unsmoothed_probabilities(history), a.get_unsmoothed_probabilities(history)));

      const std::vector<TokenId> seq(c.tokens.begin(), c.tokens.begin() + std::min<std::ptrdiff_t>(120, std::ssize(c.tokens)));
      const std::vector<std::string>& rules = a.rule_set();
      for (const bool smoothed : {true, false}) {
        // One score for each pair of position and rule, so 120 tokens take 120 slots per rule.
        std::vector<double> sa(seq.size() * rules.size()), sb(sa.size());
        analysis::score(a, seq, rules, smoothed, sa, {});
        analysis::score(b, seq, rules, smoothed, sb, {});
        // Exactly: the same formulas over the same counts.
        EXPECT_TRUE(same_values(sb, sa)) << (smoothed ? "smoothed" : "unsmoothed");
      }
      // The followers a shard hands out, for a context without and with wildcards.
      for (const RuleContext& context : {RuleContext(history.end() - 1, history.end()), ctx({W, history.back()})}) {
        std::vector<TokenId> ka, kb;
        std::vector<std::uint32_t> ca, cb;
        std::vector<std::uint8_t> xa, xb;
        classed_followers(*a.trie(), context, ka, ca, xa);
        classed_followers(*b.trie(), context, kb, cb, xb);
        EXPECT_EQ(kb, ka);
        EXPECT_EQ(cb, ca);
        EXPECT_EQ(xb, xa);
      }
    }
  }
}

// The fit has level-1 nodes for ids 0 to 3 and four bigrams below them. Node i owns the children
// from links[i] up to links[i + 1], so {0, 0, 2, 3, 4} gives id 0 none, id 1 the first two, and
// ids 2 and 3 one each. That takes one entry more than the level has nodes.
TEST(LevelEncodings, BrokenLinksAreRefusedInEveryEncoding) {
  const auto good = fit({1, 2, 1, 3, 2}, 2, 4);
  ASSERT_NO_THROW(interleaved_copy(*good));
  const PlainLevel& l1 = good->plain_level(1);
  const PlainLevel& l2 = good->plain_level(2);
  // Both node arrays are rebuilt on each call because they are moved into the trie; only the links
  // of level 1 vary.
  auto with_links = [&](std::vector<std::uint32_t> links) {
    std::vector<InterleavedLevel> levels;
    std::vector<InterleavedLevel::Node> n1, n2;
    for (std::uint32_t i = 0; i < l1.size(); ++i) n1.push_back({l1.count(i), l1.key(i)});
    for (std::uint32_t i = 0; i < l2.size(); ++i) n2.push_back({l2.count(i), l2.key(i)});
    levels.emplace_back(std::move(n1), std::move(links));
    levels.emplace_back(std::move(n2), std::vector<std::uint32_t>{});
    return error_text([&] { Corvela::from_encoded(2, good->root_count(), std::move(levels), nullptr, false); });
  };
  const auto n = static_cast<std::uint32_t>(l2.size());
  ASSERT_EQ(n, 4u);  // (1 2) (1 3) (2 1) (3 2)
  EXPECT_EQ(with_links({0, 0, 2, 3, n}), "no error");  // as fitted
  // Id 2 would own the children from 3 up to 2.
  EXPECT_EQ(with_links({0, 0, 3, 2, n}), "trie level has inconsistent child links");  // falls
  // Child 0, the bigram (1 2), would belong to no node.
  EXPECT_EQ(with_links({1, 1, 2, 3, n}), "trie level has inconsistent child links");  // does not start at 0
  // Id 3 would own 3 up to 3, leaving the bigram (3 2) without a parent.
  EXPECT_EQ(with_links({0, 0, 2, 3, n - 1}), "trie level has inconsistent child links");  // ends short
  EXPECT_EQ(with_links({}), "trie level has inconsistent child links");  // no links above the deepest
}

}  // namespace
}  // namespace corvela::testing
