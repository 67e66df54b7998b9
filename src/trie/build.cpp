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
#include <fcntl.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <thread>

#include "trie/corvela.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/format.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/pages.hpp"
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
    if (std::this_thread::get_id() != owner_) return;
    if (units_ != 0) {
      bar_.set_position(static_cast<std::uint64_t>(static_cast<double>(done) / static_cast<double>(units_) * length_));
    }
    // The caller may be asked to stop (a signal); its exception cancels the parallel build.
    interrupt::check();
  }

 private:
  ProgressBar& bar_;
  double length_;
  std::uint64_t units_;
  std::atomic<std::uint64_t> done_{0};
  std::thread::id owner_ = std::this_thread::get_id();
};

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

// Buckets at least this large are sorted by radix when the key holds the whole window.
constexpr std::size_t kRadixItems = std::size_t{1} << 9;

// Sorts items by key: least significant byte first, skipping bytes that are the same in every
// item (the high bytes of small ids, the padding of short windows). `spare` is scratch space.
void radix_sort(std::vector<SortItem>& items, std::vector<SortItem>& spare) {
  const std::size_t m = items.size();
  spare.resize(m);
  std::uint64_t varying = 0;
  for (const SortItem& it : items) varying |= it.key ^ items[0].key;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    std::array<std::size_t, 257> start{};
    for (const SortItem& it : items) ++start[((it.key >> shift) & 0xFF) + 1];
    for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (const SortItem& it : items) spare[start[(it.key >> shift) & 0xFF]++] = it;
    items.swap(spare);
  }
}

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
  tbb::enumerable_thread_specific<std::vector<SortItem>> scratch, spare;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, kTokenIdCount, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        auto& items = scratch.local();
        for (std::size_t b = r.begin(); b != r.end(); ++b) {
          const std::uint64_t begin = offsets[b], end = offsets[b + 1];
          if (begin == end) continue;
          lcp[begin] = 0;
          if (n == 1) {
            std::fill(lcp.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                      lcp.begin() + static_cast<std::ptrdiff_t>(end), Lcp(1));
            progress.add(end - begin);
            continue;
          }
          const std::size_t m = end - begin;
          items.resize(m);
          for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t p = pos[begin + i];
            items[i] = {pack4(t + p + 1, packed), p};
          }
          auto less = [&](const SortItem& x, const SortItem& y) {
            if (x.key != y.key) return x.key < y.key;
            return n > 5 && tail_less(x.pos, y.pos);
          };
          if (n <= 5 && m >= kRadixItems) {
            radix_sort(items, spare.local());  // the key is the whole window: any order of equal keys will do
          } else if (m > (std::size_t{1} << 20)) {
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
void sweep(std::span<const TokenId> tokens, std::uint32_t n, std::uint64_t windows,
           const std::vector<std::uint32_t>& pos, const std::vector<Lcp>& lcp, std::vector<Corvela::LevelData>& levels,
           std::vector<std::uint32_t>& first_l2, SharedProgress& progress) {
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
    pages::release(pos.data() + chunk_begin(c), (chunk_begin(c + 1) - chunk_begin(c)) * sizeof(std::uint32_t));
    pages::release(lcp.data() + chunk_begin(c), (chunk_begin(c + 1) - chunk_begin(c)) * sizeof(Lcp));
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

// 4. Level 1: every bucket and every premade id (below root_capacity, or marked in `extra`);
// first_l2[k] is the index of token k's first depth-2 node (for tokens that start a window) and
// level2_size the size of level 2.
Corvela::LevelData level_one(std::uint32_t n, const std::vector<std::uint64_t>& bucket_size,
                             std::uint64_t root_capacity, const std::vector<std::uint32_t>& first_l2,
                             std::uint64_t level2_size, const std::vector<bool>* extra = nullptr) {
  const std::uint64_t premade = std::min<std::uint64_t>(root_capacity, kTokenIdCount);
  Corvela::LevelData l1;
  for (std::uint32_t k = 0; k < kTokenIdCount; ++k) {
    if (k < premade || bucket_size[k] > 0 || (extra && (*extra)[k])) {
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
    auto next = static_cast<std::uint32_t>(level2_size);
    l1.first_child[size] = next;
    for (std::size_t j = size; j-- > 0;) {
      if (l1.count[j] > 0) next = first_l2[l1.key[j]];
      l1.first_child[j] = next;
    }
  }
  return l1;
}

// Windows of a fit of n-grams over `usable` tokens; refuses more than a trie can count.
std::uint64_t count_windows(std::uint32_t n, std::uint64_t usable) {
  // n = 0 counts L + 1 empty windows; a usable length below n - 1 gives no window at all.
  const std::uint64_t windows = n == 0 ? usable + 1 : (usable >= n ? usable - n + 1 : 0);
  if (windows > Corvela::kMaxWindows) {
    throw Error("Cannot fit " + std::to_string(windows) + " windows: a trie counts at most " +
                std::to_string(Corvela::kMaxWindows) + " windows; pass max_tokens to use fewer tokens");
  }
  return windows;
}

// Levels 2..n (levels[0] is left empty) of the windows whose first token k has in_group(k), among
// the first `windows` window starts; records for each such token the index of its first depth-2
// node in `first_l2` and its number of windows in `bucket_size`.
template <class Lcp, class InGroup>
std::vector<Corvela::LevelData> build_deeper_levels(std::span<const TokenId> tokens, std::uint32_t n,
                                                    std::uint64_t windows, const InGroup& in_group,
                                                    std::vector<std::uint32_t>& first_l2,
                                                    std::vector<std::uint64_t>& bucket_size, SharedProgress& progress) {
  const TokenId* t = tokens.data();
  // Windows whose first token is outside the group go to an extra bucket past the last (without a
  // branch where in_group has none: the first tokens of a group's windows are scattered over the input).
  constexpr std::uint32_t kOutside = kTokenIdCount;
  auto bucket = [&in_group](TokenId k) { return in_group(k) ? std::uint32_t{k} : kOutside; };
  // 1. Counting sort of window starts by first token.
  std::vector<std::uint64_t> offsets(kTokenIdCount + 2, 0);
  for (std::uint64_t g = 0; g < windows; ++g) ++offsets[bucket(t[g]) + 1];
  bucket_size.assign(kTokenIdCount, 0);
  for (std::uint32_t k = 0; k < kTokenIdCount; ++k) {
    bucket_size[k] = offsets[k + 1];
    offsets[k + 1] += offsets[k];
  }
  const std::uint64_t group_windows = offsets[kTokenIdCount];
  offsets.pop_back();                                 // the outside bucket is not sorted
  std::vector<std::uint32_t> pos(group_windows + 1);  // the last slot takes every outside window
  {
    std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
    next.push_back(group_windows);  // the outside bucket writes its one slot over and over
    for (std::uint64_t g = 0; g < windows; ++g) {
      const std::uint32_t b = bucket(t[g]);
      pos[next[b]] = static_cast<std::uint32_t>(g);
      next[b] += b != kOutside;
    }
  }
  pos.pop_back();
  std::vector<Lcp> lcp(group_windows);
  // 2. Sort every bucket by the rest of its windows.
  sort_buckets(tokens, n, offsets, pos, lcp, progress);
  // 3. Levels 2..n.
  std::vector<Corvela::LevelData> levels(n);
  first_l2.assign(kTokenIdCount, 0);
  if (n >= 2) {
    sweep(tokens, n, group_windows, pos, lcp, levels, first_l2, progress);
  } else {
    progress.add(group_windows);
  }
  return levels;
}

template <class Lcp>
std::vector<Corvela::LevelData> build_levels(std::span<const TokenId> tokens, std::uint32_t n, std::uint64_t windows,
                                             std::uint64_t root_capacity, SharedProgress& progress) {
  std::vector<std::uint32_t> first_l2;
  std::vector<std::uint64_t> bucket_size;
  std::vector<Corvela::LevelData> levels = build_deeper_levels<Lcp>(
      tokens, n, windows, [](TokenId) { return true; }, first_l2, bucket_size, progress);
  levels[0] = level_one(n, bucket_size, root_capacity, first_l2, n >= 2 ? levels[1].size() : 0);
  return levels;
}

}  // namespace

std::shared_ptr<const Corvela> Corvela::fit(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                                            std::uint64_t root_capacity, std::optional<std::uint64_t> max_tokens) {
  const std::uint32_t n = n_gram_max_length;
  const std::uint64_t usable = max_tokens ? std::min<std::uint64_t>(*max_tokens, tokens.size()) : tokens.size();
  const std::uint64_t windows = count_windows(n, usable);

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
      const PlainLevel& l = empty->plain_level(1);  // new_() builds plain levels
      premade.push_back(LevelData{{l.key_span().begin(), l.key_span().end()},
                                  {l.count_span().begin(), l.count_span().end()},
                                  {}});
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

std::shared_ptr<const Corvela> Corvela::fit_shard(std::span<const TokenId> tokens, std::uint32_t n_gram_max_length,
                                                  std::span<const TokenId> first_tokens,
                                                  std::span<const TokenId> root_tokens,
                                                  std::optional<std::uint64_t> max_tokens) {
  const std::uint32_t n = n_gram_max_length;
  if (n == 0) throw Error("A shard needs n_gram_max_length of at least 1");
  const std::uint64_t usable = max_tokens ? std::min<std::uint64_t>(*max_tokens, tokens.size()) : tokens.size();
  const std::uint64_t windows = count_windows(n, usable);
  std::vector<std::uint8_t> owned(kTokenIdCount, 0);
  for (const TokenId k : first_tokens) owned[k] = 1;
  std::vector<bool> root(kTokenIdCount, false);
  for (const TokenId k : root_tokens) root[k] = true;

  CORVELA_LOG(info, log::kTrie, log::banner("Trie fitting, one shard"));
  const auto start = Clock::now();
  std::vector<std::uint32_t> first_l2;
  std::vector<std::uint64_t> bucket_size;
  std::vector<LevelData> levels;
  std::uint64_t shard_windows = 0;
  {
    ProgressBar bar(windows);
    SharedProgress progress(bar, windows, 2 * windows);
    const auto in_group = [&owned](TokenId k) { return owned[k] != 0; };
    levels = pool::run([&] {
      return n < 255 ? build_deeper_levels<std::uint8_t>(tokens.first(usable), n, windows, in_group, first_l2,
                                                         bucket_size, progress)
                     : build_deeper_levels<std::uint32_t>(tokens.first(usable), n, windows, in_group, first_l2,
                                                          bucket_size, progress);
    });
    bar.finish();
  }
  for (const std::uint64_t b : bucket_size) shard_windows += b;
  levels[0] = level_one(n, bucket_size, 0, first_l2, n >= 2 ? levels[1].size() : 0, &root);
  auto trie = from_levels(n, static_cast<std::uint32_t>(shard_windows), std::move(levels));
  CORVELA_LOG(info, log::kTrie, "Time taken to fit shard: " + fmt::duration_since(start));
  return trie;
}

}  // namespace corvela

// ---- out-of-core fit ---------------------------------------------------------------------------

namespace corvela {
namespace {

// A scratch directory removed with its files when the scope ends.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent) {
    static std::atomic<std::uint64_t> counter{0};
    path_ = (std::filesystem::path(parent.empty() ? "." : parent) /
             (".corvela-fit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::error_code ec;
    if (!std::filesystem::create_directory(path_, ec) || ec) {
      throw Error("Unable to create scratch directory " + path_ + ": " + (ec ? ec.message() : "it exists"));
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Appends `bytes` bytes at `data` to the scratch file `path`.
void append_scratch(const std::string& path, const void* data, std::size_t bytes) {
  try {
    file_io::append_file(path, {static_cast<const char*>(data), bytes});
  } catch (const file_io::FileError& e) {
    throw Error("Unable to write scratch file " + path + ": " + e.what());
  }
}

// The whole scratch file `path`, mapped; empty when it was never written.
std::shared_ptr<const pages::Mapping> map_scratch(const std::string& path) {
  file_io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::make_shared<const pages::Mapping>(nullptr, 0);  // never written: empty
  try {
    return file_io::map_whole(fd.get());
  } catch (const file_io::FileError& e) {
    throw Error("Unable to map scratch file " + path + ": " + e.what());
  }
}

template <class T>
std::span<const T> span_of(const pages::Mapping& m) {
  return {reinterpret_cast<const T*>(m.bytes().data()), m.bytes().size() / sizeof(T)};
}

// What a trie built out of core keeps alive: its level 1 and the mappings of the other levels.
struct OutOfCoreStorage {
  Corvela::LevelData level1;
  std::vector<std::shared_ptr<const pages::Mapping>> mappings;
};

// Bytes a window may take while its group is built: its position, its lcp, one node of at most
// 10 bytes at each depth 2..n - 1 and 6 at depth n, and (while its bucket is sorted) a 16-byte
// sort item on each of two threads.
std::uint64_t bytes_per_window(std::uint32_t n) { return 4 + (n < 255 ? 1 : 4) + 10 * std::uint64_t{n - 2} + 6 + 32; }

// Splits the first tokens into groups, first-token ranges [lo, hi) that are consecutive, in order
// and together cover every token id. A group's windows cost at most `memory_budget` bytes at
// `per_window` bytes each, unless its one first token alone costs more. Throws Error when the
// budget makes more groups than are worth reading the tokens for.
std::vector<std::pair<std::uint32_t, std::uint32_t>> plan_groups(const std::vector<std::uint64_t>& windows_of,
                                                                 std::uint64_t windows, std::uint64_t per_window,
                                                                 std::uint64_t memory_budget) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  std::uint32_t lo = 0;
  std::uint64_t cost = 0;
  for (std::uint32_t k = 0; k < kTokenIdCount; ++k) {
    const std::uint64_t c = windows_of[k] * per_window;
    if (c == 0) continue;
    if (cost > 0 && cost + c > memory_budget) {
      groups.emplace_back(lo, k);
      lo = k;
      cost = 0;
    }
    cost += c;
  }
  groups.emplace_back(lo, kTokenIdCount);
  // Every group reads all the tokens twice; past this many groups the reading dominates.
  constexpr std::size_t kMaxGroups = 1024;
  if (groups.size() > kMaxGroups) {
    throw Error("A memory budget of " + std::to_string(memory_budget) + " bytes splits the fit into " +
                std::to_string(groups.size()) + " groups, more than " + std::to_string(kMaxGroups) +
                "; give at least " + std::to_string(windows * per_window / kMaxGroups + 1) + " bytes");
  }
  return groups;
}

// Levels 2..n of a trie written group after group, one scratch file per array of each level
// ("<d>.key", "<d>.count", "<d>.first_child").
struct ScratchLevels {
  const ScratchDir& dir;
  std::uint32_t n;
  std::vector<std::uint64_t> size;      // nodes written to level d so far, at index d (2..n)
  std::vector<std::uint32_t> first_l2;  // by first token: the start of its children in level 2

  ScratchLevels(const ScratchDir& d, std::uint32_t depth)
      : dir(d), n(depth), size(depth + 2, 0), first_l2(kTokenIdCount, 0) {}
  std::string file(std::uint32_t d, const char* array) const {
    return dir.file(std::to_string(d) + "." + array);
  }
};

// Builds the levels 2..n of the windows whose first token is in [lo, hi) and appends them to
// `out`. Before and after, each level d's files hold out.size[d] nodes in trie order, and every
// child link written counts from the start of the whole level d + 1, not of the group's part of it
// (the closing link of each level is left to map_scratch_levels). first_l2 is set for the group's
// first tokens that start a window.
void write_group(std::span<const TokenId> tokens, std::uint64_t windows, std::uint32_t lo, std::uint32_t hi,
                 const std::vector<std::uint64_t>& windows_of, ScratchLevels& out, SharedProgress& progress) {
  const std::uint32_t n = out.n;
  const auto in_range = [lo, hi](TokenId k) { return std::uint32_t{k} - lo < hi - lo; };
  std::vector<std::uint32_t> group_first_l2;
  std::vector<std::uint64_t> bucket_size;
  std::vector<Corvela::LevelData> levels = pool::run([&] {
    return n < 255
               ? build_deeper_levels<std::uint8_t>(tokens, n, windows, in_range, group_first_l2, bucket_size, progress)
               : build_deeper_levels<std::uint32_t>(tokens, n, windows, in_range, group_first_l2, bucket_size,
                                                    progress);
  });
  for (std::uint32_t k = lo; k < hi; ++k) {
    if (windows_of[k] > 0) out.first_l2[k] = static_cast<std::uint32_t>(out.size[2] + group_first_l2[k]);
  }
  for (std::uint32_t d = 2; d <= n; ++d) {
    Corvela::LevelData& l = levels[d - 1];
    append_scratch(out.file(d, "key"), l.key.data(), l.key.size() * sizeof(TokenId));
    append_scratch(out.file(d, "count"), l.count.data(), l.count.size() * sizeof(std::uint32_t));
    if (d < n) {
      // The group's links count from the start of its part of level d + 1.
      const auto base = static_cast<std::uint32_t>(out.size[d + 1]);
      for (std::size_t i = 0; i < l.size(); ++i) l.first_child[i] += base;
      append_scratch(out.file(d, "first_child"), l.first_child.data(), l.size() * sizeof(std::uint32_t));
    }
    out.size[d] += l.size();
    l = Corvela::LevelData{};
  }
}

// Closes the child links of the levels written by every group and maps them as levels 2..n of
// the returned views; views[0] is level 1, kept in `storage` with the mappings. Afterwards each
// level d's files hold out.size[d] nodes and, below level n, out.size[d] + 1 child links.
std::vector<PlainLevel> map_scratch_levels(const ScratchLevels& in, std::uint64_t root_capacity,
                                           const std::vector<std::uint64_t>& windows_of, OutOfCoreStorage& storage) {
  const std::uint32_t n = in.n;
  for (std::uint32_t d = 2; d < n; ++d) {
    const auto closing = static_cast<std::uint32_t>(in.size[d + 1]);
    append_scratch(in.file(d, "first_child"), &closing, sizeof closing);
  }
  storage.level1 = level_one(n, windows_of, root_capacity, in.first_l2, in.size[2]);
  std::vector<PlainLevel> views;
  views.reserve(n);
  views.emplace_back(storage.level1.key, storage.level1.count, storage.level1.first_child);
  for (std::uint32_t d = 2; d <= n; ++d) {
    storage.mappings.push_back(map_scratch(in.file(d, "key")));
    const LevelArray<TokenId> key = span_of<TokenId>(*storage.mappings.back());
    storage.mappings.push_back(map_scratch(in.file(d, "count")));
    const LevelArray<std::uint32_t> count = span_of<std::uint32_t>(*storage.mappings.back());
    LevelArray<std::uint32_t> first_child;
    if (d < n) {
      storage.mappings.push_back(map_scratch(in.file(d, "first_child")));
      first_child = span_of<std::uint32_t>(*storage.mappings.back());
    }
    views.emplace_back(key, count, first_child);
  }
  return views;
}

}  // namespace

std::shared_ptr<const Corvela> Corvela::fit_out_of_core(std::span<const TokenId> tokens,
                                                        std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
                                                        std::optional<std::uint64_t> max_tokens,
                                                        std::uint64_t memory_budget,
                                                        const std::string& scratch_parent) {
  const std::uint32_t n = n_gram_max_length;
  const std::uint64_t usable = max_tokens ? std::min<std::uint64_t>(*max_tokens, tokens.size()) : tokens.size();
  const std::uint64_t windows = count_windows(n, usable);
  if (n < 2 || windows == 0) return fit(tokens, n, root_capacity, max_tokens);

  CORVELA_LOG(info, log::kTrie, log::banner("Trie fitting out of core"));
  const auto start = Clock::now();
  std::vector<std::uint64_t> windows_of(kTokenIdCount, 0);  // by first token
  const TokenId* t = tokens.data();
  for (std::uint64_t g = 0; g < windows; ++g) ++windows_of[t[g]];
  const auto groups = plan_groups(windows_of, windows, bytes_per_window(n), memory_budget);
  CORVELA_LOG(info, log::kTrie,
              "Building " + std::to_string(windows) + " windows in " + std::to_string(groups.size()) + " groups");

  const ScratchDir scratch(scratch_parent);
  ScratchLevels levels(scratch, n);
  {
    ProgressBar bar(windows);
    SharedProgress progress(bar, windows, 2 * windows);
    for (const auto& [lo, hi] : groups) write_group(tokens.first(usable), windows, lo, hi, windows_of, levels, progress);
    bar.finish();
  }
  auto storage = std::make_shared<OutOfCoreStorage>();
  std::vector<PlainLevel> views = map_scratch_levels(levels, root_capacity, windows_of, *storage);
  auto trie = from_views(n, static_cast<std::uint32_t>(windows), std::move(views), storage);
  // Checking the child links read them all; the files stay in the page cache, not in this process.
  for (const auto& m : storage->mappings) pages::release(m->bytes().data(), m->bytes().size());
  CORVELA_LOG(info, log::kTrie, "Time taken to fit trie out of core: " + fmt::duration_since(start));
  return trie;
}

}  // namespace corvela
