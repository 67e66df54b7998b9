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
//
// Every operation takes an optional FollowerTable: given one, the followers of every context come
// from it (merged over the shards of a sharded model) instead of the model's trie, and the model
// serves its smoothing parameters and vocabulary size; needed_contexts() lists what the table of
// a call must hold.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "followers/followers.hpp"
#include "smoothed_trie/smoothed_trie.hpp"

namespace corvela::analysis {

using Checkpoint = std::function<void(std::uint64_t done, std::uint64_t total)>;

// out[t * R + r]: probability of tokens[t] after tokens[0, t) under rule r, t < tokens.size().
// Every target token must be below the vocabulary size.
void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table = nullptr);

// For each position p (a history length, at most tokens.size()) and rule r: the k most probable
// next tokens, ids[(i * R + r) * k + j] and probs[...], ties by lower id; padded with -1 / NaN
// where fewer than k exist.
void top_k(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
           std::span<const std::string> rules, std::uint32_t k, bool smoothed, std::span<std::int32_t> ids,
           std::span<double> probs, const Checkpoint& checkpoint, const FollowerTable* table = nullptr);

enum class Metric { total_variation, kl_divergence };

// One reference distribution per position: row i of `reference` (V entries of float16, float32
// or float64: `itemsize` 2, 4 or 8), read in place at any strides (in bytes, either sign), so a
// column-major array is not copied.
struct Reference {
  const char* data;
  std::uint8_t itemsize;
  std::int64_t row_stride;
  std::int64_t column_stride;
  double value(std::size_t row, std::size_t i) const {
    const char* p = data + static_cast<std::int64_t>(row) * row_stride + static_cast<std::int64_t>(i) * column_stride;
    if (itemsize == 4) {
      float x;
      std::memcpy(&x, p, sizeof x);
      return x;
    }
    if (itemsize == 2) {
      std::uint16_t h;
      std::memcpy(&h, p, sizeof h);
      return half_to_double(h);
    }
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
  }
  // IEEE binary16 to double, exactly (subnormals, infinities and NaN included).
  static double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double x;
    if (exponent == 0) {
      x = std::ldexp(static_cast<double>(mantissa), -24);
    } else if (exponent == 0x1F) {
      x = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    } else {
      x = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
    }
    return (h & 0x8000) ? -x : x;
  }
};

// The (row, column) of the first row, in row order, holding a NaN, an infinite or a negative
// entry; nullopt when every row is a possible distribution. Reads in memory order, in parallel on
// the pool; checks for a stop.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_invalid_row(const Reference& reference,
                                                                         std::uint64_t rows, std::uint64_t v);

// out[i * R + r]: distance between rule r's distribution after tokens[0, positions[i]) and
// reference row i. Total variation: half the L1 distance. KL: KL(reference || rule) in nats.
void distances(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table = nullptr);

// For each position i: the rule whose distribution is closest to reference row i (lowest index
// among equals; rules not answered there are skipped), index[i] (-1 when none is answered), its
// distance[i] (NaN then), and agrees[i]: whether that rule's most probable token (ties by lower id,
// as top_k ranks) is the row's largest entry (ties by lower id).
void closest(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
             std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
             std::span<std::int64_t> index, std::span<double> distance, std::span<std::uint8_t> agrees,
             const Checkpoint& checkpoint, const FollowerTable* table = nullptr);

// out[r * V + i]: rule r's distribution after `history`, exactly the list queries' values.
void distributions(const SmoothedTrie& model, std::span<const TokenId> history, std::span<const std::string> rules,
                   bool smoothed, std::span<double> out, const Checkpoint& checkpoint,
                   const FollowerTable* table = nullptr);

// The distinct contexts whose followers the operations above read at these positions (history
// lengths) for a model of n = `depth`: every rule's context and, smoothed, each of its suffixes
// down to the empty one; unsmoothed, the contexts something can follow.
// With `targets`, also the (context, token) pairs a score reads, sorted and distinct: the token
// scored at each position (tokens[p], for p below tokens.size()) with every context of it.
ContextIndex needed_contexts(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                             std::span<const std::string> rules, bool smoothed, std::uint32_t depth,
                             std::vector<std::pair<std::uint32_t, TokenId>>* targets = nullptr);

// out[i] = model.get_count(patterns[i]).
void counts(const SmoothedTrie& model, std::span<const RuleContext> patterns, std::span<std::int64_t> out,
            const Checkpoint& checkpoint);

}  // namespace corvela::analysis
