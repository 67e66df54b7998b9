// Smoothing benchmark: estimation time of modified Kneser-Ney and the latency of `smoothing`.
//
//   bench_smoothing TOKENS.u16 [n=5] [samples=20]
//
// For two tries of the token file, one fitted with root_capacity = largest id + 1 (the corpus's
// vocabulary) and one with 65536, prints one JSON line with: fit seconds, ModifiedBackoffKneserNey
// ::new_ milliseconds (best of 3), and for contexts of every length 0..4 taken from the corpus
// (the last k tokens before a predicted position, at `samples` positions), the median of:
//   count_map_us   the context's TokenCountMap, its shorter context's node list already cached
//   cold_own_us    `smoothing` of the context, its shorter context already computed
//                  (what a cold context costs on top of the contexts it backs off to)
//   cold_chain_us  `smoothing` with every cache empty (the whole backoff chain)
//   warm_ns        `smoothing` served from CACHE_S
//   sb_cold_own_us StupidBackoff, as cold_own_us
// Every Kneser-Ney vector of a context without wildcards is checked to sum to 1 before timing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/stupid_backoff.hpp"
#include "trie/corvela.hpp"
#include "trie/trie_caches.hpp"

using namespace corvela;

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

volatile double g_sink = 0;  // keeps results observable

void consume(const SharedDistribution& d) { g_sink = g_sink + (d->empty() ? 0.0 : (*d)[d->size() / 2]); }

// Empties every cache; leaves CACHE_S holding the model's base entry, as after a fit.
void reset_all(const Corvela& trie, const Smoothing& model) {
  trie.reset_cache();
  model.reset_cache(trie);
}

// The context's prefix (whose node list the count map's route expands) and the context it backs
// off to (without its first element).
RuleContext shorter(const RuleContext& c) { return RuleContext(c.begin(), c.end() - 1); }
RuleContext backoff(const RuleContext& c) { return RuleContext(c.begin() + 1, c.end()); }

nlohmann::json run_config(const std::vector<TokenId>& tokens, std::uint32_t n, std::uint64_t cap,
                          const std::vector<std::size_t>& positions) {
  nlohmann::json out;
  out["root_capacity"] = cap;
  auto t0 = Clock::now();
  auto trie = Corvela::fit(tokens, n, cap, std::nullopt);
  out["fit_s"] = elapsed_us(t0) / 1e6;
  out["V"] = trie->vocabulary_size();
  out["nodes"] = trie->node_count();

  std::unique_ptr<ModifiedBackoffKneserNey> kn;
  double best_new = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    t0 = Clock::now();
    kn = ModifiedBackoffKneserNey::new_(trie);
    best_new = std::min(best_new, elapsed_us(t0) / 1e3);
  }
  out["new_ms"] = best_new;
  StupidBackoff sb(StupidBackoff::kDefaultBackoffFactor, trie->vocabulary_size());

  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t k = 0; k <= 4 && k < n; ++k) {
    std::vector<double> count_map, cold_own, cold_chain, warm, sb_cold_own;
    for (const std::size_t end : positions) {
      const RuleContext context(tokens.begin() + static_cast<std::ptrdiff_t>(end - k),
                                tokens.begin() + static_cast<std::ptrdiff_t>(end));
      // Check before timing: a suffix context's distribution sums to 1.
      reset_all(*trie, *kn);
      const auto check = kn->smoothing(trie, context);
      double sum = 0;
      for (double x : *check) sum += x;
      if (std::fabs(sum - 1.0) > 1e-9) {
        std::cerr << "distribution of a length-" << k << " context sums to " << sum << "\n";
        std::exit(1);
      }

      if (k > 0) {
        reset_all(*trie, *kn);
        trie->get_token_count_map(shorter(context));
        t0 = Clock::now();
        auto map = trie->get_token_count_map(context);
        count_map.push_back(elapsed_us(t0));
        g_sink = g_sink + map->total;
      }

      reset_all(*trie, *kn);
      if (k > 0) kn->smoothing(trie, backoff(context));
      if (k == 0) CACHE_S().clear();  // the empty context's own computation: the base copy
      t0 = Clock::now();
      consume(kn->smoothing(trie, context));
      cold_own.push_back(elapsed_us(t0));

      reset_all(*trie, *kn);
      if (k == 0) CACHE_S().clear();
      t0 = Clock::now();
      consume(kn->smoothing(trie, context));
      cold_chain.push_back(elapsed_us(t0));

      constexpr int kWarmReps = 2000;
      t0 = Clock::now();
      for (int r = 0; r < kWarmReps; ++r) consume(kn->smoothing(trie, context));
      warm.push_back(elapsed_us(t0) * 1e3 / kWarmReps);

      reset_all(*trie, sb);
      if (k > 0) sb.smoothing(trie, backoff(context));
      if (k == 0) CACHE_S().clear();
      t0 = Clock::now();
      consume(sb.smoothing(trie, context));
      sb_cold_own.push_back(elapsed_us(t0));
    }
    nlohmann::json row;
    row["k"] = k;
    if (k > 0) row["count_map_us"] = median(count_map);
    row["cold_own_us"] = median(cold_own);
    row["cold_chain_us"] = median(cold_chain);
    row["warm_ns"] = median(warm);
    row["sb_cold_own_us"] = median(sb_cold_own);
    rows.push_back(row);
  }
  out["contexts"] = rows;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_smoothing TOKENS.u16 [n=5] [samples=20]\n";
    return 2;
  }
  const std::uint32_t n = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 5;
  const int samples = argc > 3 ? std::stoi(argv[3]) : 20;
  const std::vector<TokenId> tokens = bench::read_tokens(argv[1]);
  if (tokens.size() < n + 8) {
    std::cerr << "token file too short\n";
    return 2;
  }

  // Predicted positions: the context of length k ends at `end` and is followed by tokens[end],
  // inside a full window, so every suffix context has followers.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<std::size_t> pos(4, tokens.size() - n);
  std::vector<std::size_t> positions;
  for (int i = 0; i < samples; ++i) positions.push_back(pos(rng));

  const std::uint64_t corpus_vocab = *std::max_element(tokens.begin(), tokens.end()) + std::uint64_t{1};
  nlohmann::json line;
  line["bench"] = "smoothing";
  line["file"] = argv[1];
  line["tokens"] = tokens.size();
  line["n"] = n;
  line["samples"] = samples;
  line["configs"] =
      nlohmann::json::array({run_config(tokens, n, corpus_vocab, positions), run_config(tokens, n, 65536, positions)});
  std::cout << line.dump() << std::endl;
  return 0;
}
