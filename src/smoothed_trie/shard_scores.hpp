// Scores of rules without wildcards on a model split by first token. Every backoff level of such a
// rule is a context with a token first, so exactly one shard holds its followers whole: that shard
// works out the three figures the recursion takes of the level (gamma, the sum of the discounted
// shares, the scored token's share), and the coordinator chains the levels of every position,
// R = gamma * R(shorter) + share and sum = gamma * sum(shorter) + kept, as the point model does.
// Nothing but three doubles per level and position moves, and no context is listed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "smoothing/smoothing.hpp"
#include "trie/corvela.hpp"

namespace corvela {

// The backoff levels of a ruleset as one tree of context suffixes, in offsets from the scored
// position (1: the last token of the history), shortest suffix first, every parent before its
// children. Usable when no context holds a wildcard.
class ShardScorePlan {
 public:
  // `depth`: the model's n (contexts keep their last n - 1 elements).
  ShardScorePlan(std::span<const std::string> rules, std::uint32_t depth);
  bool usable() const { return usable_; }

  struct Node {
    std::int32_t parent = -1;  // the suffix one element shorter; -1 for a one-element context
    std::uint32_t begin = 0;   // its offsets in offsets_, farthest first
    std::uint32_t length = 0;
  };
  const std::vector<Node>& nodes() const { return nodes_; }
  std::span<const std::uint32_t> offsets(const Node& node) const {
    return std::span(offsets_).subspan(node.begin, node.length);
  }
  // Per rule: its context's node (-1: the empty context) and the history it needs (shorter: NaN).
  const std::vector<std::int32_t>& rule_nodes() const { return rule_node_; }
  const std::vector<std::size_t>& rule_histories() const { return rule_history_; }

 private:
  bool usable_ = true;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::int32_t> rule_node_;
  std::vector<std::size_t> rule_history_;
};

// What one level contributes at one position. A context nothing follows is (1, 0, 0): it leaves
// the value and the sum of its shorter context as they are, as the recursion skips it.
struct LevelTerms {
  double gamma = 1.0;
  double kept = 0.0;   // sum of the discounted shares of all its followers
  double share = 0.0;  // the scored token's discounted share
};

// The terms of the levels this shard holds, in entry order: positions t ascending (history
// tokens[:t], scored token tokens[t]), and per position the plan's nodes in
// order, for every node whose context fits the history and whose first token this shard counts
// windows of (a non-zero root count). `kn`: the model's discounts (the shards' global ones).
// `check` runs now and then (interrupts). The levels of contexts with many followers are kept with
// the trie from call to call (bounded), as a single model keeps them.
std::vector<LevelTerms> shard_level_terms(const std::shared_ptr<const Corvela>& trie, const Interpolation& kn,
                                          std::span<const TokenId> tokens, const ShardScorePlan& plan,
                                          void (*check)());

// The scores (positions x rules) put together from every shard's terms: `owner[x]` is the shard
// that counts windows of first token x (-1: none, whose levels have no followers), `parts[s]` the
// terms of shard s in entry order. `kn`: the model's discounts and base. Throws Error when a part
// does not hold exactly the entries its shard owns. Tokens must be below V where a rule reads them.
void combine_level_terms(const Interpolation& kn, std::span<const TokenId> tokens, const ShardScorePlan& plan,
                         std::span<const std::int64_t> owner, std::span<const std::span<const LevelTerms>> parts,
                         std::span<double> out);

}  // namespace corvela
