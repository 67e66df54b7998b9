#include "trie/corvela.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "util/error.hpp"
#include "util/format.hpp"
#include "util/log.hpp"

namespace corvela {
namespace {
std::atomic<std::uint64_t> g_next_trie_id{1};
}

Corvela::Corvela(std::uint32_t n_gram_max_length, std::uint32_t root_count, std::vector<Level> levels)
    : n_gram_max_length_(n_gram_max_length),
      root_count_(root_count),
      levels_(std::move(levels)),
      id_(g_next_trie_id.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<const Corvela> Corvela::from_levels(std::uint32_t n_gram_max_length, std::uint32_t root_count,
                                                    std::vector<Level> levels) {
  if (!levels.empty() && levels[0].size() > kTokenIdCount) throw Error("trie has more root children than token ids");
  for (std::size_t d = 0; d < levels.size(); ++d) {
    const Level& l = levels[d];
    if (l.count.size() != l.key.size()) throw Error("trie level has mismatched key and count arrays");
    const bool deepest = d + 1 == levels.size();
    if (deepest) {
      if (!l.first_child.empty()) throw Error("deepest trie level has child links");
      continue;
    }
    const auto& fc = l.first_child;
    if (fc.size() != l.size() + 1 || fc.front() != 0 || fc.back() != levels[d + 1].size() ||
        !std::is_sorted(fc.begin(), fc.end())) {
      throw Error("trie level has inconsistent child links");
    }
  }
  return std::shared_ptr<const Corvela>(new Corvela(n_gram_max_length, root_count, std::move(levels)));
}

std::shared_ptr<const Corvela> Corvela::new_(std::uint32_t n_gram_max_length, std::uint64_t root_capacity) {
  // Ids above 65535 wrap onto the same 16-bit keys, so the root never has more than 65536 children.
  const auto premade = static_cast<std::uint32_t>(std::min<std::uint64_t>(root_capacity, kTokenIdCount));
  std::vector<Level> levels;
  if (premade > 0) {
    Level l;
    l.key.resize(premade);
    for (std::uint32_t k = 0; k < premade; ++k) l.key[k] = static_cast<TokenId>(k);
    l.count.assign(premade, 0);
    levels.push_back(std::move(l));
  }
  return from_levels(n_gram_max_length, 0, std::move(levels));
}

void Corvela::estimate_time_and_ram(std::uint64_t tokens) {
  const auto t = static_cast<double>(tokens);
  const double minutes = (t * 2.8072 / 1000000.0 - 0.124) / 60.0;
  const double megabytes = std::pow(t, 0.8525) * 0.0021;
  const std::string n = std::to_string(tokens);
  CORVELA_LOG(info, log::kTrie, "Expected time for " + n + " tokens: " + fmt::fixed(minutes, 2) + " min");
  CORVELA_LOG(info, log::kTrie, "Expected ram usage for " + n + " tokens: " + fmt::fixed(megabytes, 2) + " MB");
}

std::vector<std::uint64_t> Corvela::count_nodes() const {
  std::vector<std::uint64_t> out{1};
  if (n_gram_max_length_ < 2) return out;
  if (n_gram_max_length_ > kMaxTabulatedDepths) {
    throw Error("Cannot count nodes of a trie with n_gram_max_length " + std::to_string(n_gram_max_length_) +
                ": it would list more than " + std::to_string(kMaxTabulatedDepths) + " depths");
  }
  out.reserve(n_gram_max_length_);
  for (std::uint32_t d = 1; d < n_gram_max_length_; ++d) out.push_back(d <= depth() ? level(d).size() : 0);
  return out;
}

std::uint64_t Corvela::node_count() const {
  std::uint64_t n = 1;
  for (const Level& l : levels_) n += l.size();
  return n;
}

std::size_t Corvela::bytes() const {
  std::size_t n = sizeof(Corvela);
  for (const Level& l : levels_) {
    n += l.key.capacity() * sizeof(TokenId) + l.count.capacity() * sizeof(std::uint32_t) +
         l.first_child.capacity() * sizeof(std::uint32_t);
  }
  return n;
}

}  // namespace corvela
