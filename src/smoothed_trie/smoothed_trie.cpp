// SmoothedTrie: construction, smoothing choice, fitting, rulesets and the probability queries.
// Saving, loading and the cache commands live in persistence.cpp.
#include "smoothed_trie/smoothed_trie.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>

#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/registry.hpp"
#include "util/error.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/polled.hpp"
#include "util/pool.hpp"

namespace corvela {
namespace {

// Pool size for c available CPUs: two are left to the caller and the system, but 2 CPUs still get
// 2 threads and 1 CPU the pool's default (0, one per CPU); unknown gives 1.
unsigned pool_threads(std::optional<unsigned> cpus) {
  if (!cpus) return 1;
  if (*cpus == 1) return 0;
  if (*cpus == 2) return 2;
  return *cpus - 2;
}

// A rule in double quotes; quotes, backslashes and control characters are escaped.
void append_quoted(std::string& out, const std::string& rule) {
  out += '"';
  for (const char ch : rule) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// "Ruleset size: N" at info and, when debug records are kept, "Ruleset: [...]".
void log_ruleset(const std::vector<std::string>& rules) {
  CORVELA_LOG(info, log::kSmoothedTrie, "Ruleset size: " + std::to_string(rules.size()));
  if (!log::enabled(log::Level::debug, log::kSmoothedTrie)) return;
  std::string line = "Ruleset: [";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) line += ", ";
    append_quoted(line, rules[i]);
  }
  line += ']';
  CORVELA_LOG(debug, log::kSmoothedTrie, line);
}

}  // namespace

std::vector<std::string> default_ruleset(std::uint32_t n_gram_max_length) {
  try {
    return _calculate_ruleset(n_gram_max_length - 1u, kFullAlphabet);
  } catch (const Error& e) {
    throw Error("n_gram_max_length " + std::to_string(n_gram_max_length) + " needs a default ruleset of length " +
                std::to_string(n_gram_max_length - 1u) + ": " + e.what());
  }
}

namespace {

// Rules answered for a history of `history_len` tokens: those not longer (in bytes) than it.
bool answered(const std::string& rule, std::size_t history_len) { return rule.size() <= history_len; }

}  // namespace

void SmoothedTrie::configure_pool() {
  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Configuring number of threads to use for parallel operations"));
  // The first model of the process sizes the pool; later models share it as it is.
  pool::configure(pool_threads(pool::available_cpus()));
}

SmoothedTrie SmoothedTrie::new_(std::shared_ptr<const Corvela> trie, const std::optional<std::string>& smoothing_name) {
  configure_pool();

  SmoothedTrie model;
  // Stored as generated: canonical from length 2 on, "+", "-" at length 1.
  model.rule_set_ = default_ruleset(trie->n_gram_max_length());
  log_ruleset(model.rule_set_);

  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Creating smoothed trie"));
  model.trie_ = Corvela::owned(std::move(trie));
  model.smoothing_ = choose_smoothing(model.trie_, smoothing_name);
  return model;
}

std::unique_ptr<Smoothing> SmoothedTrie::choose_smoothing(std::shared_ptr<const Corvela> trie,
                                                          const std::optional<std::string>& smoothing_name) {
  // Byte-wise comparison: any name not in the registry, including case variants, selects
  // Kneser-Ney silently.
  return smoothing_kind(smoothing_name).estimate(trie);
}

void SmoothedTrie::fit(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
                       std::optional<std::uint64_t> max_tokens, const std::optional<std::string>& smoothing_name) {
  // The ruleset is generated first so that a length it cannot have is refused before any work.
  std::vector<std::string> rules = default_ruleset(n_gram_max_length);
  install(Corvela::fit(tokens, n_gram_max_length, root_capacity, max_tokens), std::move(rules), smoothing_name);
}

void SmoothedTrie::install(std::shared_ptr<const Corvela> fitted, std::vector<std::string> rules,
                           const std::optional<std::string>& smoothing_name) {
  // Everything that can fail runs before the first member changes, in the order the steps have
  // always run: the trie's caches seeded with its empty pattern (a follower at or above the
  // vocabulary size fails here), the smoothing estimated from it, a stop asked for meanwhile.
  // The seeding only replaces memoised values, which every model recomputes on demand; on a
  // failure the owned reference drops the new trie's entries, and with them the trie.
  std::shared_ptr<const Corvela> trie = Corvela::owned(std::move(fitted));
  trie->reset_cache();
  std::unique_ptr<Smoothing> smoothing = choose_smoothing(trie, smoothing_name);
  interrupt::check();
  trie_ = std::move(trie);
  source_.reset();
  metadata_.clear();
  smoothing_ = std::move(smoothing);
  set_rule_set(std::move(rules));
  smoothing_->reset_cache(*trie_);
}

void SmoothedTrie::fit_smoothing(const std::optional<std::string>& smoothing_name) {
  std::unique_ptr<Smoothing> smoothing = choose_smoothing(trie_, smoothing_name);
  model_path_.reset();
  trie_->reset_cache();
  smoothing_->reset_cache(*trie_);
  smoothing_ = std::move(smoothing);
  smoothing_->reset_cache(*trie_);
}

void SmoothedTrie::fit_shard(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                             std::span<const TokenId> first_tokens, std::span<const TokenId> root_tokens,
                             std::optional<std::uint64_t> max_tokens,
                             const std::optional<std::string>& smoothing_name) {
  std::vector<std::string> rules = default_ruleset(n_gram_max_length);
  install(Corvela::fit_shard(tokens, n_gram_max_length, first_tokens, root_tokens, max_tokens), std::move(rules),
          smoothing_name);
}

void SmoothedTrie::set_smoothing_statistics(const KneserNeyStatistics& stats) {
  if (stats.counts_of_counts.size() != trie_->n_gram_max_length() ||
      stats.predecessors.size() != trie_->vocabulary_size()) {
    throw Error("Smoothing statistics of " + std::to_string(stats.counts_of_counts.size()) + " depths and " +
                std::to_string(stats.predecessors.size()) + " tokens do not fit a model of n_gram_max_length " +
                std::to_string(trie_->n_gram_max_length()) + " and vocabulary size " +
                std::to_string(trie_->vocabulary_size()));
  }
  // The installed kind's estimate from the figures; a kind whose parameters do not depend on them
  // (stupid backoff) stays as it is.
  const SmoothingKindRow& kind = smoothing_->kind();
  if (!kind.from_statistics) return;
  std::unique_ptr<Smoothing> model = kind.from_statistics(stats);
  // Figures summed elsewhere enter here: their estimate passes the check a load makes.
  if (const std::string problem = kind.parameter_problem(*model, *trie_); !problem.empty()) {
    throw Error("Smoothing statistics give parameters that cannot serve (counts_of_counts, predecessors): " +
                problem);
  }
  model_path_.reset();
  smoothing_->reset_cache(*trie_);
  smoothing_ = std::move(model);
  smoothing_->reset_cache(*trie_);
}

void SmoothedTrie::install_shard_extensions(const std::vector<std::vector<ShardExtensions::Paths>>& parts) {
  std::shared_ptr<const ShardExtensions> x = ShardExtensions::install(*trie_, parts);
  model_path_.reset();
  trie_->set_shard_extensions(std::move(x));
}

void SmoothedTrie::set_rule_set(std::vector<std::string> rules) {
  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Setting ruleset"));
  model_path_.reset();
  rule_set_ = std::move(rules);
  sort_canonical(rule_set_);
  log_ruleset(rule_set_);
}

RuleContext SmoothedTrie::smoothed_context(std::span<const TokenId> history, std::string_view rule,
                                           std::uint32_t depth) {
  RuleContext context = _preprocess_rule_context(history, rule);
  const std::size_t limit = depth == 0 ? 0 : depth - 1;
  if (context.size() > limit) context.erase(context.begin(), context.end() - static_cast<std::ptrdiff_t>(limit));
  return context;
}

RuleDistributions SmoothedTrie::get_smoothed_probabilities(std::span<const TokenId> history,
                                                           std::optional<std::vector<std::string>> given) const {
  std::vector<std::string> rules;
  if (given) {
    rules = std::move(*given);
    sort_canonical(rules);
  } else {
    rules = rule_set_;  // stored order, unsorted
  }
  std::erase_if(rules, [&](const std::string& r) { return !answered(r, history.size()); });

  // One task per rule; every task writes only its own slot, so the result keeps the rule order.
  RuleDistributions out(rules.size());
  const Smoothing& model = *smoothing_;
  // Rules are taken one at a time from a counter by every pool thread (pool::run_polled: a stop
  // reaches every thread at its next rule, not when the slowest rule is done).
  std::atomic<std::size_t> next{0};
  const std::size_t threads = std::clamp<std::size_t>(pool::concurrency(), 1, std::max<std::size_t>(rules.size(), 1));
  pool::run_polled(rules.empty() ? 0 : threads, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1); i < rules.size(); i = next.fetch_add(1)) {
      interrupt::check();
      const RuleContext context = smoothed_context(history, rules[i]);
      const std::shared_ptr<const Corvela> task_trie = trie_;
      const SharedDistribution dist = model.smoothing(task_trie, context);
      out[i].first = rules[i];
      out[i].second.assign(dist->begin(), dist->end());
    }
  });

  // Rescale on the calling thread: the sum is taken in index order from -0.0, then each entry is
  // divided by it (a zero sum gives NaN or infinities, as the division says).
  for (auto& [rule, dist] : out) {
    if (dist.empty()) continue;
    double s = -0.0;
    for (const double x : dist) s += x;
    for (double& x : dist) x = x / s;
  }
  return out;
}

RuleDistributions SmoothedTrie::get_unsmoothed_probabilities(std::span<const TokenId> history) const {
  RuleDistributions out;
  for (const std::string& rule : rule_set_) {
    interrupt::check();
    if (!answered(rule, history.size())) continue;
    const RuleContext context = _preprocess_rule_context(history, rule);
    if (!can_have_followers(context.size())) {
      // No count work for a context nothing can follow: V zeros.
      out.emplace_back(rule, std::vector<double>(trie_->vocabulary_size(), 0.0));
      continue;
    }
    const std::shared_ptr<const TokenCountMap> map = trie_->get_token_count_map(context);
    std::vector<double> dist(map->counts.size(), 0.0);
    if (map->total != 0) {
      const double total = static_cast<double>(map->total);
      for (std::size_t k = 0; k < dist.size(); ++k) dist[k] = static_cast<double>(map->counts[k]) / total;
    }
    out.emplace_back(rule, std::move(dist));
  }
  return out;
}

}  // namespace corvela
