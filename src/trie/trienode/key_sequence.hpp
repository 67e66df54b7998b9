// KeySequence: a level's keys in one of three codes, chosen per level when it is built, read in
// place. Each code is a class of its own with the same reads (get, lower_bound, a range's keys);
// the sequence asks which code it holds once per read.
//
// Runs. The level splits into runs of strictly ascending keys (maximal ones: a sibling range never
// straddles two); the key sequence S is monotone, S[i] = S[i - 1] + key[i] at a run start
// (S[-1] = 0) and S[i] = S[i - 1] + key[i] - key[i - 1] inside a run, so key[i] = S[i] - S[s - 1]
// for the run start s <= i, which the run bits and their samples give.
// Prefix. Every node is a run of its own, S[i] = S[i - 1] + key[i], no run bits; smaller than runs
// where sibling ranges are mostly single nodes (deep levels), and one select per key.
// Packed. Every key in a fixed number of bits; the largest and the fastest.
//
// Its words, in order (offsets from the start of its region):
//   run starts     N bits: bit i set when node i begins a run (bit 0 is set); runs only
//   run samples    u32 per 256 bits: the last run start before that block; runs only
//   key sequence   Elias-Fano (succinct.hpp), N values in [0, K]; runs and prefix only
//   packed keys    N keys of the packed width; packed only (K = 0)
// K, the code and the packed width are stored by the level's header (Fields).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "trie/trienode/succinct.hpp"
#include "trie/trienode/trie_node.hpp"
#include "util/types.hpp"

namespace corvela {

// How a level's keys are coded; `smallest` takes prefix unless runs save a bit a node.
enum class CompactKeys : std::uint8_t { runs = 0, prefix = 1, packed = 2, smallest = 255 };

namespace key_codes {

// Up to this many steps, walking a sequence beats a fresh select.
inline constexpr std::uint64_t kShortWalk = 16;

class Packed {
 public:
  Packed() = default;
  Packed(const std::byte* words, unsigned width) : words_(words), width_(width) {}
  TokenId get(std::uint32_t i) const {
    return static_cast<TokenId>(compact_detail::read_bits(words_, std::uint64_t{i} * width_, width_));
  }
  std::uint32_t lower_bound(NodeRange r, TokenId key) const;
  void get(NodeRange r, TokenId* out) const;

 private:
  const std::byte* words_ = nullptr;
  unsigned width_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  explicit Prefix(const compact_detail::EliasFano& sequence) : seq_(sequence) {}
  TokenId get(std::uint32_t i) const {
    if (i == 0) return static_cast<TokenId>(seq_.get(0));
    compact_detail::EliasFanoCursor c(seq_, i - 1);
    const std::uint64_t before = c.value();
    c.next();
    return static_cast<TokenId>(c.value() - before);
  }
  std::uint32_t lower_bound(NodeRange r, TokenId key) const;
  void get(NodeRange r, TokenId* out) const;

 private:
  compact_detail::EliasFano seq_;
};

class Runs {
 public:
  Runs() = default;
  Runs(const compact_detail::EliasFano& sequence, const std::byte* run_bits, const std::byte* run_samples)
      : seq_(sequence), run_bits_(run_bits), run_samples_(run_samples) {}
  TokenId get(std::uint32_t i) const {
    if (i == 0) return static_cast<TokenId>(seq_.get(0));
    // Values i - 1 and i are read before the run start is known (the loads overlap): most nodes
    // start a run, and then the key is their difference.
    compact_detail::EliasFanoCursor c(seq_, i - 1);
    const std::uint64_t before = c.value();
    c.next();
    const std::uint64_t value = c.value();
    const std::uint64_t s = run_start(i);
    if (s == i) return static_cast<TokenId>(value - before);
    return static_cast<TokenId>(value - (s == 0 ? 0 : seq_.get(s - 1)));
  }
  std::uint32_t lower_bound(NodeRange r, TokenId key) const;
  void get(NodeRange r, TokenId* out) const;
  // The run start bits, N of them.
  const std::byte* run_bits() const { return run_bits_; }
  bool starts_run(std::uint64_t i) const {
    return ((compact_detail::load64(run_bits_ + 8 * (i >> 6)) >> (i & 63)) & 1) != 0;
  }

 private:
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

  compact_detail::EliasFano seq_;
  const std::byte* run_bits_ = nullptr;
  const std::byte* run_samples_ = nullptr;
};

}  // namespace key_codes

class KeySequence {
 public:
  // What the level's header holds for the keys.
  struct Fields {
    CompactKeys code = CompactKeys::prefix;
    unsigned width = 0;         // the packed key width (0 .. 16), 0 for the other codes
    std::uint64_t last = 0;     // K, the last value of the key sequence (0 when N = 0 or packed)
  };

  // The keys of a level, coded in `code` (`smallest`: the smaller of runs and prefix): fields()
  // and words() before save() writes them. Throws CompactLevelError for an unknown code.
  class Builder {
   public:
    Builder(std::span<const TokenId> keys, CompactKeys code);
    Fields fields() const { return fields_; }
    std::uint64_t words() const { return KeySequence::words(keys_.size(), fields_); }
    // Writes the region into `out`: words() words, zero on entry.
    void save(std::span<std::uint64_t> out) const;

   private:
    std::span<const TokenId> keys_;
    Fields fields_;
  };

  // Words of the region of n nodes with these fields.
  static std::uint64_t words(std::uint64_t n, const Fields& f);
  // Refuses fields that do not fit n nodes (CompactLevelError).
  static void check_fields(std::uint64_t n, const Fields& f);
  // The keys of n nodes read from `region` (words(n, f) words, 8-byte aligned), after checking what
  // steers reads: the run bits and their samples, the layout of the Elias-Fano sequence. Throws
  // CompactLevelError.
  static KeySequence view(const std::byte* region, std::uint64_t n, const Fields& f);
  // Decodes every value and throws CompactLevelError unless the key sequence is monotone, ends at
  // K, and every key is below 65536 and (in runs) ascends strictly within its run.
  void check_values() const;

  KeySequence() = default;

  CompactKeys code() const { return code_; }
  TokenId get(std::uint32_t i) const {
    if (code_ == CompactKeys::packed) return packed_.get(i);
    if (code_ == CompactKeys::prefix) return prefix_.get(i);
    return runs_.get(i);
  }
  // The first node j of r whose key is >= key (r.end when none); keys ascend within r.
  std::uint32_t lower_bound(NodeRange r, TokenId key) const {
    if (code_ == CompactKeys::packed) return packed_.lower_bound(r, key);
    if (code_ == CompactKeys::prefix) return prefix_.lower_bound(r, key);
    return runs_.lower_bound(r, key);
  }
  // The keys of the nodes r, in order, into out[0 .. r.size()).
  void get(NodeRange r, TokenId* out) const {
    if (code_ == CompactKeys::packed) return packed_.get(r, out);
    if (code_ == CompactKeys::prefix) return prefix_.get(r, out);
    return runs_.get(r, out);
  }
  // The runs code's reader, or null for another code.
  const key_codes::Runs* runs() const { return code_ == CompactKeys::runs ? &runs_ : nullptr; }
  std::size_t bytes() const { return bytes_; }

 private:
  CompactKeys code_ = CompactKeys::prefix;
  key_codes::Packed packed_;
  key_codes::Prefix prefix_;
  key_codes::Runs runs_;
  compact_detail::EliasFano seq_;  // of prefix and runs, for check_values()
  std::uint64_t last_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace corvela
