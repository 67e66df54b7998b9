// The stored form of LeftExtensions (layout in left_extension.hpp): written from a built or mapped
// aggregate, and read in place.
#include <cstring>
#include <string>

#include "trie/left_extension.hpp"
#include "util/error.hpp"

namespace corvela {
namespace {

// Lays an aggregate out as one run of bytes and rebuilds one over such bytes. The size
// computation, the writer and the reader go through the same sections in the same order, so a
// change to one has to be made in the others too. The reader takes each section through a cursor
// that throws once the bytes run out. Per-level count and class arrays stay views into the bytes,
// while the lists of large counts, the tail nodes and the end tokens are copied into vectors.
constexpr std::size_t kStoredAlignment = 8;
constexpr std::uint16_t kLargeExtensions = 0xFFFF;

// Rounds up to a multiple of 8: 13 gives 16, while 0 and 16 stay as they are.
std::uint64_t padded(std::uint64_t bytes) { return (bytes + kStoredAlignment - 1) / kStoredAlignment * kStoredAlignment; }

// One tail node as stored: 32 bytes, no implicit padding.
struct StoredTail {
  std::uint32_t depth;
  std::uint32_t parent;
  std::uint32_t suffix;
  std::uint32_t extensions;
  std::uint64_t classes;
  std::uint16_t key;
  // Spelled out so that the six bytes after the key have a defined value, which map() checks: 4 *
  // 4 + 8 + 2 + 6 = 32.
  std::uint16_t zero[3];
};
static_assert(sizeof(StoredTail) == 32);

// Reads arrays off the stored bytes in order; every read is checked against the end.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  // Returns a view, not a copy. The cast relies on the base address being a multiple of 8 and on
  // pad() having been called after arrays of narrower elements.
  template <class T>
  std::span<const T> take(std::uint64_t count, const char* what) {
    // Divides the room left instead of multiplying the count, since a huge stored count times
    // sizeof(T) could wrap and pass. at_ never exceeds the size, so the subtraction cannot wrap.
    // With 20 bytes left, at most two 8-byte elements fit.
    if (count > (bytes_.size() - at_) / sizeof(T)) {
      throw Error(std::string("left extensions: cut short in ") + what);
    }
    const auto* p = reinterpret_cast<const T*>(bytes_.data() + at_);
    at_ += count * sizeof(T);
    return {p, static_cast<std::size_t>(count)};
  }
  void pad() {
    const std::uint64_t end = padded(at_);
    if (end > bytes_.size()) throw Error("left extensions: cut short in padding");
    for (; at_ < end; ++at_) {
      if (bytes_[at_] != 0) throw Error("left extensions: padding is not zero");
    }
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::span<const unsigned char> bytes_;
  std::uint64_t at_ = 0;
};

}  // namespace

std::uint64_t LeftExtensions::stored_bytes() const {
  // The four 32-bit fields of the head.
  std::uint64_t bytes = 16;
  // Without the test, depth 0 would wrap to a huge number of levels.
  if (depth_ > 0) bytes += 8 * std::uint64_t{depth_ - 1};
  for (const LevelAggregate& a : levels_) {
    bytes += padded(a.extensions.size_bytes()) + 8 * a.large.size();
    // Whole 64-bit words, so no padding follows them.
    for (const PackedClasses& p : a.classes) bytes += p.words.size_bytes();
    for (const ShiftedCounts& c : a.shifted) bytes += 8 + padded(c.capped.size_bytes()) + 8 * c.large.size();
  }
  bytes += sizeof(StoredTail) * tail_refs_.size();
  // Summed over all tail nodes before rounding, because write() pads once after the last list:
  // three nodes with one value each take 12 bytes, padded to 16, not 3 * 8.
  std::uint64_t tail_shifted = 0;
  for (const auto& list : tail_nodes_) {
    for (const TailNode& t : list) tail_shifted += t.shifted.size() * sizeof(std::uint32_t);
  }
  bytes += padded(tail_shifted);
  return bytes + padded((head_tokens_.size() + tail_tokens_.size()) * sizeof(TokenId));
}

void LeftExtensions::write(const std::function<void(const void*, std::size_t)>& emit) const {
  static const unsigned char kZeros[kStoredAlignment] = {};
  // Position in the output, from which pad() derives the number of zeros. It must advance with
  // every piece emitted.
  std::uint64_t at = 0;
  const auto put = [&](const void* p, std::size_t n) {
    // An empty array emits nothing, so the callback never sees a zero length.
    if (n > 0) emit(p, n);
    at += n;
  };
  const auto pad = [&] { put(kZeros, static_cast<std::size_t>(padded(at) - at)); };
  const std::uint32_t head[4] = {depth_, static_cast<std::uint32_t>(tail_refs_.size()),
                                 static_cast<std::uint32_t>(head_tokens_.size()),
                                 static_cast<std::uint32_t>(tail_tokens_.size())};
  put(head, sizeof head);
  // The number of large a(v) of every level comes ahead of all level arrays, unlike the numbers
  // for a_s, which directly precede their own arrays.
  for (const LevelAggregate& a : levels_) {
    const std::uint64_t large = a.large.size();
    put(&large, sizeof large);
  }
  for (const LevelAggregate& a : levels_) {
    put(a.extensions.data(), a.extensions.size_bytes());
    pad();
    for (const auto& [index, value] : a.large) {
      const std::uint32_t pair[2] = {index, value};
      put(pair, sizeof pair);
    }
    for (const PackedClasses& p : a.classes) put(p.words.data(), p.words.size_bytes());
    for (const ShiftedCounts& c : a.shifted) {
      const std::uint64_t large = c.large.size();
      put(&large, sizeof large);
      put(c.capped.data(), c.capped.size_bytes());
      pad();
      for (const auto& [index, value] : c.large) {
        const std::uint32_t pair[2] = {index, value};
        put(pair, sizeof pair);
      }
    }
  }
  for (std::uint32_t d = 1; d <= tail_nodes_.size(); ++d) {
    for (const TailNode& t : tail_nodes_[d - 1]) {
      // Value-initialised so that the zero field is written as zeros; map() rejects anything else.
      StoredTail s{};
      s.depth = d;
      // Only indices are stored for parent and suffix: both lie at depth d - 1, which map()
      // restores.
      s.parent = t.parent.index;
      s.suffix = t.suffix.index;
      s.extensions = t.extensions;
      s.classes = t.classes;
      s.key = t.key;
      put(&s, sizeof s);
    }
  }
  // Kept apart from the records because their number varies with depth, while a record has a fixed
  // 32 bytes.
  for (const auto& list : tail_nodes_) {
    for (const TailNode& t : list) put(t.shifted.data(), t.shifted.size() * sizeof(std::uint32_t));
  }
  pad();
  put(head_tokens_.data(), head_tokens_.size() * sizeof(TokenId));
  put(tail_tokens_.data(), tail_tokens_.size() * sizeof(TokenId));
  pad();
}

std::shared_ptr<const LeftExtensions> LeftExtensions::map(const Levels& trie, std::span<const unsigned char> bytes,
                                                          std::shared_ptr<const void> storage) {
  // Offsets are padded relative to the start, so 64-bit arrays are aligned only if the start
  // itself is.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % kStoredAlignment != 0) {
    throw Error("left extensions: bytes not aligned to " + std::to_string(kStoredAlignment));
  }
  std::shared_ptr<LeftExtensions> x(new LeftExtensions(trie, false));
  x->storage_ = std::move(storage);
  Reader r(bytes);
  const auto head = r.take<std::uint32_t>(4, "the head");
  const std::uint32_t depth = head[0], tail_count = head[1], head_length = head[2], tail_length = head[3];
  if (depth != trie.depth()) {
    throw Error("left extensions: depth " + std::to_string(depth) + " is not the trie's " +
                std::to_string(trie.depth()));
  }
  // At most one suffix per factor of the last n - 1 tokens is missing from the trie.
  if (tail_count > std::uint64_t{depth} * (depth > 0 ? depth - 1 : 0) / 2) {
    throw Error("left extensions: " + std::to_string(tail_count) + " tail nodes, more than a trie of depth " +
                std::to_string(depth) + " can have");
  }
  // The ends of an open walk are (n - 1)-paths; a closed walk, or no window, has none.
  const bool ends_fit = head_length == tail_length &&
                        (head_length == 0 || (depth >= 2 && trie.root_count() > 0 && head_length == depth - 1));
  if (!ends_fit) {
    throw Error("left extensions: ends of " + std::to_string(head_length) + " and " + std::to_string(tail_length) +
                " tokens do not fit a trie of depth " + std::to_string(depth));
  }
  // The deepest level has no deeper nodes to aggregate, hence one level fewer; depth 0 has none.
  const std::uint32_t levels = depth > 0 ? depth - 1 : 0;
  const auto large_counts = r.take<std::uint64_t>(levels, "the large counts");
  x->levels_.resize(levels);
  for (std::uint32_t d = 1; d <= levels; ++d) {
    LevelAggregate& a = x->levels_[d - 1];
    const std::size_t n = trie.level_size(d);
    a.extensions = r.take<std::uint16_t>(n, "the extension counts");
    r.pad();
    if (large_counts[d - 1] > n) throw Error("left extensions: more large counts than nodes at depth " + std::to_string(d));
    // Entries for the counts capped at 0xFFFF, by ascending index.
    const auto read_large = [&](std::uint64_t count, std::span<const std::uint16_t> capped,
                                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
      // Also keeps 2 * count below from wrapping.
      if (count > n) throw Error("left extensions: more large counts than nodes at depth " + std::to_string(d));
      const auto large = r.take<std::uint32_t>(2 * count, "the large counts");
      out.reserve(large.size() / 2);
      for (std::size_t k = 0; k < large.size(); k += 2) {
        const std::uint32_t index = large[k], value = large[k + 1];
        // An entry such as (4, 70000) needs the capped value 0xFFFF at index 4, and the next entry
        // an index of 5 or more, which rules out duplicates.
        if (index >= n || value < kLargeExtensions || capped[index] != kLargeExtensions ||
            (!out.empty() && out.back().first >= index)) {
          throw Error("left extensions: large count " + std::to_string(k / 2) + " of depth " + std::to_string(d) +
                      " is out of order or does not match its node");
        }
        out.emplace_back(index, value);
      }
    };
    read_large(large_counts[d - 1], a.extensions, a.large);
    // For depth 5 and d = 2 this is 3: three class arrays, and two a_s arrays for s = 2 and 3,
    // since a_1 is the extensions array.
    const std::uint32_t shifts = std::min(depth - d, kMaxShift);
    a.classes.resize(shifts);
    // Rounded up at 21 nodes to a word: 43 nodes take 3 words.
    for (PackedClasses& p : a.classes) p.words = r.take<std::uint64_t>((n + 20) / 21, "the classes");
    a.shifted.resize(shifts >= 2 ? shifts - 1 : 0);
    for (ShiftedCounts& c : a.shifted) {
      const std::uint64_t count = r.take<std::uint64_t>(1, "the shifted counts")[0];
      c.capped = r.take<std::uint16_t>(n, "the shifted counts");
      r.pad();
      read_large(count, c.capped, c.large);
    }
  }
  x->tail_nodes_.resize(depth);
  const auto tails = r.take<StoredTail>(tail_count, "the tail nodes");
  for (std::size_t k = 0; k < tails.size(); ++k) {
    const StoredTail& s = tails[k];
    const auto bad = [&](const std::string& what) {
      return Error("left extensions: tail node " + std::to_string(k) + " " + what);
    };
    // Ascending depth means that every tail node of depth d - 1 is in place before the first of
    // depth d, which the bound and the parent's path below depend on.
    if (s.depth < 1 || s.depth >= depth || (k > 0 && s.depth < tails[k - 1].depth)) throw bad("is out of order");
    if (s.zero[0] != 0 || s.zero[1] != 0 || s.zero[2] != 0) throw bad("has padding that is not zero");
    const std::uint32_t d = s.depth;
    // Its parent and suffix lie one level up: a node or a tail node read before it.
    const std::uint64_t up = d == 1 ? 1 : trie.level_size(d - 1) + x->tail_nodes_[d - 2].size();
    if (s.parent >= up || s.suffix >= up) throw bad("links outside depth " + std::to_string(d - 1));
    TailNode t;
    t.parent = {d - 1, s.parent};
    t.suffix = {d - 1, d == 1 ? 0 : s.suffix};
    if (d == 1 && s.suffix != 0) throw bad("links outside the root");
    t.key = s.key;
    t.extensions = s.extensions;
    t.classes = s.classes;
    // Paths are not stored; each is the parent's path plus the node's key.
    t.path = x->path(t.parent);
    t.path.push_back(s.key);
    x->tail_nodes_[d - 1].push_back(std::move(t));
  }
  // A second pass, as these counts follow the last record. The path length gives the depth, and
  // with it how many values belong to the node.
  for (auto& list : x->tail_nodes_) {
    for (TailNode& t : list) {
      const std::uint32_t shifts = x->max_shift(static_cast<std::uint32_t>(t.path.size()));
      const auto counts = r.take<std::uint32_t>(shifts >= 2 ? shifts - 1 : 0, "the tail nodes' shifted counts");
      t.shifted.assign(counts.begin(), counts.end());
    }
  }
  r.pad();
  for (std::uint32_t d = 1; d <= depth; ++d) {
    for (std::uint32_t j = 0; j < x->tail_nodes_[d - 1].size(); ++j) {
      // Tail nodes are numbered after the level's own nodes, in stored order: with 100 nodes the
      // first is 100.
      x->tail_refs_.push_back({d, static_cast<std::uint32_t>(trie.level_size(d)) + j});
    }
  }
  // Head and tail tokens lie back to back, with padding only after the second array.
  const auto head_tokens = r.take<TokenId>(head_length, "the head tokens");
  const auto tail_tokens = r.take<TokenId>(tail_length, "the tail tokens");
  r.pad();
  if (!r.done()) throw Error("left extensions: bytes past the end of the tail tokens");
  x->head_tokens_.assign(head_tokens.begin(), head_tokens.end());
  x->tail_tokens_.assign(tail_tokens.begin(), tail_tokens.end());
  // The root's a is not stored: it is the number of one-token nodes with a non-zero count,
  // recounted from the trie's first level.
  if (depth >= 1) {
    std::uint32_t nonzero = 0;
    trie.visit([&](const auto& stack) {
      const auto& first = stack.level(1);
      for (std::uint32_t i = 0; i < first.size(); ++i) nonzero += first.count(i) != 0;
    });
    x->root_extensions_ = nonzero;
  }
  return x;
}

}  // namespace corvela
