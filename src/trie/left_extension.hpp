// LeftExtensions: what precedes every node of a trie, built once from its levels.
//
// A trie of n-token windows holds, at depth d, the distinct d-token prefixes of its W windows. A
// context that starts with s wildcards, (*^s, r), matches the windows whose tokens s + 1 .. s + |r|
// spell r: the windows matching r, shifted by s positions. So its counts are those of r corrected
// at the two ends of the token sequence, and everything else that a follower query needs, the
// count classes of its matched nodes, is aggregated here once per trie:
//
//   suffix link   node (x, C) at depth d + 1  ->  the node C at depth d (the root for d = 0)
//   a(v)          number of distinct tokens x with a node (x, path(v)) of non-zero count
//   a_s(v)        number of nodes of non-zero count at depth(v) + s whose path ends in path(v),
//                 for 1 <= s <= min(D - depth(v), kMaxShift); a_1 = a. After s - 1 leading
//                 wildcards and then r, a follower w has the adjusted count a_s(r, w).
//   class_s(v)    OR over the nodes u at depth(v) + s whose s-fold suffix is v of the class of
//                 count(u): bit 0 for exactly 1, bit 1 for exactly 2, bit 2 for 3 or more
//
// Tail nodes. A suffix of a node's path is a node except when it occurs only past the last window
// start: the node (x, C) then comes from one of the last windows and C from the last n - 1 tokens.
// Such a C is a tail node: numbered after the level's own nodes (index >= level size), kept in a
// short side list with its path, its own suffix link, a(C) and classes. A link never points to a
// node of another path. There are at most n(n - 1)/2 tail nodes in the trie of one sequence.
//
// The ends of the sequence. With every window an edge from its first n - 1 tokens to its last
// n - 1 tokens, the sequence is a walk through all of them: its first n - 1 tokens are the one
// (n - 1)-path with one more window starting than ending there, its last n - 1 tokens the one with
// one more ending. Where none differs, the walk is closed: the sequence repeats with period W,
// and the corrections at the two ends cancel, so none is applied.
//
// Memory, per node of depth d (1 <= d < D) and shift s = 1 .. min(D - d, kMaxShift): 2 bytes for
// a_s(v) (values of 65535 and up in sorted side lists) and 3 class bits packed 21 to a 64-bit
// word; with keep_suffix_links, 4 bytes per node of depth >= 2 besides. Built on the pool: two
// passes over every level, links from the top and aggregates from the bottom, then one more from
// the bottom for a_s, s >= 2.
//
// Stored form (write(), map()): the aggregates without suffix links, in the byte order of the
// machine, every array starting at a multiple of 8 bytes (padding zero):
//   u32 depth, u32 tail node count, u32 head length, u32 tail length;
//   u64 number of large extension counts, for d = 1 .. D - 1;
//   for d = 1 .. D - 1: a(v) u16 x size_d; large (u32 index, u32 a) x their number;
//                       class words u64 x ceil(size_d / 21) for s = 1 .. min(D - d, kMaxShift);
//                       for s = 2 .. min(D - d, kMaxShift): u64 number of large a_s, a_s u16 x
//                       size_d, large (u32 index, u32 a_s) x their number;
//   tail nodes, 32 bytes each, by depth then index: u32 depth, u32 parent index, u32 suffix index,
//     u32 a, u64 classes, u16 key, 6 zero bytes;
//   a_s of the tail nodes, u32 for s = 2 .. min(D - d, kMaxShift) each, in the same order;
//   head tokens u16, tail tokens u16.
// A mapped aggregate reads its arrays in place; its trie and the bytes must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "trie/count_class.hpp"
#include "trie/trienode/levels.hpp"
#include "trie/trienode/rule_context.hpp"
#include "util/types.hpp"

namespace corvela {

// Class bits of a count, as follower statistics group them (trie/count_class.hpp), except that a
// count of 0 has none here.
inline constexpr std::uint8_t kClassOnce = kernel::kOnce, kClassTwice = kernel::kTwice, kClassThreePlus = kernel::kOther;
inline constexpr std::uint8_t count_class(std::uint32_t c) { return c == 0 ? 0 : kernel::count_class(c); }

class LeftExtensions {
 public:
  // Largest shift whose class bits are kept: the bits of every shift of a node fit one 64-bit word
  // while built. Tries of up to 22 levels keep every shift.
  static constexpr std::uint32_t kMaxShift = 21;

  struct Options {
    bool keep_suffix_links = false;  // the aggregates never need them once built
    // Whether the aggregate holds a reference to its trie. An aggregate the trie itself keeps must
    // not, or neither would ever be freed.
    bool hold_trie = true;
  };

  // A node: depth 0 is the root; index < level size a node of the trie, above it a tail node.
  struct NodeRef {
    std::uint32_t depth = 0;
    std::uint32_t index = 0;
    bool operator==(const NodeRef&) const = default;
  };

  // Bytes by part: on the heap, or in the stored bytes for the arrays of a mapped aggregate.
  struct Bytes {
    std::size_t suffix_links = 0;
    std::size_t extension_counts = 0;  // a(v), its side list included
    std::size_t classes = 0;
    std::size_t tail = 0;  // tail nodes, boundary tokens
    std::size_t total() const { return suffix_links + extension_counts + classes + tail; }
  };

  // The followers of a context: ascending keys, their summed counts and class bits (of the matched
  // nodes' children they sum), and the context's totals.
  struct Followers {
    std::vector<TokenId> keys;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> classes;
    std::uint32_t total = 0;
    std::uint32_t n_once = 0, n_twice = 0, n_three_plus = 0;

    // Appends a follower (keys ascending) with its count and class bits, and counts it.
    void append(TokenId key, std::uint32_t count, std::uint8_t class_bits) {
      keys.push_back(key);
      counts.push_back(count);
      classes.push_back(class_bits);
      total += count;
      n_once += (class_bits & kClassOnce) != 0;
      n_twice += (class_bits & kClassTwice) != 0;
      n_three_plus += (class_bits & kClassThreePlus) != 0;
    }
    // Puts the entries from `sorted_prefix` on (appended after an ascending run) in key order with the
    // rest; keys are distinct.
    void merge_tail(std::size_t sorted_prefix);
  };

  // Builds the aggregates of `trie`, which it keeps alive. Throws Error when the trie is not the
  // windows of one token sequence (the suffixes of its nodes or the ends of its walk say so), as for
  // the trie of one shard of first tokens.
  static std::shared_ptr<const LeftExtensions> build(const Levels& trie, Options options);
  static std::shared_ptr<const LeftExtensions> build(const Levels& trie) { return build(trie, Options{}); }

  // Bytes that build() will hold for `trie`, tail nodes and extension counts of 65535 and up aside:
  // what a caller weighs before building.
  static std::uint64_t estimated_bytes(const Levels& trie, Options options);
  // About the peak heap bytes of build() besides the trie, tail nodes aside: what it keeps, the suffix links of every node of depth >= 2 (4 bytes each) and,
  // while the deepest level is scattered onto the one above, 9 bytes per node of depth n - 1
  // (class bits, extension and window counts).
  static std::uint64_t build_peak_bytes(const Levels& trie);

  const Levels& trie() const { return *trie_; }
  std::uint32_t depth() const { return depth_; }
  // Largest shift with class bits at depth d (0 at the deepest level).
  std::uint32_t max_shift(std::uint32_t d) const;

  // Suffix link of node (d, index), 1 <= d <= depth(), index below the level size: the root for d
  // = 1. Requires keep_suffix_links for d >= 2 (throws Error otherwise).
  NodeRef suffix(std::uint32_t d, std::uint32_t index) const;
  bool has_suffix_links() const { return !links_.empty() || depth_ < 2; }

  // a(v) for a node or tail node at depth 0 .. depth() - 1 (0 at the deepest level).
  std::uint32_t extension_count(NodeRef v) const;
  // a_s(v) for 1 <= s <= max_shift(v.depth); 0 beyond.
  std::uint32_t extension_count(NodeRef v, std::uint32_t shift) const;
  // a(v) of the nodes of depth d (1 <= d < depth()) by index, capped at 0xFFFF: where the cap
  // shows, extension_count() has the value. For loops over many nodes.
  std::span<const std::uint16_t> capped_extension_counts(std::uint32_t d) const { return levels_[d - 1].extensions; }
  // The same for a_s, 1 <= s <= max_shift(d): where the cap shows, extension_count(v, s) has it.
  std::span<const std::uint16_t> capped_extension_counts(std::uint32_t d, std::uint32_t shift) const {
    return shift == 1 ? levels_[d - 1].extensions : levels_[d - 1].shifted[shift - 2].capped;
  }
  // class_s(v) for 1 <= s <= max_shift(v.depth); 0 beyond.
  std::uint8_t classes(NodeRef v, std::uint32_t shift) const;
  // class_s of the trie nodes r of depth d (1 <= d < depth(), 1 <= s <= max_shift(d)) into
  // out[0, r.size()): one pass over the packed words, for loops over runs of siblings.
  void classes(std::uint32_t d, NodeRange r, std::uint32_t shift, std::uint8_t* out) const;

  // The node or tail node with path `path`, if any (the root for the empty path).
  std::optional<NodeRef> find(std::span<const TokenId> path) const;
  // The path of a node or tail node.
  std::vector<TokenId> path(NodeRef v) const;
  std::span<const NodeRef> tail_nodes() const { return tail_refs_; }
  // Whether a tail node has v as its parent.
  bool has_tail_child(NodeRef v) const;

  // Windows matching s wildcards followed by r (0 when s + |r| exceeds the depth).
  std::uint32_t count(std::uint32_t shift, std::span<const TokenId> r) const;

  // Followers of s >= 0 wildcards followed by r, exactly as gathering the children of every
  // matched node gives them; empty when s + |r| + 1 exceeds the depth. Throws Error when the
  // shift's class bits were not kept (s > kMaxShift).
  void followers(std::uint32_t shift, std::span<const TokenId> r, Followers& out) const;
  // The same for a context of leading wildcards and then tokens only; false, `out` untouched, for
  // any other context (an inner wildcard).
  bool followers(const RuleContext& context, Followers& out) const;

  // a(P) for a pattern P of at most depth() - 1 elements, wildcards anywhere: the number of nodes
  // of non-zero count that (*, P) matches, that is the sum of a(m) over the nodes m matching P,
  // tail nodes included.
  std::uint64_t extension_count(const RuleContext& pattern) const;

  // The adjusted counts after a wildcard-free context c of at most depth() - 2 tokens: for each w
  // with a(c, w) > 0, a(c, w) as the count and its class, with their sum and the number of w whose
  // a(c, w) is 1, 2, 3 or more (what interpolated Kneser-Ney reads below the top order).
  void extension_followers(std::span<const TokenId> c, Followers& out) const;
  // The same after s leading wildcards and then r: a_{s + 1}(r, w) for each w with one above 0
  // (empty unless s + |r| <= depth() - 2). False, `out` untouched, when s + 1 exceeds kMaxShift.
  bool extension_followers(std::uint32_t shift, std::span<const TokenId> r, Followers& out) const;

  // The first and last min(n - 1, tokens) tokens of the sequence when its walk is open; empty
  // when it is closed or has no windows.
  std::span<const TokenId> head() const { return head_tokens_; }
  std::span<const TokenId> tail() const { return tail_tokens_; }

  Bytes bytes() const;

  // The stored form (layout above): its size, and its bytes handed to `emit` in pieces.
  std::uint64_t stored_bytes() const;
  void write(const std::function<void(const void*, std::size_t)>& emit) const;
  // The aggregate of `trie` read from its stored form in place: `bytes` must start at a multiple
  // of 8 and stay valid while `storage` lives, which the result keeps. The result does not hold
  // the trie (the trie keeps it). Checks every size, bound and padding byte, so that any reader
  // stays inside the bytes; the values themselves (counts, classes) are taken as they are. Throws
  // Error naming what is wrong.
  static std::shared_ptr<const LeftExtensions> map(const Levels& trie, std::span<const unsigned char> bytes,
                                                   std::shared_ptr<const void> storage);
  // True when the arrays are read in place from stored bytes.
  bool mapped() const { return storage_ != nullptr; }

 private:
  struct TailNode {
    NodeRef parent;
    NodeRef suffix;
    TokenId key = 0;
    std::uint32_t extensions = 0;
    std::uint64_t classes = 0;  // shift s at bits 3(s - 1)
    std::vector<TokenId> path;
    std::vector<std::uint32_t> shifted;  // a_s at [s - 2]
  };
  // a_s of one (depth, shift >= 2), capped as a(v) is.
  struct ShiftedCounts {
    std::span<const std::uint16_t> capped;                       // owned_extensions_ or stored bytes
    std::vector<std::pair<std::uint32_t, std::uint32_t>> large;  // (index, a_s) where a_s >= 0xFFFF
    std::uint32_t get(std::uint32_t i) const;
  };
  // Class bits of one (depth, shift): 21 nodes of 3 bits to a word.
  struct PackedClasses {
    std::span<const std::uint64_t> words;  // owned_words_ or stored bytes
    std::uint8_t get(std::uint32_t i) const {
      return static_cast<std::uint8_t>((words[i / 21] >> (3 * (i % 21))) & 7);
    }
  };
  struct LevelAggregate {
    std::span<const std::uint16_t> extensions;                    // min(a, 0xFFFF): owned or stored
    std::vector<std::pair<std::uint32_t, std::uint32_t>> large;  // (index, a) where a >= 0xFFFF
    std::vector<PackedClasses> classes;                            // [s - 1]
    std::vector<ShiftedCounts> shifted;                            // [s - 2]
  };
  template <class E>
  class Builder;
  template <class E>
  friend class Builder;

  LeftExtensions(const Levels& trie, bool hold_trie);
  const TailNode* tail_node(NodeRef v) const;
  // a_s for s >= 2 of every node and tail node, from a and the suffix links.
  // `level_done(d)` after each level d scattered (n - 1 down to 2, on the calling thread).
  void shift_extension_counts(const std::vector<std::vector<std::uint32_t>>& links,
                              const std::function<void(std::uint32_t)>& level_done);
  std::optional<NodeRef> child(NodeRef v, TokenId key) const;
  // Boundary occurrences of x for a shift: positions p in [0, min(s, W)) of the head and
  // [max(s, W), W + s) of the tail at which x starts.
  template <class F>
  void boundary(std::uint32_t shift, std::span<const TokenId> x, std::size_t extra, F&& f) const;

  std::shared_ptr<const Levels> trie_;
  std::uint32_t depth_ = 0;
  std::uint64_t windows_ = 0;
  std::uint32_t root_extensions_ = 0;
  std::vector<std::vector<std::uint32_t>> links_;  // [d - 2] for d >= 2, when kept
  std::vector<LevelAggregate> levels_;             // [d - 1] for 1 <= d < depth
  std::vector<std::vector<TailNode>> tail_nodes_;  // [d - 1]: tail nodes of depth d, in index order
  std::vector<NodeRef> tail_refs_;
  std::vector<TokenId> head_tokens_, tail_tokens_;
  // What the spans of levels_ show: built arrays, or the stored bytes kept by storage_.
  std::vector<std::vector<std::uint16_t>> owned_extensions_;
  std::vector<std::vector<std::uint64_t>> owned_words_;
  std::shared_ptr<const void> storage_;
};

}  // namespace corvela
