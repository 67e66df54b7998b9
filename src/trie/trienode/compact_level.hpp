// CompactLevel: one level of a trie (keys, counts, child pointers) coded in about 2 to 2.5 bytes
// per node, read in place from one blob (a buffer or a mapped file), with no decoding at open.
// The level is three sequences, each coded, checked and read on its own: its keys
// (key_sequence.hpp, one of three codes chosen per level), its counts as ranks into the level's
// distinct counts (count_ranks.hpp) and its child pointers (pointer_sequence.hpp). The level
// frames them: a header of the fields they store there, then their words.
//
// The blob: 8-byte aligned, every integer little-endian, every part a whole number of 8-byte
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
//   64             counts     (count_ranks.hpp: count table, escape bits, escape ranks, escape codes)
//                  keys       (key_sequence.hpp: run starts, run samples, key sequence or packed keys)
//                  pointers   (pointer_sequence.hpp: Elias-Fano, N + 1 values in [0, P]; only with pointers)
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trie/trienode/count_ranks.hpp"
#include "trie/trienode/key_sequence.hpp"
#include "trie/trienode/pointer_sequence.hpp"
#include "trie/trienode/succinct.hpp"
#include "trie/trienode/trie_node.hpp"
#include "util/types.hpp"

namespace corvela {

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
  CompactKeys key_code() const { return keys_.code(); }

  TokenId key(std::uint32_t i) const { return keys_.get(i); }
  std::uint32_t count(std::uint32_t i) const { return counts_.get(i); }
  // Pointers are clamped to [0, P], and ranges to begin <= end: view() does not check their order.
  std::uint32_t first_child(std::uint32_t i) const { return pointers_.get(i); }
  NodeRange children(std::uint32_t i) const { return pointers_.range(i); }
  NodeRange children(NodeRange r) const { return pointers_.range(r); }
  std::uint32_t lower_bound(NodeRange r, TokenId key) const { return keys_.lower_bound(r, key); }
  std::optional<std::uint32_t> find(NodeRange r, TokenId key) const {
    const std::uint32_t j = lower_bound(r, key);
    if (j < r.end && this->key(j) == key) return j;
    return std::nullopt;
  }
  void keys(NodeRange r, TokenId* out) const { keys_.get(r, out); }
  void counts(NodeRange r, std::uint32_t* out) const { counts_.get(r, out); }
  std::size_t bytes() const { return bytes_; }
  CompactLevelParts parts() const { return {kHeaderBytes, keys_.bytes(), counts_.bytes(), pointers_.bytes()}; }
  // The blob the level reads, as view() was given it.
  std::span<const std::byte> blob() const { return {blob_, bytes_}; }

 private:
  friend void check_sibling_order(const CompactLevel& parent, const CompactLevel& child);

  static constexpr std::size_t kHeaderBytes = 64;

  std::uint64_t n_ = 0;
  bool has_children_ = false;
  CountRanks counts_;
  KeySequence keys_;
  PointerSequence pointers_;
  const std::byte* blob_ = nullptr;
  std::size_t bytes_ = 0;
};

// Checks that keys ascend strictly within every sibling range of `parent` (its children in
// `child`): with the runs code, that no range straddles two runs (one pass over the pointers and
// the run bits); else by decoding both levels once. Throws CompactLevelError when they do not, or
// when the parent's pointers do not end at child.size().
void check_sibling_order(const CompactLevel& parent, const CompactLevel& child);

}  // namespace corvela
