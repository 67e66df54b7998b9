// The distance calls' small containers: arrays without a zero fill, and an index of levels by address.
//
// Invariants: LevelSlots is at most half full, a power of two in size, and clear() empties exactly
// the slots it used; a key is never null.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvela::analysis {

// An allocator whose default construction of an element leaves it unset: arrays that are resized
// and then written in full (a level's arrays, refilled from spare capacity at every new level) skip
// the zero fill.
template <class T>
struct NoFill : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFill<U>;
  };
  NoFill() = default;
  template <class U>
  explicit NoFill(const NoFill<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
template <class T>
using Array = std::vector<T, NoFill<T>>;

// The index of each level a position's rules pass through, by the level's address: open addressing
// in a power-of-two table at most half full, emptied through the list of its used slots, so a
// position neither allocates nor clears the whole table (a wide ruleset registers a few hundred).
class LevelSlots {
 public:
  void clear() {
    for (const std::size_t u : used_) keys_[u] = nullptr;
    used_.clear();
  }
  static constexpr std::size_t npos = ~std::size_t{0};
  // The value of `key`, or npos.
  std::size_t find(const void* key) const {
    if (keys_.empty()) return npos;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t at = slot(key, mask); keys_[at] != nullptr; at = (at + 1) & mask) {
      if (keys_[at] == key) return values_[at];
    }
    return npos;
  }
  // The value of `key`, adding `value` for it when absent; second: whether it was added.
  std::pair<std::size_t, bool> find_or_add(const void* key, std::size_t value) {
    if (2 * (used_.size() + 1) > keys_.size()) grow();
    const std::size_t mask = keys_.size() - 1;
    std::size_t at = slot(key, mask);
    while (keys_[at] != nullptr) {
      if (keys_[at] == key) return {values_[at], false};
      at = (at + 1) & mask;
    }
    keys_[at] = key;
    values_[at] = value;
    used_.push_back(at);
    return {value, true};
  }

 private:
  static std::size_t slot(const void* key, std::size_t mask) {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask;
  }
  void grow() {
    std::vector<std::pair<const void*, std::size_t>> entries;
    entries.reserve(used_.size());
    for (const std::size_t u : used_) entries.emplace_back(keys_[u], values_[u]);
    keys_.assign(std::max<std::size_t>(64, 2 * keys_.size()), nullptr);
    values_.resize(keys_.size());
    used_.clear();
    for (const auto& [key, value] : entries) find_or_add(key, value);
  }
  std::vector<const void*> keys_;
  std::vector<std::size_t> values_;
  std::vector<std::size_t> used_;
};

}  // namespace corvela::analysis
