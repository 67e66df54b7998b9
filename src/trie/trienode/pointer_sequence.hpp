// PointerSequence: a level's child pointers, first_child[0 .. N], as one Elias-Fano sequence of
// N + 1 monotone values in [0, P] (P the size of the next level), read in place. Its words are that
// sequence (succinct.hpp); whether there is one and P are stored by the level's header (Fields).
// The deepest level has none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "trie/trienode/succinct.hpp"
#include "trie/trienode/trie_node.hpp"

namespace corvela {

class PointerSequence {
 public:
  // What the level's header holds for the pointers.
  struct Fields {
    bool present = false;        // the level has child pointers
    std::uint64_t next_size = 0;  // P (0 without pointers)
  };

  // The pointers of a level (`first_child` of N + 1 entries, or empty at the deepest level),
  // coded: fields() and words() before save() writes them. Throws CompactLevelError unless
  // first_child is monotone from 0 and has `n + 1` entries.
  class Builder {
   public:
    Builder(std::span<const std::uint32_t> first_child, std::uint64_t n);
    Fields fields() const { return {!first_child_.empty(), first_child_.empty() ? 0 : first_child_.back()}; }
    std::uint64_t words() const { return PointerSequence::words(n_, fields()); }
    // Writes the region into `out`: words() words, zero on entry.
    void save(std::span<std::uint64_t> out) const;

   private:
    std::span<const std::uint32_t> first_child_;
    std::uint64_t n_;
  };

  // Words of the region of n nodes with these fields.
  static std::uint64_t words(std::uint64_t n, const Fields& f);
  // Refuses fields that do not fit a level whose next level has `next_level_size` nodes.
  static void check_fields(const Fields& f, std::size_t next_level_size);
  // The pointers of n nodes read from `region` (words(n, f) words, 8-byte aligned), after checking
  // what steers reads: the sequence's layout, and that it runs from 0 to P. Throws CompactLevelError.
  static PointerSequence view(const std::byte* region, std::uint64_t n, const Fields& f);
  // Decodes every value and throws CompactLevelError unless they are monotone from 0 to P.
  void check_values() const;

  PointerSequence() = default;

  // Pointers are clamped to [0, P], and ranges to begin <= end: view() does not check their order.
  std::uint32_t get(std::uint32_t i) const { return clamp(seq_.get(i)); }
  NodeRange range(std::uint32_t i) const {
    compact_detail::EliasFanoCursor c(seq_, i);
    const std::uint32_t begin = clamp(c.value());
    c.next();
    return {begin, std::max(begin, clamp(c.value()))};
  }
  // A short range's two pointers are one walk apart, not two selects.
  NodeRange range(NodeRange r) const {
    std::uint32_t begin, end;
    if (r.end - r.begin >= kShortWalk) {
      begin = get(r.begin);
      end = get(r.end);
    } else {
      compact_detail::EliasFanoCursor c(seq_, r.begin);
      begin = clamp(c.value());
      while (c.index() < r.end) c.next();
      end = clamp(c.value());
    }
    return {begin, std::max(begin, end)};
  }
  // A walk over the stored values (not clamped) from pointer i.
  compact_detail::EliasFanoCursor cursor(std::uint64_t i) const { return compact_detail::EliasFanoCursor(seq_, i); }
  std::size_t bytes() const { return bytes_; }

 private:
  // Up to this many steps, walking the sequence beats a fresh select.
  static constexpr std::uint64_t kShortWalk = 16;

  std::uint32_t clamp(std::uint64_t v) const { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, next_size_)); }

  compact_detail::EliasFano seq_;
  std::uint32_t next_size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace corvela
