// CompactLevel: encoding, checking a blob at view time, and the range operations.
#include "trie/trienode/compact_level.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace corvela {

namespace {

using compact_detail::kSampleShift;
using compact_detail::kSelectShift;
using compact_detail::load32;
using compact_detail::load64;

constexpr std::uint32_t kMagic = 0x31564C43;  // "CLV1" read as a little-endian u32
constexpr std::size_t kHeaderBytes = 64;
constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 32;  // node indices are u32
constexpr std::uint64_t kMaxKey = 65535;

std::uint64_t words_for_bits(std::uint64_t bits) { return (bits + 63) / 64; }
std::uint64_t words_for_u32(std::uint64_t n) { return (n + 1) / 2; }
std::uint64_t blocks(std::uint64_t n) { return (n + (std::uint64_t{1} << kSampleShift) - 1) >> kSampleShift; }
std::uint64_t select_samples(std::uint64_t m) { return (m + (std::uint64_t{1} << kSelectShift) - 1) >> kSelectShift; }

struct EliasFanoLayout {
  std::uint64_t m = 0;
  std::uint64_t u = 0;
  unsigned l = 0;
  std::uint64_t high_bits = 0;
  std::uint64_t low = 0, high = 0, samples = 0, end = 0;  // word offsets in the blob

  // An absent sequence takes no words.
  EliasFanoLayout(bool present, std::uint64_t m_, std::uint64_t u_, std::uint64_t at) {
    low = high = samples = end = at;
    if (!present) return;
    m = m_;
    u = u_;
    l = (m > 0 && u >= m) ? static_cast<unsigned>(std::bit_width(u / m) - 1) : 0;
    high_bits = m + (u >> l) + 1;
    high = low + words_for_bits(m * l);
    samples = high + words_for_bits(high_bits);
    end = samples + select_samples(m);
  }
};

// Where every section lies, in 8-byte words from the start of the blob. Sizes stay far below 2^64
// for any header that passes the range checks made before (N < 2^32, K <= 65535 N, w <= 32).
struct Layout {
  std::uint64_t table, escape_bits, escape_ranks, escape_codes, run_bits, run_samples, packed_keys;
  EliasFanoLayout keys, pointers;
  std::uint64_t words;

  Layout(std::uint64_t n, std::uint64_t key_last, CompactKeys key_code, unsigned key_width, bool has_children,
         std::uint64_t next_size, std::uint64_t escapes, unsigned width)
      : keys(false, 0, 0, 0), pointers(false, 0, 0, 0) {
    const bool runs = key_code == CompactKeys::runs;
    table = kHeaderBytes / 8;
    escape_bits = table + words_for_u32(1 + (std::uint64_t{1} << width));
    escape_ranks = escape_bits + words_for_bits(n);
    escape_codes = escape_ranks + words_for_u32(blocks(n));
    run_bits = escape_codes + words_for_bits(escapes * width);
    run_samples = run_bits + (runs ? words_for_bits(n) : 0);
    keys = EliasFanoLayout(key_code != CompactKeys::packed, n, key_last,
                           run_samples + (runs ? words_for_u32(blocks(n)) : 0));
    packed_keys = keys.end;
    pointers = EliasFanoLayout(has_children, n + 1, next_size,
                               packed_keys + (key_code == CompactKeys::packed ? words_for_bits(n * key_width) : 0));
    words = pointers.end;
  }
};

// Writes little-endian fields into the blob's words.
struct Writer {
  std::vector<std::uint64_t>& words;
  std::byte* bytes() { return reinterpret_cast<std::byte*>(words.data()); }
  void u32(std::uint64_t byte_offset, std::uint32_t v) {
    for (unsigned k = 0; k < 4; ++k) bytes()[byte_offset + k] = static_cast<std::byte>(v >> (8 * k));
  }
  void u64(std::uint64_t byte_offset, std::uint64_t v) {
    for (unsigned k = 0; k < 8; ++k) bytes()[byte_offset + k] = static_cast<std::byte>(v >> (8 * k));
  }
  void word(std::uint64_t w, std::uint64_t v) { u64(8 * w, v); }
  void set_bit(std::uint64_t first_word, std::uint64_t bit) {
    const std::uint64_t w = first_word + bit / 64;
    word(w, load64(bytes() + 8 * w) | std::uint64_t{1} << (bit & 63));
  }
  void put_bits(std::uint64_t first_word, std::uint64_t pos, unsigned width, std::uint64_t v) {
    if (width == 0) return;
    const std::uint64_t w = first_word + pos / 64;
    const unsigned o = static_cast<unsigned>(pos & 63);
    word(w, load64(bytes() + 8 * w) | v << o);
    if (o + width > 64) word(w + 1, load64(bytes() + 8 * (w + 1)) | v >> (64 - o));
  }
  // u32 per 256 bits of the bit vector at `bits`: set bits before the block.
  void ranks(std::uint64_t bits, std::uint64_t at, std::uint64_t n) {
    std::uint64_t ones = 0;
    for (std::uint64_t w = 0; w < words_for_bits(n); ++w) {
      if (w % 4 == 0) u32(8 * at + 4 * (w / 4), static_cast<std::uint32_t>(ones));
      ones += compact_detail::popcount64(load64(bytes() + 8 * (bits + w)));
    }
  }
  template <class Values>
  void elias_fano(const EliasFanoLayout& ef, Values&& value) {
    for (std::uint64_t i = 0; i < ef.m; ++i) {
      const std::uint64_t v = value(i);
      put_bits(ef.low, i * ef.l, ef.l, v & ((std::uint64_t{1} << ef.l) - 1));
      const std::uint64_t pos = (v >> ef.l) + i;
      set_bit(ef.high, pos);
      if ((i & ((std::uint64_t{1} << kSelectShift) - 1)) == 0) word(ef.samples + (i >> kSelectShift), pos);
    }
  }
};

[[noreturn]] void refuse(const std::string& what) { throw CompactLevelError("compact level: " + what); }

// Set bits of x: the popcount instruction where the caller is compiled for it (the checks at open
// count the ones of every word they pass; the baseline target lacks the instruction).
template <bool Hw>
[[gnu::always_inline]] inline unsigned ones_in(std::uint64_t x) {
  if constexpr (Hw) {
    return static_cast<unsigned>(__builtin_popcountll(x));
  } else {
    return compact_detail::popcount64(x);
  }
}

// Checks the layout of one Elias-Fano sequence, a word at a time: exactly m set high bits, none
// past its length, every sample at the bit of its value. That is all select() and a cursor need to
// stay inside the high parts; the values themselves are check_values()'s.
template <bool Hw>
[[gnu::always_inline]] inline void check_elias_fano(const std::byte* blob, const EliasFanoLayout& ef,
                                                    const char* name) {
  const std::byte* high = blob + 8 * ef.high;
  const std::byte* samples = blob + 8 * ef.samples;
  const std::uint64_t n_words = words_for_bits(ef.high_bits);
  const unsigned tail = static_cast<unsigned>(ef.high_bits & 63);
  if (tail != 0 && (load64(high + 8 * (n_words - 1)) >> tail) != 0) {
    refuse(std::string(name) + ": set bits past the end of the high parts");
  }
  std::uint64_t ones = 0;  // set bits before word w
  std::uint64_t sampled = 0;  // the next value with a sample, a multiple of 64
  for (std::uint64_t w = 0; w < n_words; ++w) {
    const std::uint64_t bits = load64(high + 8 * w);
    const unsigned c = ones_in<Hw>(bits);
    if (ones + c > ef.m) refuse(std::string(name) + ": more than " + std::to_string(ef.m) + " values");
    for (; sampled < ones + c; sampled += std::uint64_t{1} << kSelectShift) {
      const std::uint64_t pos = w * 64 + compact_detail::select64(bits, static_cast<unsigned>(sampled - ones));
      if (load64(samples + 8 * (sampled >> kSelectShift)) != pos) {
        refuse(std::string(name) + ": wrong sample for value " + std::to_string(sampled));
      }
    }
    ones += c;
  }
  if (ones != ef.m) refuse(std::string(name) + ": " + std::to_string(ones) + " values, expected " + std::to_string(ef.m));
}

// Calls visit(i, value) for every value of a sequence that check_elias_fano() accepted, in order.
template <class Visit>
void walk_elias_fano(const compact_detail::EliasFano& ef, Visit&& visit) {
  if (ef.m == 0) return;
  compact_detail::EliasFanoCursor c(ef, 0);
  for (;;) {
    visit(c.index(), c.value());
    if (c.index() + 1 == ef.m) return;
    c.next();
  }
}

// Checks a bit vector of n bits and its per-block u32 table (set bits before the block when
// `ranks`, else the last set bit before the block); returns the set bits.
template <bool Hw>
[[gnu::always_inline]] inline std::uint64_t check_bits(const std::byte* blob, std::uint64_t bits, std::uint64_t table,
                                                       std::uint64_t n, bool ranks, const char* name) {
  const std::uint64_t n_words = words_for_bits(n);
  const unsigned tail = static_cast<unsigned>(n & 63);
  if (tail != 0 && (load64(blob + 8 * (bits + n_words - 1)) >> tail) != 0) {
    refuse(std::string(name) + ": set bits past the last node");
  }
  std::uint64_t ones = 0;
  std::uint64_t last = 0;
  for (std::uint64_t w = 0; w < n_words; ++w) {
    if (w % 4 == 0 && load32(blob + 8 * table + 4 * (w / 4)) != (ranks ? ones : last)) {
      refuse(std::string(name) + ": wrong entry for block " + std::to_string(w / 4));
    }
    const std::uint64_t word = load64(blob + 8 * (bits + w));
    ones += ones_in<Hw>(word);
    if (word != 0) last = w * 64 + 63 - static_cast<unsigned>(std::countl_zero(word));
  }
  return ones;
}

// Everything view() checks past the header: the count and run bit vectors with their tables, and
// the layout of both Elias-Fano sequences.
template <bool Hw>
[[gnu::always_inline]] inline void check_layout(const std::byte* b, const Layout& layout, std::uint64_t n,
                                                std::uint64_t escapes, CompactKeys key_code, bool has_children) {
  if (check_bits<Hw>(b, layout.escape_bits, layout.escape_ranks, n, true, "escape bits") != escapes) {
    refuse("escape bits disagree with the escape count");
  }
  if (key_code == CompactKeys::runs) {
    check_bits<Hw>(b, layout.run_bits, layout.run_samples, n, false, "run starts");
    if (n > 0 && (load64(b + 8 * layout.run_bits) & 1) == 0) refuse("run starts: node 0 does not start a run");
  }
  if (key_code != CompactKeys::packed) check_elias_fano<Hw>(b, layout.keys, "keys");
  if (has_children) check_elias_fano<Hw>(b, layout.pointers, "pointers");
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("popcnt")]] void check_layout_popcnt(const std::byte* b, const Layout& layout, std::uint64_t n,
                                                   std::uint64_t escapes, CompactKeys key_code, bool has_children) {
  check_layout<true>(b, layout, n, escapes, key_code, has_children);
}
#endif

void check_layout_any(const std::byte* b, const Layout& layout, std::uint64_t n, std::uint64_t escapes,
                      CompactKeys key_code, bool has_children) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("popcnt")) return check_layout_popcnt(b, layout, n, escapes, key_code, has_children);
#endif
  check_layout<false>(b, layout, n, escapes, key_code, has_children);
}

}  // namespace

std::vector<std::uint64_t> CompactLevel::encode(std::span<const TokenId> keys, std::span<const std::uint32_t> counts,
                                                std::span<const std::uint32_t> first_child, CompactKeys key_code) {
  const std::uint64_t n = keys.size();
  if (counts.size() != n) refuse("keys and counts differ in size");
  if (n >= kMaxNodes) refuse("too many nodes: " + std::to_string(n));
  const bool has_children = !first_child.empty();
  if (has_children) {
    if (first_child.size() != n + 1) refuse("first_child needs " + std::to_string(n + 1) + " entries");
    if (first_child[0] != 0) refuse("first_child does not start at 0");
    if (!std::is_sorted(first_child.begin(), first_child.end())) refuse("first_child is not monotone");
  }
  const std::uint64_t next_size = has_children ? first_child.back() : 0;

  // Counts: the most frequent one (the smallest of equals) is the common count; the others, in
  // ascending order, are the table.
  std::unordered_map<std::uint32_t, std::uint64_t> freq;
  for (const std::uint32_t c : counts) ++freq[c];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> by_value(freq.begin(), freq.end());
  std::sort(by_value.begin(), by_value.end());
  std::uint32_t common = 0;
  std::uint64_t common_freq = 0;
  for (const auto& [c, f] : by_value) {
    if (f > common_freq) {
      common = c;
      common_freq = f;
    }
  }
  std::vector<std::uint32_t> others;
  for (const auto& [c, f] : by_value) {
    if (c != common) others.push_back(c);
  }
  const unsigned width = others.size() <= 1 ? 0 : static_cast<unsigned>(std::bit_width(others.size() - 1));
  std::unordered_map<std::uint32_t, std::uint32_t> code;
  for (std::size_t c = 0; c < others.size(); ++c) code[others[c]] = static_cast<std::uint32_t>(c);
  const std::uint64_t escapes = n - common_freq;

  // Keys: the sums of the keys (prefix) and of the steps within ascending runs (runs).
  std::uint64_t prefix_last = 0, runs_last = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    prefix_last += keys[i];
    runs_last += (i > 0 && keys[i] > keys[i - 1]) ? std::uint64_t{keys[i]} - keys[i - 1] : std::uint64_t{keys[i]};
  }
  if (key_code == CompactKeys::smallest) {
    const auto key_words = [&](CompactKeys candidate, std::uint64_t last) {
      const Layout l(n, last, candidate, 0, false, 0, 0, 0);
      return l.words - l.run_bits;
    };
    // Runs must pay for their bit a node in speed too: they win only by more than that bit.
    key_code = 64 * key_words(CompactKeys::runs, runs_last) + n < 64 * key_words(CompactKeys::prefix, prefix_last)
                   ? CompactKeys::runs
                   : CompactKeys::prefix;
  }
  if (key_code != CompactKeys::runs && key_code != CompactKeys::prefix && key_code != CompactKeys::packed) {
    refuse("unknown key code");
  }
  const bool runs = key_code == CompactKeys::runs;
  const std::uint64_t key_last = key_code == CompactKeys::packed ? 0 : runs ? runs_last : prefix_last;
  unsigned key_width = 0;
  if (key_code == CompactKeys::packed) {
    for (const TokenId k : keys) key_width = std::max(key_width, static_cast<unsigned>(std::bit_width(k)));
  }

  const Layout layout(n, key_last, key_code, key_width, has_children, next_size, escapes, width);
  std::vector<std::uint64_t> blob(layout.words, 0);
  Writer out{blob};
  out.u32(0, kMagic);
  out.u32(4, has_children ? 1 : 0);
  out.u64(8, n);
  out.u64(16, key_last);
  out.u64(24, next_size);
  out.u64(32, escapes);
  out.u32(40, width);
  out.u32(44, static_cast<std::uint32_t>(key_code) | key_width << 8);
  out.u64(48, 8 * layout.words);

  out.u32(8 * layout.table, common);
  for (std::size_t c = 0; c < others.size(); ++c) out.u32(8 * layout.table + 4 * (1 + c), others[c]);
  for (std::uint64_t i = 0, e = 0; i < n; ++i) {
    if (counts[i] == common) continue;
    out.set_bit(layout.escape_bits, i);
    out.put_bits(layout.escape_codes, e++ * width, width, code[counts[i]]);
  }
  out.ranks(layout.escape_bits, layout.escape_ranks, n);
  std::uint64_t last_start = 0;
  for (std::uint64_t i = 0; i < n && runs; ++i) {
    if ((i & ((std::uint64_t{1} << kSampleShift) - 1)) == 0) {
      out.u32(8 * layout.run_samples + 4 * (i >> kSampleShift), static_cast<std::uint32_t>(last_start));
    }
    if (i == 0 || keys[i] <= keys[i - 1]) {
      out.set_bit(layout.run_bits, i);
      last_start = i;
    }
  }
  if (key_code == CompactKeys::packed) {
    for (std::uint64_t i = 0; i < n; ++i) out.put_bits(layout.packed_keys, i * key_width, key_width, keys[i]);
  } else {
    std::uint64_t sum = 0;
    out.elias_fano(layout.keys, [&](std::uint64_t i) {
      sum += (runs && i > 0 && keys[i] > keys[i - 1]) ? std::uint64_t{keys[i]} - keys[i - 1] : std::uint64_t{keys[i]};
      return sum;
    });
  }
  out.elias_fano(layout.pointers, [&](std::uint64_t i) { return std::uint64_t{first_child[i]}; });
  return blob;
}

CompactLevel CompactLevel::view(std::span<const std::byte> blob, std::size_t next_level_size) {
  const std::byte* b = blob.data();
  if (blob.size() < kHeaderBytes) refuse("blob of " + std::to_string(blob.size()) + " bytes is shorter than its header");
  if (reinterpret_cast<std::uintptr_t>(b) % 8 != 0) refuse("blob is not 8-byte aligned");
  if (load32(b) != kMagic) refuse("bad magic");
  const std::uint32_t flags = load32(b + 4);
  if (flags > 1) refuse("unknown flags " + std::to_string(flags));
  const bool has_children = flags == 1;
  const std::uint64_t n = load64(b + 8);
  const std::uint64_t key_last = load64(b + 16);
  const std::uint64_t next_size = load64(b + 24);
  const std::uint64_t escapes = load64(b + 32);
  const std::uint32_t width = load32(b + 40);
  const std::uint32_t key_field = load32(b + 44);
  const auto key_code = static_cast<CompactKeys>(key_field & 0xFF);
  const unsigned key_width = key_field >> 8;
  if (key_code != CompactKeys::runs && key_code != CompactKeys::prefix && key_code != CompactKeys::packed) {
    refuse("unknown key code " + std::to_string(key_field & 0xFF));
  }
  if (key_code == CompactKeys::packed ? key_width > 16 || key_last != 0 : key_width != 0) {
    refuse("key width " + std::to_string(key_width) + " or last key value does not fit the key code");
  }
  if (load64(b + 56) != 0) refuse("reserved header fields are not zero");
  if (load64(b + 48) != blob.size()) refuse("blob size " + std::to_string(blob.size()) + " differs from its header's");
  if (n >= kMaxNodes) refuse("node count " + std::to_string(n) + " out of range");
  if (key_last > n * kMaxKey) refuse("last key value " + std::to_string(key_last) + " out of range");
  if (has_children ? next_size != next_level_size : next_size != 0) {
    refuse("next level size " + std::to_string(next_size) + ", expected " +
           std::to_string(has_children ? next_level_size : 0));
  }
  if (next_size >= kMaxNodes) refuse("next level size " + std::to_string(next_size) + " out of range");
  if (escapes > n) refuse("escape count " + std::to_string(escapes) + " above the node count");
  if (width > 32) refuse("count code width " + std::to_string(width) + " above 32");
  const Layout layout(n, key_last, key_code, key_width, has_children, next_size, escapes, width);
  if (8 * layout.words != blob.size()) refuse("blob size " + std::to_string(blob.size()) + " does not fit its header");

  check_layout_any(b, layout, n, escapes, key_code, has_children);
  const std::byte* run_bits = b + 8 * layout.run_bits;

  CompactLevel level;
  level.n_ = n;
  level.has_children_ = has_children;
  level.key_code_ = key_code;
  level.key_width_ = key_width;
  level.packed_keys_ = b + 8 * layout.packed_keys;
  level.width_ = width;
  level.count_table_ = b + 8 * layout.table;
  level.common_count_ = load32(level.count_table_);
  level.escape_bits_ = b + 8 * layout.escape_bits;
  level.escape_ranks_ = b + 8 * layout.escape_ranks;
  level.escape_codes_ = b + 8 * layout.escape_codes;
  level.run_bits_ = run_bits;
  level.run_samples_ = b + 8 * layout.run_samples;
  const auto ef = [&](const EliasFanoLayout& l) {
    return compact_detail::EliasFano{b + 8 * l.low, b + 8 * l.high, b + 8 * l.samples, l.m, l.l};
  };
  level.keys_ = ef(layout.keys);
  level.pointers_ = ef(layout.pointers);
  level.key_last_ = key_last;
  level.next_size_ = static_cast<std::uint32_t>(next_size);
  level.blob_ = b;
  level.bytes_ = blob.size();
  level.parts_.header = kHeaderBytes;
  level.parts_.counts = 8 * (layout.run_bits - layout.table);
  level.parts_.keys = 8 * (layout.pointers.low - layout.run_bits);
  level.parts_.pointers = 8 * (layout.pointers.end - layout.pointers.low);
  // The ends of the pointers, two selects; the order between them is check_values()'s, and
  // children() keeps every range inside [0, P] meanwhile.
  if (has_children && (level.pointers_.get(0) != 0 || level.pointers_.get(n) != next_size)) {
    refuse("pointers: do not run from 0 to the next level size");
  }
  return level;
}

void CompactLevel::check_values() const {
  const bool runs = key_code_ == CompactKeys::runs;
  std::uint64_t prev = 0;
  std::uint64_t base = 0;
  if (key_code_ != CompactKeys::packed) {
    walk_elias_fano(keys_, [&](std::uint64_t i, std::uint64_t v) {
      const bool start = !runs || ((load64(run_bits_ + 8 * (i >> 6)) >> (i & 63)) & 1) != 0;
      if (start) {
        base = prev;
        if (v < prev) refuse("keys: sequence decreases at node " + std::to_string(i));
      } else if (v <= prev) {
        refuse("keys: not ascending at node " + std::to_string(i));
      }
      if (v - base > kMaxKey) refuse("keys: key above 65535 at node " + std::to_string(i));
      prev = v;
    });
  }
  if (prev != key_last_) refuse("keys: last value differs from the header's");
  if (has_children_) {
    prev = 0;
    walk_elias_fano(pointers_, [&](std::uint64_t i, std::uint64_t v) {
      if (v < prev || (i == 0 && v != 0)) refuse("pointers: not monotone from 0 at node " + std::to_string(i));
      prev = v;
    });
    if (prev != next_size_) refuse("pointers: the last one is not the next level size");
  }
}

std::uint32_t CompactLevel::lower_bound(NodeRange r, TokenId key) const {
  if (r.begin >= r.end) return r.end;
  std::uint64_t lo = r.begin;
  std::uint64_t hi = r.end;
  if (key_code_ != CompactKeys::runs) {
    if (hi - lo > kShortWalk) {
      const TokenId first = this->key(r.begin);
      const TokenId last = this->key(r.end - 1);
      if (key <= first) return r.begin;
      if (key > last) return r.end;
      if (std::uint32_t{last} - first == r.end - 1 - r.begin) return r.begin + (std::uint32_t{key} - first);  // consecutive keys
    }
    // Invariant: key(lo - 1) < key (or lo = begin), key(hi) >= key (or hi = end).
    const std::uint64_t window = key_code_ == CompactKeys::packed ? 0 : kShortWalk;
    while (hi - lo > window) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (this->key(static_cast<std::uint32_t>(mid)) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == hi) return static_cast<std::uint32_t>(lo);
    // Prefix code: the keys are the steps of the sequence, walked from the value before lo.
    compact_detail::EliasFanoCursor c(keys_, lo == 0 ? 0 : lo - 1);
    std::uint64_t before = 0;
    if (lo > 0) {
      before = c.value();
      c.next();
    }
    for (;;) {
      const std::uint64_t v = c.value();
      if (v - before >= key) return static_cast<std::uint32_t>(c.index());
      if (c.index() + 1 == hi) return static_cast<std::uint32_t>(hi);
      before = v;
      c.next();
    }
  }
  const std::uint64_t s = run_start(r.begin);
  // One walk from the value before the run to the range when they are close (the usual case: a
  // sibling range begins a run), else two selects.
  std::uint64_t base = 0;
  std::optional<compact_detail::EliasFanoCursor> cursor;
  if (s > 0 && r.begin - s < kShortWalk) {
    cursor.emplace(keys_, s - 1);
    base = cursor->value();
    while (cursor->index() < r.begin) cursor->next();
  } else {
    if (s > 0) base = keys_.get(s - 1);
    cursor.emplace(keys_, r.begin);
  }
  const std::uint64_t target = base + key;
  // Inside a run the sequence ascends strictly, so the answer is the first j with seq[j] >= target.
  if (hi - lo > kShortWalk) {
    const std::uint64_t first = cursor->value();
    const std::uint64_t last = keys_.get(hi - 1);
    if (target <= first) return r.begin;
    if (target > last) return r.end;
    if (last - first == hi - 1 - lo) return static_cast<std::uint32_t>(lo + (target - first));  // consecutive keys
    // Invariant: seq[lo - 1] < target (or lo = begin), seq[hi] >= target (or hi = end).
    while (hi - lo > kShortWalk) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (keys_.get(mid) < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == hi) return static_cast<std::uint32_t>(lo);
    cursor.emplace(keys_, lo);
  }
  for (compact_detail::EliasFanoCursor& c = *cursor;;) {
    if (c.value() >= target) return static_cast<std::uint32_t>(c.index());
    if (c.index() + 1 == hi) return static_cast<std::uint32_t>(hi);
    c.next();
  }
}

void CompactLevel::keys(NodeRange r, TokenId* out) const {
  if (r.begin >= r.end) return;
  if (key_code_ == CompactKeys::packed) {
    for (std::uint64_t j = r.begin; j < r.end; ++j) {
      *out++ = static_cast<TokenId>(compact_detail::read_bits(packed_keys_, j * key_width_, key_width_));
    }
    return;
  }
  if (key_code_ == CompactKeys::prefix) {
    compact_detail::EliasFanoCursor c(keys_, r.begin == 0 ? 0 : r.begin - 1);
    std::uint64_t before = 0;
    if (r.begin > 0) {
      before = c.value();
      c.next();
    }
    for (;;) {
      const std::uint64_t v = c.value();
      *out++ = static_cast<TokenId>(v - before);
      if (c.index() + 1 == r.end) return;
      before = v;
      c.next();
    }
  }
  const std::uint64_t s = run_start(r.begin);
  // One walk from the value before the run when the range begins at or near the run's start (the
  // usual case), else two selects.
  std::uint64_t base = 0;
  std::uint64_t prev = 0;
  compact_detail::EliasFanoCursor c(keys_, s > 0 && r.begin - s < kShortWalk ? s - 1 : r.begin);
  if (c.index() < r.begin) {
    base = c.value();
    while (c.index() < r.begin) c.next();
  } else if (s > 0) {
    base = keys_.get(s - 1);
  }
  for (std::uint64_t j = r.begin;; c.next()) {
    const std::uint64_t v = c.value();
    if (j != r.begin && ((compact_detail::load64(run_bits_ + 8 * (j >> 6)) >> (j & 63)) & 1) != 0) base = prev;
    *out++ = static_cast<TokenId>(v - base);
    prev = v;
    if (++j == r.end) return;
  }
}

void CompactLevel::counts(NodeRange r, std::uint32_t* out) const {
  if (r.begin >= r.end) return;
  std::uint64_t e = escape_rank(r.begin);
  for (std::uint64_t j = r.begin; j < r.end; ++j) {
    if (((compact_detail::load64(escape_bits_ + 8 * (j >> 6)) >> (j & 63)) & 1) == 0) {
      *out++ = common_count_;
    } else {
      const std::uint64_t code = compact_detail::read_bits(escape_codes_, e++ * width_, width_);
      *out++ = load32(count_table_ + 4 * (1 + code));
    }
  }
}

void check_sibling_order(const CompactLevel& parent, const CompactLevel& child) {
  if (!parent.has_children() || parent.first_child(static_cast<std::uint32_t>(parent.size())) != child.size()) {
    refuse("the parent's pointers do not end at the child level's size");
  }
  const std::uint64_t n = child.size();
  if (n == 0) return;
  // The parent's pointers in order; the last is n, above every j below, so the walk stays inside.
  compact_detail::EliasFanoCursor ptr(parent.pointers_, 0);
  std::uint64_t boundary = ptr.value();
  const auto advance_to = [&](std::uint64_t j) {
    while (boundary < j) {
      ptr.next();
      boundary = ptr.value();
    }
  };
  if (child.key_code_ == CompactKeys::runs) {
    // Every run start after node 0 must begin a sibling range: be one of the parent's pointers.
    for (std::uint64_t w = 0; w < words_for_bits(n); ++w) {
      std::uint64_t bits = load64(child.run_bits_ + 8 * w);
      if (w == 0) bits &= ~std::uint64_t{1};
      while (bits != 0) {
        const std::uint64_t j = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        bits &= bits - 1;
        advance_to(j);
        if (boundary != j) refuse("a sibling range straddles two key runs at node " + std::to_string(j));
      }
    }
    return;
  }
  // Decode the keys in blocks; a node that does not begin a range must have a larger key than the one before.
  constexpr std::uint32_t kBlock = 4096;
  std::vector<TokenId> keys(kBlock + 1);
  TokenId before = 0;
  for (std::uint64_t begin = 0; begin < n; begin += kBlock) {
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, begin + kBlock));
    child.keys({static_cast<std::uint32_t>(begin), end}, keys.data());
    for (std::uint64_t j = begin; j < end; ++j) {
      const TokenId k = keys[j - begin];
      advance_to(j);
      if (j > 0 && boundary != j && k <= before) {
        refuse("keys do not ascend within the sibling range at node " + std::to_string(j));
      }
      before = k;
    }
  }
}

}  // namespace corvela
