// Corvela::fit: builds the levels of the trie from a token sequence without per-node allocation.
//
// 1. Bucket the W window start positions by their first token (counting sort).
// 2. Sort each bucket by the window's remaining n - 1 tokens (buckets in parallel) and record, for
//    every window in sorted order, lcp = the number of leading tokens it shares with the previous
//    window (0 at a bucket start, n for a repeated window).
// 3. Sweep the sorted windows: window i starts a new node at every depth d > lcp[i]. The sweep is
//    cut into chunks; per chunk a histogram of lcp values gives each level's node count, prefix
//    sums give every chunk its write offsets, and the chunks then fill the levels in parallel.
//    A node's count is the distance from its first window to the next node's first window.
// 4. Level 1 is every bucket plus the count-0 children premade for ids below root_capacity.
//
// Memory beyond the finished levels: 4 bytes per window for positions, 1 for lcp (4 when n >= 255)
// and the sort buffer of the largest bucket being sorted. The levels are allocated unset and take
// their pages as the sweep writes them, while the sweep gives back the pages of the positions and
// lcp values it has used, so the peak is about the larger of the two, not their sum.
#include <sys/mman.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <thread>

#include "trie/corvela.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/log.hpp"
#include "util/pool.hpp"
#include "util/progress.hpp"

namespace corvela {
namespace {

using Clock = std::chrono::steady_clock;

// Progress over the whole build, reported from any thread but drawn only by the thread that owns
// the bar (the calling thread, which also runs tasks while it waits for the pool).
class SharedProgress {
 public:
  // `units` of work move the bar from 0 to its full length.
  SharedProgress(ProgressBar& bar, std::uint64_t length, std::uint64_t units)
      : bar_(bar), length_(static_cast<double>(length)), units_(units) {}

  void add(std::uint64_t units) {
    const std::uint64_t done = done_.fetch_add(units, std::memory_order_relaxed) + units;
    if (units_ != 0 && std::this_thread::get_id() == owner_) {
      bar_.set_position(static_cast<std::uint64_t>(static_cast<double>(done) / static_cast<double>(units_) * length_));
    }
  }

 private:
  ProgressBar& bar_;
  double length_;
  std::uint64_t units_;
  std::atomic<std::uint64_t> done_{0};
  std::thread::id owner_ = std::this_thread::get_id();
};

// Returns the whole pages inside [p, p + bytes) to the system; what they held is not needed again
// (the next access would read zeros). The memory stays allocated and is freed as usual.
void release_pages(const void* p, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto b = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

// Packs up to four tokens starting at p into a key whose integer order is their lexicographic order.
inline std::uint64_t pack4(const TokenId* p, std::uint32_t n) {
  std::uint64_t key = 0;
  for (std::uint32_t k = 0; k < 4; ++k) key = (key << 16) | (k < n ? p[k] : 0);
  return key;
}

struct SortItem {
  std::uint64_t key;  // tokens 1..4 of the window (0-based), big-endian
  std::uint32_t pos;  // window start
};

template <class Lcp>
void sort_buckets(std::span<const TokenId> tokens, std::uint32_t n, const std::vector<std::uint64_t>& offsets,
                  std::vector<std::uint32_t>& pos, std::vector<Lcp>& lcp, SharedProgress& progress) {
  const TokenId* t = tokens.data();
  const std::uint32_t rest = n - 1;                 // tokens after the first
  const std::uint32_t packed = std::min(rest, 4u);  // of which packed into the key
  // Tokens after the key, compared one by one; only windows longer than 5 need it.
  auto tail_less = [t, n](std::uint32_t a, std::uint32_t b) {
    for (std::uint32_t k = 5; k < n; ++k) {
      if (t[a + k] != t[b + k]) return t[a + k] < t[b + k];
    }
    return false;
  };
  auto tail_lcp = [t, n](std::uint32_t a, std::uint32_t b) {
    std::uint32_t k = 5;
    while (k < n && t[a + k] == t[b + k]) ++k;
    return k;
  };
  tbb::enumerable_thread_specific<std::vector<SortItem>> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kTokenIdCount, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    auto& items = scratch.local();
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      const std::uint64_t begin = offsets[b], end = offsets[b + 1];
      if (begin == end) continue;
      lcp[begin] = 0;
      if (n == 1) {
        std::fill(lcp.begin() + static_cast<std::ptrdiff_t>(begin) + 1, lcp.begin() + static_cast<std::ptrdiff_t>(end), Lcp(1));
        progress.add(end - begin);
        continue;
      }
      const std::size_t m = end - begin;
      items.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t p = pos[begin + i];
        items[i] = {pack4(t + p + 1, packed), p};
      }
      auto less = [&](const SortItem& a, const SortItem& b) {
        if (a.key != b.key) return a.key < b.key;
        return n > 5 && tail_less(a.pos, b.pos);
      };
      if (m > (std::size_t{1} << 20)) {
        tbb::parallel_sort(items.begin(), items.end(), less);
      } else {
        std::sort(items.begin(), items.end(), less);
      }
      pos[begin] = items[0].pos;
      for (std::size_t i = 1; i < m; ++i) {
        pos[begin + i] = items[i].pos;
        const std::uint64_t x = items[i - 1].key ^ items[i].key;
        std::uint32_t common;
        if (x != 0) {
          common = 1 + static_cast<std::uint32_t>(std::countl_zero(x)) / 16;
        } else if (n > 5) {
          common = tail_lcp(items[i - 1].pos, items[i].pos);
        } else {
          common = n;
        }
        lcp[begin + i] = static_cast<Lcp>(common);
      }
      if (items.capacity() > (std::size_t{1} << 22) && m < (std::size_t{1} << 20)) items = {};
      progress.add(m);
    }
  });
}

// Fills levels 2..n from the sorted windows and the lcp array; records for every bucket the index
// of its first depth-2 node in `first_l2`.
template <class Lcp>
void sweep(std::span<const TokenId> tokens, std::uint32_t n, std::uint64_t windows, const std::vector<std::uint32_t>& pos,
           const std::vector<Lcp>& lcp, std::vector<Corvela::LevelData>& levels, std::vector<std::uint32_t>& first_l2,
           SharedProgress& progress) {
  const TokenId* t = tokens.data();
  const std::uint64_t chunks = std::clamp<std::uint64_t>(windows / (std::uint64_t{1} << 16), 1, 256);
  auto chunk_begin = [&](std::uint64_t c) { return windows * c / chunks; };
  // hist[c][l]: windows of chunk c whose lcp is l (l = 0..n).
  std::vector<std::vector<std::uint64_t>> offset(chunks, std::vector<std::uint64_t>(n + 1, 0));
  tbb::parallel_for(std::uint64_t{0}, chunks, [&](std::uint64_t c) {
    auto& h = offset[c];
    for (std::uint64_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) ++h[lcp[i]];
    // Turn the histogram into node counts per depth: depth d gets a node for every lcp < d.
    std::uint64_t below = 0;
    std::vector<std::uint64_t> nodes(n + 1, 0);
    for (std::uint32_t d = 1; d <= n; ++d) {
      below += h[d - 1];
      nodes[d] = below;
    }
    h = std::move(nodes);
  });
  // Exclusive prefix sums over chunks give each chunk's first index per depth.
  std::vector<std::uint64_t> level_size(n + 1, 0);
  for (std::uint64_t c = 0; c < chunks; ++c) {
    for (std::uint32_t d = 1; d <= n; ++d) {
      const std::uint64_t here = offset[c][d];
      offset[c][d] = level_size[d];
      level_size[d] += here;
    }
  }
  for (std::uint32_t d = 2; d <= n; ++d) {
    Corvela::LevelData& l = levels[d - 1];
    l.key.resize(level_size[d]);
    l.count.resize(level_size[d]);
    if (d < n) {
      l.first_child.resize(level_size[d] + 1);
      l.first_child[level_size[d]] = static_cast<std::uint32_t>(level_size[d + 1]);
    }
  }
  tbb::parallel_for(std::uint64_t{0}, chunks, [&](std::uint64_t c) {
    std::vector<std::uint64_t> idx = offset[c];
    for (std::uint64_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      const std::uint32_t l = lcp[i];
      const std::uint32_t p = pos[i];
      if (l == 0 && n >= 2) first_l2[t[p]] = static_cast<std::uint32_t>(idx[2]);
      for (std::uint32_t d = std::max(l + 1, 2u); d <= n; ++d) {
        Corvela::LevelData& lev = levels[d - 1];
        const std::uint64_t j = idx[d]++;
        lev.key[j] = t[p + d - 1];
        lev.count[j] = static_cast<std::uint32_t>(i);  // first window; turned into a count below
        if (d < n) lev.first_child[j] = static_cast<std::uint32_t>(idx[d + 1]);
      }
    }
    // This chunk's positions and lcp values are not read again: their pages go back while the
    // levels take theirs, so the two are never resident in full at once.
    release_pages(pos.data() + chunk_begin(c), (chunk_begin(c + 1) - chunk_begin(c)) * sizeof(std::uint32_t));
    release_pages(lcp.data() + chunk_begin(c), (chunk_begin(c + 1) - chunk_begin(c)) * sizeof(Lcp));
    progress.add(chunk_begin(c + 1) - chunk_begin(c));
  });
  // count[j] holds the first window of node j; its count runs to the next node's first window.
  // Blocks are converted in parallel, each in ascending order, with the first value of every block
  // saved beforehand because the block before it reads it.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  for (std::uint32_t d = 2; d <= n; ++d) {
    auto& count = levels[d - 1].count;
    const std::uint64_t size = count.size();
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
    std::vector<std::uint64_t> block_start(blocks + 1, windows);
    for (std::uint64_t b = 0; b < blocks; ++b) block_start[b] = count[b * kBlock];
    tbb::parallel_for(std::uint64_t{0}, blocks, [&](std::uint64_t b) {
      const std::uint64_t end = std::min(size, (b + 1) * kBlock);
      for (std::uint64_t j = b * kBlock; j < end; ++j) {
        const std::uint64_t next = j + 1 < end ? count[j + 1] : block_start[b + 1];
        count[j] = static_cast<std::uint32_t>(next - count[j]);
      }
    });
  }
}

template <class Lcp>
std::vector<Corvela::LevelData> build_levels(std::span<const TokenId> tokens, std::uint32_t n, std::uint64_t windows,
                                         std::uint64_t root_capacity, SharedProgress& progress) {
  const TokenId* t = tokens.data();
  // 1. Counting sort of window starts by first token.
  std::vector<std::uint64_t> offsets(kTokenIdCount + 1, 0);
  for (std::uint64_t g = 0; g < windows; ++g) ++offsets[t[g] + 1];
  std::vector<std::uint64_t> bucket_size(kTokenIdCount);
  for (std::uint32_t k = 0; k < kTokenIdCount; ++k) {
    bucket_size[k] = offsets[k + 1];
    offsets[k + 1] += offsets[k];
  }
  std::vector<std::uint32_t> pos(windows);
  {
    std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
    for (std::uint64_t g = 0; g < windows; ++g) pos[next[t[g]]++] = static_cast<std::uint32_t>(g);
  }
  std::vector<Lcp> lcp(windows);
  // 2. Sort every bucket by the rest of its windows.
  sort_buckets(tokens, n, offsets, pos, lcp, progress);
  // 3. Levels 2..n.
  std::vector<Corvela::LevelData> levels(n);
  std::vector<std::uint32_t> first_l2(kTokenIdCount, 0);
  if (n >= 2) {
    sweep(tokens, n, windows, pos, lcp, levels, first_l2, progress);
  } else {
    progress.add(windows);
  }
  std::vector<std::uint32_t>().swap(pos);
  std::vector<Lcp>().swap(lcp);
  // 4. Level 1: every bucket and every premade id.
  const std::uint64_t premade = std::min<std::uint64_t>(root_capacity, kTokenIdCount);
  Corvela::LevelData& l1 = levels[0];
  for (std::uint32_t k = 0; k < kTokenIdCount; ++k) {
    if (k < premade || bucket_size[k] > 0) {
      l1.key.push_back(static_cast<TokenId>(k));
      l1.count.push_back(static_cast<std::uint32_t>(bucket_size[k]));
    }
  }
  l1.key.shrink_to_fit();
  l1.count.shrink_to_fit();
  if (n >= 2) {
    // An empty premade node's children start where the next non-empty node's children start.
    const std::size_t size = l1.size();
    l1.first_child.resize(size + 1);
    std::uint32_t next = static_cast<std::uint32_t>(levels[1].size());
    l1.first_child[size] = next;
    for (std::size_t j = size; j-- > 0;) {
      if (l1.count[j] > 0) next = first_l2[l1.key[j]];
      l1.first_child[j] = next;
    }
  }
  return levels;
}

}  // namespace

std::shared_ptr<const Corvela> Corvela::fit(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                                            std::uint64_t root_capacity, std::optional<std::uint64_t> max_tokens) {
  const std::uint32_t n = n_gram_max_length;
  const std::uint64_t usable = max_tokens ? std::min<std::uint64_t>(*max_tokens, tokens.size()) : tokens.size();
  // n = 0 counts L + 1 empty windows; a usable length below n - 1 gives no window at all.
  std::uint64_t windows;
  if (n == 0) {
    windows = usable + 1;
  } else {
    windows = usable >= n ? usable - n + 1 : 0;
  }
  if (windows > kMaxWindows) {
    throw Error("Cannot fit " + std::to_string(windows) + " windows: a trie counts at most " +
                std::to_string(kMaxWindows) + " windows; pass max_tokens to use fewer tokens");
  }

  CORVELA_LOG(info, log::kTrie, log::banner("Trie fitting"));
  estimate_time_and_ram(max_tokens ? *max_tokens : tokens.size());
  const auto start = Clock::now();

  std::vector<LevelData> levels;
  {
    ProgressBar bar(windows);
    // Sorting and sweeping each count every window once.
    SharedProgress progress(bar, windows, 2 * windows);
    if (n == 0 || windows == 0) {
      levels = {};
    } else {
      levels = pool::run([&] {
        return n < 255 ? build_levels<std::uint8_t>(tokens.first(usable), n, windows, root_capacity, progress)
                       : build_levels<std::uint32_t>(tokens.first(usable), n, windows, root_capacity, progress);
      });
    }
    bar.finish();
  }
  std::shared_ptr<const Corvela> trie;
  if (n == 0 || windows == 0) {
    // Only the premade root children exist; n = 0 windows are empty, so they only count at the root.
    auto empty = new_(n, root_capacity);
    std::vector<LevelData> premade;
    if (empty->depth() > 0) {
      const Level& l = empty->level(1);
      premade.push_back(LevelData{{l.key.begin(), l.key.end()}, {l.count.begin(), l.count.end()}, {}});
    }
    trie = from_levels(n, static_cast<std::uint32_t>(n == 0 ? windows : 0), std::move(premade));
  } else {
    trie = from_levels(n, static_cast<std::uint32_t>(windows), std::move(levels));
  }
  CORVELA_LOG(info, log::kTrie, "Time taken to fit trie: " + fmt::duration_since(start));

  // The levels are allocated at their final size; nothing is left to trim.
  CORVELA_LOG(info, log::kTrie, log::banner("Shrinking trie"));
  const auto shrink_start = Clock::now();
  CORVELA_LOG(info, log::kTrie, "Time taken to shrink to fit: " + fmt::duration_since(shrink_start));
  return trie;
}

}  // namespace corvela
