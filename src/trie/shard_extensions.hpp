// ShardExtensions: the left-extension counts a_s(v) of the paths one shard of first tokens answers for.
//
// A shard holds the nodes whose first token it owns. For a path v and a shift s >= 1, a_s(v) is
// the number of nodes (x1 .. xs, v) of non-zero count (a_1(v) = a(v): the distinct tokens before
// v). Such a node lies in the shard of x1, v (when it is a node at all) in the shard of v's first
// token, so a_s(v) is a sum over shards: every shard lists, for each of its nodes u of depth 3
// and more and each s with 2 <= depth(u) - s, the path v = u without its first s tokens with the
// number of its nodes that end in it (parts()), sends each list to the shard v's first token
// routes to, and that shard adds up what it receives (install()). A path that routes here and is
// no node of this trie (seen only in the sequence's last n - 1 tokens, or whose first token starts
// no window) is kept in a short side list with its path.
//
// Kept: a_s(v) for 2 <= depth(v) <= n - 1 and 1 <= s <= n - depth(v), what interpolated
// Kneser-Ney reads below the top order after a context of s - 1 wildcards and then tokens (the
// context (*^(s-1), r) is followed by w with a_s(r, w)). Depth 1 is left out: a_1(w) is the
// predecessor vector, which adds up over shards as it is, and a context of wildcards alone is
// answered by every shard counting its own nodes.
//
// Memory: 4 bytes per node of depth d (2 <= d <= n - 1) and shift (n - d of them), plus the side list.
//
// Stored form (write(), map()), in the machine's byte order, arrays starting at multiples of 8:
//   u32 0xFFFFFFFF (no depth of a trie's left extensions: tells the two stored forms apart),
//   u32 n, u32 side list length, u32 0;
//   for d = 2 .. n - 1, s = 1 .. n - d: a_s(v) u32 x size_d, padded to 8 bytes;
//   side list, by depth, shift, then path: u32 depth, u32 shift, u32 a_s, u32 0, the path u16 x
//   depth, padded to 8 bytes.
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

  // Paths of one depth and shift with a count each: row i is paths[i * depth .. (i + 1) * depth),
  // rows strictly ascending.
  struct Paths {
    std::uint32_t depth = 0;
    std::uint32_t shift = 1;
    std::vector<TokenId> paths;
    std::vector<std::uint32_t> counts;
    std::size_t size() const { return counts.size(); }
  };

  // The (depth, shift) of every kept array, in the order of parts and of the stored form.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> slots(std::uint32_t n);

  // What `trie` (n-grams up to n = its depth) sends to each of `shards` shards: per slot (d, s),
  // the paths v of depth d that some node (x1 .. xs, v) of the trie has, each with the number of
  // such nodes, for the shard owners[v[0]] (a first token at or above owners.size() goes to
  // shard 0). Throws Error for an owner not below `shards`.
  static std::vector<std::vector<Paths>> parts(const Levels& trie, std::span<const std::int64_t> owners,
                                               std::uint32_t shards);

  // The counts of `trie` from the parts every shard sent it (parts[from][slot]): summed per path,
  // matched to the trie's nodes. Throws Error when a part is not paths of its slot in ascending
  // order.
  static std::shared_ptr<const ShardExtensions> install(const Levels& trie,
                                                        const std::vector<std::vector<Paths>>& parts);

  std::uint32_t n() const { return n_; }
  // The followers after `wildcards` wildcards and then r (no wildcard, 1 <= wildcards + |r| <= n - 2,
  // |r| >= 1): every w with a_(wildcards + 1)(r, w) > 0, ascending, and that count (the children of
  // the node r, if this trie has it, and the side list). Nothing for a context out of that range.
  void followers(const Levels& trie, std::uint32_t wildcards, std::span<const TokenId> r,
                 std::vector<TokenId>& keys, std::vector<std::uint32_t>& counts) const;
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
    std::uint32_t shift = 1;
    std::uint32_t count = 0;
  };
  // Index of slot (d, s) in levels_.
  std::size_t slot(std::uint32_t d, std::uint32_t s) const;
  std::uint32_t n_ = 0;
  std::vector<std::span<const std::uint32_t>> levels_;  // by slot: owned_ or stored bytes
  std::vector<std::vector<std::uint32_t>> owned_;
  std::vector<Extra> extras_;  // by depth, then path
  std::shared_ptr<const void> storage_;
};

}  // namespace corvela
