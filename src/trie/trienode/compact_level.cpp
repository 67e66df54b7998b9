// CompactLevel: the header that frames the three sequences, and the check across two levels.
#include "trie/trienode/compact_level.hpp"

#include <algorithm>
#include <string>

#include "trie/trienode/succinct_build.hpp"

namespace corvela {

namespace {

using namespace compact_detail;

// Packs the plain arrays of a level into one blob, opens such a blob in place, and checks a level
// against its parent. The writing and the reading side share one order of parts (header, counts,
// keys, pointers) and derive the offsets from the word counts of the sequences, so a change to the
// layout has to be made in both. Opening checks only the framing and what steers reads; the passes
// that decode values run on a level that is already open.
constexpr std::uint32_t kMagic = 0x31564C43;  // "CLV1" read as a little-endian u32
constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 32;  // node indices are u32

}  // namespace

std::vector<std::uint64_t> CompactLevel::encode(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                                                std::span<const std::uint32_t> first_child, CompactKeys key_code) {
  const std::uint64_t n = keys.size();
  if (counts.size() != n) refuse("keys and counts differ in size");
  // Strictly below 2^32, so n itself, which is used as an index to reach the last pointer, still
  // fits a u32.
  if (n >= kMaxNodes) refuse("too many nodes: " + std::to_string(n));
  const PointerSequence::Builder pointers(first_child, n);
  const CountRanks::Builder ranks(counts);
  const KeySequence::Builder key_sequence(keys, key_code);

  const std::uint64_t header_words = kHeaderBytes / 8;
  const std::uint64_t counts_words = ranks.words(), keys_words = key_sequence.words();
  const std::uint64_t words = header_words + counts_words + keys_words + pointers.words();
  // The zero fill matters: nothing below writes header bytes 56..63, and view() refuses a blob
  // where they are not zero.
  std::vector<std::uint64_t> blob(words, 0);
  const std::span<std::uint64_t> all(blob);

  const CountRanks::Fields c = ranks.fields();
  const KeySequence::Fields k = key_sequence.fields();
  const PointerSequence::Fields p = pointers.fields();
  Writer out{all.first(header_words)};
  out.u32(0, kMagic);
  out.u32(4, p.present ? 1 : 0);
  out.u64(8, n);
  out.u64(16, k.last);
  out.u64(24, p.next_size);
  out.u64(32, c.escapes);
  out.u32(40, c.width);
  // The code sits in the low 8 bits and the width above them: packed (2) with 16-bit keys gives 2
  // | 16 << 8 = 4098, which view() splits back into 2 and 16.
  out.u32(44, static_cast<std::uint32_t>(k.code) | k.width << 8);
  out.u64(48, 8 * words);

  ranks.save(all.subspan(header_words, counts_words));
  key_sequence.save(all.subspan(header_words + counts_words, keys_words));
  pointers.save(all.subspan(header_words + counts_words + keys_words));
  return blob;
}

CompactLevel CompactLevel::view(std::span<const std::byte> blob, std::size_t next_level_size) {
  const std::byte* b = blob.data();
  // Must come first, as the loads below read header bytes up to 63.
  if (blob.size() < kHeaderBytes) refuse("blob of " + std::to_string(blob.size()) + " bytes is shorter than its header");
  if (reinterpret_cast<std::uintptr_t>(b) % 8 != 0) refuse("blob is not 8-byte aligned");
  if (load32(b) != kMagic) refuse("bad magic");
  const std::uint32_t flags = load32(b + 4);
  if (flags > 1) refuse("unknown flags " + std::to_string(flags));
  const std::uint64_t n = load64(b + 8);
  const std::uint32_t key_field = load32(b + 44);
  const KeySequence::Fields k{static_cast<CompactKeys>(key_field & 0xFF), key_field >> 8, load64(b + 16)};
  const PointerSequence::Fields p{flags == 1, load64(b + 24)};
  const CountRanks::Fields c{load64(b + 32), load32(b + 40)};
  if (load64(b + 56) != 0) refuse("reserved header fields are not zero");
  if (load64(b + 48) != blob.size()) refuse("blob size " + std::to_string(blob.size()) + " differs from its header's");
  if (n >= kMaxNodes) refuse("node count " + std::to_string(n) + " out of range");
  // Each sequence's fields, then the sizes they give (far below 2^64 once the fields pass:
  // N < 2^32, K <= 65535 N, w <= 32).
  KeySequence::check_fields(n, k);
  PointerSequence::check_fields(p, next_level_size);
  CountRanks::check_fields(n, c);
  const std::uint64_t counts_at = kHeaderBytes / 8;
  // Offsets count 8-byte words from the start of the blob: with 3 words of counts and 5 of keys,
  // counts start at 8, keys at 11 and pointers at 16.
  const std::uint64_t keys_at = counts_at + CountRanks::words(n, c);
  const std::uint64_t pointers_at = keys_at + KeySequence::words(n, k);
  // The earlier size test ties the header to the span; this one ties the fields to it. It has to
  // precede the views below, which get a bare address and no length.
  if (8 * (pointers_at + PointerSequence::words(n, p)) != blob.size()) {
    refuse("blob size " + std::to_string(blob.size()) + " does not fit its header");
  }

  CompactLevel level;
  level.n_ = n;
  level.has_children_ = p.present;
  level.counts_ = CountRanks::view(b + 8 * counts_at, n, c);
  level.keys_ = KeySequence::view(b + 8 * keys_at, n, k);
  level.pointers_ = PointerSequence::view(b + 8 * pointers_at, n, p);
  level.blob_ = b;
  level.bytes_ = blob.size();
  return level;
}

void CompactLevel::check_values() const {
  keys_.check_values();
  pointers_.check_values();
}

void check_sibling_order(const CompactLevel& parent, const CompactLevel& child) {
  if (!parent.has_children() || parent.first_child(static_cast<std::uint32_t>(parent.size())) != child.size()) {
    refuse("the parent's pointers do not end at the child level's size");
  }
  const std::uint64_t n = child.size();
  if (n == 0) return;
  // The parent's pointers in order; the last is n, above every j below, so the walk stays inside.
  EliasFanoCursor ptr = parent.pointers_.cursor(0);
  // After advance_to(j), boundary is the first pointer at or above j, so j begins a sibling range
  // exactly when boundary == j. Pointers 0, 2, 2, 5 give 2 for j = 1 and j = 2, then 5 for j = 3;
  // the repeat, a node without children, is stepped over. The cursor only moves forward, so calls
  // must pass j in ascending order.
  std::uint64_t boundary = ptr.value();
  const auto advance_to = [&](std::uint64_t j) {
    while (boundary < j) {
      ptr.next();
      boundary = ptr.value();
    }
  };
  if (const key_codes::Runs* runs = child.keys_.runs()) {
    // Every run start after node 0 must begin a sibling range: be one of the parent's pointers.
    for (std::uint64_t w = 0; w < words_for_bits(n); ++w) {
      std::uint64_t bits = load64(runs->run_bits() + 8 * w);
      // Node 0 has no node before it, so its run start can't split a range.
      if (w == 0) bits &= ~std::uint64_t{1};
      while (bits != 0) {
        // Taking the lowest set bit first keeps j ascending for advance_to: bit 3 of word 1 is
        // node 67.
        const std::uint64_t j = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        bits &= bits - 1;
        advance_to(j);
        if (boundary != j) refuse("a sibling range straddles two key runs at node " + std::to_string(j));
      }
    }
    // No keys are decoded on this path; that they ascend inside a run is for check_values() to
    // establish.
    return;
  }
  // Decode the keys in blocks; a node that does not begin a range must have a larger key than the one before.
  constexpr std::uint32_t kBlock = 4096;
  std::vector<TokenId> keys(kBlock + 1);
  // Lives outside the block loop so that node 4096, the first of the second block, is still
  // compared with node 4095.
  TokenId before = 0;
  for (std::uint64_t begin = 0; begin < n; begin += kBlock) {
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, begin + kBlock));
    child.keys({static_cast<std::uint32_t>(begin), end}, keys.data());
    for (std::uint64_t j = begin; j < end; ++j) {
      const TokenId k = keys[j - begin];
      advance_to(j);
      // Equal keys are refused too. With pointers 0, 2, 5 and keys 4 9 3 7 7, the drop to 3 at
      // node 2 passes because a range begins there, while the second 7 at node 4 is refused.
      if (j > 0 && boundary != j && k <= before) {
        refuse("keys do not ascend within the sibling range at node " + std::to_string(j));
      }
      before = k;
    }
  }
}

}  // namespace corvela
