// CompactLevel: one level of a trie (keys, counts, child pointers) coded in about 2 to 2.5 bytes
// per node, read in place from one blob (a buffer or a mapped file), with no decoding at open.
//
// The blob: 8-byte aligned, every integer little-endian, every section a whole number of 8-byte
// words, in this order.
//
//   offset  bytes  field
//   0       4      magic "CLV1"
//   4       4      flags: bit 0 set when the level has child pointers; other bits zero
//   8       8      N, the nodes of the level (< 2^32)
//   16      8      K, the last value of the key sequence (0 when N = 0)
//   24      8      P, the size of the next level (0 without pointers; < 2^32)
//   32      8      E, the nodes whose count is not the common count
//   40      4      w, the bits of an escaped count's code (0..32)
//   44      4      key code: 0 runs, 1 prefix, 2 packed; bits 8..15 the packed key width (0..16,
//                  the bit width of the largest key; 0 for the other codes)
//   48      8      the blob's size in bytes, header included
//   56      8      zero
//   64             count table      1 + 2^w u32: [0] the common count, [1 + c] the count of code c
//                  escape bits      N bits: bit i set when node i's count is not the common one
//                  escape ranks     u32 per 256 bits: set bits before that block
//                  escape codes     E codes of w bits, in node order
//                  run starts       N bits: bit i set when node i begins a run (bit 0 is set); runs only
//                  run samples      u32 per 256 bits: the last run start before that block; runs only
//                  key sequence     Elias-Fano, N values in [0, K]; runs and prefix only
//                  packed keys      N keys of the packed width; packed only (K = 0)
//                  pointers         Elias-Fano, N + 1 values in [0, P]; only with pointers
//
// Keys, in one of three codes. Runs: the level splits into runs of strictly ascending keys (maximal
// ones: a sibling range never straddles two); the key sequence S is monotone, S[i] = S[i - 1] +
// key[i] at a run start (S[-1] = 0) and S[i] = S[i - 1] + key[i] - key[i - 1] inside a run, so
// key[i] = S[i] - S[s - 1] for the run start s <= i, which the run bits and their samples give.
// Prefix: every node is a run of its own, S[i] = S[i - 1] + key[i], no run bits; smaller than runs
// where sibling ranges are mostly single nodes (deep levels), and one select per key. Packed: every
// key in a fixed number of bits; the largest and the fastest.
//
// Counts. The level's most frequent count costs one bit; every other count is that bit plus a w-bit
// code c, an index into the level's other distinct counts in ascending order (the table has 1 + 2^w
// entries whatever their number, so every code is in range; the padding is zero).
//
// Elias-Fano of m values in [0, u]: l = floor(log2(u / m)) low bits each (0 when u < m), packed;
// the high parts as a bit vector of m + (u >> l) + 1 bits where value i sets
// bit (v[i] >> l) + i; and u64 samples, one per 64 values: the bit position of value 64 k.
//
// Checks come in two passes. view() checks what steers reads, a word at a time and never a value at
// a time: sizes, every rank, run and select sample, the bits past each vector's end, and that the
// pointers run from 0 to P; afterwards no member reads outside the blob, and children() keeps every
// range inside [0, P] with begin <= end (it clamps, so pointers out of order give wrong ranges, never
// out-of-range ones). check_values() checks what only changes answers, decoding every value: the
// key sequence monotone, keys below 65536 and strictly ascending in runs, the pointers monotone.
// Whether keys ascend within every sibling range depends on the parent level: check_sibling_order()
// checks that. Members never read outside the blob even when either finds a fault, and searches
// answer inside their range.
//
// Cost at n = 5 on 6.2 M tokens (13.6 M nodes): 2.1 to 2.3 bytes a node with the smallest key codes,
// about 2.6 with packed keys (plain arrays: 8.5); bench/bench_compact_level.cpp prints each part.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "trie/trienode/trie_node.hpp"
#include "util/error.hpp"
#include "util/types.hpp"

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

  // Bit position of the high part of value i < m.
  std::uint64_t select(std::uint64_t i) const {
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

// How a level's keys are coded (see above); `smallest` takes prefix unless runs save a bit a node.
enum class CompactKeys : std::uint8_t { runs = 0, prefix = 1, packed = 2, smallest = 255 };

// Bytes of each part of a compact level, the header counted apart.
struct CompactLevelParts {
  std::size_t header = 0;
  std::size_t keys = 0;      // key sequence, run starts and their samples
  std::size_t counts = 0;    // table, escape bits, their ranks, codes
  std::size_t pointers = 0;  // the pointer sequence
};

class CompactLevel;
void check_sibling_order(const CompactLevel& parent, const CompactLevel& child);

class CompactLevel {
 public:
  static constexpr const char* kEncodingName = "compact";
  // The blob of a level: `keys` and `counts` per node, `first_child` of N + 1 monotone entries from
  // 0 (empty at the deepest level). The vector's bytes are the blob (8-byte aligned). Throws
  // CompactLevelError when the arrays disagree in size or first_child is not monotone from 0.
  static std::vector<std::uint64_t> encode(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                                           std::span<const std::uint32_t> first_child,
                                           CompactKeys key_code = CompactKeys::smallest);
  // A level that reads `blob` in place; the blob must outlive it. With pointers, the last one must
  // be `next_level_size`. Checks what steers reads (see above): O(size / 64), well under a ns per
  // node. Throws CompactLevelError on a bad blob.
  static CompactLevel view(std::span<const std::byte> blob, std::size_t next_level_size);
  // Decodes every value and throws CompactLevelError unless the key sequence and the pointers are
  // as encode() makes them (see above); a few ns per node.
  void check_values() const;

  CompactLevel() = default;

  std::size_t size() const { return static_cast<std::size_t>(n_); }
  bool has_children() const { return has_children_; }
  CompactKeys key_code() const { return key_code_; }

  TokenId key(std::uint32_t i) const {
    if (key_code_ == CompactKeys::packed) {
      return static_cast<TokenId>(compact_detail::read_bits(packed_keys_, std::uint64_t{i} * key_width_, key_width_));
    }
    if (i == 0) return static_cast<TokenId>(keys_.get(0));
    // Values i - 1 and i are read before the run start is known (the loads overlap): most nodes
    // start a run, and then the key is their difference.
    compact_detail::EliasFanoCursor c(keys_, i - 1);
    const std::uint64_t before = c.value();
    c.next();
    const std::uint64_t value = c.value();
    if (key_code_ == CompactKeys::prefix) return static_cast<TokenId>(value - before);
    const std::uint64_t s = run_start(i);
    if (s == i) return static_cast<TokenId>(value - before);
    return static_cast<TokenId>(value - (s == 0 ? 0 : keys_.get(s - 1)));
  }
  std::uint32_t count(std::uint32_t i) const {
    const std::uint64_t word = compact_detail::load64(escape_bits_ + 8 * (i >> 6));
    if (((word >> (i & 63)) & 1) == 0) return common_count_;
    const std::uint64_t code = compact_detail::read_bits(escape_codes_, escape_rank(i) * width_, width_);
    return compact_detail::load32(count_table_ + 4 * (1 + code));
  }
  // Pointers are clamped to [0, P], and ranges to begin <= end: view() does not check their order.
  std::uint32_t first_child(std::uint32_t i) const { return clamp_pointer(pointers_.get(i)); }
  NodeRange children(std::uint32_t i) const {
    compact_detail::EliasFanoCursor c(pointers_, i);
    const std::uint32_t begin = clamp_pointer(c.value());
    c.next();
    return {begin, std::max(begin, clamp_pointer(c.value()))};
  }
  // A short range's two pointers are one walk apart, not two selects.
  NodeRange children(NodeRange r) const {
    std::uint32_t begin, end;
    if (r.end - r.begin >= kShortWalk) {
      begin = first_child(r.begin);
      end = first_child(r.end);
    } else {
      compact_detail::EliasFanoCursor c(pointers_, r.begin);
      begin = clamp_pointer(c.value());
      while (c.index() < r.end) c.next();
      end = clamp_pointer(c.value());
    }
    return {begin, std::max(begin, end)};
  }
  std::uint32_t lower_bound(NodeRange r, TokenId key) const;
  std::optional<std::uint32_t> find(NodeRange r, TokenId key) const {
    const std::uint32_t j = lower_bound(r, key);
    if (j < r.end && this->key(j) == key) return j;
    return std::nullopt;
  }
  void keys(NodeRange r, TokenId* out) const;
  void counts(NodeRange r, std::uint32_t* out) const;
  std::size_t bytes() const { return bytes_; }
  CompactLevelParts parts() const { return parts_; }
  // The blob the level reads, as view() was given it.
  std::span<const std::byte> blob() const { return {blob_, bytes_}; }

 private:
  friend void check_sibling_order(const CompactLevel& parent, const CompactLevel& child);

  std::uint32_t clamp_pointer(std::uint64_t v) const {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, next_size_));
  }

  // Up to this many steps, walking a sequence beats a fresh select.
  static constexpr std::uint64_t kShortWalk = 16;

  // The start of the run that holds node i: the last set run bit at or before i.
  std::uint64_t run_start(std::uint64_t i) const {
    std::uint64_t w = i >> 6;
    std::uint64_t bits = compact_detail::load64(run_bits_ + 8 * w) & (~std::uint64_t{0} >> (63 - (i & 63)));
    const std::uint64_t block_first_word = (i >> compact_detail::kSampleShift) << (compact_detail::kSampleShift - 6);
    while (bits == 0) {
      if (w == block_first_word) return compact_detail::load32(run_samples_ + 4 * (i >> compact_detail::kSampleShift));
      bits = compact_detail::load64(run_bits_ + 8 * --w);
    }
    return w * 64 + 63 - static_cast<unsigned>(std::countl_zero(bits));
  }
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

  std::uint64_t n_ = 0;
  bool has_children_ = false;
  CompactKeys key_code_ = CompactKeys::prefix;
  unsigned key_width_ = 0;
  const std::byte* packed_keys_ = nullptr;
  unsigned width_ = 0;
  std::uint32_t common_count_ = 0;
  const std::byte* count_table_ = nullptr;
  const std::byte* escape_bits_ = nullptr;
  const std::byte* escape_ranks_ = nullptr;
  const std::byte* escape_codes_ = nullptr;
  const std::byte* run_bits_ = nullptr;
  const std::byte* run_samples_ = nullptr;
  compact_detail::EliasFano keys_;
  compact_detail::EliasFano pointers_;
  std::uint64_t key_last_ = 0;  // K of the header
  std::uint32_t next_size_ = 0;  // P of the header
  const std::byte* blob_ = nullptr;
  std::size_t bytes_ = 0;
  CompactLevelParts parts_;
};

// Checks that keys ascend strictly within every sibling range of `parent` (its children in
// `child`): with the runs code, that no range straddles two runs (one pass over the pointers and
// the run bits); else by decoding both levels once. Throws CompactLevelError when they do not, or
// when the parent's pointers do not end at child.size().
void check_sibling_order(const CompactLevel& parent, const CompactLevel& child);

}  // namespace corvela
