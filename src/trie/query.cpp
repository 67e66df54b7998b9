// Pattern counts, next-token count maps and the trie caches.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <limits>

#include "trie/corvela.hpp"
#include "trie/count_class.hpp"
#include "trie/trie_caches.hpp"
#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/pool.hpp"

namespace corvela {
namespace {

std::size_t weigh_nodes(const NodeList& l) { return l.bytes(); }
std::size_t weigh_counts(const TokenCountMap& m) { return m.bytes(); }

// Children visited per task of a count map; below one block the map is built on the calling thread.
constexpr std::uint64_t kCountBlock = 1 << 15;

using TokenSet = std::bitset<kTokenIdCount>;

struct CountPartial {
  std::vector<std::uint32_t> counts;
  TokenSet once, twice, other;
  explicit CountPartial(std::size_t v) : counts(v, 0) {}
};

// The next-token counts of the children of every listed node. The children of the listed ranges
// are contiguous ranges of the next level, visited as one flat sequence split into blocks. Every
// task adds into its own thread's arrays; integer sums and set unions do not depend on the schedule.
template <class E>
TokenCountMap count_children(const LevelStack<E>& trie, const NodeList& list) {
  const std::uint64_t v = trie.vocabulary_size();
  TokenCountMap out;
  out.counts.assign(v, 0);
  // Children ranges, in path order.
  std::vector<NodeRange> children;
  for (const NodeRange& r : list.ranges) {
    const NodeRange c = trie.children(list.depth, r);
    node_ops::append_range(children, c.begin, c.end);
  }
  if (children.empty()) return out;
  const E& level = trie.level(list.depth + 1);
  const node_ops::FlatCursor cursor(children);
  const std::uint64_t total = cursor.total();

  // First flat position whose key is out of bounds, so the error names the same token every time.
  std::atomic<std::uint64_t> bad{std::numeric_limits<std::uint64_t>::max()};
  auto visit = [&](std::uint64_t from, std::uint64_t to, CountPartial& p) {
    cursor.for_each_range(from, to, [&](std::uint64_t first, NodeRange r) {
      for_each_key_count(level, r, [&](std::uint32_t j, TokenId key, std::uint32_t c) {
        const std::uint8_t bit = kernel::count_class(c);
        (bit == kernel::kOnce ? p.once : bit == kernel::kTwice ? p.twice : p.other).set(key);
        if (key >= v) {
          const std::uint64_t at = first + (j - r.begin);
          std::uint64_t cur = bad.load();
          while (at < cur && !bad.compare_exchange_weak(cur, at)) {
          }
          return;
        }
        p.counts[key] += c;
      });
    });
  };

  auto check_bounds = [&] {
    if (const std::uint64_t at = bad.load(); at != std::numeric_limits<std::uint64_t>::max()) {
      throw IndexError(v, level.key(cursor.node_at(at)));
    }
  };
  TokenSet once, twice, other;
  if (total < kCountBlock) {
    // One block: counted straight into the result on the calling thread.
    CountPartial p(0);
    p.counts = std::move(out.counts);
    visit(0, total, p);
    check_bounds();
    out.counts = std::move(p.counts);
    once = p.once;
    twice = p.twice;
    other = p.other;
  } else {
    tbb::enumerable_thread_specific<CountPartial> partials([v] { return CountPartial(v); });
    pool::run([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, total, kCountBlock),
          [&](const tbb::blocked_range<std::uint64_t>& r) { visit(r.begin(), r.end(), partials.local()); });
    });
    check_bounds();
    for (const CountPartial& p : partials) {
      for (std::uint64_t k = 0; k < v; ++k) out.counts[k] += p.counts[k];
      once |= p.once;
      twice |= p.twice;
      other |= p.other;
    }
  }
  std::uint32_t sum = 0;
  for (std::uint32_t c : out.counts) sum += c;
  out.total = sum;
  out.n_once = static_cast<std::uint32_t>(once.count());
  out.n_twice = static_cast<std::uint32_t>(twice.count());
  out.n_three_plus = static_cast<std::uint32_t>(other.count());
  return out;
}

RuleContext without_last(const RuleContext& p) { return RuleContext(p.begin(), p.end() - 1); }

}  // namespace

// Never destroyed: tries may still be dropped while the process exits.
NodeCache& CACHE_N() {
  static NodeCache* cache = new NodeCache(kCacheEntries, kCacheBytes, &weigh_nodes);
  return *cache;
}

CountCache& CACHE_C() {
  static CountCache* cache = new CountCache(kCacheEntries, kCacheBytes, &weigh_counts);
  return *cache;
}

std::uint32_t Corvela::get_count(const RuleContext& pattern) const {
  if (pattern.empty()) return root_count_;
  if (auto list = CACHE_N().get({id_, pattern})) return node_ops::sum_counts(*list);
  if (auto prefix = CACHE_N().get({id_, without_last(pattern)})) return node_ops::count_last(*prefix, pattern.back());
  return root().get_count(pattern);
}

std::shared_ptr<const NodeList> Corvela::get_node_list(const RuleContext& pattern) const {
  if (auto hit = CACHE_N().get({id_, pattern})) return hit;
  NodeList found;
  if (pattern.empty()) {
    found = node_ops::root_list(*this);
  } else if (auto prefix = CACHE_N().get({id_, without_last(pattern)})) {
    found = node_ops::expand(*prefix, pattern.back());
  } else {
    found = root().find_all_nodes(pattern);
  }
  auto list = std::make_shared<const NodeList>(std::move(found));
  CACHE_N().insert({id_, pattern}, list);
  return list;
}

std::shared_ptr<const TokenCountMap> Corvela::get_token_count_map(const RuleContext& pattern) const {
  if (auto hit = CACHE_C().get({id_, pattern})) return hit;
  const std::shared_ptr<const NodeList> list = get_node_list(pattern);
  auto map = std::make_shared<const TokenCountMap>(visit([&](const auto& t) { return count_children(t, *list); }));
  CACHE_C().insert({id_, pattern}, map);
  return map;
}

void Corvela::reset_cache() const {
  CORVELA_LOG(info, log::kTrie, log::banner("Resetting trie cache"));
  CACHE_C().clear();
  CACHE_N().clear();
  CACHE_N().insert({id_, {}}, std::make_shared<const NodeList>(node_ops::root_list(*this)));
  get_token_count_map({});
}

}  // namespace corvela
