// Levels: the node storage of a trie, which node handles, node lists and their operations read.
//
// A trie's nodes are stored per depth, not per allocation:
//
//   root                      count = root_count()
//   level(d), d = 1..depth()  nodes of depth d in path order (ascending key at every level)
//     key[i]         u16      token on the edge into node i
//     count[i]       u32      windows whose first d tokens spell the path to node i
//     first_child[i] u32      only for d < depth(), size nodes + 1: the children of node i are
//                             [first_child[i], first_child[i + 1]) of level d + 1
//
// The arrays are owned vectors or views of a mapped file; whoever builds a Levels keeps them alive
// as long as it lives. Every Levels has a process-wide id, which cache keys carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "util/types.hpp"

namespace corvela {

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

// The arrays of one depth, as seen by every query.
struct Level {
  LevelArray<TokenId> key;
  LevelArray<std::uint32_t> count;
  LevelArray<std::uint32_t> first_child;  // size() + 1 entries, or empty at the deepest level

  std::size_t size() const { return key.size(); }
};

// The arrays of one depth while they are built or read, owned.
struct LevelData {
  LevelVector<TokenId> key;
  LevelVector<std::uint32_t> count;
  LevelVector<std::uint32_t> first_child;

  std::size_t size() const { return key.size(); }
};

class Levels : public std::enable_shared_from_this<Levels> {
 public:
  std::uint32_t root_count() const { return root_count_; }
  // Process-wide identity; cache keys carry it so that values never cross tries.
  std::uint64_t id() const { return id_; }
  // Number of stored levels below the root.
  std::uint32_t depth() const { return static_cast<std::uint32_t>(levels_.size()); }
  // Level d, 1 <= d <= depth().
  const Level& level(std::uint32_t d) const { return levels_[d - 1]; }
  // V: the number of children of the root.
  std::uint64_t vocabulary_size() const { return levels_.empty() ? 0 : levels_[0].size(); }

 protected:
  // Takes a fresh process-wide id.
  Levels(std::uint32_t root_count, std::vector<Level> levels);

  std::uint32_t root_count_;
  std::vector<Level> levels_;
  std::uint64_t id_;
};

}  // namespace corvela
