// Levels: the node storage of a trie, which node handles, node lists and their operations read.
//
// A trie's nodes are stored per depth, not per allocation:
//
//   root                      count = root_count()
//   level d, d = 1..depth()   nodes of depth d in path order (ascending key at every level)
//     key(i)         u16      token on the edge into node i; strictly ascending among siblings
//     count(i)       u32      windows whose first d tokens spell the path to node i
//     first_child(i) u32      only for d < depth(), i <= size(): the children of node i are
//                             [first_child(i), first_child(i + 1)) of level d + 1; monotone,
//                             first_child(0) = 0, first_child(size()) = size of level d + 1
//
// A level is read only through the members of a level class (an encoding): size, has_children,
// key, count, first_child, children (of a node or of a node range), lower_bound and find of a key
// within a range, bulk keys/counts of a range, and bytes. All levels of one trie share one
// encoding; readers are templates over it, reached through Levels::visit, so that a hot loop sees
// a concrete class. The storage is owned vectors, a mapped file or coded arrays; whoever builds a
// Levels keeps it alive as long as it lives. Every Levels has a process-wide id, which cache keys carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "trie/trienode/compact_level.hpp"
#include "trie/trienode/plain_level.hpp"
#include "trie/trienode/trie_node.hpp"
#include "util/types.hpp"

#ifdef CORVELA_TEST_LEVEL_ENCODING
// The C++ tests build the engine with a second, test-only encoding, which proves that every
// reader depends on the level members alone.
#include "interleaved_level.hpp"
#define CORVELA_EXTRA_LEVEL_ENCODINGS , std::vector<InterleavedLevel>
#else
#define CORVELA_EXTRA_LEVEL_ENCODINGS
#endif

namespace corvela {

// The levels of one trie, all of one encoding E, as a reader sees them: every reader is written
// against this view (a template over E), so that the encoding is chosen once per call, never per
// access. Depth 0 is the root, whose children are all of level 1.
template <class E>
class LevelStack {
 public:
  using Level = E;
  LevelStack(const std::vector<E>& levels, std::uint32_t root_count) : levels_(&levels), root_count_(root_count) {}

  std::uint32_t root_count() const { return root_count_; }
  std::uint32_t depth() const { return static_cast<std::uint32_t>(levels_->size()); }
  // Level d, 1 <= d <= depth().
  const E& level(std::uint32_t d) const { return (*levels_)[d - 1]; }
  std::uint64_t vocabulary_size() const { return levels_->empty() ? 0 : levels_->front().size(); }
  // Children of node `index` at `depth` as a range of level depth + 1 (empty at the deepest level).
  NodeRange children(std::uint32_t depth, std::uint32_t index) const {
    if (depth >= this->depth()) return {0, 0};
    if (depth == 0) return {0, static_cast<std::uint32_t>(level(1).size())};
    return level(depth).children(index);
  }
  // Children of the node range r at `depth`: one contiguous range of the next level.
  NodeRange children(std::uint32_t depth, NodeRange r) const {
    if (depth >= this->depth() || r.begin == r.end) return {0, 0};
    if (depth == 0) return {0, static_cast<std::uint32_t>(level(1).size())};
    return level(depth).children(r);
  }

 private:
  const std::vector<E>* levels_;
  std::uint32_t root_count_;
};

// The keys and counts of the nodes r of `level`: the level's own arrays for a plain level, else
// decoded into `buffer`, which the result then shows.
template <class E>
std::span<const TokenId> keys_in(const E& level, NodeRange r, std::vector<TokenId>& buffer) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    return level.key_span().subspan(r.begin, r.size());
  } else {
    buffer.resize(r.size());
    level.keys(r, buffer.data());
    return buffer;
  }
}
template <class E>
std::span<const std::uint32_t> counts_in(const E& level, NodeRange r, std::vector<std::uint32_t>& buffer) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    return level.count_span().subspan(r.begin, r.size());
  } else {
    buffer.resize(r.size());
    level.counts(r, buffer.data());
    return buffer;
  }
}

// Calls f(node, key, count) for the nodes of r in order: read in place from a plain level, else
// decoded a block at a time by the bulk members (one walk of a range instead of a search per node).
template <class E, class F>
void for_each_key_count(const E& level, NodeRange r, F&& f) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    for (std::uint32_t j = r.begin; j < r.end; ++j) f(j, level.key(j), level.count(j));
  } else {
    constexpr std::uint32_t kBlock = 512;
    TokenId keys[kBlock];
    std::uint32_t counts[kBlock];
    for (std::uint32_t b = r.begin; b < r.end;) {
      const std::uint32_t e = r.end - b > kBlock ? b + kBlock : r.end;
      level.keys({b, e}, keys);
      level.counts({b, e}, counts);
      for (std::uint32_t j = b; j < e; ++j) f(j, keys[j - b], counts[j - b]);
      b = e;
    }
  }
}
// The same for the counts alone.
template <class E, class F>
void for_each_count(const E& level, NodeRange r, F&& f) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    for (std::uint32_t j = r.begin; j < r.end; ++j) f(level.count(j));
  } else {
    constexpr std::uint32_t kBlock = 512;
    std::uint32_t counts[kBlock];
    for (std::uint32_t b = r.begin; b < r.end;) {
      const std::uint32_t e = r.end - b > kBlock ? b + kBlock : r.end;
      level.counts({b, e}, counts);
      for (std::uint32_t j = b; j < e; ++j) f(counts[j - b]);
      b = e;
    }
  }
}

// Every encoding a trie's levels may have; visit() lists a reader's instantiations from it.
// Adding an encoding adds its vector here and one place that builds or opens levels of it.
using LevelEncodings =
    std::variant<std::vector<PlainLevel>, std::vector<CompactLevel> CORVELA_EXTRA_LEVEL_ENCODINGS>;

class Levels : public std::enable_shared_from_this<Levels> {
 public:
  std::uint32_t root_count() const { return root_count_; }
  // Process-wide identity; cache keys carry it so that values never cross tries.
  std::uint64_t id() const { return id_; }
  // Number of stored levels below the root.
  std::uint32_t depth() const { return static_cast<std::uint32_t>(sizes_.size()); }
  // Nodes of level d, 1 <= d <= depth().
  std::size_t level_size(std::uint32_t d) const { return sizes_[d - 1]; }
  // V: the number of children of the root.
  std::uint64_t vocabulary_size() const { return sizes_.empty() ? 0 : sizes_[0]; }

  // Calls f(LevelStack<E>) for the encoding E of this trie's levels and returns what it returns:
  // one dispatch per call (none while only one encoding is listed), after which f reads a
  // concrete level class.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_from<0>(f);
  }
  // The levels when they are plain arrays (zero-copy spans for the plain file writers), else nullptr.
  const std::vector<PlainLevel>* plain() const { return std::get_if<std::vector<PlainLevel>>(&levels_); }
  // The levels as they are held (the model file's reader and checks).
  const LevelEncodings& encoded() const { return levels_; }
  // Level d of a plain trie; throws Error for another encoding.
  const PlainLevel& plain_level(std::uint32_t d) const;
  // The name of the levels' encoding ("plain", "compact"): E::kEncodingName.
  std::string_view encoding() const;

 protected:
  // Takes a fresh process-wide id.
  Levels(std::uint32_t root_count, LevelEncodings levels);

  std::uint32_t root_count_;
  LevelEncodings levels_;
  std::vector<std::size_t> sizes_;  // nodes per level, [d - 1]
  std::uint64_t id_;

 private:
  template <std::size_t I, class F>
  decltype(auto) visit_from(F& f) const {
    using E = typename std::variant_alternative_t<I, LevelEncodings>::value_type;
    if constexpr (I + 1 == std::variant_size_v<LevelEncodings>) {
      return f(LevelStack<E>(*std::get_if<I>(&levels_), root_count_));
    } else {
      if (levels_.index() == I) return f(LevelStack<E>(*std::get_if<I>(&levels_), root_count_));
      return visit_from<I + 1>(f);
    }
  }
};

inline std::string_view Levels::encoding() const {
  return visit([](const auto& t) { return std::string_view(std::remove_cvref_t<decltype(t)>::Level::kEncodingName); });
}

}  // namespace corvela
