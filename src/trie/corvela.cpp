#include "trie/corvela.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "trie/left_extension.hpp"
#include "trie/shard_extensions.hpp"
#include "trie/trie_caches.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/pool.hpp"

namespace corvela {
namespace {
// Ids are handed out once and never reused, so a cache key left from a destroyed trie cannot match
// a newer one. Relaxed order is enough because only uniqueness matters.
std::atomic<std::uint64_t> g_next_trie_id{1};

// True when v[0] <= v[1] <= ... Without an early exit, so that the loop vectorises; large arrays
// are checked in blocks on the pool.
bool ascending(std::span<const std::uint32_t> v) {
  // Checks the pairs inside [b, e); a range of zero or one entry passes.
  auto block_ok = [&](std::size_t b, std::size_t e) {
    unsigned bad = 0;
    for (std::size_t i = b; i + 1 < e; ++i) bad |= static_cast<unsigned>(v[i] > v[i + 1]);
    return bad == 0;
  };
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  if (v.size() <= kBlock) return block_ok(0, v.size());
  // Rounds up the number of adjacent pairs, not entries: kBlock + 1 entries have kBlock pairs and
  // need one block, kBlock + 2 entries need two.
  const std::size_t blocks = (v.size() - 1 + kBlock - 1) / kBlock;
  std::atomic<bool> ok{true};
  pool::run([&] {
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t k) {
      // Blocks overlap by one entry so that every adjacent pair is looked at.
      if (!block_ok(k * kBlock, std::min(v.size(), (k + 1) * kBlock + 1))) ok.store(false, std::memory_order_relaxed);
    });
  });
  return ok.load();
}

}  // namespace

Levels::Levels(std::uint32_t root_count, LevelEncodings levels)
    : root_count_(root_count),
      levels_(std::move(levels)),
      id_(g_next_trie_id.fetch_add(1, std::memory_order_relaxed)) {
  // sizes_[d - 1] is the size of depth d; the root, depth 0, has no entry.
  visit([&](const auto& t) {
    for (std::uint32_t d = 1; d <= t.depth(); ++d) sizes_.push_back(t.level(d).size());
  });
}

// Depths count from 1, and d must lie in 1..depth() since the index is not checked.
const PlainLevel& Levels::plain_level(std::uint32_t d) const {
  const std::vector<PlainLevel>* p = plain();
  if (!p) throw Error("trie levels are not plain arrays");
  return (*p)[d - 1];
}

// The storage pointer is type-erased, so any kind of owner can keep the level arrays alive.
Corvela::Corvela(std::uint32_t n_gram_max_length, std::uint32_t root_count, LevelEncodings levels,
                 std::shared_ptr<const void> storage, bool mapped)
    : Levels(root_count, std::move(levels)),
      n_gram_max_length_(n_gram_max_length),
      storage_(std::move(storage)),
      mapped_(mapped) {}

namespace {

// Drops the CACHE_N and CACHE_C entries of trie `id`; hands large freed amounts back to the system.
void drop_entries(std::uint64_t id) {
  const auto mine = [id](const TrieCacheKey& k) { return k.trie_id == id; };
  const std::size_t dropped = CACHE_C().erase_if(mine) + CACHE_N().erase_if(mine);
  if (dropped >= (std::size_t{16} << 20)) memory::trim();  // as the smoothing cache's entries
}

}  // namespace

Corvela::~Corvela() { drop_entries(id_); }

// The trie keeps its aggregate, which therefore holds no reference back to it; what a caller gets
// holds the trie (and through it the aggregate).
std::shared_ptr<const LeftExtensions> Corvela::left_extensions() const {
  pool::call_once(left_extensions_once_, [this] {
    // A model file of today holds them (model_file.hpp), so this runs at a save or for a trie
    // fitted in memory, or once per process for a file written without them.
    CORVELA_LOG(info, log::kTrie, log::banner("Building left extensions"));
    CORVELA_LOG(info, log::kTrie,
                std::string(from_file_without_left_extensions_
                                ? "The model file holds no left extensions: building them once, in this "
                                  "process's memory, on the pool"
                                : "On the pool") +
                    ": about " + fmt::megabytes(LeftExtensions::estimated_bytes(*this, {})) + " kept, " +
                    fmt::megabytes(LeftExtensions::build_peak_bytes(*this)) + " at the peak of the build");
    const auto start = std::chrono::steady_clock::now();
    try {
      left_extensions_ = LeftExtensions::build(*this, {.hold_trie = false});
      CORVELA_LOG(info, log::kTrie, "Time taken to build left extensions: " + fmt::duration_since(start));
    } catch (const Error&) {
      // Not the windows of one sequence: callers gather over matched nodes instead.
      left_extensions_.reset();
    }
    left_extensions_set_.store(true, std::memory_order_release);
  });
  if (!left_extensions_) return nullptr;
  return std::shared_ptr<const LeftExtensions>(shared_from_this(), left_extensions_.get());
}

bool Corvela::adopt_left_extensions(std::shared_ptr<const LeftExtensions> x) const {
  bool adopted = false;
  std::call_once(left_extensions_once_, [&] {
    left_extensions_ = std::move(x);
    adopted = true;
    left_extensions_set_.store(true, std::memory_order_release);
  });
  return adopted;
}

std::size_t Corvela::left_extension_bytes() const {
  if (!left_extensions_set_.load(std::memory_order_acquire) || !left_extensions_) return 0;
  return left_extensions_->bytes().total();
}

std::shared_ptr<const ShardExtensions> Corvela::shard_extensions() const {
  std::lock_guard lock(shard_extensions_mutex_);
  return shard_extensions_;
}

// Unlike the left extensions, this value can be replaced at any time; readers keep the pointer
// they already copied.
void Corvela::set_shard_extensions(std::shared_ptr<const ShardExtensions> x) const {
  std::lock_guard lock(shard_extensions_mutex_);
  shard_extensions_ = std::move(x);
}

// Wraps the trie in a second, separate reference count, so its cache entries go with the last copy
// of this handle even while other references keep the trie alive. Null is passed through.
std::shared_ptr<const Corvela> Corvela::owned(std::shared_ptr<const Corvela> trie) {
  const Corvela* raw = trie.get();
  if (!raw) return trie;
  // The deleter holds the trie itself; it runs when the last owner's copy goes.
  return std::shared_ptr<const Corvela>(raw, [held = std::move(trie)](const Corvela* t) mutable {
    // Must come before the reset, which may destroy *t.
    drop_entries(t->id());
    held.reset();
  });
}

void Corvela::check_sizes(const PlainLevel& l) {
  if (l.count_span().size() != l.size()) throw Error("trie level has mismatched key and count arrays");
}

// n nodes need n + 1 links, and equal neighbours are allowed: for 3 nodes, {0, 2, 2, 5} passes.
bool Corvela::ascending_links(const PlainLevel& l) {
  const auto fc = l.first_child_span();
  return fc.size() == l.size() + 1 && ascending(fc);
}

std::shared_ptr<const Corvela> Corvela::from_levels(std::uint32_t n_gram_max_length, std::uint32_t root_count,
                                                    std::vector<LevelData> levels) {
  // The arrays move into shared storage before the views are taken, and that storage travels with
  // the trie so the views stay valid.
  auto owned = std::make_shared<std::vector<LevelData>>(std::move(levels));
  std::vector<PlainLevel> views;
  views.reserve(owned->size());
  for (const LevelData& l : *owned) views.emplace_back(l.key, l.count, l.first_child);
  return from_encoded(n_gram_max_length, root_count, std::move(views), std::move(owned), false);
}

std::shared_ptr<const Corvela> Corvela::new_(std::uint32_t n_gram_max_length, std::uint64_t root_capacity) {
  // Ids above 65535 wrap onto the same 16-bit keys, so the root never has more than 65536 children.
  const auto premade = static_cast<std::uint32_t>(std::min<std::uint64_t>(root_capacity, kTokenIdCount));
  std::vector<LevelData> levels;
  // Premade nodes get keys 0, 1, 2... in ascending order with count 0; a capacity of 0 gives a
  // trie without levels.
  if (premade > 0) {
    LevelData l;
    l.key.resize(premade);
    for (std::uint32_t k = 0; k < premade; ++k) l.key[k] = static_cast<TokenId>(k);
    l.count.assign(premade, 0);
    levels.push_back(std::move(l));
  }
  return from_levels(n_gram_max_length, 0, std::move(levels));
}

// Only logs the estimates. For 1,000,000 tokens the time is (2.8072 - 0.124) / 60, about 0.04 min,
// and the memory about 274 MB, growing slower than the token count.
void Corvela::estimate_time_and_ram(std::uint64_t tokens) {
  const auto t = static_cast<double>(tokens);
  const double minutes = (t * 2.8072 / 1000000.0 - 0.124) / 60.0;
  const double megabytes = std::pow(t, 0.8525) * 0.0021;
  const std::string n = std::to_string(tokens);
  CORVELA_LOG(info, log::kTrie, "Expected time for " + n + " tokens: " + fmt::fixed(minutes, 2) + " min");
  CORVELA_LOG(info, log::kTrie, "Expected ram usage for " + n + " tokens: " + fmt::fixed(megabytes, 2) + " MB");
}

// Entry d is the node count at depth d, padded with zeros up to n_gram_max_length_ entries: length
// 5 with 3 stored levels gives 1, three sizes, then 0.
std::vector<std::uint64_t> Corvela::count_nodes() const {
  std::vector<std::uint64_t> out{1};
  if (n_gram_max_length_ < 2) return out;
  if (n_gram_max_length_ > kMaxTabulatedDepths) {
    throw Error("Cannot count nodes of a trie with n_gram_max_length " + std::to_string(n_gram_max_length_) +
                ": it would list more than " + std::to_string(kMaxTabulatedDepths) + " depths");
  }
  out.reserve(n_gram_max_length_);
  for (std::uint32_t d = 1; d < n_gram_max_length_; ++d) out.push_back(d <= depth() ? level_size(d) : 0);
  return out;
}

// Sums the stored levels plus the root, without the length limit that count_nodes applies.
std::uint64_t Corvela::node_count() const {
  std::uint64_t n = 1;
  for (const std::size_t s : sizes_) n += s;
  return n;
}

// Counts the object and its levels; the extension aggregates and cache entries are not included.
std::size_t Corvela::bytes() const {
  std::size_t n = sizeof(Corvela);
  return n + visit([](const auto& t) {
           std::size_t b = 0;
           for (std::uint32_t d = 1; d <= t.depth(); ++d) b += t.level(d).bytes();
           return b;
         });
}

}  // namespace corvela
