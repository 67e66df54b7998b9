// CountRanks: a level's counts as ranks into its distinct counts, read in place.
//
// The level's most frequent count (the smallest of equals) costs one bit a node; every other count
// is that bit plus a w-bit code c, an index into the level's other distinct counts in ascending
// order (the table has 1 + 2^w entries whatever their number, so every code is in range; the
// padding is zero). Its words, in order (offsets from the start of its region):
//   count table    1 + 2^w u32: [0] the common count, [1 + c] the count of code c
//   escape bits    N bits: bit i set when node i's count is not the common one
//   escape ranks   u32 per 256 bits: set bits before that block
//   escape codes   E codes of w bits, in node order
// E and w are stored by the level's header (Fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trie/trienode/succinct.hpp"
#include "trie/trienode/trie_node.hpp"

namespace corvela {

class CountRanks {
 public:
  // What the level's header holds for the counts.
  struct Fields {
    std::uint64_t escapes = 0;  // E, the nodes whose count is not the common count
    std::uint32_t width = 0;    // w, the bits of an escaped count's code
  };

  // The counts of a level, coded: fields() and words() before save() writes them.
  class Builder {
   public:
    explicit Builder(std::span<const std::uint32_t> counts);
    Fields fields() const { return {escapes_, width_}; }
    std::uint64_t words() const;
    // Writes the region into `out`: words() words, zero on entry.
    void save(std::span<std::uint64_t> out) const;

   private:
    std::span<const std::uint32_t> counts_;
    std::uint32_t common_ = 0;
    std::vector<std::uint32_t> others_;  // ascending; code c is others_[c]
    std::uint64_t escapes_ = 0;
    std::uint32_t width_ = 0;
  };

  // Words of the region of n nodes with these fields.
  static std::uint64_t words(std::uint64_t n, const Fields& f);
  // Refuses fields that do not fit n nodes (CompactLevelError).
  static void check_fields(std::uint64_t n, const Fields& f);
  // The counts of n nodes read from `region` (words(n, f) words, 8-byte aligned), after checking
  // what steers reads: the escape bits and their ranks agree with each other and with E. Throws
  // CompactLevelError.
  static CountRanks view(const std::byte* region, std::uint64_t n, const Fields& f);

  CountRanks() = default;

  std::uint32_t get(std::uint32_t i) const {
    const std::uint64_t word = compact_detail::load64(escape_bits_ + 8 * (i >> 6));
    if (((word >> (i & 63)) & 1) == 0) return common_count_;
    const std::uint64_t code = compact_detail::read_bits(escape_codes_, escape_rank(i) * width_, width_);
    return compact_detail::load32(count_table_ + 4 * (1 + code));
  }
  // The counts of the nodes r, in order, into out[0 .. r.size()).
  void get(NodeRange r, std::uint32_t* out) const;
  std::size_t bytes() const { return bytes_; }

 private:
  // Set escape bits before node i.
  std::uint64_t escape_rank(std::uint64_t i) const {
    const std::uint64_t block = i >> compact_detail::kSampleShift;
    std::uint64_t r = compact_detail::load32(escape_ranks_ + 4 * block);
    const std::uint64_t last = i >> 6;
    for (std::uint64_t w = block << (compact_detail::kSampleShift - 6); w < last; ++w) {
      r += compact_detail::popcount64(compact_detail::load64(escape_bits_ + 8 * w));
    }
    const std::uint64_t mask = (std::uint64_t{1} << (i & 63)) - 1;
    return r + compact_detail::popcount64(compact_detail::load64(escape_bits_ + 8 * last) & mask);
  }

  unsigned width_ = 0;
  std::uint32_t common_count_ = 0;
  const std::byte* count_table_ = nullptr;
  const std::byte* escape_bits_ = nullptr;
  const std::byte* escape_ranks_ = nullptr;
  const std::byte* escape_codes_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace corvela
