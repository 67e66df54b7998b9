// FlatIndex: a per-thread map from short contexts (and trie nodes) to slots, for the hot path of
// the batch calls, without allocation per lookup.
//
// A context of at most kMaxPackedLength elements packs into two words exactly: 17 bits per element
// (its token, or 0x10000 for a wildcard), then its length and a kind tag that keeps the tables of
// one memo apart (levels, node lists). A trie node packs as its id with a `hi` word no context
// reaches. Equal keys are equal contexts, so a probe compares two words and never the context.
//
// Open addressing with linear probing over a power-of-two array, at most half full; entries are
// never removed one by one, only all at once (clear()).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/types.hpp"

namespace corvela::analysis {

struct PackedKey {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const PackedKey&) const = default;
};

// Longest context that packs: 7 elements of 17 bits, 3 bits of length and 2 of kind fit 128 bits.
inline constexpr std::size_t kMaxPackedLength = 7;

// The key of `context` of the given kind (0 .. 3); nullopt when it is longer than kMaxPackedLength.
inline std::optional<PackedKey> pack_context(std::span<const std::optional<TokenId>> context, unsigned kind) {
  if (context.size() > kMaxPackedLength) return std::nullopt;
  __extension__ typedef unsigned __int128 u128;
  u128 x = (static_cast<u128>(kind & 3u) << 3) | context.size();
  for (const auto& e : context) x = (x << 17) | (e ? std::uint64_t{*e} : 0x10000u);
  return PackedKey{static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(x >> 64)};
}

// The key of a trie node (depth << 32 | index): its `hi` word is above every context's.
inline PackedKey pack_node(std::uint64_t node) { return PackedKey{node, ~std::uint64_t{0}}; }

class FlatIndex {
 public:
  static constexpr std::uint32_t npos = ~std::uint32_t{0};

  // The slot stored under `key`, or npos.
  std::uint32_t find(const PackedKey& key) const {
    if (entries_.empty()) return npos;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == npos) return npos;
      if (e.key == key) return e.slot;
    }
  }

  // Starts reading the line where a lookup of `key` begins: a large index misses the cache on
  // nearly every lookup, so callers that know their next keys ask for them a few lookups ahead.
  void prefetch(const PackedKey& key) const {
    if (!entries_.empty()) __builtin_prefetch(entries_.data() + home(key));
  }

  // Stores `slot` under `key`, which must not be stored yet.
  void insert(const PackedKey& key, std::uint32_t slot) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    place(key, slot);
    ++size_;
  }

  // Room for `n` entries without growing (an empty index only).
  void reserve(std::size_t n) {
    if (size_ != 0) return;
    std::size_t length = 1024;
    while (length < n * 2) length *= 2;
    if (length <= entries_.size()) return;
    entries_.assign(length, Entry{});
    mask_ = length - 1;
  }

  // Empties the index but keeps its array: an index that fills up again reuses memory already
  // touched instead of faulting in a fresh array.
  void reset() {
    std::fill(entries_.begin(), entries_.end(), Entry{});
    size_ = 0;
  }

  void clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    mask_ = 0;
    size_ = 0;
  }

  std::size_t size() const { return size_; }

  // Calls f(key, slot) for every stored entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.slot != npos) f(e.key, e.slot);
    }
  }
  std::size_t bytes() const { return entries_.capacity() * sizeof(Entry); }

 private:
  struct Entry {
    PackedKey key;
    std::uint32_t slot = npos;
  };

  std::size_t home(const PackedKey& k) const {
    std::uint64_t h = k.lo * 0x9e3779b97f4a7c15ULL ^ (k.hi + 0x632be59bd9b4e019ULL) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    return static_cast<std::size_t>(h) & mask_;
  }

  void place(const PackedKey& key, std::uint32_t slot) {
    std::size_t i = home(key);
    while (entries_[i].slot != npos) i = (i + 1) & mask_;
    entries_[i] = Entry{key, slot};
  }

  void grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
    mask_ = entries_.size() - 1;
    for (const Entry& e : old) {
      if (e.slot != npos) place(e.key, e.slot);
    }
  }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace corvela::analysis
