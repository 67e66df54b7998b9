// PlainLevel: the plain encoding of one level, three arrays as they lie in memory and in the plain
// files. key[i] u16, count[i] u32, and (above the deepest level) first_child[i] u32 for
// i <= size(). 10 bytes per inner node, 6 per leaf. The arrays are spans over owned vectors
// (LevelData) or a mapped file; the trie holding the level keeps them alive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trie/trienode/trie_node.hpp"
#include "util/types.hpp"

namespace corvela {

// Allocates without value-initialising: level arrays are sized once and then written in full, so
// zeroing them first would write them twice, and would take every page of a large array at once
// instead of as it is written.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: implicit like std::allocator
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// The owned form of a level array; resize() leaves new entries unset.
template <class T>
using LevelVector = std::vector<T, UninitializedAllocator<T>>;

// One array of a level: a read-only span that also compares equal, element by element, to any
// array of the same values (another level's or a vector).
template <class T>
struct LevelArray : std::span<const T> {
  using std::span<const T>::span;
  LevelArray() = default;
  LevelArray(std::span<const T> s) : std::span<const T>(s) {}  // NOLINT: implicit on purpose
  template <class A>
  LevelArray(const std::vector<T, A>& v) : std::span<const T>(v) {}  // NOLINT: implicit on purpose
  friend bool operator==(LevelArray a, LevelArray b) { return std::ranges::equal(a, b); }
};

class PlainLevel {
 public:
  static constexpr const char* kEncodingName = "plain";
  PlainLevel() = default;
  // first_child is empty at the deepest level, else size() + 1 entries.
  PlainLevel(LevelArray<TokenId> key, LevelArray<std::uint32_t> count, LevelArray<std::uint32_t> first_child)
      : key_(key), count_(count), first_child_(first_child) {}

  std::size_t size() const { return key_.size(); }
  bool has_children() const { return !first_child_.empty(); }
  TokenId key(std::uint32_t i) const { return key_[i]; }
  std::uint32_t count(std::uint32_t i) const { return count_[i]; }
  std::uint32_t first_child(std::uint32_t i) const { return first_child_[i]; }
  NodeRange children(std::uint32_t i) const { return {first_child_[i], first_child_[i + 1]}; }
  NodeRange children(NodeRange r) const { return {first_child_[r.begin], first_child_[r.end]}; }
  std::uint32_t lower_bound(NodeRange r, TokenId k) const {
    const TokenId* base = key_.data();
    return static_cast<std::uint32_t>(std::lower_bound(base + r.begin, base + r.end, k) - base);
  }
  std::optional<std::uint32_t> find(NodeRange r, TokenId k) const {
    const std::uint32_t j = lower_bound(r, k);
    if (j == r.end || key_[j] != k) return std::nullopt;
    return j;
  }
  void keys(NodeRange r, TokenId* out) const { std::copy(key_.begin() + r.begin, key_.begin() + r.end, out); }
  void counts(NodeRange r, std::uint32_t* out) const {
    std::copy(count_.begin() + r.begin, count_.begin() + r.end, out);
  }
  std::size_t bytes() const { return key_.size_bytes() + count_.size_bytes() + first_child_.size_bytes(); }

  // The arrays themselves, for code that holds a plain level (the plain file writers, zero-copy
  // followers); readers that serve every encoding use the members above.
  LevelArray<TokenId> key_span() const { return key_; }
  LevelArray<std::uint32_t> count_span() const { return count_; }
  LevelArray<std::uint32_t> first_child_span() const { return first_child_; }

 private:
  LevelArray<TokenId> key_;
  LevelArray<std::uint32_t> count_;
  LevelArray<std::uint32_t> first_child_;
};

// The arrays of one depth while they are built or read, owned.
struct LevelData {
  LevelVector<TokenId> key;
  LevelVector<std::uint32_t> count;
  LevelVector<std::uint32_t> first_child;

  std::size_t size() const { return key.size(); }
};


}  // namespace corvela
