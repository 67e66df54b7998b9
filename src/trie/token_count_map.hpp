// TokenCountMap: the next-token counts of a pattern.
#pragma once

#include <cstdint>
#include <vector>

namespace corvela {

struct TokenCountMap {
  // One count per token id 0 .. V - 1 (V = children of the root of the trie it was computed on):
  // how many counted windows match the pattern and continue with that token.
  std::vector<std::uint32_t> counts;
  std::uint32_t total = 0;  // sum of counts, in 32-bit arithmetic
  // Distinct token ids seen under some matched node as a child of count exactly 1, exactly 2, or
  // any other count (3 and more, and the 0 of pre-made root children). One id can be in several groups.
  std::uint32_t n_once = 0;
  std::uint32_t n_twice = 0;
  std::uint32_t n_three_plus = 0;

  std::size_t bytes() const { return sizeof(TokenCountMap) + counts.capacity() * sizeof(std::uint32_t); }
};

}  // namespace corvela
