// Compact level benchmark: fits a uint16 token file, codes every level of the trie, and prints one
// JSON line per level and one for the whole trie, for each n.
//
//   bench_compact_level [TOKENS.u16] [n...]      (default: n = 5 and n = 8)
//
// Without a token file it takes bench/data/corpus_big.u16, else data/corpus.u16 (from the working
// directory). Every coded level is checked member by member against the plain arrays before
// anything is timed, once with the smallest key code of each level and once with packed keys.
// Figures: bits per node of keys, counts, pointers and headers; seconds to code
// and to view (view checks the whole blob); and, over 2^21 random nodes each, the rate (millions a
// second) of key, count, first_child and find (in a random node's children, half of the keys present)
// on the plain arrays and on the coded level, and their ratio.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "trie/corvela.hpp"
#include "trie/trienode/compact_level.hpp"

using namespace corvela;

namespace {

constexpr std::size_t kProbes = std::size_t{1} << 21;

template <class F>
double best_of_3(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, bench::seconds(f));
  return best;
}

// A plain level's three arrays.
struct Level {
  std::span<const TokenId> key;
  std::span<const std::uint32_t> count;
  std::span<const std::uint32_t> first_child;
  explicit Level(const PlainLevel& p) : key(p.key_span()), count(p.count_span()), first_child(p.first_child_span()) {}
  std::size_t size() const { return key.size(); }
};

bool same(const Level& p, const CompactLevel& c) {
  if (p.size() != c.size()) return false;
  const auto n = static_cast<std::uint32_t>(p.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (p.key[i] != c.key(i) || p.count[i] != c.count(i)) return false;
    if (!p.first_child.empty() && p.first_child[i] != c.first_child(i)) return false;
  }
  return p.first_child.empty() || p.first_child[n] == c.first_child(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "";
  if (path.empty())
    path = std::filesystem::exists("bench/data/corpus_big.u16") ? "bench/data/corpus_big.u16" : "data/corpus.u16";
  std::vector<std::uint32_t> ns;
  for (int a = 2; a < argc; ++a) ns.push_back(static_cast<std::uint32_t>(std::stoul(argv[a])));
  if (ns.empty()) ns = {5, 8};
  const auto tokens = bench::read_tokens(path);
  if (tokens.empty()) {
    std::cerr << "bench_compact_level: no tokens in " << path << "\n";
    return 2;
  }

  std::uint64_t sink = 0;
  for (const std::uint32_t n : ns) {
    const auto trie = Corvela::fit(tokens, n, 65536, std::nullopt);
    for (const CompactKeys key_code : {CompactKeys::smallest, CompactKeys::packed}) {
    const char* code_name = key_code == CompactKeys::packed ? "packed" : "smallest";
    std::vector<std::vector<std::uint64_t>> blobs;
    std::vector<CompactLevel> levels;
    double encode_s = 0, view_s = 0, runs_s = 0;
    for (std::uint32_t d = 1; d <= trie->depth(); ++d) {
      const Level p(trie->plain_level(d));
      encode_s += bench::seconds([&] { blobs.push_back(CompactLevel::encode(p.key, p.count, p.first_child, key_code)); });
      const std::size_t next = d < trie->depth() ? trie->plain_level(d + 1).size() : 0;
      view_s += bench::seconds([&] { levels.push_back(CompactLevel::view(std::as_bytes(std::span(blobs.back())), next)); });
      if (!same(p, levels.back())) {
        std::cerr << "bench_compact_level: level " << d << " differs from the plain arrays\n";
        return 1;
      }
    }
    runs_s = bench::seconds([&] {
      for (std::uint32_t d = 1; d < trie->depth(); ++d) check_sibling_order(levels[d - 1], levels[d]);
    });

    std::mt19937_64 rng(42);
    CompactLevelParts total{};
    std::uint64_t nodes_total = 0, plain_total = 0;
    for (std::uint32_t d = 1; d <= trie->depth(); ++d) {
      const Level p(trie->plain_level(d));
      const CompactLevel& c = levels[d - 1];
      const auto size = static_cast<std::uint32_t>(p.size());
      const CompactLevelParts parts = c.parts();
      total.header += parts.header;
      total.keys += parts.keys;
      total.counts += parts.counts;
      total.pointers += parts.pointers;
      nodes_total += size;
      const std::uint64_t plain = size * (p.first_child.empty() ? 6ull : 10ull) + (p.first_child.empty() ? 0 : 4);
      plain_total += plain;

      std::vector<std::uint32_t> nodes(kProbes);
      for (auto& i : nodes) i = static_cast<std::uint32_t>(rng() % size);
      // Searches among the children of random nodes of the level above (the root's for level 1).
      std::vector<std::pair<NodeRange, TokenId>> searches(kProbes);
      for (auto& [r, k] : searches) {
        if (d == 1) {
          r = {0, size};
        } else {
          const Level up(trie->plain_level(d - 1));
          do {
            const auto i = static_cast<std::uint32_t>(rng() % up.size());
            r = {up.first_child[i], up.first_child[i + 1]};
          } while (r.size() == 0);
        }
        k = rng() % 2 == 0 ? p.key[r.begin + rng() % r.size()] : static_cast<TokenId>(rng());
      }
      const auto plain_find = [&](NodeRange r, TokenId k) -> std::uint32_t {
        const auto it = std::lower_bound(p.key.begin() + r.begin, p.key.begin() + r.end, k);
        return it != p.key.begin() + r.end && *it == k ? static_cast<std::uint32_t>(it - p.key.begin()) : r.end;
      };
      const auto compact_find = [&](NodeRange r, TokenId k) -> std::uint32_t { return c.find(r, k).value_or(r.end); };
      std::uint64_t check_plain = 0, check_compact = 0;
      for (const auto& [r, k] : searches) {
        check_plain += plain_find(r, k);
        check_compact += compact_find(r, k);
      }
      if (check_plain != check_compact) {
        std::cerr << "bench_compact_level: find differs at level " << d << "\n";
        return 1;
      }
      const auto rate = [&](auto&& body) { return static_cast<double>(kProbes) / best_of_3(body) / 1e6; };
      const double pk = rate([&] { for (const auto i : nodes) sink += p.key[i]; });
      const double ck = rate([&] { for (const auto i : nodes) sink += c.key(i); });
      const double pc = rate([&] { for (const auto i : nodes) sink += p.count[i]; });
      const double cc = rate([&] { for (const auto i : nodes) sink += c.count(i); });
      double pf = 0, cf = 0;
      if (c.has_children()) {
        pf = rate([&] { for (const auto i : nodes) sink += p.first_child[i]; });
        cf = rate([&] { for (const auto i : nodes) sink += c.first_child(i); });
      }
      const double ps = rate([&] { for (const auto& [r, k] : searches) sink += plain_find(r, k); });
      const double cs = rate([&] { for (const auto& [r, k] : searches) sink += compact_find(r, k); });
      const auto bits = [&](std::size_t bytes) { return 8.0 * static_cast<double>(bytes) / size; };
      std::printf(
          "{\"n\":%u,\"key_codes\":\"%s\",\"level\":%u,\"key_code\":%d,\"nodes\":%u,\"bits_keys\":%.3f,\"bits_counts\":%.3f,\"bits_pointers\":%.3f,"
          "\"bits_header\":%.4f,\"bytes_per_node\":%.3f,\"plain_bytes_per_node\":%.3f,"
          "\"mops_key\":[%.1f,%.1f],\"mops_count\":[%.1f,%.1f],\"mops_first_child\":[%.1f,%.1f],\"mops_find\":[%.1f,%.1f],"
          "\"ratio_key\":%.3f,\"ratio_count\":%.3f,\"ratio_first_child\":%.3f,\"ratio_find\":%.3f}\n",
          n, code_name, d, static_cast<int>(c.key_code()), size, bits(parts.keys), bits(parts.counts), bits(parts.pointers), bits(parts.header),
          static_cast<double>(c.bytes()) / size, static_cast<double>(plain) / size, pk, ck, pc, cc, pf, cf, ps, cs,
          ck / pk, cc / pc, pf > 0 ? cf / pf : 0.0, cs / ps);
    }
    const auto per_node = [&](std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(nodes_total); };
    std::printf(
        "{\"n\":%u,\"key_codes\":\"%s\",\"level\":\"all\",\"nodes\":%llu,\"bytes_per_node\":%.3f,\"keys\":%.3f,\"counts\":%.3f,"
        "\"pointers\":%.3f,\"headers\":%.4f,\"plain_bytes_per_node\":%.3f,\"encode_s\":%.3f,\"view_s\":%.4f,"
        "\"check_order_s\":%.4f,\"sink\":%llu}\n",
        n, code_name, static_cast<unsigned long long>(nodes_total),
        per_node(total.header + total.keys + total.counts + total.pointers), per_node(total.keys),
        per_node(total.counts), per_node(total.pointers), per_node(total.header), per_node(plain_total), encode_s,
        view_s, runs_s, static_cast<unsigned long long>(sink % 1000));
    }
  }
  return 0;
}
