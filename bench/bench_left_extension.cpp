// Left-extension benchmark: builds a trie and its left extensions from a uint16 token file, and
// times the followers of leading-wildcard contexts by the aggregate against gathering the children
// of every matched node. Prints one JSON line.
//
//   bench_left_extension TOKENS.u16 [n=5] [contexts=2000]
//
// Reports the fit and build seconds (best of three builds, with and without suffix links kept; CPU
// seconds of all threads besides), bytes per node by part, and for (*, r) and (*, *, r), with r as
// long as the trie allows and with one token, the microseconds per context of both routes. Contexts are distinct and drawn from the token file, so
// the gather route never reuses a cached node list; both routes are checked to agree.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "trie/corvela.hpp"
#include "trie/left_extension.hpp"
#include "trie/trie_caches.hpp"

using namespace corvela;

namespace {

// The followers of a wildcard context from the children of its matched nodes, as the batch
// analysis gathers them: sums per key and the classes seen, with per-token scratch.
void gather(const Corvela& trie, const RuleContext& context, std::vector<std::uint32_t>& sums,
            std::vector<std::uint8_t>& seen, LeftExtensions::Followers& out) {
  out = {};
  const auto list = trie.get_node_list(context);
  if (list->empty() || list->depth >= trie.depth()) return;
  const PlainLevel& here = trie.plain_level(list->depth);
  const PlainLevel& level = trie.plain_level(list->depth + 1);
  for (const NodeRange& r : list->ranges) {
    const NodeRange c = here.children(r);
    for (std::uint32_t j = c.begin; j < c.end; ++j) {
      const TokenId key = level.key(j);
      if (!(seen[key] & 8)) out.keys.push_back(key);
      seen[key] |= static_cast<std::uint8_t>(8 | count_class(level.count(j)));
      sums[key] += level.count(j);
    }
  }
  std::sort(out.keys.begin(), out.keys.end());
  for (const TokenId key : out.keys) {
    out.counts.push_back(sums[key]);
    out.classes.push_back(seen[key] & 7);
    out.total += sums[key];
    out.n_once += (seen[key] & kClassOnce) != 0;
    out.n_twice += (seen[key] & kClassTwice) != 0;
    out.n_three_plus += (seen[key] & kClassThreePlus) != 0;
    sums[key] = 0;
    seen[key] = 0;
  }
}

// CPU seconds of the whole process (every thread): steadier than wall time on a shared machine.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_left_extension TOKENS.u16 [n=5] [contexts=2000]\n";
    return 2;
  }
  const std::uint32_t n = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 5;
  const std::size_t contexts = argc > 3 ? std::stoul(argv[3]) : 2000;
  const std::vector<TokenId> tokens = bench::read_tokens(argv[1]);

  std::shared_ptr<const Corvela> trie;
  const double fit = bench::seconds([&] { trie = Corvela::fit(tokens, n, 65536, std::nullopt); });
  // Builds are timed three times each (the machine is shared); the best is reported.
  std::shared_ptr<const LeftExtensions> x, with_links;
  double build = 1e300, build_links = 1e300, build_cpu = 1e300;
  for (int round = 0; round < 3; ++round) {
    x.reset();
    with_links.reset();
    const double cpu0 = cpu_seconds();
    build = std::min(build, bench::seconds([&] { x = LeftExtensions::build(*trie); }));
    build_cpu = std::min(build_cpu, cpu_seconds() - cpu0);
    build_links = std::min(
        build_links, bench::seconds([&] { with_links = LeftExtensions::build(*trie, {.keep_suffix_links = true}); }));
  }
  const double nodes = static_cast<double>(trie->node_count() - 1);
  const LeftExtensions::Bytes b = with_links->bytes();

  std::ostringstream out;
  out << "{\"tokens\": " << tokens.size() << ", \"n\": " << n << ", \"nodes\": " << trie->node_count() - 1
      << ", \"fit_s\": " << fit << ", \"build_s\": " << build << ", \"build_cpu_s\": " << build_cpu
      << ", \"build_with_links_s\": " << build_links
      << ", \"trie_bytes_per_node\": " << static_cast<double>(trie->bytes()) / nodes
      << ", \"aggregate_bytes_per_node\": " << static_cast<double>(x->bytes().total()) / nodes
      << ", \"extension_counts_bytes_per_node\": " << static_cast<double>(b.extension_counts) / nodes
      << ", \"classes_bytes_per_node\": " << static_cast<double>(b.classes) / nodes
      << ", \"suffix_links_bytes_per_node\": " << static_cast<double>(b.suffix_links) / nodes
      << ", \"tail_bytes\": " << b.tail << ", \"tail_nodes\": " << x->tail_nodes().size();

  std::vector<std::uint32_t> sums(kTokenIdCount, 0);
  std::vector<std::uint8_t> seen(kTokenIdCount, 0);
  std::mt19937_64 rng(12345);
  LeftExtensions::Followers a, g;
  for (std::uint32_t shift = 1; shift <= 2 && shift + 1 < n; ++shift) {
    for (const std::uint32_t k : {n - 1 - shift, 1u}) {
      // Distinct r drawn from the text.
      std::set<std::vector<TokenId>> drawn;
      std::uniform_int_distribution<std::size_t> pos(0, tokens.size() - k - 1);
      for (std::size_t tries = 0; drawn.size() < contexts && tries < 100 * contexts; ++tries) {
        const std::size_t p = pos(rng);
        drawn.emplace(tokens.begin() + static_cast<std::ptrdiff_t>(p),
                      tokens.begin() + static_cast<std::ptrdiff_t>(p + k));
      }
      const std::vector<std::vector<TokenId>> rs(drawn.begin(), drawn.end());
      std::uint64_t followers = 0, mismatches = 0;
      std::vector<LeftExtensions::Followers> by_aggregate(rs.size());
      const double t_aggregate = bench::seconds([&] {
        for (std::size_t i = 0; i < rs.size(); ++i) x->followers(shift, rs[i], by_aggregate[i]);
      });
      CACHE_N().clear();
      CACHE_C().clear();
      const double t_gather = bench::seconds([&] {
        for (std::size_t i = 0; i < rs.size(); ++i) {
          RuleContext context(shift, std::nullopt);
          context.insert(context.end(), rs[i].begin(), rs[i].end());
          gather(*trie, context, sums, seen, g);
          followers += g.keys.size();
          const auto& f = by_aggregate[i];
          mismatches += f.keys != g.keys || f.counts != g.counts || f.classes != g.classes || f.n_once != g.n_once ||
                        f.n_twice != g.n_twice || f.n_three_plus != g.n_three_plus;
        }
      });
      const std::string name = "shift" + std::to_string(shift) + "_r" + std::to_string(k);
      out << ", \"" << name << "\": {\"contexts\": " << rs.size()
          << ", \"mean_followers\": " << static_cast<double>(followers) / static_cast<double>(rs.size())
          << ", \"aggregate_us\": " << 1e6 * t_aggregate / static_cast<double>(rs.size())
          << ", \"gather_us\": " << 1e6 * t_gather / static_cast<double>(rs.size())
          << ", \"mismatches\": " << mismatches
          << "}";
    }
  }
  out << "}";
  std::cout << out.str() << std::endl;
  return 0;
}
