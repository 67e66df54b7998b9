// The build and check side of the succinct structures (succinct.hpp reads them): sizes in words,
// the layout of an Elias-Fano sequence, a writer of little-endian fields into zeroed words, and
// the checks a view makes a word at a time. Only the compact sequences' sources include this.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "trie/trienode/succinct.hpp"

namespace corvela::compact_detail {

inline std::uint64_t words_for_bits(std::uint64_t bits) { return (bits + 63) / 64; }
inline std::uint64_t words_for_u32(std::uint64_t n) { return (n + 1) / 2; }
// Entries of a per-block table (one per 256 bits) over n bits.
inline std::uint64_t blocks(std::uint64_t n) { return (n + (std::uint64_t{1} << kSampleShift) - 1) >> kSampleShift; }
inline std::uint64_t select_samples(std::uint64_t m) {
  return (m + (std::uint64_t{1} << kSelectShift) - 1) >> kSelectShift;
}

[[noreturn]] inline void refuse(const std::string& what) { throw CompactLevelError("compact level: " + what); }

// Where the parts of one Elias-Fano sequence of m values in [0, u] lie, in words from `at`.
struct EliasFanoLayout {
  std::uint64_t m = 0;
  std::uint64_t u = 0;
  unsigned l = 0;
  std::uint64_t high_bits = 0;
  std::uint64_t low = 0, high = 0, samples = 0, end = 0;

  EliasFanoLayout() = default;
  EliasFanoLayout(std::uint64_t m_, std::uint64_t u_, std::uint64_t at) : m(m_), u(u_) {
    l = (m > 0 && u >= m) ? static_cast<unsigned>(std::bit_width(u / m) - 1) : 0;
    high_bits = m + (u >> l) + 1;
    low = at;
    high = low + words_for_bits(m * l);
    samples = high + words_for_bits(high_bits);
    end = samples + select_samples(m);
  }
  // The reader of the sequence laid out at `region`.
  EliasFano at(const std::byte* region) const {
    return EliasFano{region + 8 * low, region + 8 * high, region + 8 * samples, m, l};
  }
};

// Writes little-endian fields into zeroed words (one sequence's region of a blob).
struct Writer {
  std::span<std::uint64_t> words;
  std::byte* bytes() { return reinterpret_cast<std::byte*>(words.data()); }
  void u32(std::uint64_t byte_offset, std::uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) bytes()[byte_offset + k] = static_cast<std::byte>(v >> (8 * k));
  }
  void u64(std::uint64_t byte_offset, std::uint64_t v) {
    for (unsigned k = 0; k < 8; ++k) bytes()[byte_offset + k] = static_cast<std::byte>(v >> (8 * k));
  }
  void word(std::uint64_t w, std::uint64_t v) { u64(8 * w, v); }
  void set_bit(std::uint64_t first_word, std::uint64_t bit) {
    const std::uint64_t w = first_word + bit / 64;
    word(w, load64(bytes() + 8 * w) | std::uint64_t{1} << (bit & 63));
  }
  void put_bits(std::uint64_t first_word, std::uint64_t pos, unsigned width, std::uint64_t v) {
    if (width == 0) return;
    const std::uint64_t w = first_word + pos / 64;
    const unsigned o = static_cast<unsigned>(pos & 63);
    word(w, load64(bytes() + 8 * w) | v << o);
    if (o + width > 64) word(w + 1, load64(bytes() + 8 * (w + 1)) | v >> (64 - o));
  }
  // u32 per 256 bits of the bit vector at `bits`: set bits before the block.
  void ranks(std::uint64_t bits, std::uint64_t at, std::uint64_t n) {
    std::uint64_t ones = 0;
    for (std::uint64_t w = 0; w < words_for_bits(n); ++w) {
      if (w % 4 == 0) u32(8 * at + 4 * (w / 4), static_cast<std::uint32_t>(ones));
      ones += popcount64(load64(bytes() + 8 * (bits + w)));
    }
  }
  template <class Values>
  void elias_fano(const EliasFanoLayout& ef, Values&& value) {
    for (std::uint64_t i = 0; i < ef.m; ++i) {
      const std::uint64_t v = value(i);
      put_bits(ef.low, i * ef.l, ef.l, v & ((std::uint64_t{1} << ef.l) - 1));
      const std::uint64_t pos = (v >> ef.l) + i;
      set_bit(ef.high, pos);
      if ((i & ((std::uint64_t{1} << kSelectShift) - 1)) == 0) word(ef.samples + (i >> kSelectShift), pos);
    }
  }
};

// Set bits of x: the popcount instruction where the caller is compiled for it (the checks at view
// time count the ones of every word they pass; the baseline target lacks the instruction).
template <bool Hw>
[[gnu::always_inline]] inline unsigned ones_in(std::uint64_t x) {
  if constexpr (Hw) {
    return static_cast<unsigned>(__builtin_popcountll(x));
  } else {
    return popcount64(x);
  }
}

// Calls check(std::true_type) compiled for the popcount instruction where the processor has it,
// else check(std::false_type). `check` must be always_inline down to ones_in<Hw>, so that the
// instruction reaches the loops.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <class Check>
[[gnu::target("popcnt")]] void checked_with_popcnt(const Check& check) {
  check(std::true_type{});
}
#endif
template <class Check>
void checked(const Check& check) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("popcnt")) return checked_with_popcnt(check);
#endif
  check(std::false_type{});
}

// Checks the layout of one Elias-Fano sequence, a word at a time: exactly m set high bits, none
// past its length, every sample at the bit of its value. That is all select() and a cursor need to
// stay inside the high parts; the values themselves are check_values()'s.
template <bool Hw>
[[gnu::always_inline]] inline void check_elias_fano(const std::byte* region, const EliasFanoLayout& ef,
                                                    const char* name) {
  const std::byte* high = region + 8 * ef.high;
  const std::byte* samples = region + 8 * ef.samples;
  const std::uint64_t n_words = words_for_bits(ef.high_bits);
  const unsigned tail = static_cast<unsigned>(ef.high_bits & 63);
  if (tail != 0 && (load64(high + 8 * (n_words - 1)) >> tail) != 0) {
    refuse(std::string(name) + ": set bits past the end of the high parts");
  }
  std::uint64_t ones = 0;     // set bits before word w
  std::uint64_t sampled = 0;  // the next value with a sample, a multiple of 64
  for (std::uint64_t w = 0; w < n_words; ++w) {
    const std::uint64_t bits = load64(high + 8 * w);
    const unsigned c = ones_in<Hw>(bits);
    if (ones + c > ef.m) refuse(std::string(name) + ": more than " + std::to_string(ef.m) + " values");
    for (; sampled < ones + c; sampled += std::uint64_t{1} << kSelectShift) {
      const std::uint64_t pos = w * 64 + select64(bits, static_cast<unsigned>(sampled - ones));
      if (load64(samples + 8 * (sampled >> kSelectShift)) != pos) {
        refuse(std::string(name) + ": wrong sample for value " + std::to_string(sampled));
      }
    }
    ones += c;
  }
  if (ones != ef.m) refuse(std::string(name) + ": " + std::to_string(ones) + " values, expected " + std::to_string(ef.m));
}

// Calls visit(i, value) for every value of a sequence that check_elias_fano() accepted, in order.
template <class Visit>
void walk_elias_fano(const EliasFano& ef, Visit&& visit) {
  if (ef.m == 0) return;
  EliasFanoCursor c(ef, 0);
  for (;;) {
    visit(c.index(), c.value());
    if (c.index() + 1 == ef.m) return;
    c.next();
  }
}

// Checks a bit vector of n bits at word `bits` and its per-block u32 table at word `table` (set
// bits before the block when `ranks`, else the last set bit before the block); returns the set bits.
template <bool Hw>
[[gnu::always_inline]] inline std::uint64_t check_bits(const std::byte* region, std::uint64_t bits,
                                                       std::uint64_t table, std::uint64_t n, bool ranks,
                                                       const char* name) {
  const std::uint64_t n_words = words_for_bits(n);
  const unsigned tail = static_cast<unsigned>(n & 63);
  if (tail != 0 && (load64(region + 8 * (bits + n_words - 1)) >> tail) != 0) {
    refuse(std::string(name) + ": set bits past the last node");
  }
  std::uint64_t ones = 0;
  std::uint64_t last = 0;
  for (std::uint64_t w = 0; w < n_words; ++w) {
    if (w % 4 == 0 && load32(region + 8 * table + 4 * (w / 4)) != (ranks ? ones : last)) {
      refuse(std::string(name) + ": wrong entry for block " + std::to_string(w / 4));
    }
    const std::uint64_t word = load64(region + 8 * (bits + w));
    ones += ones_in<Hw>(word);
    if (word != 0) last = w * 64 + 63 - static_cast<unsigned>(std::countl_zero(word));
  }
  return ones;
}

}  // namespace corvela::compact_detail
