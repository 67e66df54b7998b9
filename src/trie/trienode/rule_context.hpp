// RuleContext: the query pattern of the trie and the key of every cache.
//
// Element i addresses depth i + 1 below the node a search starts from; an absent element is a
// wildcard matching any token at its position. The empty context addresses the start node itself.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace corvela {

using RuleContext = std::vector<std::optional<TokenId>>;

// Hash over the whole element sequence; a wildcard hashes differently from every token id.
struct RuleContextHash {
  std::size_t operator()(const RuleContext& context) const noexcept {
    return (*this)(std::span<const std::optional<TokenId>>(context));
  }
  std::size_t operator()(std::span<const std::optional<TokenId>> context) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ context.size();
    for (const auto& e : context) {
      h += e ? static_cast<std::uint64_t>(*e) : 0x10000ULL;
      h ^= h >> 30;
      h *= 0xbf58476d1ce4e5b9ULL;
      h ^= h >> 27;
      h *= 0x94d049bb133111ebULL;
      h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace corvela
