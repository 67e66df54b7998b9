// Followers of (*^s, P) from P's matched nodes, the shifted class bits and the sequence's ends.
#include "followers/shifted_followers.hpp"

#include <algorithm>
#include <type_traits>

#include "trie/trienode/levels.hpp"
#include "util/sort_tokens.hpp"
#include "util/token_scratch.hpp"

namespace corvela {
namespace {

// Ranges read ahead of the one in use: see the loops below.
constexpr std::size_t kPrefetch = 8;

// Whether `tokens` starting at q spell `pattern` (wildcards match any token) and have one more
// token after it.
bool followed_match(std::span<const TokenId> tokens, std::size_t q, std::span<const std::optional<TokenId>> pattern) {
  if (q + pattern.size() + 1 > tokens.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] && *pattern[i] != tokens[q + i]) return false;
  }
  return true;
}

}  // namespace

void shifted_end_corrections(const LeftExtensions& x, std::span<const std::optional<TokenId>> pattern,
                             std::uint32_t shift, std::vector<EndCorrection>& out) {
  const std::size_t k = pattern.size();
  const auto child_depth = static_cast<std::uint32_t>(k + 1);
  for (const LeftExtensions::NodeRef& t : x.tail_nodes()) {
    if (t.depth != child_depth) continue;
    const std::vector<TokenId> path = x.path(t);
    if (followed_match(path, 0, pattern)) out.push_back({path[k], x.classes(t, shift), 0});
  }
  // The windows whose shifted tokens run into either end of the sequence: occurrences of (P, w)
  // at positions p of [0, min(s, W)) have no window s earlier, those of [max(s, W), W + s) one
  // that the trie does not count at depth k + 1. Positions are of the sequence; the head starts at
  // 0 and the tail at W. (A closed walk has no head: the corrections cancel.)
  const std::span<const TokenId> head = x.head(), tail = x.tail();
  if (head.empty()) return;
  const std::uint64_t s = shift, w = x.count(0, {});
  for (std::uint64_t p = 0; p < std::min(s, w); ++p) {
    if (followed_match(head, p, pattern)) out.push_back({head[p + k], 0, -1});
  }
  for (std::uint64_t p = std::max(s, w); p < w + s; ++p) {
    if (followed_match(tail, p - w, pattern)) out.push_back({tail[p - w + k], 0, 1});
  }
}

bool shifted_followers(const LeftExtensions& x, const NodeList& matched,
                       std::span<const std::optional<TokenId>> pattern, std::uint32_t shift, ShiftedScratch scratch,
                       std::uint64_t max_children, LeftExtensions::Followers& out) {
  const std::size_t k = pattern.size();
  if (shift == 0 || shift > LeftExtensions::kMaxShift || k == 0 || !pattern.front() || matched.depth != k) {
    return false;
  }
  const Levels& trie = x.trie();
  const std::uint32_t depth = x.depth();
  std::vector<NodeRange> children;  // of the matched ranges, in level k + 1
  if (std::uint64_t{shift} + k + 1 <= depth) {
    std::uint64_t total = 0;
    children.reserve(matched.ranges.size());
    trie.visit([&](const auto& levels) {
      const auto& parents = levels.level(static_cast<std::uint32_t>(k));
      const std::size_t n = matched.ranges.size();
      for (std::size_t i = 0; i < n; ++i) {
        // Matched nodes lie far apart: their first children are read a few ranges ahead.
        if constexpr (std::is_same_v<std::decay_t<decltype(parents)>, PlainLevel>) {
          if (i + kPrefetch < n) {
            __builtin_prefetch(parents.first_child_span().data() + matched.ranges[i + kPrefetch].begin);
            __builtin_prefetch(parents.first_child_span().data() + matched.ranges[i + kPrefetch].end);
          }
        }
        children.push_back(parents.children(matched.ranges[i]));
        total += children.back().size();
      }
    });
    if (total > max_children) return false;
  }
  out.keys.clear();
  out.counts.clear();
  out.classes.clear();
  out.total = out.n_once = out.n_twice = out.n_three_plus = 0;
  // Nothing follows a context as long as the trie's windows.
  if (std::uint64_t{shift} + k + 1 > depth) return true;

  const auto child_depth = static_cast<std::uint32_t>(k + 1);
  std::vector<std::uint32_t>& sums = scratch.sums;
  std::vector<std::uint8_t>& seen = scratch.seen;
  token_scratch::ready(sums, seen);
  using token_scratch::kListed;
  const auto note = [&](TokenId key, std::uint8_t classes) {
    if (!(seen[key] & kListed)) out.keys.push_back(key);
    seen[key] |= static_cast<std::uint8_t>(kListed | classes);
  };
  const bool has_classes = shift <= x.max_shift(child_depth);
  trie.visit([&](const auto& levels) {
    const auto& below = levels.level(child_depth);
    // Class bits a block of siblings at a time, from their packed words.
    constexpr std::uint32_t kBlock = 256;
    std::uint8_t classes[kBlock] = {};
    for (std::size_t i = 0; i < children.size(); ++i) {
      const NodeRange c = children[i];
      if constexpr (std::is_same_v<std::decay_t<decltype(below)>, PlainLevel>) {
        if (i + kPrefetch < children.size()) {
          __builtin_prefetch(below.key_span().data() + children[i + kPrefetch].begin);
          __builtin_prefetch(below.count_span().data() + children[i + kPrefetch].begin);
        }
      }
      for (std::uint32_t b = c.begin; b < c.end; b += kBlock) {
        const std::uint32_t e = std::min(c.end, b + kBlock);
        if (has_classes) x.classes(child_depth, {b, e}, shift, classes);
        for (std::uint32_t j = b; j < e; ++j) {
          const TokenId key = below.key(j);
          note(key, classes[j - b]);
          sums[key] += below.count(j);
        }
      }
    }
  });
  std::vector<EndCorrection> corrections;
  shifted_end_corrections(x, pattern, shift, corrections);
  for (const EndCorrection& c : corrections) {
    note(c.key, c.classes);
    sums[c.key] += static_cast<std::uint32_t>(static_cast<std::int32_t>(c.delta));
  }
  sort_distinct_tokens(out.keys);
  std::size_t kept = 0;
  for (const TokenId key : out.keys) {
    const std::uint32_t count = sums[key];
    const auto classes = static_cast<std::uint8_t>(seen[key] & ~kListed);
    sums[key] = 0;
    seen[key] = 0;
    if (count == 0) continue;
    out.keys[kept++] = key;
    out.counts.push_back(count);
    out.classes.push_back(classes);
    out.total += count;  // 32-bit, as the count map sums it
    out.n_once += (classes & kClassOnce) != 0;
    out.n_twice += (classes & kClassTwice) != 0;
    out.n_three_plus += (classes & kClassThreePlus) != 0;
  }
  out.keys.resize(kept);
  return true;
}

}  // namespace corvela
