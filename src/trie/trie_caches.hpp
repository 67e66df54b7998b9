// CACHE_N and CACHE_C: process-wide memo of node lists and next-token count maps per pattern.
//
// Keys are (trie id, pattern), so a value computed on one trie is never served for another. Each
// cache is created on first use, lives until the process ends, and holds at most kCacheEntries
// entries and kCacheBytes bytes of values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trie/token_count_map.hpp"
#include "trie/trienode/rule_context.hpp"
#include "trie/trienode/trie_node.hpp"
#include "util/bounded_cache.hpp"

namespace corvela {

inline constexpr std::size_t kCacheEntries = 234240;
inline constexpr std::size_t kCacheBytes = std::size_t{1} << 30;

struct TrieCacheKey {
  std::uint64_t trie_id = 0;
  RuleContext context;
  bool operator==(const TrieCacheKey&) const = default;
};

struct TrieCacheKeyHash {
  std::size_t operator()(const TrieCacheKey& k) const noexcept {
    return RuleContextHash{}(k.context) ^ (k.trie_id * 0x9e3779b97f4a7c15ULL);
  }
};

using NodeCache = BoundedCache<TrieCacheKey, NodeList, TrieCacheKeyHash>;
using CountCache = BoundedCache<TrieCacheKey, TokenCountMap, TrieCacheKeyHash>;

NodeCache& CACHE_N();
CountCache& CACHE_C();

}  // namespace corvela
