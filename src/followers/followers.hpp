// Followers: the next-token counts of one context and its statistics, from one of four sources:
// the children of one trie node, a gather over the nodes a wildcard context matches, a dense count
// map, or arrays handed in from outside (the followers of a context merged over several shards).
// Every smoothed path reads contexts through this one view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "followers/context_index.hpp"
#include "followers/context_stats.hpp"
#include "trie/corvela.hpp"
#include "trie/left_extension.hpp"
#include "trie/token_count_map.hpp"

namespace corvela {

struct Followers {
  kernel::ContextStats stats;
  // Followers with their summed counts: keys strictly ascending, all below V. Empty with `map`
  // unset when nothing matched. `classes` (one entry per key) is set by the gather and by arrays.
  std::span<const TokenId> keys;
  std::span<const std::uint32_t> counts;
  std::span<const std::uint8_t> classes;
  std::shared_ptr<const TokenCountMap> map;  // set when read from a dense count map
  std::shared_ptr<const void> owner;         // keeps `keys`, `counts` and `classes` alive when gathered
  // Set for a summary (follower_summaries): the sum of the discounted shares of all the followers,
  // of which `keys` then holds only the ones a score reads.
  std::optional<double> kept;

  std::uint32_t count_of(TokenId w) const;
  // Calls f(token, count) for every token with a non-zero count, in ascending token order.
  template <class F>
  void for_each(F&& f) const {
    if (map) {
      for (std::size_t i = 0; i < map->counts.size(); ++i) {
        if (map->counts[i]) f(static_cast<TokenId>(i), map->counts[i]);
      }
    } else {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (counts[i]) f(keys[i], counts[i]);
      }
    }
  }
  // Heap bytes this view keeps alive (for memo accounting).
  std::size_t bytes() const { return map ? map->bytes() : keys.size() * 7; }
};

namespace followers {

// Points `out.keys` and `out.counts` at the nodes r of level depth + 1: the level's own arrays
// for a plain trie, else a decoded copy that `out.owner` keeps. Leaves `out` alone for an empty r.
void view_children(const Levels& trie, std::uint32_t depth, NodeRange r, Followers& out);

// The children [first, last) of one node at `depth`. False when their keys repeat or are not below
// `v` (only in tries read from files): a count map then sums them or raises the vocabulary error.
bool from_children(const Corvela& trie, std::uint32_t depth, std::uint32_t first, std::uint32_t last,
                   std::uint64_t v, Followers& out);

// A dense count map as followers; the map's own statistics.
Followers from_map(std::shared_ptr<const TokenCountMap> map);

// Per-thread scratch of the gather: one entry per token id, zero between calls; `keys` is reused
// between calls.
struct GatherScratch {
  std::vector<std::uint32_t> sums;
  std::vector<std::uint8_t> seen;
  std::vector<TokenId> keys;
  std::vector<NodeRange> ranges;
  std::vector<std::uint8_t> shifted;  // class bits of the shifted followers, zero between calls
};

// Asks a gather over the nodes that a pattern P matches (a token first, |P| + 2 <= n) for the
// followers of (*, P) as well: the windows of (*, P, w) are those of (P, w) shifted by one, so they
// come from the same children (their counts, their class bits for shift 1 from `x`) and the
// sequence's ends, exactly as shifted_followers() gives them. Served by plain levels only.
struct ShiftedRequest {
  const LeftExtensions* x = nullptr;
  std::span<const std::optional<TokenId>> pattern;
  LeftExtensions::Followers* out = nullptr;
  bool done = false;  // set when `out` holds them
};

struct Gathered {
  enum class Status { ok, too_many, out_of_vocabulary } status = Status::ok;
  Followers followers;
  TokenId bad_key = 0;  // the first follower not below V, in path order
};

// The followers of the nodes `list` holds: counts summed per key, class bits united per key.
// Gives up (too_many) when the nodes have more than `max_children` children together.
Gathered gather(const Corvela& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
                std::uint64_t max_children, ShiftedRequest* shifted = nullptr);

// The same walk as gather(), kept as a summary for scores: whole statistics, `kept` the sum of the
// discounted counts (discounts `d`) over the total, and only the followers among `asked` (strictly
// ascending, below V) in the arrays. A token of `asked` missing from them does not follow.
Gathered gather_summary(const Corvela& trie, const NodeList& list, std::uint64_t v, GatherScratch& scratch,
                        std::uint64_t max_children, std::span<const TokenId> asked, const kernel::Discounts& d,
                        ShiftedRequest* shifted = nullptr);

// Followers over copies of the three arrays in one block of memory that `owner` keeps, with the
// statistics given.
Followers copy_arrays(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                      std::span<const std::uint8_t> classes, const kernel::ContextStats& stats);

// Followers over arrays held elsewhere (keys ascending, counts and class bits per key); the
// statistics are taken from them.
Followers from_arrays(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                      std::span<const std::uint8_t> classes);

}  // namespace followers

// Followers of many contexts handed in from outside (merged over the shards that hold them), for
// one query of a model that has no trie of its own to read them from. Contexts are looked up
// whole; a context that is missing is an Error naming it.
class FollowerTable {
 public:
  // Context i's followers are entries offsets[i] .. offsets[i + 1] of the three arrays: keys
  // strictly ascending and below `v`, class bits non-zero. `depth`: the model's n (nothing
  // follows a longer context). Throws Error when the arrays are not such a table.
  FollowerTable(std::vector<RuleContext> contexts, std::vector<std::uint64_t> offsets, std::vector<TokenId> keys,
                std::vector<std::uint32_t> counts, std::vector<std::uint8_t> classes, std::uint64_t v,
                std::uint32_t depth);
  FollowerTable(const FollowerTable&) = delete;
  FollowerTable& operator=(const FollowerTable&) = delete;

  std::size_t index_of(std::span<const std::optional<TokenId>> context) const;
  const Followers& at(std::size_t index) const { return followers_[entry_[index]]; }
  std::uint32_t depth() const { return depth_; }
  // Replaces the statistics of row `row`'s context by a summary's (its keys and counts are then
  // only some of its followers): such a table serves scores, not whole distributions.
  void summarise(std::size_t row, const kernel::ContextStats& stats, double kept);
  bool summarised() const { return summarised_; }

 private:
  ContextIndex index_;
  std::vector<std::size_t> entry_;  // the followers of index_'s context i
  std::vector<Followers> followers_;
  std::vector<TokenId> keys_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint8_t> classes_;
  std::uint32_t depth_;
  bool summarised_ = false;
};

}  // namespace corvela
