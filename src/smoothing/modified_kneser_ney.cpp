// Modified backoff Kneser-Ney: estimation from a fitted trie, and the backoff recursion over CACHE_S.
#include "smoothing/modified_kneser_ney.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "followers/followers.hpp"
#include "smoothing/kernel.hpp"
#include "smoothing/registry.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/pool.hpp"

namespace corvela {
namespace {

// Nodes tallied per task when counting counts of counts; smaller levels are tallied on the caller.
constexpr std::size_t kCountGrain = std::size_t{1} << 16;

// n[c - 1] = number of nodes of one depth whose count is exactly c, for c = 1..4. Other counts
// (0 for pre-made root children never seen, 5 and more) are not tallied. 32-bit, as the counts.
using CountsOfCounts = std::array<std::uint32_t, 4>;

CountsOfCounts tally(std::span<const std::uint32_t> counts) {
  std::uint32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  for (const std::uint32_t c : counts) {
    n1 += c == 1;
    n2 += c == 2;
    n3 += c == 3;
    n4 += c == 4;
  }
  return {n1, n2, n3, n4};
}

// Counts of counts of the nodes at depth z, which are exactly level z of the compact trie.
// Integer sums, so the result does not depend on how the level is split.
template <class E>
CountsOfCounts counts_of_counts(const E& level) {
  const auto size = static_cast<std::uint32_t>(level.size());
  std::vector<std::uint32_t> buffer;
  if (size < kCountGrain) return tally(counts_in(level, {0, size}, buffer));
  return pool::run([&] {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::uint32_t>(0, size, static_cast<std::uint32_t>(kCountGrain)), CountsOfCounts{0, 0, 0, 0},
        [&](const tbb::blocked_range<std::uint32_t>& r, CountsOfCounts acc) {
          std::vector<std::uint32_t> block;
          const CountsOfCounts part = tally(counts_in(level, {r.begin(), r.end()}, block));
          for (std::size_t i = 0; i < 4; ++i) acc[i] += part[i];
          return acc;
        },
        [](CountsOfCounts a, const CountsOfCounts& b) {
          for (std::size_t i = 0; i < 4; ++i) a[i] += b[i];
          return a;
        });
  });
}

CountsOfCounts counts_of_counts(const Corvela& trie, std::uint32_t z) {
  if (z > trie.depth()) return {0, 0, 0, 0};
  return trie.visit([&](const auto& t) { return counts_of_counts(t.level(z)); });
}

// Discounts of one context length from the counts of counts of the depth one below it. The
// products are formed exactly as written (multiple of Y, then ratio, then product) and the results
// are not clamped; any empty count class gives the defaults.
// The counts are exact in a double below 2^53, so summed 64-bit figures give the same values as
// one trie's 32-bit ones.
kernel::Discounts discounts(const std::array<std::uint64_t, 4>& n) {
  if (n[0] == 0 || n[1] == 0 || n[2] == 0 || n[3] == 0) return {0.1, 0.2, 0.3};
  const auto n1 = static_cast<double>(n[0]), n2 = static_cast<double>(n[1]), n3 = static_cast<double>(n[2]),
             n4 = static_cast<double>(n[3]);
  const double y = n1 / (n1 + 2.0 * n2);
  return {1.0 - (2.0 * y) * (n2 / n1), 2.0 - (3.0 * y) * (n3 / n2), 3.0 - (4.0 * y) * (n4 / n3)};
}

std::string vector_log(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::float_log(v[i]);
  }
  out += "]";
  return out;
}

// Predecessor counts of the continuation unigram: entry w2 is |S(w2)|, the number of distinct
// tokens w1 with a depth-2 node (w1, w2).
//
// With strictly ascending keys among the root's children and among every node's children (every
// trie this program builds or writes), the depth-2 nodes are distinct (w1, w2) pairs, so |S(w2)|
// is the number of level-2 nodes with key w2. A trie read from a file is taken as it stands; if
// its keys repeat, the pairs are deduplicated explicitly. Throws IndexError(V, w2) for the
// smallest w2 that is not below V.
template <class E>
std::vector<std::uint32_t> predecessor_counts(const E& l1, const E& l2) {
  const auto size1 = static_cast<std::uint32_t>(l1.size());
  const auto size2 = static_cast<std::uint32_t>(l2.size());
  std::vector<TokenId> buffer1, buffer2;
  const std::span<const TokenId> keys1 = keys_in(l1, {0, size1}, buffer1);
  const std::span<const TokenId> keys2 = keys_in(l2, {0, size2}, buffer2);

  std::vector<std::uint32_t> predecessors(kTokenIdCount, 0);  // |S(w2)| by w2
  bool distinct = true;
  for (std::uint32_t i = 0; i < size1; ++i) {
    if (i > 0 && keys1[i] <= keys1[i - 1]) distinct = false;
    const auto [first, last] = l1.children(i);
    for (std::uint32_t j = first; j < last; ++j) {
      if (j > first && keys2[j] <= keys2[j - 1]) distinct = false;
      ++predecessors[keys2[j]];
    }
  }
  if (!distinct) {
    std::vector<std::uint32_t> pairs;  // w1 << 16 | w2
    pairs.reserve(size2);
    for (std::uint32_t i = 0; i < size1; ++i) {
      const auto [first, last] = l1.children(i);
      for (std::uint32_t j = first; j < last; ++j) pairs.push_back(std::uint32_t{keys1[i]} << 16 | keys2[j]);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::fill(predecessors.begin(), predecessors.end(), 0);
    for (const std::uint32_t p : pairs) ++predecessors[p & 0xFFFF];
  }
  return predecessors;
}

std::vector<std::uint64_t> continuation_predecessors(const Corvela& trie, std::uint64_t v) {
  std::vector<std::uint64_t> out(v, 0);
  if (trie.depth() < 2) return out;
  const std::vector<std::uint32_t> predecessors =
      trie.visit([](const auto& t) { return predecessor_counts(t.level(1), t.level(2)); });
  for (std::uint32_t w2 = 0; w2 < kTokenIdCount; ++w2) {
    if (predecessors[w2] == 0) continue;
    if (w2 >= v) throw IndexError(v, w2);
    out[w2] = predecessors[w2];
  }
  return out;
}

// Continuation-count unigram, before renormalisation: entry w2 is |S(w2)| / s, where s is the sum
// of the set sizes.
std::vector<double> continuation_unigram(const std::vector<std::uint64_t>& predecessors) {
  std::vector<double> unigram(predecessors.size(), 0.0);
  std::uint64_t s = 0;
  for (const std::uint64_t p : predecessors) s += p;
  for (std::size_t w2 = 0; w2 < predecessors.size(); ++w2) {
    if (predecessors[w2] != 0) unigram[w2] = static_cast<double>(predecessors[w2]) / static_cast<double>(s);
  }
  return unigram;
}

double sum_in_index_order(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m += x;
  return m;
}

// The base of the uniform kind, before renormalisation: the continuation counts c(w) discounted
// as a context's follower counts are, plus gamma0 / V, with discounts estimated from the counts of
// counts of the c(w). A discount outside (0, i] is replaced by its class default here, so gamma0 > 0
// and every token gets mass once some token has a predecessor; with none, the uniform distribution.
std::vector<double> uniform_unigram(const std::vector<std::uint64_t>& predecessors) {
  const std::size_t v = predecessors.size();
  std::vector<double> out(v, 0.0);
  if (v == 0) return out;
  const double uniform = 1.0 / static_cast<double>(v);
  kernel::ContextStats stats;
  std::array<std::uint64_t, 4> n{0, 0, 0, 0};
  for (const std::uint64_t c : predecessors) {
    if (c == 0) continue;  // not a follower of the empty context
    stats.total += c;
    stats.add_classes(kernel::count_class(c));
    if (c <= 4) ++n[c - 1];
  }
  if (stats.total == 0) {
    std::fill(out.begin(), out.end(), uniform);
    return out;
  }
  const kernel::Discounts d = discounts(n);
  auto in_range = [](double x, double hi, double fallback) { return x > 0.0 && x <= hi ? x : fallback; };
  const kernel::Discounts k{in_range(d.d1, 1.0, 0.1), in_range(d.d2, 2.0, 0.2), in_range(d.d3, 3.0, 0.3)};
  const double gamma0 = k.gamma(stats);
  const auto s = static_cast<double>(stats.total);
  for (std::size_t w = 0; w < v; ++w) out[w] = kernel::interpolate(gamma0, uniform, k.share(predecessors[w], s));
  return out;
}

}  // namespace

std::unique_ptr<ModifiedBackoffKneserNey> ModifiedBackoffKneserNey::new_(const std::shared_ptr<const Corvela>& trie,
                                                                         Base base) {
  return from_statistics(statistics(*trie), base);
}

namespace {

void check_tabulated(std::uint64_t n) {
  if (n > Corvela::kMaxTabulatedDepths) {
    throw Error("Cannot estimate discounts for n_gram_max_length " + std::to_string(n) + ": at most " +
                std::to_string(Corvela::kMaxTabulatedDepths) + " context lengths are supported");
  }
}

}  // namespace

KneserNeyStatistics ModifiedBackoffKneserNey::statistics(const Corvela& trie) {
  const std::uint64_t v = trie.vocabulary_size();
  const std::uint32_t n = trie.n_gram_max_length();
  check_tabulated(n);
  KneserNeyStatistics stats;
  stats.counts_of_counts.assign(n, {0, 0, 0, 0});
  if (v > 0) {
    for (std::uint32_t k = 0; k < n; ++k) {
      const CountsOfCounts c = counts_of_counts(trie, k + 1);
      for (std::size_t i = 0; i < 4; ++i) stats.counts_of_counts[k][i] = c[i];
    }
  }
  stats.predecessors = continuation_predecessors(trie, v);
  return stats;
}

std::unique_ptr<ModifiedBackoffKneserNey> ModifiedBackoffKneserNey::from_statistics(const KneserNeyStatistics& stats,
                                                                                    Base base) {
  const std::uint64_t v = stats.predecessors.size();
  const std::size_t n = stats.counts_of_counts.size();
  check_tabulated(n);
  KneserNeyParameters p;
  p.d1.assign(n, 0.0);
  p.d2.assign(n, 0.0);
  p.d3.assign(n, 0.0);

  if (v > 0) {
    CORVELA_LOG(info, log::kSmoothing, log::banner("Calculating d values for smoothing"));
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < n; ++k) {
      const kernel::Discounts d = discounts(stats.counts_of_counts[k]);
      p.d1[k] = d.d1;
      p.d2[k] = d.d2;
      p.d3[k] = d.d3;
    }
    const double uniform = 1.0 / static_cast<double>(v);
    CORVELA_LOG(info, log::kSmoothing, "Time taken: " + fmt::duration_since(start));
    CORVELA_LOG(info, log::kSmoothing,
                "Smoothing calculated, d1: " + vector_log(p.d1) + ", d2: " + vector_log(p.d2) +
                    ", d3: " + vector_log(p.d3) + ", uniform: " + fmt::fixed(uniform, 4));
  }

  p.unigram = base == Base::uniform ? uniform_unigram(stats.predecessors) : continuation_unigram(stats.predecessors);
  const double m = sum_in_index_order(p.unigram);
  if (m > 0.0) {
    for (double& x : p.unigram) x /= m;
  }
  if (log::enabled(log::Level::debug, log::kSmoothing)) {
    CORVELA_LOG(debug, log::kSmoothing, "Sum of unigrams: " + fmt::fixed(sum_in_index_order(p.unigram), 4));
  }
  p.vocabulary_size = v;
  return std::make_unique<ModifiedBackoffKneserNey>(std::move(p), base);
}

SharedDistribution ModifiedBackoffKneserNey::base(const Followers&, double) const {
  return std::make_shared<const Distribution>(p_.unigram);
}

// Discounted counts plus gamma times the shorter context's distribution; a context nothing
// follows takes the shorter context's distribution as it is.
SharedDistribution ModifiedBackoffKneserNey::combine(std::size_t k, const Followers& f, std::uint64_t v,
                                                     const SharedDistribution& lower) const {
  const Distribution& l = *lower;
  if (f.stats.total == 0) {
    // The vectors are immutable, so an equal-length one is shared rather than copied.
    if (l.size() < v) throw IndexError(l.size(), l.size());
    if (l.size() == v) return lower;
    return std::make_shared<const Distribution>(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(v));
  }
  if (k >= p_.d1.size()) throw IndexError(p_.d1.size(), k);
  if (k >= p_.d2.size()) throw IndexError(p_.d2.size(), k);
  if (k >= p_.d3.size()) throw IndexError(p_.d3.size(), k);
  if (l.size() < v) throw IndexError(l.size(), l.size());
  const kernel::Discounts d{p_.d1[k], p_.d2[k], p_.d3[k]};
  const double t = static_cast<double>(f.stats.total);
  const double gamma = d.gamma(f.stats);
  auto r = std::make_shared<Distribution>(v);
  double* out = r->data();
  for (std::size_t i = 0; i < v; ++i) out[i] = kernel::interpolate(gamma, l[i], 0.0);
  f.for_each([&](TokenId w, std::uint32_t c) {
    if (w < v) out[w] = kernel::interpolate(gamma, l[w], d.share(c, t));
  });
  return r;
}

const SmoothingKindRow& ModifiedBackoffKneserNey::kind() const {
  return smoothing_kind(std::string(base_ == Base::uniform ? kKneserNeyUniformName : kKneserNeyName));
}

std::optional<Interpolation> ModifiedBackoffKneserNey::interpolation() const {
  return Interpolation{p_.d1, p_.d2, p_.d3, p_.unigram};
}

void ModifiedBackoffKneserNey::reset_cache(const Corvela& trie) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Resetting smoothing cache"));
  CACHE_S().clear();
  CACHE_S().insert({id(), trie.id(), {}}, base_of(trie));
}

}  // namespace corvela
