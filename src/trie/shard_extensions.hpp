// ShardExtensions: the left-extension counts a(v) of the paths one shard of first tokens answers for.
//
// A shard holds the nodes whose first token it owns. For a path v, a(v) is the number of distinct
// tokens x with a node (x, v) of non-zero count; the node (x, v) lies in the shard of x, v (when
// it is a node at all) in the shard of v's first token. So a(v) is a sum over shards: every shard
// lists, for each of its nodes (x, v) of depth 3 and more, the path v with the number of its x
// that precede it (parts()), sends each list to the shard v's first token routes to, and that
// shard adds up what it receives (install()). A path that routes here and is no node of this trie
// (a path seen only in the sequence's last n - 1 tokens, or whose first token starts no window)
// is kept in a short side list with its path.
//
// Depths: a(v) is kept for 2 <= depth(v) <= n - 1, what the orders 1 .. n - 2 of interpolated
// Kneser-Ney read after a context without wildcards; depth 1 (the continuation counts) is the
// predecessor vector, which adds up over shards as it is.
//
// Memory: 4 bytes per node of depth 2 .. n - 1, plus the side list.
//
// Stored form (write(), map()), in the machine's byte order, arrays starting at multiples of 8:
//   u32 0xFFFFFFFF (no depth of a trie's left extensions: tells the two stored forms apart),
//   u32 n, u32 side list length, u32 0;
//   for d = 2 .. n - 1: a(v) u32 x size_d, padded to 8 bytes;
//   side list, by depth then path: u32 depth, u32 a, the path u16 x depth, padded to 8 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "trie/trienode/levels.hpp"
#include "util/types.hpp"

namespace corvela {

class ShardExtensions {
 public:
  static constexpr std::uint32_t kMarker = 0xFFFFFFFFu;

  // Paths of one depth with a count each: row i is paths[i * depth .. (i + 1) * depth), rows
  // strictly ascending.
  struct Paths {
    std::uint32_t depth = 0;
    std::vector<TokenId> paths;
    std::vector<std::uint32_t> counts;
    std::size_t size() const { return counts.size(); }
  };

  // What `trie` (n-grams up to n = its depth) sends to each of `shards` shards: for d = 2 .. n - 1 (entry
  // d - 2), the paths v of depth d that some node (x, v) of the trie has, each with the number of
  // such x, for the shard owners[v[0]] (a first token at or above owners.size() goes to shard 0).
  // Throws Error for an owner not below `shards`.
  static std::vector<std::vector<Paths>> parts(const Levels& trie, std::span<const std::int64_t> owners,
                                               std::uint32_t shards);

  // The counts of `trie` from the parts every shard sent it (parts[s][d - 2] from shard s): summed
  // per path, matched to the trie's nodes. Throws Error when a part is not paths of its depth in
  // ascending order.
  static std::shared_ptr<const ShardExtensions> install(const Levels& trie,
                                                        const std::vector<std::vector<Paths>>& parts);

  std::uint32_t n() const { return n_; }
  // a(v) of node `index` at depth d, 2 <= d <= n - 1.
  std::uint32_t count(std::uint32_t d, std::uint32_t index) const { return levels_[d - 2][index]; }
  // The followers of a context c without wildcards, 1 <= |c| <= n - 2: every w with a(c, w) > 0,
  // ascending, and a(c, w) (the children of the node c, if this trie has it, and the side list).
  void followers(const Levels& trie, std::span<const TokenId> c, std::vector<TokenId>& keys,
                 std::vector<std::uint32_t>& counts) const;
  // How many paths of depth d (2 <= d <= n - 1) this shard answers for with a(v) = 1, 2, 3, 4.
  std::array<std::uint64_t, 4> counts_of_counts(std::uint32_t d) const;

  std::uint64_t bytes() const;
  std::uint64_t stored_bytes() const;
  void write(const std::function<void(const void*, std::size_t)>& emit) const;
  // The counts of `trie` read in place from `bytes` (8-byte aligned, valid while `storage` lives,
  // which the result keeps). Checks the marker, n against the trie's depth, every size and the
  // padding; the values are taken as they are. Throws Error naming what is wrong.
  static std::shared_ptr<const ShardExtensions> map(const Levels& trie, std::span<const unsigned char> bytes,
                                                    std::shared_ptr<const void> storage);
  // Whether stored bytes start with the marker of this form.
  static bool is_stored_form(std::span<const unsigned char> bytes);

 private:
  struct Extra {
    std::vector<TokenId> path;
    std::uint32_t count = 0;
  };
  std::uint32_t n_ = 0;
  std::vector<std::span<const std::uint32_t>> levels_;  // [d - 2]: owned_ or stored bytes
  std::vector<std::vector<std::uint32_t>> owned_;
  std::vector<Extra> extras_;  // by depth, then path
  std::shared_ptr<const void> storage_;
};

}  // namespace corvela
