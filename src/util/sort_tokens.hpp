// Sorting distinct token ids: a comparison sort for a few, one pass over a 65,536-bit set for many.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "util/types.hpp"

namespace corvela {

// Sorts `keys` ascending; the ids must be distinct.
inline void sort_distinct_tokens(std::vector<TokenId>& keys) {
  // Past a few hundred ids, marking them in an 8 KiB bit set and reading it back in order beats
  // n log n comparisons.
  constexpr std::size_t kCompared = 256;
  if (keys.size() <= kCompared) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::array<std::uint64_t, kTokenIdCount / 64> bits{};
  for (const TokenId k : keys) bits[k >> 6] |= std::uint64_t{1} << (k & 63);
  std::size_t n = 0;
  for (std::size_t word = 0; word < bits.size(); ++word) {
    for (std::uint64_t b = bits[word]; b != 0; b &= b - 1) {
      keys[n++] = static_cast<TokenId>(word * 64 + static_cast<std::size_t>(std::countr_zero(b)));
    }
  }
}

}  // namespace corvela
