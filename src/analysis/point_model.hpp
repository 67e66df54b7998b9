// PointModel: the probability of one next token, and the k most probable next tokens, under one
// context, without building the context's V-sized distribution.
//
// Every value equals (to rounding in the last bits) the matching entry of the rescaled dense
// distribution that SmoothedTrie's queries return: for Kneser-Ney, R = gamma * L + a at every
// backoff level, and the sum that the dense query divides by follows the same recursion,
// sum(R) = gamma * sum(L) + sum(a). Only the tokens that follow a context are visited.
//
// Interpolated Kneser-Ney (adjusted counts below the top order) takes the same route: its levels
// below the top order read their followers from the trie's left extensions (for a context with
// wildcards, the extension counts of the matched nodes' children, summed), the top order from the
// trie; every follower is classed by its summed count.
//
// Where that shortcut cannot be exact or would not be faster (stupid backoff, whose sum needs the
// lower level at every seen token; a model whose vectors do not match the trie; a non-positive
// gamma, which reverses the order of unseen tokens), the dense distribution is used instead, so
// results and errors are always those of the dense query.
//
// A PointModel is made once per batch call and is read-only; every thread keeps its own Memo,
// which remembers per-context statistics for the length of the call (bounded in entries).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/flat_index.hpp"
#include "followers/followers.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/kernel.hpp"
#include "trie/left_extension.hpp"
#include "trie/trienode/key_index.hpp"

namespace corvela::analysis {

using corvela::Followers;

// (token, probability) of a top-k list, most probable first, ties by lower token id.
struct Ranked {
  TokenId token;
  double p;
};

// The least count c >= 1 whose bound `base + d.discounted(c) * inverse_total` is not below `bar`,
// evaluated in exactly that order (kNoCount, above every 32-bit count, when none is): a follower
// counted less has a smaller bound. The top-k scan tests counts against it instead of bounds.
inline constexpr std::uint64_t kNoCount = std::uint64_t{1} << 32;
std::uint64_t least_count(const kernel::Discounts& d, double base, double inverse_total, double bar);

class PointModel {
 public:
  // Tokens a summary keeps the counts of: the scored token and those of the positions after it,
  // which ask the same contexts through rules that drop their last tokens.
  static constexpr std::size_t kAsked = 8;

  // One backoff level of a context: its followers and what the recursion needs of them.
  struct Level {
    Followers followers;
    double gamma = 1.0;  // weight of the shorter context's value (1 when nothing follows)
    double sum = 0.0;    // sum of the raw distribution R of this context (unsmoothed: the total)
    bool sparse = true;  // gamma > 0 here and at every shorter context: top-k may go sparse
    bool has_top = false;
    std::uint64_t cost = 0;   // ranges of matched nodes read to make it: with its followers, what keeping it saves
    // A summary for scores: `followers` holds whole statistics and discounted sum but the counts of
    // `asked` only (a token of `asked` missing there does not follow); any other token needs the
    // whole followers first.
    bool summary = false;
    std::uint8_t asked_count = 0;
    std::array<TokenId, kAsked> asked{};
    std::vector<Ranked> top;  // top-k of the raw values R, on demand
  };

  // Per-thread memo of the levels of contexts with many followers, for one call. References into
  // it stay valid until clear_if_large(), which the caller runs between positions. Bounded in
  // entries and in the bytes of what it keeps alive (followers, node lists, its own tables).
  class Memo {
   public:
    // A wide ruleset at one position adds about a thousand wildcard contexts, and the ones whose
    // gather is expensive (a frequent token, then wildcards) recur across positions: emptying the
    // memo every few dozen positions repeats most of them, so it holds several hundred positions.
    // Bytes count what it owns (gathered followers, node lists, its tables), not the followers it
    // views in the trie's own arrays: per thread, so a call holds at most twice this on 2 cores.
    static constexpr std::size_t kMaxEntries = std::size_t{1} << 18;
    static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;
    Memo() = default;
    // Other bounds than the defaults (tests empty a memo often with small ones).
    Memo(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // When the memo has reached its bounds, empties it but for the entries that cost the most to
    // remake (the followers of frequent contexts, the node lists of wide patterns): those recur
    // across the whole text, while most entries serve only a few neighbouring positions. What is
    // kept takes at most a quarter of each bound, so emptying stays rare.
    void clear_if_large() {
      if (levels_.size() + lists_.size() + contexts_.size() >= max_entries_ || bytes() >= max_bytes_) keep_costly();
    }

    // The tokens that the next scores will ask for (the first is scored now), for the summaries
    // that a PointModel made for scores keeps; at most kAsked are kept.
    void ask(std::span<const TokenId> tokens) {
      asked_count_ = 0;
      for (const TokenId t : tokens.first(std::min(tokens.size(), kAsked))) {
        auto* end = asked_.begin() + asked_count_;
        auto* at = std::lower_bound(asked_.begin(), end, t);
        if (at != end && *at == t) continue;
        std::copy_backward(at, end, end + 1);
        *at = t;
        ++asked_count_;
      }
    }

    // Changes whenever the memo is emptied: what a caller derived from its levels is stale then.
    std::uint64_t generation() const { return generation_; }

    // Bytes held: kept followers and node lists, the scratch list, the tables that find them.
    std::size_t bytes() const { return bytes_ + level_index_.bytes() + list_index_.bytes() + last_list_.bytes(); }

   private:
    friend class PointModel;
    void keep_costly();
    std::size_t max_entries_ = kMaxEntries, max_bytes_ = kMaxBytes;
    std::uint64_t generation_ = 0;
    std::array<TokenId, kAsked> asked_{};  // ascending, distinct
    std::uint8_t asked_count_ = 0;
    // Kept levels by packed key: trie nodes (depth << 32 | index, with flag bits above) and
    // wildcard contexts that pack; a deque keeps references stable as it grows.
    std::deque<Level> levels_;
    FlatIndex level_index_;
    // Node lists of wildcard patterns (and their prefixes), for the gathers of this thread only:
    // each is the previous one expanded by one element.
    std::deque<NodeList> lists_;
    FlatIndex list_index_;
    NodeList last_list_;  // the list of a pattern that no other extends, valid until the next one
    // Wildcard contexts too long to pack, looked up by a view of the context without copying it.
    struct ViewHash : RuleContextHash {
      using is_transparent = void;
    };
    struct ViewEqual {
      using is_transparent = void;
      bool operator()(std::span<const std::optional<TokenId>> a, std::span<const std::optional<TokenId>> b) const {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
      }
    };
    std::unordered_map<RuleContext, Level, ViewHash, ViewEqual> contexts_;
    // The kept levels last used, by their context (hashed, one slot each): the rules of a position
    // share most of their chains' levels, and one probe of a small table is cheaper than a walk or
    // a lookup in the tables above. Emptied with them.
    static constexpr std::size_t kRecentLength = 8;
    struct Recent {
      std::uint8_t length = 0xFF;  // 0xFF: empty
      std::array<std::uint32_t, kRecentLength> context{};  // a token, or 0x10000 for a wildcard
      const Level* level = nullptr;
    };
    std::vector<Recent> recent_ = std::vector<Recent>(4096);
    std::size_t bytes_ = 0;
    followers::GatherScratch scratch_;
    LeftExtensions::Followers left_scratch_;  // reused by every left-extended level
    // The followers of (*, P) that the last gather over P's nodes made on the way (see
    // followers::ShiftedRequest), while `shifted_ready_`; asked for by setting `want_shifted_`.
    bool want_shifted_ = false, shifted_ready_ = false;
    LeftExtensions::Followers shifted_;
    std::vector<std::optional<TokenId>> shifted_pattern_;
    std::uint64_t shifted_cost_ = 0;
    std::vector<TokenId> listed_;  // top-k scratch: the shorter context's listed tokens
    std::vector<double> best_;     // top-k scratch: the k best values so far
    std::vector<Ranked> ranked_;   // top-k scratch: the candidates of one level
    std::vector<double> shares_;   // top-k scratch: a follower's shares at the shorter contexts
    // The trie's key index of each level once asked for (held: the registry may drop it), so that
    // expansions skip the registry's lock.
    std::vector<std::shared_ptr<const KeyIndex>> key_indexes_;
    std::vector<std::uint8_t> key_index_asked_;
  };

  // Where a wildcard-free context leads in the trie: the children range of the one node it names.
  struct Walk {
    bool found = false;
    std::uint64_t node = 0;  // depth << 32 | index
    std::uint32_t depth = 0, first = 0, last = 0;
  };

  // The levels of one context, shortest suffix first: levels[j - 1] is the suffix of j elements.
  // Entries point into the memo or into `scratch`. Also keeps recent walks: a context is usually
  // the previous position's context plus one token, so its walk is one step from a cached one.
  struct Chain {
    std::vector<const Level*> levels;
    std::vector<Level> scratch;
    static constexpr std::size_t kMaxWalkLength = 8;
    struct WalkSlot {
      std::uint8_t length = 0xFF;  // 0xFF: empty
      std::array<TokenId, kMaxWalkLength> context{};
      Walk walk;
    };
    std::vector<WalkSlot> walks = std::vector<WalkSlot>(4096);
    // State of a RulePlan's nodes at the position being scored (see probabilities()): each node's
    // context, level and raw value of the scored token, valid where its stamp is the position's.
    std::vector<std::optional<TokenId>> plan_contexts;
    std::vector<Level> plan_scratch;
    std::vector<const Level*> plan_levels;
    std::vector<double> plan_raw;
    std::vector<std::uint64_t> plan_stamp;
    std::uint64_t plan_position = 0;
  };

  // The rules of a batch call as one tree of their contexts' suffixes, in offsets from the scored
  // position: the rules of one position share most of their backoff chains (610 rules of length 7
  // make ~2,900 chain levels but only ~750 distinct suffixes), so each suffix is built, and its raw
  // value taken, once per position. Made once per call; read-only after that.
  class RulePlan {
   public:
    // `depth`: the trie's n (contexts keep their last n - 1 elements, as smoothed queries do).
    RulePlan(std::span<const std::string> rules, std::uint32_t depth);
    // False when some rule is too long to plan (its window offsets would not fit a token id).
    bool usable() const { return usable_; }

   private:
    friend class PointModel;
    struct Node {
      std::int32_t parent = -1;  // the suffix one element shorter; -1 for a one-element context
      std::uint32_t begin = 0;   // its elements in elements_
      std::uint32_t length = 0;
    };
    bool usable_ = true;
    std::vector<Node> nodes_;  // every parent before its children
    // Per element: 0 for a wildcard, else how many tokens before the scored one it takes (1: the
    // last token of the history).
    std::vector<std::uint32_t> elements_;
    std::uint32_t history_ = 0;  // history that every node's context fits (the largest offset)
    std::vector<std::int32_t> shifted_child_;  // per node: the node of (*, its context), or -1
    std::vector<std::int32_t> rule_node_;    // per rule: its context's node, -1 for the empty context
    std::vector<std::size_t> rule_history_;  // per rule: history it needs (shorter: NaN)
  };

  // Reads the model's trie and installed smoothing; `smoothed` false gives relative frequencies.
  // `max_k` is the largest k that top_k() will be asked for (0: none). With `table`, every
  // context's followers come from the table instead of the trie (the model then serves only its
  // smoothing parameters and vocabulary size). With `scores_only`, the followers of wildcard
  // contexts are kept as summaries of the tokens the memo was asked for (see Memo::ask), made whole
  // when another token is scored: probability() only, never top_k() or the level functions below.
  PointModel(const SmoothedTrie& model, bool smoothed, std::uint32_t max_k = 0, const FollowerTable* table = nullptr,
             bool scores_only = false);

  // Whether scores of this model visit only the followers of each context (an interpolated model
  // whose vectors fit, or relative frequencies): then summaries of the followers serve them.
  static bool follower_only(const SmoothedTrie& model, bool smoothed, std::uint64_t depth);
  // The same for followers handed in as a table: also interpolated Kneser-Ney whose vectors fit,
  // the table holding the counts of each context's order.
  static bool table_follower_only(const SmoothedTrie& model, bool smoothed, std::uint64_t depth);
  // Whether smoothed scores of a kind that reads adjusted counts visit only the followers of each
  // context: its vectors fit the trie and the trie has left extensions (building them if it can).
  static bool adjusted_follower_only(const SmoothedTrie& model);

  // Vocabulary size V: the length of every distribution.
  std::uint64_t vocabulary_size() const { return v_; }

  // Probability of `w` (below V) after `context` (from SmoothedTrie::smoothed_context for smoothed
  // models), as the rescaled dense query gives it.
  double probability(const RuleContext& context, TokenId w, Memo& memo, Chain& chain) const;

  // Whether probabilities() serves this model: smoothed scores through the follower-only recursion.
  bool plans_scores() const { return smoothed_ && sparse_; }

  // probability() of every rule of `plan` at one position, into `out` (one entry per rule): the
  // history before the position and its token `w`; NaN for a rule longer than the history.
  void probabilities(const RulePlan& plan, std::span<const TokenId> history, TokenId w, Memo& memo, Chain& chain,
                     std::span<double> out) const;

  // The min(k, V) most probable tokens after `context`, ties by lower id, with their probabilities.
  void top_k(const RuleContext& context, std::uint32_t k, Memo& memo, Chain& chain, std::vector<Ranked>& out) const;

  // The rescaled dense distribution of `context` into `out` (V entries): exactly the dense row.
  void distribution(const RuleContext& context, std::span<double> out) const;

 private:
  using ContextView = std::span<const std::optional<TokenId>>;
  // The level of `context` on top of `lower` (nullptr for a one-element context).
  const Level& level(ContextView context, const Level* lower, Memo& memo, Chain& chain, Level& scratch) const;
  // The steps of level(), each with its input and output at its definition.
  struct LevelKey;
  Memo::Recent* recent_slot(ContextView context, Memo& memo) const;
  static bool recent_holds(const Memo::Recent& recent, ContextView context);
  static const Level& keep_recent(Memo::Recent* recent, ContextView context, const Level& lv);
  const Level* table_followers(ContextView context, Memo& memo, Level& lv, LevelKey& key) const;
  const Level* wildcard_level_followers(ContextView context, Memo& memo, Level& lv, LevelKey& key) const;
  const Level* node_level_followers(ContextView context, Memo& memo, Chain& chain, Level& lv, LevelKey& key) const;
  void recursion_terms(std::size_t k, const Level* lower, Level& lv) const;
  const Level& store_level(ContextView context, Level&& lv, const LevelKey& key, Memo& memo, Memo::Recent* recent,
                           Level& scratch) const;
  Walk walk(ContextView context, Chain& chain) const;
  // The nodes a wildcard pattern matches: kept by the memo for a pattern that packs (valid until
  // it is emptied), else from the trie's process-wide cache, held by `hold`.
  const NodeList& node_list(ContextView pattern, Memo& memo, std::shared_ptr<const NodeList>& hold) const;
  void build_chain(const RuleContext& context, Memo& memo, Chain& chain) const;
  // The followers of a context of leading wildcards and then a pattern from the trie's left
  // extensions (a pattern with wildcards through its own matched nodes); false (out untouched) for
  // a context with a token first and inner wildcards, or when the trie has none. `cost` is set to
  // the number of ranges of matched nodes read.
  bool left_extended(ContextView context, Memo& memo, Followers& out, std::uint64_t& cost, bool summary) const;
  // The followers of a wildcard context, whole or as a summary of the memo's asked tokens (a
  // summary has `kept` set); `cost` as for the memo.
  Followers wildcard_followers(ContextView context, Memo& memo, bool summary, std::uint64_t& cost) const;
  // Makes whole every summary level of the chain that does not know the count of `w`.
  void whole_levels(const RuleContext& context, TokenId w, Memo& memo, Chain& chain) const;
  // Starts reading the memo's table lines that level(context) will look up first.
  void prefetch_level(ContextView context, Memo& memo) const;
  // Makes `lv`, the level of `context`, whole when it is a summary that does not know `w`.
  void make_whole(ContextView context, const Level& lv, TokenId w, Memo& memo) const;
  // Raw Kneser-Ney value R_w at the chain's first `j` levels (j = 0: the unigram).
  double raw(const Chain& chain, std::size_t j, TokenId w) const;
  double share(const Level& lv, std::size_t j, std::uint32_t c) const;
  kernel::Discounts discounts(std::size_t j) const { return {d1_[j], d2_[j], d3_[j]}; }
  const std::vector<Ranked>& raw_top(const Chain& chain, std::size_t j, std::uint32_t k, Memo& memo) const;
  // R_w at the chain's first j - 1 levels into `out`, for a follower w of level j (share `a`) that
  // is not in level j - 1's list; false, `out` untouched, once gamma(j) * R_w + a < `bar` is shown
  // without it. For levels whose lists hold their k best (the lists of a pruning raw_top).
  bool lower_raw(const Chain& chain, std::size_t j, TokenId w, double a, double bar, Memo& memo, double& out) const;
  // The dense distribution of the installed smoothing and its sum in index order.
  SharedDistribution dense(const RuleContext& context, double& sum) const;
  // Throws unless every context's followers are whole (not summaries).
  void need_whole_followers() const;
  // The raw distribution of a context from the table's followers (memoised for the call).
  SharedDistribution table_dense(const RuleContext& context) const;
  // The trie's left extensions, asked for by the first caller that needs them (built on the pool
  // by the trie's first such request and kept with it); null for a trie of no one sequence.
  const LeftExtensions* left_extensions() const;

  const SmoothedTrie& model_;
  const FollowerTable* table_;
  std::unique_ptr<BoundedCache<RuleContext, Distribution, RuleContextHash>> table_rows_;
  std::shared_ptr<const Corvela> trie_;
  mutable std::once_flag left_once_;
  mutable std::shared_ptr<const LeftExtensions> left_;
  bool smoothed_;
  std::uint64_t v_;
  bool sparse_ = false;  // an interpolated model whose vectors fit the trie: the follower-only path serves
  bool summaries_ = false;  // scores only, from gathers: wildcard levels may be summaries
  // Set when sparse_ serves a kind that reads adjusted counts at some order (counts_at()).
  const Smoothing* adjusted_ = nullptr;
  std::span<const double> d1_, d2_, d3_, unigram_;
  double unigram_sum_ = 0.0;
  std::vector<Ranked> unigram_top_;  // the max_k most probable tokens of the unigram

 public:
  // For distances without dense rows. Whether the follower-only recursion serves this model (then
  // the functions below may be used); the raw unigram; the levels of `context` into `chain`.
  bool sparse() const { return sparse_; }
  std::span<const double> unigram() const { return unigram_; }
  double unigram_sum() const { return unigram_sum_; }
  void build_levels(const RuleContext& context, Memo& memo, Chain& chain) const {
    need_whole_followers();
    build_chain(context, memo, chain);
  }
  kernel::Discounts discounts_of(std::size_t length) const { return discounts(length); }
  // R_w at the chain's first `to` levels, given r = R_w at its first `from` levels.
  double raw_from(const Chain& chain, std::size_t from, std::size_t to, TokenId w, double r) const {
    for (std::size_t i = from; i < to; ++i) {
      const Level& lv = *chain.levels[i];
      if (lv.followers.stats.total == 0) continue;
      r = kernel::interpolate(lv.gamma, r, share(lv, i + 1, lv.followers.count_of(w)));
    }
    return r;
  }
};

}  // namespace corvela::analysis
