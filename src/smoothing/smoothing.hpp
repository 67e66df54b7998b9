// Smoothing: the interface of the models that turn next-token counts into one score per token id,
// and CACHE_S, the process-wide memo of their distributions.
//
// A model is owned exclusively by its SmoothedTrie. smoothing(), save() and reset_cache() never
// change the instance and smoothing() is called from several pool threads at once; only load()
// changes it. Every model built or loaded gets a fresh process-wide id, and CACHE_S keys carry
// (model id, trie id, context), so a model is never served another model's or another trie's vector.
// The entries of an id are dropped when the id goes (the model is destroyed or loads new parameters).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trie/corvela.hpp"
#include "trie/trienode/rule_context.hpp"
#include "util/bounded_cache.hpp"
#include "util/file_io.hpp"

namespace corvela {

using Distribution = std::vector<double>;
using SharedDistribution = std::shared_ptr<const Distribution>;

struct Followers;
struct SmoothingKindRow;

// What the follower-only recursion (kernel.hpp) needs of an interpolated model: the discounts of
// every context length and the base distribution. Views into the model's parameters.
struct Interpolation {
  std::span<const double> d1, d2, d3, base;
};

class Smoothing {
 public:
  Smoothing();
  // Drops the model's CACHE_S entries: no later model can match them, so they would only take room.
  virtual ~Smoothing();
  Smoothing(const Smoothing&) = delete;
  Smoothing& operator=(const Smoothing&) = delete;

  // The distribution of a context on `trie`: from CACHE_S, or computed, inserted and returned.
  // Recursion: base() for the empty context, combine() on top of the shorter context otherwise,
  // with the context's raw follower counts (a kind that reads other counts overrides this).
  virtual SharedDistribution smoothing(const std::shared_ptr<const Corvela>& trie, const RuleContext& context) const;

  // The distribution of the empty context, given the root's followers (the first tokens of the
  // windows, counted) and the number of windows.
  virtual SharedDistribution base(const Followers& root, double windows) const = 0;
  // The raw distribution of a context of `k` elements with followers `f`, on top of `lower`, the
  // distribution of the context without its first element. It has `v` entries (the vocabulary
  // of the trie the followers come from).
  virtual SharedDistribution combine(std::size_t k, const Followers& f, std::uint64_t v,
                                     const SharedDistribution& lower) const = 0;
  // The model's row in the registry of kinds (registry.hpp).
  virtual const SmoothingKindRow& kind() const = 0;
  // Set for models whose raw values follow the interpolation recursion of kernel.hpp over the raw
  // counts at every order.
  virtual std::optional<Interpolation> interpolation() const { return std::nullopt; }
  // Which counts the followers of a context of k elements are taken with: the raw counts of the
  // trie, or the adjusted counts a(C, w) (the number of distinct tokens before (C, w)), each
  // follower then classed by its own count.
  enum class Counts { raw, adjusted };
  virtual Counts counts_at(std::size_t /*k*/) const { return Counts::raw; }
  // Whether some order reads adjusted counts.
  virtual bool reads_adjusted_counts() const { return false; }
  // The discounts and base of the recursion of kernel.hpp over the counts counts_at() names, for
  // a model whose raw values follow it at every order: interpolation() for the raw-count kinds.
  virtual std::optional<Interpolation> recursion() const { return interpolation(); }
  // The base distribution of `trie`'s empty context.
  SharedDistribution base_of(const Corvela& trie) const;
  // Stages the parameters in the model's own file, base name + the model's suffix, in `files`;
  // the caller commits it with the save's other files.
  virtual void save(const std::string& filename, file_io::StagedFiles& files) const = 0;
  // The same, committed at once (defined with the parameter files).
  void save(const std::string& filename) const;
  // Replaces every parameter with the file's, all at once, once they are checked against `trie`
  // (table lengths, vocabulary size, sane values); on failure the instance is unchanged. A
  // successful load gives the model a fresh id.
  virtual void load(const std::string& filename, const Corvela& trie) = 0;
  // Clears CACHE_S (every model's entries) and stores the base distribution under the empty
  // context of `trie`.
  virtual void reset_cache(const Corvela& trie) const = 0;

  std::uint64_t id() const { return id_; }

 protected:
  void renew_id();

 private:
  std::uint64_t id_;
};

inline constexpr std::size_t kSmoothingCacheEntries = 234240;
inline constexpr std::size_t kSmoothingCacheBytes = std::size_t{1} << 30;

struct SmoothingCacheKey {
  std::uint64_t model_id = 0;
  std::uint64_t trie_id = 0;
  RuleContext context;
  bool operator==(const SmoothingCacheKey&) const = default;
};

struct SmoothingCacheKeyHash {
  std::size_t operator()(const SmoothingCacheKey& k) const noexcept {
    return RuleContextHash{}(k.context) ^ (k.model_id * 0x9e3779b97f4a7c15ULL) ^ (k.trie_id * 0xc2b2ae3d27d4eb4fULL);
  }
};

using SmoothingCache = BoundedCache<SmoothingCacheKey, Distribution, SmoothingCacheKeyHash>;

// CACHE_S, created on first use.
SmoothingCache& CACHE_S();

}  // namespace corvela
