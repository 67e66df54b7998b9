// SmoothedTrie: the model object behind one Python PySmoothedTrie. It ties together the ruleset,
// the counting trie and the installed smoothing model.
//
// The trie is shared (smoothing models and running queries hold references of their own); the
// smoothing model is owned exclusively and always belongs to the current trie. Several model
// objects may live in one process: they share the worker pool and the caches, whose keys carry
// the identity of the trie and model that computed each value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "smoothed_trie/model_file.hpp"
#include "smoothing/smoothing.hpp"
#include "trie/corvela.hpp"
#include "trie/rules.hpp"
#include "trie/shard_extensions.hpp"

namespace corvela {

struct KneserNeyStatistics;

// (rule, distribution) pairs in rule order.
using RuleDistributions = std::vector<std::pair<std::string, std::vector<double>>>;

class SmoothedTrie {
 public:
  // Configures the process-wide pool on first use (later models share it), generates the default
  // ruleset of length n_gram_max_length - 1 and estimates the chosen smoothing from `trie`.
  static SmoothedTrie new_(std::shared_ptr<const Corvela> trie, const std::optional<std::string>& smoothing_name);

  // The registry's kind of that name (smoothing/registry.hpp) estimated from `trie`, one of four:
  // "stupid_backoff" gives StupidBackoff(0.4, V), "modified_kneser_ney_uniform" Kneser-Ney with the
  // uniform base, "interpolated_kneser_ney" InterpolatedKneserNey (which reads the trie's left
  // extensions); "modified_kneser_ney", any other name or none, ModifiedBackoffKneserNey.
  static std::unique_ptr<Smoothing> choose_smoothing(std::shared_ptr<const Corvela> trie,
                                                     const std::optional<std::string>& smoothing_name);

  // Builds a trie, its default ruleset and the named smoothing, and installs them together: a fit
  // that fails (a stop, a follower id at or above the vocabulary size) leaves the model as it was.
  void fit(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
           std::optional<std::uint64_t> max_tokens, const std::optional<std::string>& smoothing_name);
  void fit_smoothing(const std::optional<std::string>& smoothing_name);
  // fit() of one shard: only the windows whose first token is in `first_tokens`, the root holding
  // a child for every id in `root_tokens` (Corvela::fit_shard). Its Kneser-Ney model is the
  // shard's own until set_smoothing_statistics installs the one of all shards.
  void fit_shard(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                 std::span<const TokenId> first_tokens, std::span<const TokenId> root_tokens,
                 std::optional<std::uint64_t> max_tokens, const std::optional<std::string>& smoothing_name);
  // Installs the model of the installed kind estimated from `stats` (n depths, V predecessor
  // counts, as this trie has; Error otherwise), as fit_smoothing would from a trie with these
  // figures. A kind not estimated from them (stupid backoff) is left as it is.
  void set_smoothing_statistics(const KneserNeyStatistics& stats);
  // Installs the left-extension counts of this shard's trie, summed from the parts every shard
  // sent it (ShardExtensions::install); the smoothing stays as it is. Error, nothing changed,
  // when the parts do not fit the trie.
  void install_shard_extensions(const std::vector<std::vector<ShardExtensions::Paths>>& parts);
  // Stores the rules in canonical order and logs them.
  void set_rule_set(std::vector<std::string> rules);

  RuleDistributions get_smoothed_probabilities(std::span<const TokenId> history,
                                               std::optional<std::vector<std::string>> rule_set) const;
  RuleDistributions get_unsmoothed_probabilities(std::span<const TokenId> history) const;

  void save(const std::string& filename) const;
  void load(const std::string& filename);
  // The model file (model_file.hpp): one file at exactly `path`. open() maps it and remembers its
  // absolute path in model_path until the model is changed (fit, load, smoothing or ruleset).
  // The levels go out in `encoding`, whichever the model's own.
  void save_model(const std::string& path, model_file::Encoding encoding = model_file::Encoding::plain) const;
  // With `verify`, verify() runs before the model is returned; with `identity`, a file whose
  // identity differs (replaced since the identity was taken) is refused.
  static SmoothedTrie open(const std::string& path, bool verify = false,
                           const std::optional<model_file::Identity>& identity = std::nullopt);
  // The checks open() leaves out (model_file::verify) on the file the trie was opened from, or,
  // for a trie built or loaded in memory, that every depth's counts add up to the root count.
  // Throws Error naming the file and the first damage found.
  void verify() const;
  // Fits straight into the model file at `path` within about `memory_budget` bytes beyond the
  // tokens (Corvela::fit_out_of_core; scratch files go next to `path`), then opens it. The model
  // is the one fit() followed by save_model(path, encoding) would make. Compact levels are coded
  // one at a time from the mapped scratch levels: the heap holds one level's blob (about 2.5 bytes
  // a node) besides, and each scratch level's pages are dropped once it is coded.
  // `metadata` as set_metadata() takes it (empty: none).
  static SmoothedTrie fit_to_file(const std::string& path, std::span<const TokenId> tokens,
                                  std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
                                  std::optional<std::uint64_t> max_tokens,
                                  const std::optional<std::string>& smoothing_name, std::uint64_t memory_budget,
                                  model_file::Encoding encoding = model_file::Encoding::plain,
                                  const std::string& metadata = {});
  // What the model's tokens are (the tokenizer, its vocabulary size, the separator): a JSON
  // object of string and integer values (model_file::check_metadata), kept by save_model and open;
  // empty when unset. fit and load clear it: it describes the tokens the trie was made of.
  // set_metadata throws Error for a text that check_metadata refuses, the model unchanged.
  const std::string& metadata() const { return metadata_; }
  void set_metadata(std::string json);
  void reset_cache() const;
  void debug_cache_sizes() const;

  // The context a rule makes of a history (rule.size() <= history.size()) for the smoothed queries.
  // Nothing follows a context of depth() or more elements, so its distribution is that of its
  // shorter contexts; it is shortened to its last depth() - 1 elements (exactly the Kneser-Ney
  // values, and stupid backoff's up to the factor that rescaling removes), which bounds a query's
  // work by n rather than by the rule's length.
  RuleContext smoothed_context(std::span<const TokenId> history, std::string_view rule) const {
    return smoothed_context(history, rule, trie_->depth());
  }
  // The same for a model whose contexts have followers at most `depth` levels down.
  static RuleContext smoothed_context(std::span<const TokenId> history, std::string_view rule, std::uint32_t depth);
  // Whether anything can follow a context of this many elements.
  bool can_have_followers(std::size_t context_length) const { return context_length < trie_->depth(); }

  std::uint32_t get_count(const RuleContext& rule) const { return trie_->get_count(rule); }
  std::vector<std::uint64_t> count_nodes() const { return trie_->count_nodes(); }

  // The parts, read-only: they change only through the operations above, which keep the
  // smoothing model built for the current trie (and so the identities that key the caches).
  const std::vector<std::string>& rule_set() const { return rule_set_; }
  const std::shared_ptr<const Corvela>& trie() const { return trie_; }
  const Smoothing& smoothing() const { return *smoothing_; }
  // Set while the model is exactly what the model file at this path holds.
  const std::optional<std::string>& model_path() const { return model_path_; }
  // The model file the trie lies in, while it does (null for a trie built or loaded in memory).
  const std::shared_ptr<const model_file::Source>& source() const { return source_; }

 private:
  std::vector<std::string> rule_set_;
  std::shared_ptr<const Corvela> trie_;
  std::unique_ptr<Smoothing> smoothing_;
  std::optional<std::string> model_path_;
  std::shared_ptr<const model_file::Source> source_;
  std::string metadata_;

  // Logs and sizes the process-wide pool on first use; later models share it as it is.
  static void configure_pool();
  // Installs a freshly fitted trie with its ruleset and a smoothing of the named kind estimated
  // from it, all at once: a failure (smoothing estimation, a stop) leaves the model as it was.
  void install(std::shared_ptr<const Corvela> fitted, std::vector<std::string> rules,
               const std::optional<std::string>& smoothing_name);
};

// The default ruleset of a trie of n-grams up to n: length n - 1 on 32 bits (0 and 1 give none),
// as generated (not yet in canonical order). Throws Error when it cannot be held.
std::vector<std::string> default_ruleset(std::uint32_t n_gram_max_length);

}  // namespace corvela
