// PointModel: the probability of one next token, and the k most probable next tokens, under one
// context, without building the context's V-sized distribution.
//
// Every value equals (to rounding in the last bits) the matching entry of the rescaled dense
// distribution that SmoothedTrie's queries return: for Kneser-Ney, R = gamma * L + a at every
// backoff level, and the sum that the dense query divides by follows the same recursion,
// sum(R) = gamma * sum(L) + sum(a). Only the tokens that follow a context are visited.
//
// Where that shortcut cannot be exact or would not be faster (stupid backoff, whose sum needs the
// lower level at every seen token; a model whose vectors do not match the trie; a non-positive
// gamma, which reverses the order of unseen tokens), the dense distribution is used instead, so
// results and errors are always those of the dense query.
//
// A PointModel is made once per batch call and is read-only; every thread keeps its own Memo,
// which remembers per-context statistics for the length of the call (bounded in entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "smoothed_trie/smoothed_trie.hpp"

namespace corvela::analysis {

// The next-token counts of one context, as a sorted children range of one node or a dense map.
struct Followers {
  std::uint32_t total = 0;
  std::uint32_t n_once = 0, n_twice = 0, n_three_plus = 0;
  // Children of the one matched node: keys strictly ascending, all below V. Empty with `map` unset
  // when nothing matched.
  std::span<const TokenId> keys;
  std::span<const std::uint32_t> counts;
  std::shared_ptr<const TokenCountMap> map;  // set for wildcard contexts and irregular tries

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
};

// (token, probability) of a top-k list, most probable first, ties by lower token id.
struct Ranked {
  TokenId token;
  double p;
};

class PointModel {
 public:
  // Per-thread memo of the statistics of contexts with many followers, for one call. References
  // into it stay valid until clear_if_large(), which the caller runs between positions.
  class Memo {
   public:
    static constexpr std::size_t kMaxEntries = std::size_t{1} << 16;
    void clear_if_large() {
      if (levels_.size() >= kMaxEntries) levels_.clear();
    }

   private:
    friend class PointModel;
    struct Level {
      Followers followers;
      double gamma = 1.0;  // weight of the shorter context's value (1 when nothing follows)
      double sum = 0.0;    // sum of the raw distribution R of this context
      bool sparse = true;  // gamma > 0 here and at every shorter context (top-k may go sparse)
      bool has_top = false;
      std::vector<Ranked> top;  // top-k of the raw values R, on demand
    };
    std::unordered_map<RuleContext, Level, RuleContextHash> levels_;
  };

  // Reads the model's trie and installed smoothing; `smoothed` false gives relative frequencies.
  // `max_k` is the largest k that top_k() will be asked for (0: none).
  PointModel(const SmoothedTrie& model, bool smoothed, std::uint32_t max_k = 0);

  // Vocabulary size V: the length of every distribution.
  std::uint64_t vocabulary_size() const { return v_; }

  // Probability of `w` (below V) after `context` (from SmoothedTrie::context_for), as the rescaled
  // dense query gives it.
  double probability(const RuleContext& context, TokenId w, Memo& memo) const;

  // The min(k, V) most probable tokens after `context`, ties by lower id, with their probabilities.
  void top_k(const RuleContext& context, std::uint32_t k, Memo& memo, std::vector<Ranked>& out) const;

  // The rescaled dense distribution of `context` into `out` (V entries): exactly the dense row.
  void distribution(const RuleContext& context, std::span<double> out) const;

 private:
  using Level = Memo::Level;
  Followers followers(std::span<const std::optional<TokenId>> context) const;
  // Statistics of `context`, memoised when it has many followers, else computed into `scratch`.
  const Level& level(std::span<const std::optional<TokenId>> context, Memo& memo, Level& scratch) const;
  // Raw Kneser-Ney value R_w at `context` (not rescaled).
  double raw(std::span<const std::optional<TokenId>> context, TokenId w, Memo& memo) const;
  const std::vector<Ranked>& raw_top(std::span<const std::optional<TokenId>> context, std::uint32_t k, Memo& memo,
                                     Level& scratch) const;
  // The dense distribution of the installed smoothing and its sum in index order.
  SharedDistribution dense(const RuleContext& context, double& sum) const;

  const SmoothedTrie& model_;
  std::shared_ptr<const Corvela> trie_;
  bool smoothed_;
  std::uint64_t v_;
  bool sparse_ = false;  // Kneser-Ney whose vectors fit the trie: the follower-only path serves
  std::span<const double> d1_, d2_, d3_, unigram_;
  double unigram_sum_ = 0.0;
  std::vector<Ranked> unigram_top_;  // the max_k most probable tokens of the unigram
};

}  // namespace corvela::analysis
