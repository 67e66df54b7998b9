// Both smoothing models on random small tries, against a brute-force computation that works from
// the token sequence alone (window counts, counts of counts, predecessor sets, the recursion).
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/stupid_backoff.hpp"
#include "test_support.hpp"
#include "util/pool.hpp"

namespace corvela::testing {
namespace {

using Vec = std::vector<double>;

// Recomputes both models' vectors straight from token windows and compares them with what the
// library returns for random tries and contexts. The constructor counts window prefixes,
// estimate() derives the discounts and the unigram from them, and the two recursive functions
// answer a context by dropping its first element until it is empty. estimate() must run before
// kneser_ney(), whereas stupid_backoff() needs just the counts. The concurrency test at the end
// does without this reference: it compares the library with itself, sequential against parallel.
class BruteForce {
 public:
  // Every id of `tokens` must be below `v`, the vocabulary (all ids pre-made).
  BruteForce(const std::vector<TokenId>& tokens, std::uint32_t n, std::uint64_t v) : n_(n), v_(v) {
    // Every prefix of length 1..n of every window of n tokens, with the number of windows it starts.
    if (tokens.size() + 1 > n) {
      // Tokens too near the end to start a full window add no prefixes of their own. For 0 1 0 2 0
      // 1 and n = 3 there are four windows, so the one-token prefix 0 counts 2, although 0 occurs
      // three times. With n = 0 the inner loop never runs and the map stays empty.
      for (std::size_t g = 0; g + n <= tokens.size(); ++g) {
        const auto from = tokens.begin() + static_cast<std::ptrdiff_t>(g);
        for (std::uint32_t d = 1; d <= n; ++d) ++prefixes_[std::vector<TokenId>(from, from + d)];
      }
    }
  }

  Vec d1, d2, d3, unigram;

  void estimate() {
    d1.assign(n_, 0);
    d2.assign(n_, 0);
    d3.assign(n_, 0);
    // Index k holds the discounts for contexts of length k, estimated from prefixes of length k +
    // 1. An empty vocabulary leaves them at 0.
    for (std::uint32_t k = 0; v_ > 0 && k < n_; ++k) {
      double nc[5] = {0, 0, 0, 0, 0};
      for (const auto& [p, c] : prefixes_) {
        if (p.size() == k + 1 && c >= 1 && c <= 4) ++nc[c];
      }
      // Each count is needed: the first three are divisors, and a zero in the fourth also selects
      // the fixed values. With 4, 2, 1, 1 prefixes seen once to four times, y = 4 / 8 = 0.5, so d1
      // = 0.5, d2 = 1.25 and d3 = 1.
      if (nc[1] > 0 && nc[2] > 0 && nc[3] > 0 && nc[4] > 0) {
        const double y = nc[1] / (nc[1] + 2 * nc[2]);
        d1[k] = 1 - (2 * y) * (nc[2] / nc[1]);
        d2[k] = 2 - (3 * y) * (nc[3] / nc[2]);
        d3[k] = 3 - (4 * y) * (nc[4] / nc[3]);
      } else {
        d1[k] = 0.1;
        d2[k] = 0.2;
        d3[k] = 0.3;
      }
    }
    // The unigram rests on how many distinct tokens precede a token, not on how often it occurs.
    // With n below 2 there are no pairs, and the unigram stays all zero.
    std::map<TokenId, std::set<TokenId>> preceding;
    for (const auto& [p, c] : prefixes_) {
      if (p.size() == 2) preceding[p[1]].insert(p[0]);
    }
    double s = 0;
    for (const auto& [w2, set] : preceding) s += static_cast<double>(set.size());
    unigram.assign(v_, 0);
    for (const auto& [w2, set] : preceding) unigram[w2] = static_cast<double>(set.size()) / s;
    double m = 0;
    for (double x : unigram) m += x;
    // Skips the division when no pair was seen, which would otherwise turn the zeros into NaN.
    if (m > 0) {
      for (double& x : unigram) x /= m;
    }
  }

  struct Followers {
    std::vector<std::uint32_t> counts;
    std::uint32_t total = 0;
    double once = 0, twice = 0, other = 0;
  };

  Followers followers(const RuleContext& p) const {
    Followers f;
    f.counts.assign(v_, 0);
    // Prefixes are sorted by their own count, before wildcards merge them. If 0 1 occurs once and
    // 2 1 twice, a single wildcard puts token 1 in both `once` and `twice`, while its summed count
    // is 3. Sets keep a token from counting twice within one class.
    std::set<TokenId> once, twice, other;
    for (const auto& [q, c] : prefixes_) {
      if (q.size() != p.size() + 1) continue;
      bool match = true;
      for (std::size_t i = 0; i < p.size(); ++i) match = match && (!p[i] || *p[i] == q[i]);
      if (!match) continue;
      f.counts[q.back()] += c;
      f.total += c;
      (c == 1 ? once : c == 2 ? twice : other).insert(q.back());
    }
    f.once = static_cast<double>(once.size());
    f.twice = static_cast<double>(twice.size());
    f.other = static_cast<double>(other.size());
    return f;
  }

  Vec kneser_ney(const RuleContext& p) const {
    if (p.empty()) return unigram;
    const Followers f = followers(p);
    const Vec lower = kneser_ney(RuleContext(p.begin() + 1, p.end()));
    // Without followers the shorter context's answer is passed on unscaled. This return also
    // protects the indexing below: a context of n or more elements matches no prefix, so d1[k] is
    // never read past its end.
    if (f.total == 0) return Vec(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(v_));
    const std::size_t k = p.size();
    const double t = f.total;
    // The weight given to the shorter context. In the trie of 0 1 0 2 0 1 with n = 3, context 0 is
    // followed once each by 1 and 2, so gamma = (0.1 * 2) / 2 = 0.1. Token 1 then gets 0.1 * 0.25
    // + 0.9 / 2 = 0.475, and token 0 gets 0.05.
    const double gamma = (d1[k] * f.once + d2[k] * f.twice + d3[k] * f.other) / t;
    Vec r(v_);
    for (std::size_t i = 0; i < v_; ++i) {
      const std::uint32_t c = f.counts[i];
      // Chosen by the summed count, unlike the classes behind gamma, so with wildcards the two can
      // disagree for one token.
      const double d = c == 0 ? 0 : c == 1 ? d1[k] : c == 2 ? d2[k] : d3[k];
      r[i] = gamma * lower[i] + std::max(c - d, 0.0) / t;
    }
    return r;
  }

  Vec stupid_backoff(const RuleContext& p, double factor) const {
    if (p.empty()) {
      // Relative frequency of each token as the first token of a window.
      const Followers first = followers({});
      Vec base(v_, 0.0);
      // Without windows the total is 0 and the base stays all zero.
      for (std::size_t i = 0; i < v_ && first.total > 0; ++i)
        base[i] = static_cast<double>(first.counts[i]) / first.total;
      return base;
    }
    const Followers f = followers(p);
    const Vec lower = stupid_backoff(RuleContext(p.begin() + 1, p.end()), factor);
    Vec r(v_);
    for (std::size_t i = 0; i < v_; ++i) {
      // A positive count implies a positive total, so the division is sound. Unseen tokens pay the
      // factor once for each element dropped, and the result need not sum to 1.
      r[i] = f.counts[i] > 0 ? static_cast<double>(f.counts[i]) / f.total : factor * lower[i];
    }
    return r;
  }

 private:
  std::uint32_t n_;
  std::uint64_t v_;
  // The key's length is the depth in the trie; the value is the number of windows that begin with
  // the key.
  std::map<std::vector<TokenId>, std::uint32_t> prefixes_;
};

struct RandomCase {
  std::vector<TokenId> tokens;
  std::uint32_t n;
  std::uint64_t v;
  std::vector<RuleContext> contexts;
};

// Sequences over small alphabets (so that counts 1..4 occur at several depths), and contexts of
// every length up to n + 1 taken from the sequence with some positions made wildcards.
RandomCase random_case(std::mt19937& rng) {
  RandomCase c;
  const int alphabet = std::uniform_int_distribution<int>(1, 6)(rng);
  c.n = std::uniform_int_distribution<std::uint32_t>(0, 4)(rng);
  // Up to two ids beyond the alphabet never occur in the tokens, which exercises entries without
  // counts.
  c.v = static_cast<std::uint64_t>(alphabet) + std::uniform_int_distribution<std::uint64_t>(0, 2)(rng);
  const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 250)(rng);
  std::uniform_int_distribution<int> tok(0, alphabet - 1);
  for (std::size_t i = 0; i < len; ++i) c.tokens.push_back(static_cast<TokenId>(tok(rng)));
  std::uniform_int_distribution<int> any_id(0, static_cast<int>(c.v) - 1);
  for (int q = 0; q < 40; ++q) {
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, c.n + 1)(rng);
    const std::size_t end = std::uniform_int_distribution<std::size_t>(0, len)(rng);
    RuleContext context;
    for (std::size_t i = 0; i < k; ++i) {
      // Out of ten rolls, two give a wildcard and one an arbitrary id; the rest copy the k tokens
      // before `end`. With end = 10 and k = 3 those are tokens 7, 8 and 9. When end < k the
      // unsigned end - k would wrap around, so an arbitrary id is used instead.
      const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
      if (roll < 2) {
        context.emplace_back(std::nullopt);
      } else if (roll < 3 || end < k) {
        context.emplace_back(static_cast<TokenId>(any_id(rng)));
      } else {
        context.emplace_back(c.tokens[end - k + i]);
      }
    }
    c.contexts.push_back(context);
  }
  return c;
}

void expect_near_all(const Vec& actual, const Vec& expected) {
  // A fatal assertion leaves just this helper; the calling test goes on to its next context.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-12) << "entry " << i;
}

TEST(SmoothingReference, RandomTriesMatchBruteForce) {
  // A fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const RandomCase c = random_case(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", n = " + std::to_string(c.n) + ", V = " + std::to_string(c.v) +
                 ", " + std::to_string(c.tokens.size()) + " tokens");
    auto trie = fit(c.tokens, c.n, c.v);
    // Ids that never occur must be counted as well, or the vectors would be shorter than the
    // reference's.
    ASSERT_EQ(trie->vocabulary_size(), c.v);
    BruteForce ref(c.tokens, c.n, c.v);
    ref.estimate();

    auto kn = ModifiedBackoffKneserNey::new_(trie);
    ASSERT_EQ(kn->d1().size(), ref.d1.size());
    for (std::size_t k = 0; k < ref.d1.size(); ++k) {
      EXPECT_DOUBLE_EQ(kn->d1()[k], ref.d1[k]);
      EXPECT_DOUBLE_EQ(kn->d2()[k], ref.d2[k]);
      EXPECT_DOUBLE_EQ(kn->d3()[k], ref.d3[k]);
    }
    expect_near_all(kn->unigram(), ref.unigram);

    StupidBackoff sb(0.4, c.v);
    kn->reset_cache(*trie);
    for (const RuleContext& context : c.contexts) {
      SCOPED_TRACE(::testing::PrintToString(context));
      expect_near_all(*kn->smoothing(trie, context), ref.kneser_ney(context));
      expect_near_all(*sb.smoothing(trie, context), ref.stupid_backoff(context, 0.4));
    }
  }
}

// Many contexts queried at once from pool threads, sharing shorter contexts through CACHE_S, give
// exactly the vectors of one-at-a-time queries.
TEST(SmoothingReference, ConcurrentQueriesMatchSequential) {
  std::mt19937 rng(99);
  std::vector<TokenId> tokens(20000);
  std::uniform_int_distribution<int> tok(0, 299);
  // The remainder never exceeds its left operand, so ids stay below the capacity of 300.
  for (auto& t : tokens) t = static_cast<TokenId>(tok(rng) % (1 + tok(rng)));  // skewed towards small ids
  auto trie = fit(tokens, 4, 300);
  auto kn = ModifiedBackoffKneserNey::new_(trie);
  StupidBackoff sb(0.4, 300);

  std::vector<RuleContext> contexts;
  // Starting at 3 keeps end - k from going below zero, as k is at most 3. The step of 47 runs k
  // through 3, 2, 1, 0, so contexts of each length, including the empty one, take part.
  for (std::size_t end = 3; end < tokens.size() && contexts.size() < 400; end += 47) {
    const std::size_t k = end % 4;
    RuleContext c(tokens.begin() + static_cast<std::ptrdiff_t>(end - k),
                  tokens.begin() + static_cast<std::ptrdiff_t>(end));
    if (end % 5 == 0 && k > 0) c[0] = std::nullopt;
    contexts.push_back(c);
  }
  std::vector<Vec> kn_seq, sb_seq;
  kn->reset_cache(*trie);
  for (const auto& c : contexts) kn_seq.push_back(*kn->smoothing(trie, c));
  for (const auto& c : contexts) sb_seq.push_back(*sb.smoothing(trie, c));

  // Drops what the sequential pass cached; otherwise the threads could read finished vectors
  // instead of computing them at the same time.
  kn->reset_cache(*trie);
  // Sized in advance so that each iteration writes to its own slot and needs no lock.
  std::vector<SharedDistribution> kn_par(contexts.size()), sb_par(contexts.size());
  pool::run([&] {
    tbb::parallel_for(std::size_t{0}, contexts.size(), [&](std::size_t i) {
      kn_par[i] = kn->smoothing(trie, contexts[i]);
      sb_par[i] = sb.smoothing(trie, contexts[i]);
    });
  });
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Exact equality, with no tolerance: the order in which threads fill the cache must not change
    // a single bit of value.
    ASSERT_EQ(*kn_par[i], kn_seq[i]) << i;
    ASSERT_EQ(*sb_par[i], sb_seq[i]) << i;
  }
}

}  // namespace
}  // namespace corvela::testing
