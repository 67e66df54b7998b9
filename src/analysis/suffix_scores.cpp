// Scores of wildcard-free suffix rules, streamed along the sequence: one key search per chain level.
#include "analysis/suffix_scores.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <type_traits>
#include <vector>

#include "analysis/point_model.hpp"
#include "smoothing/kernel.hpp"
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
// takes a smaller table: about two entries per position, at least kMinTableEntries.
constexpr std::size_t kTableEntries = std::size_t{1} << 16;
constexpr std::size_t kMinTableEntries = 64;
// Positions streamed from one walk at least: each piece of a chunk starts with walks from the root.
constexpr std::uint64_t kMinPiece = 512;

// The statistics one chain level needs of a node: its followers' total, gamma and the sum of
// their discounted shares; `valid` false when its keys repeat or are not below V (a trie read from
// a file), where the general path takes over.
struct NodeStats {
  std::uint64_t node = ~std::uint64_t{0};  // depth << 32 | index; all ones: empty
  double gamma = 1.0;
  double kept = 0.0;
  std::uint32_t total = 0;
  std::uint32_t children = 0;
  bool valid = true;
};
static_assert(sizeof(NodeStats) == 40, "the table's bytes per node, as documented");

// Where a suffix leads: the children range of its node, or not found.
struct Node {
  bool found = false;
  std::uint32_t depth = 0, index = 0;
  NodeRange children{0, 0};
};

struct Scratch {
  std::vector<NodeStats> table;  // a power of two entries, set by the call's first piece on this thread
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  PointModel::Memo memo;  // for the general path
  PointModel::Chain chain;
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

// The statistics of node n (one pass over its children); `*at` becomes the offset among them of
// the child keyed w, kAbsent when none is (valid nodes only).
template <class E>
NodeStats compute_stats(const LevelStack<E>& trie, const Node& n, std::uint64_t v, const kernel::Discounts& d,
                        Scratch& s, TokenId w, std::uint32_t* at) {
  NodeStats out;
  const E& level = trie.level(n.depth + 1);
  const std::span<const TokenId> keys = keys_in(level, n.children, s.keys);
  const std::span<const std::uint32_t> counts = counts_in(level, n.children, s.counts);
  // 32-bit total, as the count map sums it.
  std::uint32_t total = 0;
  kernel::ContextStats st;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] >= v || (i > 0 && keys[i] <= keys[i - 1])) {
      out.valid = false;
      return out;
    }
    if (keys[i] == w) *at = static_cast<std::uint32_t>(i);
    total += counts[i];
    st.add_classes(kernel::count_class(counts[i]));
  }
  st.total = total;
  out.total = total;
  if (total == 0) return out;
  out.gamma = d.gamma(st);
  const double t = static_cast<double>(st.total);
  double kept = 0.0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (counts[i]) kept += d.share(counts[i], t);
  }
  out.kept = kept;
  return out;
}

// The statistics of a node with many children, through the per-thread table.
template <class E>
const NodeStats& kept_stats(const LevelStack<E>& trie, const Node& n, std::uint64_t v, const kernel::Discounts& d,
                            Scratch& s) {
  const std::uint64_t key = std::uint64_t{n.depth} << 32 | n.index;
  const std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
  NodeStats* bucket = &s.table[(h >> 40) & (s.table.size() - 2)];
  if (bucket[0].node == key) return bucket[0];
  if (bucket[1].node == key) return bucket[1];
  NodeStats& slot = bucket[0].children <= bucket[1].children ? bucket[0] : bucket[1];
  std::uint32_t unused = kAbsent;
  slot = compute_stats(trie, n, v, d, s, 0, &unused);
  slot.node = key;
  slot.children = n.children.size();
  return slot;
}

// Asks for the memory the next position reads of node n: its first children's keys and counts,
// the middle key a search probes first, and its slot in the table. The key searches of a
// position's levels then wait for their memory together, not one after another. Only a plain
// level's arrays can be named in memory; other encodings go without.
template <class E>
void prefetch(const LevelStack<E>& trie, const Node& n, const Scratch& s) {
  if constexpr (std::is_same_v<E, PlainLevel>) {
    if (!n.found || n.children.begin == n.children.end) return;
    const PlainLevel& level = trie.level(n.depth + 1);
    const TokenId* keys = level.key_span().data();
    __builtin_prefetch(keys + n.children.begin);
    __builtin_prefetch(level.count_span().data() + n.children.begin);
    if (n.children.size() > kTableChildren) {
      __builtin_prefetch(keys + n.children.begin + n.children.size() / 2);
      const std::uint64_t h = (std::uint64_t{n.depth} << 32 | n.index) * 0x9e3779b97f4a7c15ULL;
      __builtin_prefetch(&s.table[(h >> 40) & (s.table.size() - 2)]);
    }
  }
}

// The chain's values at one position: raw[j] and sum[j] of the suffix of j tokens.
struct Values {
  std::vector<double> raw, sum;
  std::vector<Node> nodes, next;
};

}  // namespace

bool serves(const SmoothedTrie& model, std::span<const std::string> rules, bool smoothed,
            const FollowerTable* table) {
  if (!smoothed || table || rules.empty()) return false;
  for (const std::string& r : rules) {
    if (std::any_of(r.begin(), r.end(), [](char c) { return c != '+'; })) return false;
  }
  return PointModel::follower_only(model, true, model.trie()->depth());
}

void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           std::span<double> out, const Checkpoint& checkpoint) {
  const PointModel pm(model, true, 0, nullptr);
  const Corvela& trie = *model.trie();
  const std::uint32_t depth = trie.depth();
  const std::uint64_t v = pm.vocabulary_size();
  const std::size_t nr = rules.size();
  // Context length of each rule (a '+' rule's context is its last tokens, at most depth - 1).
  const std::size_t limit = depth == 0 ? 0 : depth - 1;
  std::vector<std::size_t> length(nr);
  std::size_t deepest = 0;
  for (std::size_t r = 0; r < nr; ++r) {
    length[r] = std::min(rules[r].size(), limit);
    deepest = std::max(deepest, length[r]);
  }
  std::vector<kernel::Discounts> discounts(deepest + 1);
  for (std::size_t j = 1; j <= deepest; ++j) discounts[j] = pm.discounts_of(j);
  const std::span<const double> unigram = pm.unigram();
  const double unigram_sum = pm.unigram_sum();

  const std::size_t entries = std::clamp(std::bit_ceil(2 * tokens.size()), kMinTableEntries, kTableEntries);

  // Positions [a, b) in order; the nodes of position a's suffixes are walked from the root.
  const auto piece = [&](const auto& levels, std::uint64_t a, std::uint64_t b, Scratch& s) {
    if (s.table.empty()) s.table.resize(entries);
    Values val;
    val.raw.resize(deepest + 1);
    val.sum.resize(deepest + 1);
    val.nodes.resize(deepest + 1);
    val.next.resize(deepest + 2);
    for (std::size_t j = 0; j <= std::min<std::uint64_t>(deepest, a); ++j) {
      Node n = root_node(levels);
      for (std::uint64_t i = a - j; i < a; ++i) n = step(levels, n, tokens[i]);
      val.nodes[j] = n;
    }
    NodeStats local;
    for (std::uint64_t t = a; t < b; ++t) {
      if ((t & 1023) == 0) interrupt::check();
      const TokenId w = tokens[t];
      const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(deepest, t));
      bool whole = true;
      val.raw[0] = unigram[w];
      val.sum[0] = unigram_sum;
      val.next[0] = root_node(levels);
      for (std::size_t j = 0; j <= top; ++j) {
        const Node& n = val.nodes[j];
        // The child keyed w: the count of w after this suffix, and the next position's longer suffix.
        if (j == 0) {
          val.next[1] = deepest > 0 ? step(levels, n, w) : Node{};
          continue;
        }
        if (!n.found || n.children.begin == n.children.end) {
          val.next[j + 1] = Node{};
          val.raw[j] = val.raw[j - 1];
          val.sum[j] = val.sum[j - 1];
          continue;
        }
        const NodeStats* st;
        Node child;
        if (n.children.size() <= kTableChildren) {
          // Few children: one pass finds w among them and sums them.
          std::uint32_t at = kAbsent;
          local = compute_stats(levels, n, v, discounts[j], s, w, &at);
          st = &local;
          if (!local.valid) {
            child = step(levels, n, w, j < deepest);
          } else if (at != kAbsent) {
            child.found = true;
            child.depth = n.depth + 1;
            child.index = n.children.begin + at;
            if (j < deepest) child.children = levels.children(child.depth, child.index);
          }
        } else {
          st = &kept_stats(levels, n, v, discounts[j], s);
          child = step(levels, n, w, j < deepest);
        }
        val.next[j + 1] = child;
        whole = whole && st->valid;
        if (st->total == 0) {
          val.raw[j] = val.raw[j - 1];
          val.sum[j] = val.sum[j - 1];
          continue;
        }
        const std::uint32_t c = child.found ? levels.level(child.depth).count(child.index) : 0;
        val.raw[j] = kernel::interpolate(st->gamma, val.raw[j - 1], discounts[j].share(c, static_cast<double>(st->total)));
        val.sum[j] = kernel::interpolate(st->gamma, val.sum[j - 1], st->kept);
      }
      for (std::size_t r = 0; r < nr; ++r) {
        double& slot = out[t * nr + r];
        if (rules[r].size() > t) {
          slot = kNaN;
        } else if (whole) {
          slot = val.raw[length[r]] / val.sum[length[r]];
        } else {
          const RuleContext context = SmoothedTrie::smoothed_context(tokens.first(t), rules[r], depth);
          s.memo.clear_if_large();
          slot = pm.probability(context, w, s.memo, s.chain);
        }
      }
      for (std::size_t j = 0; j <= std::min<std::size_t>(deepest, top + 1); ++j) {
        val.nodes[j] = val.next[j];
        if (j > 0) prefetch(levels, val.nodes[j], s);
      }
    }
  };

  using Clock = std::chrono::steady_clock;
  constexpr double kChunkSeconds = 0.05;
  tbb::enumerable_thread_specific<Scratch> scratch;
  const std::uint64_t n = tokens.size();
  std::uint64_t done = 0;
  std::uint64_t chunk = 4096;
  while (done < n) {
    const std::uint64_t end = std::min(n, done + chunk);
    const auto start = Clock::now();
    pool::run([&] {
      trie.visit([&](const auto& levels) {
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

}  // namespace corvela::analysis::suffix_scores
