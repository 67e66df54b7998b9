// Batch analysis over many positions of a token sequence: per-rule probabilities of the next
// token, top-k lists, distances to reference distributions, whole distributions, pattern counts.
//
// Every operation writes into caller-provided row-major arrays and runs its positions in parallel
// on the pool, in chunks of about 50 ms. Between chunks the calling thread runs `checkpoint`
// (done, total): the binding uses it to check for signals and draw progress; an exception from it
// stops the operation (the arrays are then partly written). Rules longer than a position's
// history are not answered there: NaN (ids -1).
//
// Rules are used in the order given. A position t's history is tokens[0, t).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "smoothed_trie/smoothed_trie.hpp"

namespace corvela::analysis {

using Checkpoint = std::function<void(std::uint64_t done, std::uint64_t total)>;

// out[t * R + r]: probability of tokens[t] after tokens[0, t) under rule r, t < tokens.size().
// Every target token must be below the vocabulary size.
void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           bool smoothed, std::span<double> out, const Checkpoint& checkpoint);

// For each position p (a history length, at most tokens.size()) and rule r: the k most probable
// next tokens, ids[(i * R + r) * k + j] and probs[...], ties by lower id; padded with -1 / NaN
// where fewer than k exist.
void top_k(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
           std::span<const std::string> rules, std::uint32_t k, bool smoothed, std::span<std::int32_t> ids,
           std::span<double> probs, const Checkpoint& checkpoint);

enum class Metric { total_variation, kl_divergence };

// One reference distribution per position: row i of `reference` (V entries, float or double).
struct Reference {
  const void* data;
  bool single_precision;
  double value(std::size_t row, std::size_t v, std::size_t i) const {
    return single_precision ? static_cast<const float*>(data)[row * v + i]
                            : static_cast<const double*>(data)[row * v + i];
  }
};

// out[i * R + r]: distance between rule r's distribution after tokens[0, positions[i]) and
// reference row i. Total variation: half the L1 distance. KL: KL(reference || rule) in nats.
void distances(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               std::span<double> out, const Checkpoint& checkpoint);

// out[r * V + i]: rule r's distribution after `history`, exactly the list queries' values.
void distributions(const SmoothedTrie& model, std::span<const TokenId> history, std::span<const std::string> rules,
                   bool smoothed, std::span<double> out, const Checkpoint& checkpoint);

// out[i] = model.get_count(patterns[i]).
void counts(const SmoothedTrie& model, std::span<const RuleContext> patterns, std::span<std::int64_t> out,
            const Checkpoint& checkpoint);

}  // namespace corvela::analysis
