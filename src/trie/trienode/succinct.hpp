// The read side of the succinct structures the compact levels are made of: little-endian loads,
// rank and select inside 64-bit words, packed bit fields, and Elias-Fano sequences read in place.
// Every structure lies in a blob of 8-byte words; nothing here checks bounds (the sequences check
// their words once, when a level is viewed).
//
// Elias-Fano of m values in [0, u]: l = floor(log2(u / m)) low bits each (0 when u < m), packed;
// the high parts as a bit vector of m + (u >> l) + 1 bits where value i sets bit (v[i] >> l) + i;
// and u64 samples, one per 64 values: the bit position of value 64 k.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/error.hpp"

namespace corvela {

// A blob that is not a valid compact level: what() says which part and value.
class CompactLevelError : public Error {
 public:
  using Error::Error;
};

namespace compact_detail {

inline std::uint64_t load64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline std::uint32_t load32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Set bits of x; inline arithmetic, since the baseline x86-64 target has no popcount instruction
// and the library's fallback is a call.
inline unsigned popcount64(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// kSelectInByte[b | k << 8]: position of the set bit of rank k in byte b (8 when there is none).
constexpr std::array<std::uint8_t, 2048> make_select_in_byte() {
  std::array<std::uint8_t, 2048> t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned k = 0; k < 8; ++k) {
      unsigned seen = 0;
      std::uint8_t pos = 8;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (((b >> bit) & 1) != 0 && seen++ == k) {
          pos = static_cast<std::uint8_t>(bit);
          break;
        }
      }
      t[b | k << 8] = pos;
    }
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 2048> kSelectInByte = make_select_in_byte();

// Position of the set bit of rank k (0-based) in x; k < popcount64(x).
inline unsigned select64(std::uint64_t x, unsigned k) {
  // Byte counts, then their prefix sums in every byte; the byte holding bit k is the number of
  // prefix sums <= k (each prefix sum < 128, so the per-byte subtraction never borrows).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kMsbs = 0x8080808080808080ULL;
  std::uint64_t s = x - ((x >> 1) & 0x5555555555555555ULL);
  s = (s & 0x3333333333333333ULL) + ((s >> 2) & 0x3333333333333333ULL);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  const std::uint64_t prefix = s * kOnes;
  const std::uint64_t le_k = ((k * kOnes | kMsbs) - prefix) & kMsbs;
  const unsigned place = popcount64(le_k) * 8;
  const unsigned before = place == 0 ? 0 : static_cast<unsigned>((prefix >> (place - 8)) & 0xFF);
  return place + kSelectInByte[((x >> place) & 0xFF) | (k - before) << 8];
}

// Bits [pos, pos + width) of a packed LSB-first word array that holds them; width <= 64.
inline std::uint64_t read_bits(const std::byte* words, std::uint64_t pos, unsigned width) {
  if (width == 0) return 0;
  const std::uint64_t i = pos >> 6;
  const unsigned o = static_cast<unsigned>(pos & 63);
  std::uint64_t v = load64(words + 8 * i) >> o;
  if (o + width > 64) v |= load64(words + 8 * (i + 1)) << (64 - o);
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

inline constexpr unsigned kSampleShift = 8;  // one rank or run entry per 256 bits
inline constexpr unsigned kSelectShift = 6;  // one select sample per 64 values

// A read-only Elias-Fano sequence inside a blob.
struct EliasFano {
  const std::byte* low = nullptr;
  const std::byte* high = nullptr;
  const std::byte* samples = nullptr;
  std::uint64_t m = 0;
  unsigned l = 0;

  std::uint64_t high_word(std::uint64_t w) const { return load64(high + 8 * w); }
  std::uint64_t low_bits(std::uint64_t i) const { return read_bits(low, i * l, l); }

  // Bit position of the high part of value i < m. Always inlined: every read of a key or a pointer
  // makes one, and a call costs as much as the select itself.
  [[gnu::always_inline]] std::uint64_t select(std::uint64_t i) const {
    const std::uint64_t p = load64(samples + 8 * (i >> kSelectShift));
    std::uint64_t w = p >> 6;
    std::uint64_t bits = high_word(w) & (~std::uint64_t{0} << (p & 63));
    std::uint64_t left = i & ((std::uint64_t{1} << kSelectShift) - 1);
    for (;;) {
      const unsigned c = popcount64(bits);
      if (left < c) return w * 64 + select64(bits, static_cast<unsigned>(left));
      left -= c;
      bits = high_word(++w);
    }
  }
  std::uint64_t get(std::uint64_t i) const { return ((select(i) - i) << l) | low_bits(i); }
};

// Walks an Elias-Fano sequence value by value from any index.
class EliasFanoCursor {
 public:
  EliasFanoCursor(const EliasFano& ef, std::uint64_t i) : ef_(&ef), i_(i) {
    const std::uint64_t p = ef.select(i);
    w_ = p >> 6;
    bits_ = ef.high_word(w_) & (~std::uint64_t{0} << (p & 63));
  }
  std::uint64_t index() const { return i_; }
  std::uint64_t value() const {
    const std::uint64_t pos = w_ * 64 + static_cast<unsigned>(std::countr_zero(bits_));
    return ((pos - i_) << ef_->l) | ef_->low_bits(i_);
  }
  // Moves to value index() + 1, which must be < m.
  void next() {
    bits_ &= bits_ - 1;
    ++i_;
    while (bits_ == 0) bits_ = ef_->high_word(++w_);
  }

 private:
  const EliasFano* ef_;
  std::uint64_t i_;
  std::uint64_t w_;
  std::uint64_t bits_;
};

}  // namespace compact_detail

}  // namespace corvela
