// Scores of wildcard-free suffix rules, streamed along the sequence: one key search per chain level.
#include "analysis/suffix_scores.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "analysis/point_model.hpp"
#include "smoothing/kernel.hpp"
#include "smoothing/smoothing.hpp"
#include "trie/left_extension.hpp"
#include "util/cache_reset.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::analysis::suffix_scores {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nodes with more children than this keep their statistics in the per-thread table; fewer are
// summed again, over the same children the key search has just read.
constexpr std::uint32_t kTableChildren = 16;
// Entries of the per-thread table at most, in buckets of two: a node missing from its bucket
// replaces the entry with fewer children (the cheaper one to sum again). A call over few positions
// asks for a smaller table: about two entries per position, at least kMinTableEntries; a thread's
// table keeps the largest size asked for.
constexpr std::size_t kTableEntries = std::size_t{1} << 16;
constexpr std::size_t kMinTableEntries = 64;
// Children whose keys and counts a table miss asks for all at once, at most (beyond, the
// hardware's own prefetch of a sequential scan has taken over).
constexpr std::uint32_t kPrefetchChildren = 512;
// Positions streamed from one walk at least: each piece of a chunk starts with walks from the root.
constexpr std::uint64_t kMinPiece = 512;

// The statistics one chain level needs of a node: its followers' total, gamma and the sum of
// their discounted shares; `valid` false when its keys repeat or are not below V (a trie read from
// a file), where the general path takes over.
struct NodeStats {
  double gamma = 1.0;
  double kept = 0.0;
  std::uint32_t index = 0;         // the node, in the table: its index in its level
  std::uint32_t total = 0;
  std::uint32_t children = 0;
  std::uint16_t depth = 0xFFFF;    // and its depth; 0xFFFF: an empty entry
  bool valid = true;
};
static_assert(sizeof(NodeStats) == 32, "the table's bytes per node, as documented");

// Two entries, one cache line: a lookup reads one line.
struct alignas(64) Bucket {
  NodeStats entry[2];
};
static_assert(sizeof(Bucket) == 64, "one cache line");

// Where a suffix leads: the children range of its node, or not found.
struct Node {
  bool found = false;
  std::uint32_t depth = 0, index = 0;
  NodeRange children{0, 0};
};

// Positions scored together, level by level: the key searches of one level for all of a block's
// positions are independent of each other, so their memory reads are asked for together (a
// prefetch pass, then searches in lockstep) instead of one position's chain after another.
constexpr std::size_t kBlock = 64;

// Per-thread state of a block. nodes[j * (kBlock + 1) + i] is the suffix of j tokens before the
// block's position i (i = kBlock: the first position of the next block); gamma, share and kept
// [j * kBlock + i] are chain level j's terms at position i (1, 0, 0 when the level adds nothing:
// then gamma * lower + share is lower itself).
struct Block {
  std::vector<Node> nodes;
  std::vector<double> gamma, share, kept;
  std::vector<NodeStats> stats;      // of the nodes with many children, by position
  std::vector<std::uint8_t> whole;   // per position: every level's keys were sound
  std::vector<std::uint32_t> pending;  // positions whose child is searched in lockstep
  std::vector<std::uint32_t> lo, len;  // their searches: first candidate, candidates left

  void size_for(std::size_t deepest) {
    nodes.assign((deepest + 2) * (kBlock + 1), Node{});
    gamma.assign((deepest + 1) * kBlock, 1.0);
    share.assign((deepest + 1) * kBlock, 0.0);
    kept.assign((deepest + 1) * kBlock, 0.0);
    stats.resize(kBlock);
    whole.resize(kBlock);
    pending.reserve(kBlock);
    lo.resize(kBlock);
    len.resize(kBlock);
  }
};

// Branch-free lower search over strictly ascending keys, advanced one halving per round for every
// pending search at once: a round's reads are independent, so their cache misses overlap. Leaves
// lo[k] at the last key <= x (or at the range's first key).
inline void lockstep_search(const TokenId* keys, const std::uint32_t* pending, std::size_t count,
                            const TokenId* xs, std::uint32_t* lo, std::uint32_t* len) {
  for (;;) {
    std::uint32_t longest = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t half = len[k] >> 1;
      const std::uint32_t probe = lo[k] + half;
      lo[k] = keys[probe] <= xs[pending[k]] ? probe : lo[k];
      len[k] -= half;
      longest = std::max(longest, len[k]);
    }
    if (longest <= 1) return;
  }
}

// The per-thread statistics table, kept from call to call: its entries are functions of the trie
// and the smoothing alone, so a later call on the same model starts with the contexts it has met
// before. It serves one (smoothing id, trie id) at a time; a piece of another model's call empties
// it first. Its size only grows, to kTableEntries at most.
// forget_statistics() moves the epoch on: every table is emptied at its thread's next call.
struct StatsTable {
  std::uint64_t smoothing = 0, trie = 0, epoch = 0;
  std::vector<Bucket> buckets;
};

std::atomic<std::uint64_t> table_epoch{0};
std::atomic<std::size_t> table_bytes{0};  // the threads' tables, for thread_scratch_bytes()

std::span<Bucket> thread_table(std::uint64_t smoothing, std::uint64_t trie, std::size_t wanted) {
  thread_local StatsTable table;
  const std::uint64_t epoch = table_epoch.load(std::memory_order_relaxed);
  if (table.buckets.size() < wanted / 2) {
    const std::size_t before = table.buckets.capacity();
    table.buckets.assign(wanted / 2, Bucket{});
    table_bytes.fetch_add((table.buckets.capacity() - before) * sizeof(Bucket), std::memory_order_relaxed);
  } else if (table.smoothing != smoothing || table.trie != trie || table.epoch != epoch) {
    std::fill(table.buckets.begin(), table.buckets.end(), Bucket{});
  }
  table.smoothing = smoothing;
  table.trie = trie;
  table.epoch = epoch;
  return table.buckets;
}

struct Scratch {
  std::span<Bucket> table;  // this thread's statistics table, fetched again by every piece
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  PointModel::Memo memo;  // for the general path
  PointModel::Chain chain;
  Block block;
};

template <class E>
Node root_node(const LevelStack<E>& trie) {
  Node n;
  n.found = true;
  n.children = trie.children(0, 0);
  return n;
}

// The child of `from` keyed x, as the pattern search finds it (the first key match); its children
// range only when `descend` (a node no later position steps from needs none: one read less).
template <class E>
Node step(const LevelStack<E>& trie, const Node& from, TokenId x, bool descend = true) {
  if (!from.found || from.children.begin == from.children.end) return Node{};
  const E& level = trie.level(from.depth + 1);
  std::uint32_t index;
  const NodeRange r = from.children;
  // The root's children are usually every id from 0: then id x sits at x.
  if (from.depth == 0 && x < r.end && level.key(x) == x && (x == 0 || level.key(x - 1u) < x)) {
    index = x;
  } else if (const auto found = level.find(r, x)) {
    index = *found;
  } else {
    return Node{};
  }
  Node n;
  n.found = true;
  n.depth = from.depth + 1;
  n.index = index;
  if (descend) n.children = trie.children(n.depth, index);
  return n;
}

constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

// The extension count a(v) of node (depth, index), below the trie's deepest level.
inline std::uint32_t adjusted_count(const LeftExtensions& le, std::span<const std::uint16_t> capped,
                                    std::uint32_t depth, std::uint32_t index) {
  const std::uint32_t a = capped[index];
  return a != 0xFFFF ? a : le.extension_count(LeftExtensions::NodeRef{depth, index});
}


// The statistics of node n (one pass over its children); `*at`, unless null, becomes the offset
// among them of the child keyed w, kAbsent when none is (valid nodes only).
//
// The sum of the discounted shares, sum over children of (c - D(c)) / T, is taken in closed form,
// (T - (D1 * N1 + D2 * N2 + D3 * N3)) / T, when every child's c - D(c) is positive (D1 < 1, D2 < 2,
// D3 < 3 and no count 0): equal to the sum of shares up to rounding, and one pass of integer
// counting instead of a division per child. Otherwise the shares are summed one by one.
//
// With `adjusted` (a level that reads adjusted counts), a child's count is its extension count
// a(child) instead, and a child of a(child) = 0 follows nowhere: it is no follower and no class.
template <bool kAdjusted, class E>
NodeStats compute_stats_of(const LevelStack<E>& trie, const Node& n, std::uint64_t v, const kernel::Discounts& d,
                           Scratch& s, TokenId w, std::uint32_t* at, const LeftExtensions* adjusted) {
  NodeStats out;
  const E& level = trie.level(n.depth + 1);
  const std::span<const TokenId> keys = keys_in(level, n.children, s.keys);
  std::span<const std::uint32_t> counts;
  const std::uint16_t* capped = nullptr;
  if constexpr (kAdjusted) {
    capped = adjusted->capped_extension_counts(n.depth + 1).data() + n.children.begin;
  } else {
    counts = counts_in(level, n.children, s.counts);
  }
  // Read in place either way: a raw count, or a capped extension count looked up past its cap.
  const auto count_at = [&](std::size_t i) -> std::uint32_t {
    if constexpr (kAdjusted) {
      const std::uint32_t a = capped[i];
      return a != 0xFFFF ? a
                         : adjusted->extension_count(
                               LeftExtensions::NodeRef{n.depth + 1, n.children.begin + static_cast<std::uint32_t>(i)});
    } else {
      return counts[i];
    }
  };
  const std::size_t size = keys.size();
  // Sound keys: below V and strictly ascending. 32-bit total, as the count map sums it.
  std::uint32_t unsound = size > 0 && keys[0] >= v;
  std::uint32_t total = 0, once = 0, twice = 0, zeros = 0;
  if (at) {
    // A few children, where w is looked for: one pass.
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t c = count_at(i);
      if (i > 0) unsound |= static_cast<std::uint32_t>(keys[i] >= v) | (keys[i] <= keys[i - 1]);
      if (keys[i] == w) *at = static_cast<std::uint32_t>(i);
      total += c;
      once += c == 1;
      twice += c == 2;
      zeros += c == 0;
    }
  } else {
    // Many children: passes without a branch per child, which the compiler may vectorise.
    for (std::size_t i = 1; i < size; ++i) {
      unsound |= static_cast<std::uint32_t>(keys[i] >= v) | (keys[i] <= keys[i - 1]);
    }
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t c = count_at(i);
      total += c;
      once += c == 1;
      twice += c == 2;
      zeros += c == 0;
    }
  }
  if (unsound) {
    out.valid = false;
    return out;
  }
  out.total = total;
  if (total == 0) return out;
  kernel::ContextStats st;
  st.total = total;
  st.n_once = once;
  st.n_twice = twice;
  // Counts of 3 and more, and the raw 0 of pre-made root children (classed with them); an
  // adjusted 0 is no follower.
  st.n_three_plus = size - once - twice - (kAdjusted ? zeros : 0);
  if (kAdjusted) zeros = 0;  // nothing to discount: the closed form holds
  out.gamma = d.gamma(st);
  const double t = static_cast<double>(total);
  if (zeros == 0 && d.d1 < 1.0 && d.d2 < 2.0 && d.d3 < 3.0) {
    out.kept = (t - (d.d1 * static_cast<double>(st.n_once) + d.d2 * static_cast<double>(st.n_twice) +
                     d.d3 * static_cast<double>(st.n_three_plus))) /
               t;
    return out;
  }
  double kept = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    if (const std::uint32_t c = count_at(i)) kept += d.share(c, t);
  }
  out.kept = kept;
  return out;
}

template <class E>
NodeStats compute_stats(const LevelStack<E>& trie, const Node& n, std::uint64_t v, const kernel::Discounts& d,
                        Scratch& s, TokenId w, std::uint32_t* at, const LeftExtensions* adjusted = nullptr) {
  return adjusted ? compute_stats_of<true>(trie, n, v, d, s, w, at, adjusted)
                  : compute_stats_of<false>(trie, n, v, d, s, w, at, nullptr);
}

// The bucket of node n in a table of `buckets` buckets (a power of two).
inline std::size_t bucket_of(const Node& n, std::size_t buckets) {
  const std::uint64_t h = (std::uint64_t{n.depth} << 32 | n.index) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(h >> 41) & (buckets - 1);
}

// The statistics of a node with many children, through the per-thread table.
template <class E>
const NodeStats& kept_stats(const LevelStack<E>& trie, const Node& n, std::uint64_t v, const kernel::Discounts& d,
                            Scratch& s, const LeftExtensions* adjusted) {
  NodeStats* bucket = s.table[bucket_of(n, s.table.size())].entry;
  if (bucket[0].index == n.index && bucket[0].depth == n.depth) return bucket[0];
  if (bucket[1].index == n.index && bucket[1].depth == n.depth) return bucket[1];
  NodeStats& slot = bucket[0].children <= bucket[1].children ? bucket[0] : bucket[1];
  if constexpr (std::is_same_v<E, PlainLevel>) {
    // Every line of the children's keys and counts asked for at once: a node of a few hundred
    // children then waits about one memory latency, not one per line in turn.
    const PlainLevel& level = trie.level(n.depth + 1);
    const std::uint32_t lines = std::min<std::uint32_t>(n.children.size(), kPrefetchChildren);
    const char* keys = reinterpret_cast<const char*>(level.key_span().data() + n.children.begin);
    const char* counts = reinterpret_cast<const char*>(level.count_span().data() + n.children.begin);
    for (std::uint32_t b = 0; b < lines * sizeof(TokenId); b += 64) __builtin_prefetch(keys + b);
    for (std::uint32_t b = 0; b < lines * sizeof(std::uint32_t); b += 64) __builtin_prefetch(counts + b);
  }
  slot = compute_stats(trie, n, v, d, s, 0, nullptr, adjusted);
  slot.index = n.index;
  slot.depth = static_cast<std::uint16_t>(n.depth);
  slot.children = n.children.size();
  return slot;
}

// Asks for the memory the next position reads of node n: its first children's keys and counts,
// the middle key a search probes first, and its slot in the table. The key searches of a
// position's levels then wait for their memory together, not one after another. Only a plain
// level's arrays can be named in memory; other encodings go without.
template <class E>
void prefetch(const LevelStack<E>& trie, const Node& n, const Scratch& s, const std::uint16_t* capped) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    if (!n.found || n.children.begin == n.children.end) return;
    const PlainLevel& level = trie.level(n.depth + 1);
    const TokenId* keys = level.key_span().data();
    __builtin_prefetch(keys + n.children.begin);
    // The counts the level reads: raw, or the children's capped extension counts.
    if (capped) {
      __builtin_prefetch(capped + n.children.begin);
    } else {
      __builtin_prefetch(level.count_span().data() + n.children.begin);
    }
    if (n.children.size() > kTableChildren) {
      __builtin_prefetch(keys + n.children.begin + n.children.size() / 2);
      __builtin_prefetch(&s.table[bucket_of(n, s.table.size())]);
    }
  }
}

// The sum of the base in index order, as the general path sums it. One pass over V, kept for the
// last model asked: calls on one model pay it once.
double base_sum(std::uint64_t smoothing, std::span<const double> base) {
  static std::mutex mutex;
  static std::uint64_t id = 0;
  static const double* data = nullptr;
  static std::size_t size = 0;
  static double sum = 0.0;
  const std::lock_guard<std::mutex> lock(mutex);
  if (data != base.data() || size != base.size() || id != smoothing) {
    double total = -0.0;
    for (const double x : base) total += x;
    id = smoothing;
    data = base.data();
    size = base.size();
    sum = total;
  }
  return sum;
}

// One call of score(): what the rules and the model fix for the whole call (each rule's context
// length, the discounts per chain level, the levels that read adjusted counts and the contexts
// that meet a tail node), and the steps that stream positions through it. Pieces of the call run
// on the pool's threads at once: the steps read the call's state only, but for the general
// path's model, made once.
class Streamer {
 public:
  Streamer(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           std::span<double> out)
      : model_(model),
        trie_(*model.trie()),
        tokens_(tokens),
        rules_(rules),
        out_(out),
        // serves() has checked that the kind is an interpolation whose vectors fit the trie.
        kn_(*model.smoothing().recursion()),
        depth_(trie_.depth()),
        v_(trie_.vocabulary_size()),
        nr_(rules.size()) {
    rule_lengths();
    find_tails();
    unigram_ = kn_.base;
    unigram_sum_ = base_sum(model.smoothing().id(), kn_.base);
    entries_ = std::clamp(std::bit_ceil(2 * tokens.size()), kMinTableEntries, kTableEntries);
  }

  // In: the checkpoint. Out: every position's scores in out_, in chunks of about kChunkSeconds
  // (each split into pieces over the pool), the checkpoint called after each.
  void run(const Checkpoint& checkpoint) {
    using Clock = std::chrono::steady_clock;
    constexpr double kChunkSeconds = 0.05;
    tbb::enumerable_thread_specific<Scratch> scratch;
    const std::uint64_t n = tokens_.size();
    std::uint64_t done = 0;
    std::uint64_t chunk = 4096;
    while (done < n) {
      const std::uint64_t end = std::min(n, done + chunk);
      const auto start = Clock::now();
      pool::run([&] {
        trie_.visit([&](const auto& levels) {
          const std::uint64_t grain = std::max<std::uint64_t>(kMinPiece, (end - done) / 8);
          tbb::parallel_for(tbb::blocked_range<std::uint64_t>(done, end, grain),
                            [&](const tbb::blocked_range<std::uint64_t>& r) {
                              piece(levels, r.begin(), r.end(), scratch.local());
                            });
        });
      });
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Grow or shrink towards the target, at most 4x per step.
      const double factor = seconds <= 0.0 ? 4.0 : std::clamp(kChunkSeconds / seconds, 0.25, 4.0);
      chunk = std::max<std::uint64_t>(kMinPiece, static_cast<std::uint64_t>(static_cast<double>(end - done) * factor));
      done = end;
      if (checkpoint) checkpoint(done, n);
    }
  }

 private:
  // One chain level j of a block: where its nodes come from and go to, and where its terms go.
  template <class E>
  struct LevelPass {
    std::size_t j;
    const Node* from;  // the suffixes of j tokens before the block's positions
    Node* to;          // their children keyed w: the next positions' suffixes of j + 1 tokens
    double* gamma;
    double* share;
    double* kept;
    bool descend;  // a deeper level steps on from `to`: their children ranges are needed
    const E& level;  // the trie level of the children, j + 1
    const LeftExtensions* adjusted;  // the left extensions where this level reads adjusted counts, else null
    std::span<const std::uint16_t> capped;  // the children's capped extension counts (adjusted only)
  };

  // In: the rules and the trie's depth. Out: each rule's context length (a '+' rule's context is
  // its last tokens, at most depth - 1), the deepest of them, and the discounts of each level.
  void rule_lengths() {
    const std::size_t limit = depth_ == 0 ? 0 : depth_ - 1;
    length_.resize(nr_);
    for (std::size_t r = 0; r < nr_; ++r) {
      length_[r] = std::min(rules_[r].size(), limit);
      deepest_ = std::max(deepest_, length_[r]);
    }
    discounts_.resize(deepest_ + 1);
    for (std::size_t j = 1; j <= deepest_; ++j) discounts_[j] = {kn_.d1[j], kn_.d2[j], kn_.d3[j]};
  }

  // In: the kind and the trie's left extensions. Out: which levels read adjusted counts, the
  // contexts that meet a tail node (a position after one takes the general path), and a mark on
  // each such context's last token (a position after no marked token meets none).
  //
  // Levels that read adjusted counts take them from the trie's left extensions (which
  // adjusted_follower_only() has found built): a(child) for each child of the context's node.
  // A context that is a tail node, or whose node has a tail child, has followers that are no
  // trie node's children: positions whose chain meets one take the general path. Every tail path
  // lies within the sequence's last tokens, so a position whose last token is none of theirs
  // meets none.
  void find_tails() {
    adjusted_.assign(deepest_ + 1, 0);
    if (!model_.smoothing().reads_adjusted_counts()) return;
    le_ = trie_.left_extensions().get();
    for (std::size_t j = 1; j <= deepest_; ++j) {
      adjusted_[j] = model_.smoothing().counts_at(j) == Smoothing::Counts::adjusted;
    }
    tail_last_.assign(v_, 0);
    for (const LeftExtensions::NodeRef& t : le_->tail_nodes()) {
      std::vector<TokenId> path = le_->path(t);
      for (std::size_t len = path.size(); len + 1 >= path.size() && len >= 1; --len) {
        if (len > deepest_) continue;
        std::vector<TokenId> c(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(len));
        if (c.back() < v_) tail_last_[c.back()] = 1;
        tail_contexts_.push_back(std::move(c));
      }
    }
  }

  // In: a position t. Out: whether the contexts before it meet a tail node on an adjusted level.
  bool meets_tail(std::uint64_t t) const {
    if (tail_contexts_.empty() || t == 0 || tokens_[t - 1] >= tail_last_.size() || !tail_last_[tokens_[t - 1]]) {
      return false;
    }
    for (const std::vector<TokenId>& c : tail_contexts_) {
      if (c.size() > t || !adjusted_[c.size()]) continue;
      if (std::equal(c.begin(), c.end(), tokens_.begin() + static_cast<std::ptrdiff_t>(t - c.size()))) return true;
    }
    return false;
  }

  // The general path, for positions whose chain meets unsound keys (a trie read from a file): its
  // model is made by the first such position only.
  const PointModel& general_model() {
    pool::call_once(general_once_, [&] { general_.emplace(model_, true, 0, nullptr); });
    return *general_;
  }

  // In: positions [a, b) and a thread's scratch. Out: their scores, in order, a block at a time;
  // the nodes of position a's suffixes are walked from the root.
  template <class L>
  void piece(const L& levels, std::uint64_t a, std::uint64_t b, Scratch& s) {
    using E = typename L::Level;
    s.table = thread_table(model_.smoothing().id(), trie_.id(), entries_);
    Block& blk = s.block;
    blk.size_for(deepest_);
    Node* const nodes = blk.nodes.data();
    start_nodes(levels, a, nodes);
    std::vector<double> raw(deepest_ + 1), sum(deepest_ + 1);
    for (std::uint64_t t0 = a; t0 < b; t0 += kBlock) {
      if ((t0 & 1023) < kBlock) interrupt::check();
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, b - t0));
      const TokenId* const ws = tokens_.data() + t0;
      mark_whole(t0, m, blk);
      first_level(levels, ws, m, nodes);
      for (std::size_t j = 1; j <= deepest_; ++j) chain_level<E>(levels, j, ws, m, s);
      write_scores(t0, m, blk, s, raw, sum);
      // The next block's first nodes.
      for (std::size_t j = 0; j <= deepest_; ++j) nodes[j * kRow] = nodes[j * kRow + m];
    }
  }

  // Nodes per chain level in a block's rows: its positions and the next block's first.
  static constexpr std::size_t kRow = kBlock + 1;

  // In: position a. Out: the block's first nodes, nodes[j * kRow] = the suffix of j tokens
  // before a, walked from the root (those longer than a stay not found).
  template <class L>
  void start_nodes(const L& levels, std::uint64_t a, Node* nodes) const {
    for (std::size_t j = 0; j <= std::min<std::uint64_t>(deepest_, a); ++j) {
      Node n = root_node(levels);
      for (std::uint64_t i = a - j; i < a; ++i) n = step(levels, n, tokens_[i]);
      nodes[j * kRow] = n;
    }
  }

  // In: the block's first position t0 and size m. Out: blk.whole[i] = 0 where position t0 + i
  // meets a tail node (the general path scores it), 1 elsewhere so far.
  void mark_whole(std::uint64_t t0, std::size_t m, Block& blk) const {
    std::fill_n(blk.whole.begin(), m, std::uint8_t{1});
    for (std::size_t i = 0; i < m && le_; ++i) {
      if (meets_tail(t0 + i)) blk.whole[i] = 0;
    }
  }

  // In: the block's tokens. Out: level 0, the root's child keyed w, which starts the next
  // position's suffix of one token (nodes[kRow + i + 1]).
  template <class L>
  void first_level(const L& levels, const TokenId* ws, std::size_t m, Node* nodes) const {
    if (deepest_ == 0) return;
    const Node root = root_node(levels);
    for (std::size_t i = 0; i < m; ++i) nodes[kRow + i + 1] = step(levels, root, ws[i]);
  }

  // In: chain level j's nodes of the block (the suffixes of j tokens). Out: its terms gamma,
  // share and kept at every position, and the nodes of level j + 1 (the children keyed w), in
  // four passes over the block: prefetches, statistics, searches in lockstep, counts.
  template <class E, class L>
  void chain_level(const L& levels, std::size_t j, const TokenId* ws, std::size_t m, Scratch& s) const {
    Block& blk = s.block;
    const LeftExtensions* const adjusted_here = adjusted_[j] ? le_ : nullptr;
    const LevelPass<E> pass{
        j,
        blk.nodes.data() + j * kRow,
        blk.nodes.data() + (j + 1) * kRow + 1,
        blk.gamma.data() + j * kBlock,
        blk.share.data() + j * kBlock,
        blk.kept.data() + j * kBlock,
        j < deepest_,
        levels.level(static_cast<std::uint32_t>(j + 1)),
        adjusted_here,
        adjusted_here ? le_->capped_extension_counts(static_cast<std::uint32_t>(j + 1))
                      : std::span<const std::uint16_t>{}};
    // Pass 1: ask for the keys and counts of every position's node, and the table slots.
    for (std::size_t i = 0; i < m; ++i) {
      prefetch(levels, pass.from[i], s, pass.adjusted ? pass.capped.data() : nullptr);
    }
    node_stats(levels, pass, ws, m, s);
    if constexpr (std::is_same_v<E, PlainLevel>) lockstep_children(pass, ws, blk);
    child_counts(levels, pass, m, blk);
  }

  // Pass 2. In: the level's nodes. Out: their statistics in blk.stats (and unsound nodes marked
  // in blk.whole); nodes with few children find w in the same pass (into pass.to), those with
  // many through the table, their searches queued in blk.pending (plain levels) or done here.
  template <class E, class L>
  void node_stats(const L& levels, const LevelPass<E>& pass, const TokenId* ws, std::size_t m, Scratch& s) const {
    Block& blk = s.block;
    const kernel::Discounts& d = discounts_[pass.j];
    blk.pending.clear();
    for (std::size_t i = 0; i < m; ++i) {
      const Node& n = pass.from[i];
      pass.to[i] = Node{};
      pass.gamma[i] = 1.0;
      pass.share[i] = 0.0;
      pass.kept[i] = 0.0;
      if (!n.found || n.children.begin == n.children.end) continue;
      NodeStats& st = blk.stats[i];
      if (n.children.size() <= kTableChildren) {
        std::uint32_t at = kAbsent;
        st = compute_stats(levels, n, v_, d, s, ws[i], &at, pass.adjusted);
        if (!st.valid) {
          pass.to[i] = step(levels, n, ws[i], pass.descend);
        } else if (at != kAbsent) {
          pass.to[i].found = true;
          pass.to[i].depth = n.depth + 1;
          pass.to[i].index = n.children.begin + at;
        }
      } else {
        st = kept_stats(levels, n, v_, d, s, pass.adjusted);
        if (!st.valid) {
          pass.to[i] = step(levels, n, ws[i], pass.descend);
        } else if constexpr (std::is_same_v<E, PlainLevel>) {
          const auto k = blk.pending.size();
          blk.pending.push_back(static_cast<std::uint32_t>(i));
          blk.lo[k] = n.children.begin;
          blk.len[k] = n.children.size();
        } else {
          pass.to[i] = step(levels, n, ws[i], false);
        }
      }
      if (!st.valid) blk.whole[i] = 0;
    }
  }

  // Pass 3 (plain levels). In: the queued searches among many children. Out: the children keyed
  // w that they find, in pass.to.
  void lockstep_children(const LevelPass<PlainLevel>& pass, const TokenId* ws, Block& blk) const {
    const std::size_t count = blk.pending.size();
    if (count == 0) return;
    const TokenId* keys = pass.level.key_span().data();
    lockstep_search(keys, blk.pending.data(), count, ws, blk.lo.data(), blk.len.data());
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t i = blk.pending[k];
      if (keys[blk.lo[k]] != ws[i]) continue;
      pass.to[i].found = true;
      pass.to[i].depth = pass.from[i].depth + 1;
      pass.to[i].index = blk.lo[k];
    }
  }

  // Pass 4. In: the level's statistics and the children found. Out: the terms gamma, share (of
  // w's count) and kept at each position, and the found children's own children ranges where a
  // deeper level steps on.
  template <class E, class L>
  void child_counts(const L& levels, const LevelPass<E>& pass, std::size_t m, Block& blk) const {
    const std::size_t j = pass.j;
    if constexpr (std::is_same_v<E, PlainLevel>) {
      const std::uint32_t* counts = pass.level.count_span().data();
      for (std::size_t i = 0; i < m; ++i) {
        if (!pass.to[i].found) continue;
        __builtin_prefetch(pass.adjusted ? static_cast<const void*>(pass.capped.data() + pass.to[i].index)
                                         : static_cast<const void*>(counts + pass.to[i].index));
        if (pass.descend) __builtin_prefetch(pass.level.first_child_span().data() + pass.to[i].index);
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      const Node& n = pass.from[i];
      if (!n.found || n.children.begin == n.children.end) continue;
      Node& child = pass.to[i];
      if (child.found && pass.descend) child.children = levels.children(child.depth, child.index);
      const NodeStats& st = blk.stats[i];
      if (st.total == 0) continue;
      const std::uint32_t c =
          !child.found   ? 0
          : pass.adjusted ? adjusted_count(*le_, pass.capped, static_cast<std::uint32_t>(j + 1), child.index)
                          : pass.level.count(child.index);
      pass.gamma[i] = st.gamma;
      pass.share[i] = discounts_[j].share(c, static_cast<double>(st.total));
      pass.kept[i] = st.kept;
    }
  }

  // In: the block's terms at every level (raw and sum are scratch of deepest + 1 values). Out:
  // the rules' scores at its positions in out_: the values level by level, divided at each
  // rule's length, NaN before a rule's first position, the general path where not whole.
  void write_scores(std::uint64_t t0, std::size_t m, const Block& blk, Scratch& s, std::vector<double>& raw,
                    std::vector<double>& sum) {
    const TokenId* const ws = tokens_.data() + t0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint64_t t = t0 + i;
      const TokenId w = ws[i];
      raw[0] = unigram_[w];
      sum[0] = unigram_sum_;
      for (std::size_t j = 1; j <= deepest_; ++j) {
        const std::size_t at = j * kBlock + i;
        raw[j] = kernel::interpolate(blk.gamma[at], raw[j - 1], blk.share[at]);
        sum[j] = kernel::interpolate(blk.gamma[at], sum[j - 1], blk.kept[at]);
      }
      for (std::size_t r = 0; r < nr_; ++r) {
        double& slot = out_[t * nr_ + r];
        if (rules_[r].size() > t) {
          slot = kNaN;
        } else if (blk.whole[i]) {
          slot = raw[length_[r]] / sum[length_[r]];
        } else {
          const RuleContext context = SmoothedTrie::smoothed_context(tokens_.first(t), rules_[r], depth_);
          s.memo.clear_if_large();
          slot = general_model().probability(context, w, s.memo, s.chain);
        }
      }
    }
  }

  const SmoothedTrie& model_;
  const Corvela& trie_;
  const std::span<const TokenId> tokens_;
  const std::span<const std::string> rules_;
  const std::span<double> out_;
  const Interpolation kn_;
  const std::uint32_t depth_;
  const std::uint64_t v_;
  const std::size_t nr_;
  std::vector<std::size_t> length_;  // each rule's context length
  std::size_t deepest_ = 0;          // the longest of them: the chain levels streamed
  std::vector<kernel::Discounts> discounts_;  // by level, 1 ... deepest_
  std::vector<std::uint8_t> adjusted_;        // by level: reads adjusted counts
  const LeftExtensions* le_ = nullptr;        // where some level does
  std::vector<std::vector<TokenId>> tail_contexts_;
  std::vector<std::uint8_t> tail_last_;  // by token: the last of some tail context
  std::span<const double> unigram_;
  double unigram_sum_ = 0.0;
  std::size_t entries_ = 0;  // the statistics table's entries asked for
  std::once_flag general_once_;
  std::optional<PointModel> general_;
};

}  // namespace

std::size_t thread_scratch_bytes() { return table_bytes.load(std::memory_order_relaxed); }

void forget_statistics() { table_epoch.fetch_add(1, std::memory_order_relaxed); }

// The model's reset_cache() empties the tables too.
[[maybe_unused]] const bool forgets_on_reset = cache_reset::add_hook(&forget_statistics);

bool serves(const SmoothedTrie& model, std::span<const std::string> rules, bool smoothed,
            const FollowerTable* table) {
  if (!smoothed || table || rules.empty()) return false;
  for (const std::string& r : rules) {
    if (std::any_of(r.begin(), r.end(), [](char c) { return c != '+'; })) return false;
  }
  return PointModel::follower_only(model, true, model.trie()->depth()) ||
         PointModel::adjusted_follower_only(model);
}

void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           std::span<double> out, const Checkpoint& checkpoint) {
  Streamer(model, tokens, rules, out).run(checkpoint);
}

}  // namespace corvela::analysis::suffix_scores
