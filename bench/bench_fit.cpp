// Fit benchmark: builds the trie of a uint16 token file and prints one JSON line.
//
//   bench_fit TOKENS.u16 [n=5] [root_capacity=65536]
//
// Reports tokens, n, windows, nodes per depth, build seconds, tokens per second, peak RSS (MB) and
// its growth during the fit, trie bytes, bytes per node, and the cold and warm latency of three
// count maps: the empty pattern, the most frequent token, and (wildcard, that token).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "trie/corvela.hpp"
#include "trie/trie_caches.hpp"

using namespace corvela;

namespace {

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_fit TOKENS.u16 [n=5] [root_capacity=65536]\n";
    return 2;
  }
  const std::uint32_t n = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 5;
  const std::uint64_t cap = argc > 3 ? std::stoull(argv[3]) : 65536;
  const std::vector<TokenId> tokens = bench::read_tokens(argv[1]);

  const double rss_before = rss_mb();
  std::shared_ptr<const Corvela> trie;
  const double build = bench::seconds([&] { trie = Corvela::fit(tokens, n, cap, std::nullopt); });
  const double peak = peak_rss_mb();

  // Most frequent first token.
  TokenId top = 0;
  std::uint32_t best = 0;
  const PlainLevel& l1 = trie->plain_level(1);
  for (std::uint32_t i = 0; i < l1.size(); ++i) {
    if (l1.count(i) > best) best = l1.count(i), top = l1.key(i);
  }
  std::ostringstream maps;
  const std::vector<std::pair<std::string, RuleContext>> patterns{
      {"empty", {}}, {"token", {top}}, {"wildcard_token", {std::nullopt, top}}};
  std::uint64_t sink = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    CACHE_N().clear();
    CACHE_C().clear();
    const double cold = bench::seconds([&] { sink += trie->get_token_count_map(patterns[i].second)->total; });
    const double warm = bench::seconds([&] { sink += trie->get_token_count_map(patterns[i].second)->total; });
    maps << (i ? "," : "") << "\"" << patterns[i].first << "\":{\"cold_ms\":" << cold * 1e3
         << ",\"warm_us\":" << warm * 1e6 << "}";
  }

  const std::uint64_t windows = trie->root_count();
  std::ostringstream depths;
  for (std::uint32_t d = 1; d <= trie->depth(); ++d) depths << (d > 1 ? "," : "") << trie->level_size(d);
  const double trie_bytes = static_cast<double>(trie->bytes());
  std::printf(
      "{\"tokens\":%zu,\"n\":%u,\"windows\":%llu,\"nodes_per_depth\":[%s],\"nodes\":%llu,\"build_s\":%.3f,"
      "\"tokens_per_s\":%.0f,\"peak_rss_mb\":%.1f,\"rss_before_fit_mb\":%.1f,\"fit_growth_mb\":%.1f,"
      "\"trie_mb\":%.1f,\"bytes_per_node\":%.2f,\"growth_over_trie_bytes_per_token\":%.2f,"
      "\"count_maps\":{%s},\"check\":%llu}\n",
      tokens.size(), n, static_cast<unsigned long long>(windows), depths.str().c_str(),
      static_cast<unsigned long long>(trie->node_count()), build, static_cast<double>(tokens.size()) / build, peak,
      rss_before, peak - rss_before, trie_bytes / 1048576.0, trie_bytes / static_cast<double>(trie->node_count()),
      ((peak - rss_before) * 1048576.0 - trie_bytes) / static_cast<double>(tokens.size()), maps.str().c_str(),
      static_cast<unsigned long long>(sink));
  return 0;
}
