// Corvela: the counting trie over every window of `n_gram_max_length` consecutive tokens.
//
// Layout. The trie is immutable once built and held through std::shared_ptr<const Corvela>. Its
// nodes are stored per depth in the Levels it derives from (trie/trienode/levels.hpp, drawn there),
// which is all that node handles and node lists see. The root's children are all of level 1. Inner
// nodes cost 10 bytes, leaves 6.
//
// Storage. A level is a level class of one encoding (PlainLevel: three read-only spans). What it
// shows is owned by the trie's storage, either vectors built or read into memory (LevelData) or a
// read-only memory mapping of a model file; the trie holds that storage through a shared_ptr, so
// the levels live as long as it.
//
// Invariants of a trie built by fit() from L usable tokens with n >= 1 (W = L - n + 1 windows):
// every node above depth n has a count equal to the sum of its children's counts; the root has a
// child for every id below min(root_capacity, 65536) (count 0 unless the id starts a window) and
// for every other id that starts a window. Tries read from a file are taken as they stand.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trie/token_count_map.hpp"
#include "trie/trienode/levels.hpp"
#include "trie/trienode/rule_context.hpp"
#include "trie/trienode/trie_node.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/types.hpp"

namespace corvela {

class LeftExtensions;
class ShardExtensions;

// The counting trie (the file comment above draws its layout and invariants): built by fit(),
// read from a trie file or mapped from a model file, then only read, by any number of threads.
class Corvela : public Levels {
 public:
  using LevelData = corvela::LevelData;

  // Largest number of windows a trie can count (counts are 32-bit).
  static constexpr std::uint64_t kMaxWindows = 0xFFFFFFFFULL;
  // Largest n_gram_max_length for which per-depth tables (the node census, per-length discounts)
  // are made. Only a trie read from a file can claim more: no trie that deep can be built.
  static constexpr std::uint32_t kMaxTabulatedDepths = std::uint32_t{1} << 24;

  // The empty trie: the root (count 0) with a count-0 child for every id below
  // min(root_capacity, 65536). Cost does not depend on root_capacity beyond 65536.
  static std::shared_ptr<const Corvela> new_(std::uint32_t n_gram_max_length, std::uint64_t root_capacity);

  // Drops the trie's CACHE_N and CACHE_C entries when its last holder lets go.
  ~Corvela();

  // A reference to `trie` for the model that owns it. The node lists in CACHE_N hold their trie,
  // so a trie with cached lists would outlive every model; when the last copy of the returned
  // reference goes, the trie's CACHE_N and CACHE_C entries are dropped, which lets it go too.
  // Copies of the reference (queries, smoothing models) count as owners; the trie's own
  // shared_from_this() (node lists) does not.
  static std::shared_ptr<const Corvela> owned(std::shared_ptr<const Corvela> trie);
  Corvela(const Corvela&) = delete;
  Corvela& operator=(const Corvela&) = delete;

  // Builds the trie of every window of n tokens among the first L = min(max_tokens, len) tokens.
  // A usable length below n - 1 gives a trie without windows; n = 0 counts L + 1 empty windows.
  // Refuses more than kMaxWindows windows with an Error before any work. Logs the estimate, the
  // progress bar (standard error) and timings on the calling thread; the sort and sweep run on the pool.
  static std::shared_ptr<const Corvela> fit(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                                            std::uint64_t root_capacity, std::optional<std::uint64_t> max_tokens);

  // The trie fit() builds, built group by group in about `memory_budget` bytes beyond the tokens:
  // windows are grouped by first token into groups whose build fits the budget (a token whose
  // windows alone exceed it is a group of its own), each group's levels are appended to files in
  // a scratch directory made in `scratch_parent`, and the result refers to read-only mappings of
  // those files, which are unlinked at once (their space is freed with the trie). n < 2 and fits
  // without windows are built in memory: they hold at most the root's children.
  static std::shared_ptr<const Corvela> fit_out_of_core(std::span<const TokenId> tokens,
                                                        std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
                                                        std::optional<std::uint64_t> max_tokens,
                                                        std::uint64_t memory_budget, const std::string& scratch_parent);

  // The part of fit()'s trie below the root children in `first_tokens`: only the windows whose
  // first token is one of them are counted (the root count is their number), and the root holds a
  // child for every id in `root_tokens` besides (count 0 unless it starts a counted window). The
  // tries of disjoint sets of first tokens with the same `root_tokens` partition fit()'s nodes.
  static std::shared_ptr<const Corvela> fit_shard(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                                                  std::span<const TokenId> first_tokens,
                                                  std::span<const TokenId> root_tokens,
                                                  std::optional<std::uint64_t> max_tokens);
  // Logs the expected time and memory of fitting T tokens.
  static void estimate_time_and_ram(std::uint64_t tokens);

  // 1 followed by the number of nodes at depths 1 .. n - 1 (just [1] when n < 2). Throws Error
  // when n exceeds kMaxTabulatedDepths.
  std::vector<std::uint64_t> count_nodes() const;

  // Count of a pattern; tries CACHE_N for the pattern and its prefix before walking the trie.
  // Never inserts into a cache.
  std::uint32_t get_count(const RuleContext& pattern) const;

  // The nodes a pattern matches (path order), memoised in CACHE_N; a cached prefix is expanded.
  std::shared_ptr<const NodeList> get_node_list(const RuleContext& pattern) const;

  // Next-token counts of a pattern, memoised in CACHE_C (and the node list in CACHE_N).
  // Throws IndexError when a following token id is not below vocabulary_size().
  std::shared_ptr<const TokenCountMap> get_token_count_map(const RuleContext& pattern) const;

  // Empties CACHE_C and CACHE_N (entries of every trie) and re-seeds both with this trie's empty pattern.
  void reset_cache() const;

  // Writes `filename` + ".trie"; reads it back. Defined with the trie file. The first form
  // stages the file in `files`, which the caller commits with the save's other files.
  void save(const std::string& filename, file_io::StagedFiles& files) const;
  void save(const std::string& filename) const;
  static std::shared_ptr<const Corvela> load(const std::string& filename);

  std::uint32_t n_gram_max_length() const { return n_gram_max_length_; }
  // What precedes every node (trie/left_extension.hpp): built on the first call, on the pool, and
  // kept as long as the trie; nullptr for a trie that is not the windows of one token sequence (a
  // shard of first tokens). Safe to call from several threads.
  std::shared_ptr<const LeftExtensions> left_extensions() const;
  // Installs `x`, an aggregate of this trie that does not hold it (LeftExtensions::map), in place of
  // the one left_extensions() would build. False, and nothing changes, when one is there already.
  bool adopt_left_extensions(std::shared_ptr<const LeftExtensions> x) const;
  // The bytes of the left-extension aggregate if it has been built or adopted (0 otherwise): never
  // builds it.
  std::size_t left_extension_bytes() const;
  // Set by the model file reader for a file without them (one of before they were stored): the
  // build that left_extensions() then makes says so in its log line.
  void set_from_file_without_left_extensions() const { from_file_without_left_extensions_ = true; }
  // The left-extension counts of a shard's trie (trie/shard_extensions.hpp), once installed or
  // read from its file; nullptr otherwise. Installing replaces them; safe from several threads.
  std::shared_ptr<const ShardExtensions> shard_extensions() const;
  void set_shard_extensions(std::shared_ptr<const ShardExtensions> x) const;

  // True when the levels lie in a mapped file rather than in owned vectors.
  bool mapped() const { return mapped_; }
  TrieNode root() const { return TrieNode{this, 0, 0}; }
  std::uint64_t node_count() const;  // root included
  std::size_t bytes() const;         // bytes of the levels (heap or mapped)

  // Assembles a trie from its parts (the builder and the file reader). Checks the structure:
  // first_child arrays present exactly above the deepest level, monotone, ending at the size of the
  // next level. Throws Error when they are not.
  static std::shared_ptr<const Corvela> from_levels(std::uint32_t n_gram_max_length, std::uint32_t root_count,
                                                    std::vector<LevelData> levels);
  // A trie over arrays it does not own (a mapped file): `storage` keeps them alive and is released
  // with the trie. Makes the same checks as from_levels, the monotonicity of first_child included.
  static std::shared_ptr<const Corvela> from_views(std::uint32_t n_gram_max_length, std::uint32_t root_count,
                                                   std::vector<PlainLevel> levels,
                                                   std::shared_ptr<const void> storage) {
    return from_encoded(n_gram_max_length, root_count, std::move(levels), std::move(storage), true);
  }
  // A trie over levels of any encoding E; `storage` keeps what they show alive, `mapped` says
  // whether that is a mapped file. Makes the checks of from_levels through E's members.
  template <class E>
  static std::shared_ptr<const Corvela> from_encoded(std::uint32_t n_gram_max_length, std::uint32_t root_count,
                                                     std::vector<E> levels, std::shared_ptr<const void> storage,
                                                     bool mapped) {
    check_levels<E>(levels);
    return std::shared_ptr<const Corvela>(new Corvela(n_gram_max_length, root_count, LevelEncodings(std::move(levels)),
                                                      std::move(storage), mapped));
  }

 private:
  Corvela(std::uint32_t n_gram_max_length, std::uint32_t root_count, LevelEncodings levels,
          std::shared_ptr<const void> storage, bool mapped);
  template <class E>
  static void check_levels(std::span<const E> levels) {
    if (!levels.empty() && levels[0].size() > kTokenIdCount) throw Error("trie has more root children than token ids");
    for (std::size_t d = 0; d < levels.size(); ++d) {
      const E& l = levels[d];
      check_sizes(l);
      const bool deepest = d + 1 == levels.size();
      if (deepest) {
        if (l.has_children()) throw Error("deepest trie level has child links");
        continue;
      }
      // ascending_links first: it also checks that a plain level has all its links.
      if (!l.has_children() || !ascending_links(l) || l.first_child(0) != 0 ||
          l.first_child(static_cast<std::uint32_t>(l.size())) != levels[d + 1].size()) {
        throw Error("trie level has inconsistent child links");
      }
    }
  }
  // Plain arrays: key and count arrays of one size.
  static void check_sizes(const PlainLevel& l);
  template <class E>
  static void check_sizes(const E&) {}
  // True when first_child(0) <= first_child(1) <= ... <= first_child(size()) (and, for plain arrays,
  // first_child has those size() + 1 entries).
  static bool ascending_links(const PlainLevel& l);
  // CompactLevel::view() has checked its pointers' ends, and children() clamps every range into
  // the next level; their order is checked by verify() (CompactLevel::check_values).
  static bool ascending_links(const CompactLevel&) { return true; }
  template <class E>
  static bool ascending_links(const E& l) {
    for (std::uint32_t i = 0; i < l.size(); ++i) {
      if (l.first_child(i) > l.first_child(i + 1)) return false;
    }
    return true;
  }

  std::uint32_t n_gram_max_length_;
  std::shared_ptr<const void> storage_;  // owns what the levels show
  bool mapped_;
  mutable std::once_flag left_extensions_once_;
  mutable std::shared_ptr<const LeftExtensions> left_extensions_;
  mutable std::atomic<bool> left_extensions_set_{false};  // left_extensions_ is final
  mutable std::atomic<bool> from_file_without_left_extensions_{false};
  mutable std::mutex shard_extensions_mutex_;
  mutable std::shared_ptr<const ShardExtensions> shard_extensions_;
};

}  // namespace corvela
