// Corvela::save and Corvela::load, and the byte-level reader and writer of the trie file (layout in
// trie_file.hpp).
//
// Writer: walks the levels depth-first in pre-order with an explicit stack, copying each integer
// straight into an 8192-byte buffer. Streaming reader: the mirror image; every node read is
// appended to the arrays of its depth, which pre-order fills in path order. In-memory reader (a
// regular file is mapped): a structure pass, then the bytes between split points read in parallel
// into levels of their final size. All use O(depth) stack memory, so a deep trie cannot overflow
// the call stack.
#include "trie/trie_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "util/file_io.hpp"
#include "util/format.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/pool.hpp"

namespace corvela {

namespace trie_file {
namespace {

constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxNodesPerLevel = std::numeric_limits<std::uint32_t>::max();
const char* const kEarlyEnd = "io error: failed to fill whole buffer";

// Little-endian <-> native; the identity on little-endian machines.
template <class T>
T little_endian(T v) {
  if constexpr (std::endian::native == std::endian::little) {
    return v;
  } else {
    T r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      r = static_cast<T>((r << 8) | (v & 0xFF));
      v = static_cast<T>(v >> 8);
    }
    return r;
  }
}

std::string io_error(int err) { return "io error: " + file_io::os_error(err); }

// ---------------------------------------------------------------------------------------------
// Reading

// Bytes available in [pos, end); refill() replaces them with the next ones.
class Source {
 public:
  virtual ~Source() = default;
  // Loads the next bytes once [pos, end) is used up; false at the end of the input.
  // Throws FormatError when the input cannot be read.
  virtual bool refill() = 0;

  std::uint64_t consumed() const { return base + static_cast<std::uint64_t>(pos - begin); }
  // Bytes not read yet, or kUnknownSize.
  std::uint64_t remaining() const {
    if (total == kUnknownSize) return kUnknownSize;
    const std::uint64_t c = consumed();
    return c < total ? total - c : 0;
  }

  const unsigned char* begin = nullptr;
  const unsigned char* pos = nullptr;
  const unsigned char* end = nullptr;
  std::uint64_t base = 0;  // bytes before `begin`
  std::uint64_t total = kUnknownSize;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) {
    begin = pos = bytes.data();
    end = bytes.data() + bytes.size();
    total = bytes.size();
  }
  bool refill() override { return false; }
};

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) total = static_cast<std::uint64_t>(st.st_size);
    begin = pos = end = buf_;
  }
  bool refill() override {
    base += static_cast<std::uint64_t>(end - begin);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FormatError(io_error(errno));
      }
      begin = pos = buf_;
      end = buf_ + n;
      return n > 0;
    }
  }

 private:
  int fd_;
  unsigned char buf_[kBufferBytes];
};

// Copies n bytes that straddle the end of the buffer.
[[gnu::noinline]] void take_slow(Source& s, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto avail = static_cast<std::size_t>(s.end - s.pos);
    if (avail == 0) {
      if (!s.refill()) throw FormatError(kEarlyEnd);
      continue;
    }
    const std::size_t k = std::min(avail, n - got);
    std::memcpy(out + got, s.pos, k);
    s.pos += k;
    got += k;
  }
}

template <class T>
inline T take(Source& s) {
  T v;
  if (static_cast<std::size_t>(s.end - s.pos) >= sizeof(T)) [[likely]] {
    std::memcpy(&v, s.pos, sizeof(T));
    s.pos += sizeof(T);
  } else {
    take_slow(s, reinterpret_cast<unsigned char*>(&v), sizeof(T));
  }
  return little_endian(v);
}

// An append-only array in chunks that never move, so a slot's address stays valid while later
// entries are appended. Chunks double from 16 entries (thousands of nearly empty levels stay
// cheap) up to 8 MiB. take() concatenates into an exact-size vector, freeing chunks as it goes;
// unlike a growing vector this copies every entry once and never holds two copies of a level.
template <class T>
class ChunkedArray {
 public:
  ChunkedArray(ChunkedArray&&) noexcept = default;
  ChunkedArray& operator=(ChunkedArray&&) noexcept = default;

  // Appending past `max_size` entries throws FormatError.
  explicit ChunkedArray(std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max()) : max_size_(max_size) {}

  std::uint64_t size() const { return before_ + static_cast<std::uint64_t>(cur_ - chunk_begin_); }
  T* push_back(T v) {
    if (cur_ == cur_end_) [[unlikely]]
      grow();
    *cur_ = v;
    return cur_++;
  }
  LevelVector<T> take() {
    const std::uint64_t total = size();
    LevelVector<T> out;
    out.reserve(total);
    std::uint64_t left = total;
    for (auto& c : chunks_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, c.size));
      out.insert(out.end(), c.data.get(), c.data.get() + n);
      left -= n;
      c.data.reset();
    }
    chunks_.clear();
    chunk_begin_ = cur_ = cur_end_ = nullptr;
    before_ = 0;
    return out;
  }

 private:
  static constexpr std::size_t kMaxChunk = (std::size_t{8} << 20) / sizeof(T);
  struct Chunk {
    std::unique_ptr<T[]> data;
    std::size_t size;
  };
  void grow() {
    const std::uint64_t used = size();
    if (used >= max_size_) {
      throw FormatError("more than " + std::to_string(max_size_) + " nodes at one depth");
    }
    // The capacity never passes max_size_, so the first entry beyond it lands here.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
        chunks_.empty() ? 16 : std::min<std::size_t>(chunks_.back().size * 2, kMaxChunk), max_size_ - used));
    std::unique_ptr<T[]> data(new T[n]);  // left uninitialised: every slot is written before it is read
    T* p = data.get();
    chunks_.push_back({std::move(data), n});
    before_ += static_cast<std::uint64_t>(cur_ - chunk_begin_);
    chunk_begin_ = cur_ = p;
    cur_end_ = p + n;
  }
  std::vector<Chunk> chunks_;
  T* chunk_begin_ = nullptr;
  T* cur_ = nullptr;
  T* cur_end_ = nullptr;
  std::uint64_t before_ = 0;  // entries in the chunks before the current one
  std::uint64_t max_size_;
};

struct LevelBuilder {
  ChunkedArray<TokenId> key{kMaxNodesPerLevel};  // bounds the other two as well
  ChunkedArray<std::uint32_t> count;
  // Filled lazily: only up to the last node with children; the rest is padded at the end.
  ChunkedArray<std::uint32_t> first_child;

  // Appends first_child entries up to and including node `index`, all equal to `next`.
  void link_through(std::uint64_t index, std::uint32_t next) {
    for (std::uint64_t i = first_child.size(); i <= index; ++i) first_child.push_back(next);
  }
};

// Refuses a child count the rest of the input cannot hold: reading on would only end at the end
// of the input, so the error is the one an early end gives.
inline void check_children(const Source& s, std::uint64_t children) {
  if (children > s.remaining() / kMinEntryBytes) throw FormatError(kEarlyEnd);
}

Parsed read_trie(Source& src) {
  // The path from the root to the node being read, indexed by the depth d of the children being
  // read: `remaining` of them are still to come, `count` receives their parent's count once they
  // are all read, and `level` collects them. Levels live behind pointers so that their addresses
  // stay put while deeper levels are added.
  struct Frame {
    std::uint64_t remaining;
    std::uint32_t* count;
    LevelBuilder* level;
  };
  std::vector<std::unique_ptr<LevelBuilder>> levels;
  std::vector<Frame> path(1);
  auto add_level = [&](std::uint32_t d) {
    if (d > kMaxDepth) throw FormatError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    levels.push_back(std::make_unique<LevelBuilder>());
    path.push_back({0, nullptr, levels.back().get()});
  };

  std::uint32_t root_count = 0;
  const auto root_children = take<std::uint64_t>(src);
  if (root_children > kTokenIdCount) {
    throw FormatError("the root has " + std::to_string(root_children) + " children, more than the " +
                      std::to_string(kTokenIdCount) + " token ids");
  }
  check_children(src, root_children);
  std::uint32_t d = 0;
  if (root_children == 0) {
    root_count = take<std::uint32_t>(src);
  } else {
    add_level(1);
    path[1].remaining = root_children;
    path[1].count = &root_count;
    d = 1;
  }

  while (d > 0) {
    Frame& f = path[d];
    if (f.remaining == 0) {
      *f.count = take<std::uint32_t>(src);
      --d;
      continue;
    }
    --f.remaining;
    if (d == 1) interrupt::check();  // once per root child: the caller may be asked to stop
    LevelBuilder& lv = *f.level;
    TokenId key;
    std::uint64_t children;
    const unsigned char* p = src.pos;
    if (static_cast<std::size_t>(src.end - p) >= kMinEntryBytes) [[likely]] {
      std::memcpy(&key, p, 2);
      std::memcpy(&children, p + 2, 8);
      key = little_endian(key);
      if (children == 0) {  // the bulk of any trie: a childless entry, whole in the buffer
        std::uint32_t count;
        std::memcpy(&count, p + 10, 4);
        src.pos = p + kMinEntryBytes;
        lv.key.push_back(key);
        lv.count.push_back(little_endian(count));
        continue;
      }
      children = little_endian(children);
      src.pos = p + 10;
    } else {
      key = take<TokenId>(src);
      children = take<std::uint64_t>(src);
    }
    lv.key.push_back(key);
    std::uint32_t* count = lv.count.push_back(0);
    if (children == 0) {
      *count = take<std::uint32_t>(src);
      continue;
    }
    check_children(src, children);
    ++d;
    if (d == path.size()) [[unlikely]]
      add_level(d);  // f is not used after this
    Frame& below = path[d];
    below.remaining = children;
    below.count = count;
    lv.link_through(lv.key.size() - 1, static_cast<std::uint32_t>(below.level->key.size()));
  }
  const auto n_gram_max_length = take<std::uint32_t>(src);

  std::vector<Corvela::LevelData> out(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    LevelBuilder& b = *levels[i];
    if (i + 1 < levels.size()) {
      // size() + 1 entries, the last one closing the range of the last node.
      b.link_through(b.key.size(), static_cast<std::uint32_t>(levels[i + 1]->key.size()));
      out[i].first_child = b.first_child.take();
    }
    out[i].key = b.key.take();
    out[i].count = b.count.take();
  }
  levels.clear();
  try {
    return {Corvela::from_levels(n_gram_max_length, root_count, std::move(out)), src.consumed()};
  } catch (const FormatError&) {
    throw;
  } catch (const Error& e) {
    throw FormatError(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Reading bytes that are all in memory (a mapped file, or a span): two passes.
//
// Pass 1 walks the structure on one thread, reading only child counts (and the root's count and
// n), and makes every check the streaming reader makes, in the same order and with the same
// messages. It yields the size of every level and, at about kSplits byte positions, a split
// point: the start of a root child's entry and the number of nodes of every depth before it.
// Pass 2 then reads the spans between split points on the pool, each writing keys, counts and
// child links straight into levels allocated at their final size. Both passes read the same bytes
// the same way, so pass 2 needs no checks of its own.

constexpr std::size_t kSplits = 64;

struct Split {
  std::uint64_t offset;              // of the first entry of the span
  std::vector<std::uint64_t> start;  // start[d]: nodes of depth d before the span (d >= 1)
};

struct Structure {
  std::vector<std::uint64_t> level_size;  // [d], d = 1..depth (index 0 unused)
  std::vector<Split> splits;
  std::uint64_t entries_end = 0;  // offset of the root's count
  std::uint32_t root_count = 0;
  std::uint32_t n_gram_max_length = 0;
  std::uint64_t consumed = 0;
};

template <class T>
inline T load_at(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return little_endian(v);
}

// True when the `children` entries at `p` are all childless and whole before `end`.
inline bool leaves_only(const unsigned char* p, const unsigned char* end, std::uint64_t children) {
  if (children > static_cast<std::uint64_t>(end - p) / kMinEntryBytes) return false;
  std::uint64_t any = 0;
  for (std::uint64_t k = 0; k < children; ++k) any |= load_at<std::uint64_t>(p + 2 + k * kMinEntryBytes);
  return any == 0;
}

Structure scan_structure(std::span<const unsigned char> bytes) {
  const unsigned char* const begin = bytes.data();
  const unsigned char* const end = begin + bytes.size();
  const unsigned char* p = begin;
  auto need = [&](std::size_t k) {
    if (static_cast<std::size_t>(end - p) < k) throw FormatError(kEarlyEnd);
  };
  auto check_fits = [&](std::uint64_t children) {
    if (children > static_cast<std::uint64_t>(end - p) / kMinEntryBytes) throw FormatError(kEarlyEnd);
  };
  auto too_many = [] { return FormatError("more than " + std::to_string(kMaxNodesPerLevel) + " nodes at one depth"); };

  Structure s;
  need(8);
  const auto root_children = load_at<std::uint64_t>(p);
  p += 8;
  if (root_children > kTokenIdCount) {
    throw FormatError("the root has " + std::to_string(root_children) + " children, more than the " +
                      std::to_string(kTokenIdCount) + " token ids");
  }
  check_fits(root_children);
  s.level_size.assign(1, 0);
  std::vector<std::uint64_t> remaining(1, 0);  // [d]: children of the open node at depth d - 1 still to come
  auto reach = [&](std::uint32_t d) {          // depth d is entered
    if (d == remaining.size()) {
      if (d > kMaxDepth) throw FormatError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
      remaining.push_back(0);
      s.level_size.push_back(0);
    }
  };
  std::uint32_t d = 0;
  if (root_children > 0) {
    reach(1);
    remaining[1] = root_children;
    d = 1;
  }
  const std::uint64_t split_every = std::max<std::uint64_t>(bytes.size() / kSplits, 1);
  std::uint64_t next_split = 0;
  while (d > 0) {
    std::uint64_t rem = remaining[d];
    std::uint64_t size = s.level_size[d];
    bool descend = false;
    while (rem > 0) {
      if (d == 1) {
        interrupt::check();  // once per root child: the caller may be asked to stop
        const auto at = static_cast<std::uint64_t>(p - begin);
        if (at >= next_split) {
          s.level_size[1] = size;
          s.splits.push_back({at, s.level_size});
          next_split = at + split_every;
        }
      }
      need(kMinEntryBytes);
      const auto children = load_at<std::uint64_t>(p + 2);
      --rem;
      if (++size > kMaxNodesPerLevel) throw too_many();
      if (children == 0) {
        p += kMinEntryBytes;
        continue;
      }
      p += 10;
      check_fits(children);
      // The bulk of a fitted trie: a node whose children are all leaves, read in one step.
      if (leaves_only(p, end, children) && static_cast<std::uint64_t>(end - p) >= children * kMinEntryBytes + 4) {
        reach(d + 1);
        if ((s.level_size[d + 1] += children) > kMaxNodesPerLevel) throw too_many();
        p += children * kMinEntryBytes + 4;
        continue;
      }
      descend = true;
      remaining[d] = rem;
      s.level_size[d] = size;
      ++d;
      reach(d);
      remaining[d] = children;
      break;
    }
    if (descend) continue;
    s.level_size[d] = size;
    remaining[d] = 0;
    need(4);
    if (d == 1) {
      s.entries_end = static_cast<std::uint64_t>(p - begin);
      s.root_count = load_at<std::uint32_t>(p);
    }
    p += 4;
    --d;
  }
  if (root_children == 0) {
    need(4);
    s.entries_end = static_cast<std::uint64_t>(p - begin);
    s.root_count = load_at<std::uint32_t>(p);
    p += 4;
  }
  need(4);
  s.n_gram_max_length = load_at<std::uint32_t>(p);
  p += 4;
  s.consumed = static_cast<std::uint64_t>(p - begin);
  return s;
}

// Reads the root children's entries in [split.offset, end_offset) into `levels`.
void fill_span(std::span<const unsigned char> bytes, const Split& split, std::uint64_t end_offset,
               std::vector<Corvela::LevelData>& levels) {
  const auto depth = static_cast<std::uint32_t>(levels.size());
  struct Frame {
    std::uint64_t remaining;
    std::uint32_t* count;  // the parent's count, written once its children are read
  };
  std::vector<Frame> path(depth + 1);
  std::vector<std::uint64_t> next(split.start.begin(), split.start.end());
  next.resize(depth + 1, 0);  // depths first reached after the split start with no nodes before
  const unsigned char* p = bytes.data() + split.offset;
  const unsigned char* const stop = bytes.data() + end_offset;
  // Copies `run` childless entries at p into level d, from index next[d] on.
  auto leaves = [&](std::uint32_t d, std::uint64_t run) {
    Corvela::LevelData& l = levels[d - 1];
    TokenId* key = l.key.data();
    std::uint32_t* count = l.count.data();
    std::uint32_t* first_child = d < depth ? l.first_child.data() : nullptr;
    const auto below = d < depth ? static_cast<std::uint32_t>(next[d + 1]) : 0u;
    std::uint64_t i = next[d];
    for (std::uint64_t k = run; k > 0; --k, ++i, p += kMinEntryBytes) {
      key[i] = load_at<TokenId>(p);
      count[i] = load_at<std::uint32_t>(p + 10);
      if (first_child) first_child[i] = below;
    }
    next[d] = i;
  };
  if (depth == 1) {  // only childless root children
    leaves(1, static_cast<std::uint64_t>(stop - p) / kMinEntryBytes);
    return;
  }
  std::uint32_t d = 1;
  while (true) {
    if (d == 1) {
      if (p == stop) break;
    } else if (path[d].remaining == 0) {
      *path[d].count = load_at<std::uint32_t>(p);
      p += 4;
      --d;
      continue;
    }
    if (d > 1) --path[d].remaining;
    Corvela::LevelData& l = levels[d - 1];
    const std::uint64_t i = next[d]++;
    l.key[i] = load_at<TokenId>(p);
    l.first_child[i] = static_cast<std::uint32_t>(next[d + 1]);
    const auto children = load_at<std::uint64_t>(p + 2);
    if (children == 0) {
      l.count[i] = load_at<std::uint32_t>(p + 10);
      p += kMinEntryBytes;
      continue;
    }
    p += 10;
    if (d + 1 == depth) {
      // Children on the deepest level are all childless (the structure pass saw no deeper one).
      leaves(d + 1, children);
      l.count[i] = load_at<std::uint32_t>(p);
      p += 4;
      continue;
    }
    ++d;
    path[d] = {children, &l.count[i]};
  }
}

Parsed read_trie_in_memory(std::span<const unsigned char> bytes) {
  const Structure s = scan_structure(bytes);
  const auto depth = static_cast<std::uint32_t>(s.level_size.size() - 1);
  std::vector<Corvela::LevelData> levels(depth);
  pool::run([&] {
    // Allocating (and zeroing) the arrays is a good part of the work: one task per array.
    tbb::parallel_for(
        std::size_t{0}, std::size_t{3} * depth, std::size_t{1},
        [&](std::size_t t) {
          const auto d = static_cast<std::uint32_t>(t / 3 + 1);
          Corvela::LevelData& l = levels[d - 1];
          if (t % 3 == 0) l.key.resize(s.level_size[d]);
          if (t % 3 == 1) l.count.resize(s.level_size[d]);
          if (t % 3 == 2 && d < depth) {
            l.first_child.resize(s.level_size[d] + 1);
            l.first_child.back() = static_cast<std::uint32_t>(s.level_size[d + 1]);
          }
        },
        tbb::simple_partitioner());
  });
  if (depth > 0) {
    pool::run([&] {
      tbb::parallel_for(
          std::size_t{0}, s.splits.size(), std::size_t{1},
          [&](std::size_t k) {
            const std::uint64_t stop = k + 1 < s.splits.size() ? s.splits[k + 1].offset : s.entries_end;
            fill_span(bytes, s.splits[k], stop, levels);
          },
          tbb::simple_partitioner());
    });
  }
  try {
    return {Corvela::from_levels(s.n_gram_max_length, s.root_count, std::move(levels)), s.consumed};
  } catch (const FormatError&) {
    throw;
  } catch (const Error& e) {
    throw FormatError(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

class Sink {
 public:
  virtual ~Sink() = default;
  // Passes buf[0, used) on and empties the buffer. Throws FormatError.
  virtual void flush() = 0;

  template <class T>
  void put(T v) {
    v = little_endian(v);
    if (used + sizeof(T) <= kBufferBytes) [[likely]] {
      std::memcpy(buf + used, &v, sizeof(T));
      used += sizeof(T);
    } else {
      put_slow(reinterpret_cast<const unsigned char*>(&v), sizeof(T));
    }
  }
  // A child entry without children of its own: key, zero child count, count.
  void leaf(TokenId key, std::uint32_t count) {
    if (used + kMinEntryBytes <= kBufferBytes) [[likely]] {
      key = little_endian(key);
      count = little_endian(count);
      unsigned char* p = buf + used;
      std::memcpy(p, &key, 2);
      std::memset(p + 2, 0, 8);
      std::memcpy(p + 10, &count, 4);
      used += kMinEntryBytes;
    } else {
      put<TokenId>(key);
      put<std::uint64_t>(0);
      put<std::uint32_t>(count);
    }
  }

 protected:
  unsigned char buf[kBufferBytes];
  std::size_t used = 0;

 private:
  [[gnu::noinline]] void put_slow(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (used == kBufferBytes) flush();
      const std::size_t k = std::min(n, kBufferBytes - used);
      std::memcpy(buf + used, p, k);
      used += k;
      p += k;
      n -= k;
    }
  }
};

class MemorySink final : public Sink {
 public:
  void flush() override {
    out.append(reinterpret_cast<const char*>(buf), used);
    used = 0;
  }
  std::string out;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void flush() override {
    try {
      file_io::write_all(fd_, {reinterpret_cast<const char*>(buf), used});
    } catch (const file_io::FileError& e) {
      throw FormatError(std::string("io error: ") + e.what());
    }
    used = 0;
  }

 private:
  int fd_;
};

template <class E>
void write_trie(const Corvela& trie, const LevelStack<E>& t, Sink& out) {
  struct Frame {
    std::uint32_t depth;
    std::uint32_t index;  // of this node within its level (0 for the root)
    std::uint32_t next;   // next child to write, in level depth + 1
    std::uint32_t end;
  };
  const std::uint32_t deepest = t.depth();
  std::vector<Frame> stack;
  stack.reserve(deepest + 1);
  const auto root_children = deepest > 0 ? static_cast<std::uint32_t>(t.level(1).size()) : 0u;
  // The deepest level's runs of siblings are written from one bulk decode.
  std::vector<TokenId> key_buffer;
  std::vector<std::uint32_t> count_buffer;
  out.put<std::uint64_t>(root_children);
  stack.push_back({0, 0, 0, root_children});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.depth == 0) interrupt::check();  // once per root child: the caller may be asked to stop
    if (f.next == f.end) {
      out.put<std::uint32_t>(f.depth == 0 ? t.root_count() : t.level(f.depth).count(f.index));
      stack.pop_back();
      continue;
    }
    const std::uint32_t d = f.depth + 1;
    const E& level = t.level(d);
    if (d == deepest) {
      const std::span<const TokenId> keys = keys_in(level, {f.next, f.end}, key_buffer);
      const std::span<const std::uint32_t> counts = counts_in(level, {f.next, f.end}, count_buffer);
      for (std::size_t i = 0; i < keys.size(); ++i) out.leaf(keys[i], counts[i]);
      f.next = f.end;
      continue;
    }
    const std::uint32_t i = f.next++;
    const auto [b, e] = level.children(i);
    if (b == e) {
      out.leaf(level.key(i), level.count(i));
      continue;
    }
    out.put<TokenId>(level.key(i));
    out.put<std::uint64_t>(e - b);
    stack.push_back({d, i, b, e});  // f is not used after this
  }
  out.put<std::uint32_t>(trie.n_gram_max_length());
}

void write_trie(const Corvela& t, Sink& out) {
  t.visit([&](const auto& levels) { write_trie(t, levels, out); });
}

}  // namespace

Parsed parse(std::span<const unsigned char> bytes) { return read_trie_in_memory(bytes); }

Parsed parse_streaming(std::span<const unsigned char> bytes) {
  MemorySource src(bytes);
  return read_trie(src);
}

std::string serialize(const Corvela& trie) {
  MemorySink sink;
  write_trie(trie, sink);
  sink.flush();
  return std::move(sink.out);
}

}  // namespace trie_file

void Corvela::save(const std::string& filename, file_io::StagedFiles& files) const {
  CORVELA_LOG(info, log::kTrie, log::banner("Saving trie"));
  const auto start = std::chrono::steady_clock::now();
  const std::string path = filename + ".trie";

  file_io::StagedFiles::File* file = nullptr;
  try {
    file = &files.create(path);
  } catch (const file_io::FileError& e) {
    CORVELA_LOG(error, log::kTrie, "Unable to create file " + path + ": " + e.what());
    throw Error("Unable to create file " + path + ": " + e.what());
  }
  std::string failure;
  try {
    {
      auto sink = std::make_unique<trie_file::FileSink>(file->fd());
      trie_file::write_trie(*this, *sink);
      sink->flush();
    }
    file->finish();  // flushed to storage and closed: the time below includes both
  } catch (const trie_file::FormatError& e) {
    failure = e.what();
  } catch (const file_io::FileError& e) {
    failure = std::string("io error: ") + e.what();
  }
  if (!failure.empty()) {
    CORVELA_LOG(error, log::kTrie, "Serialization failed: " + failure);
    // The message keeps the log's first words, which callers match, and adds the file and the cause.
    throw Error("Serialization failed: " + failure + " (file " + path + ")");
  }
  CORVELA_LOG(info, log::kTrie, "Time taken to save trie: " + fmt::duration_since(start));

  struct stat st {};
  if (::stat(file->temporary().c_str(), &st) != 0) {
    const int err = errno;
    CORVELA_LOG(error, log::kTrie, "Unable to get file metadata " + path + ": " + file_io::os_error(err));
    throw Error("Unable to get file metadata");
  }
  CORVELA_LOG(info, log::kTrie, "Size of saved file: " + fmt::megabytes(static_cast<std::uint64_t>(st.st_size)));
}

void Corvela::save(const std::string& filename) const {
  file_io::StagedFiles files;
  save(filename, files);
  files.commit();
}

std::shared_ptr<const Corvela> Corvela::load(const std::string& filename) {
  CORVELA_LOG(info, log::kTrie, log::banner("Loading trie"));
  const auto start = std::chrono::steady_clock::now();
  const std::string path = filename + ".trie";

  std::optional<file_io::Fd> opened;
  try {
    opened.emplace(file_io::open_regular(path));
  } catch (const file_io::FileError& e) {
    CORVELA_LOG(error, log::kTrie, "Unable to open file " + path + ": " + e.what());
    throw Error("Unable to open file " + path + ": " + e.what());
  }
  file_io::Fd& fd = *opened;
  std::shared_ptr<const Corvela> trie;
  std::string failure;
  // The file is mapped and read in two passes; when it cannot be mapped (or is empty) it is
  // streamed. The mapping is released on every exit, an interrupt or an allocation failure included.
  std::shared_ptr<const pages::Mapping> mapping;
  try {
    mapping = file_io::map_whole(fd.get(), /*populate=*/true);
  } catch (const file_io::FileError&) {
    mapping.reset();
  }
  try {
    if (mapping && !mapping->bytes().empty()) {
      trie = trie_file::read_trie_in_memory(mapping->bytes()).trie;
    } else {
      auto src = std::make_unique<trie_file::FileSource>(fd.get());
      trie = trie_file::read_trie(*src).trie;
    }
  } catch (const trie_file::FormatError& e) {
    failure = e.what();
  }
  fd.close();  // read-only: a failed close loses nothing
  if (!failure.empty()) {
    CORVELA_LOG(error, log::kTrie, "Deserialization failed: " + failure);
    throw Error("Deserialization failed: " + failure + " (file " + path + ")");
  }
  CORVELA_LOG(info, log::kTrie, "Time taken to load trie: " + fmt::duration_since(start));
  return trie;
}

}  // namespace corvela
