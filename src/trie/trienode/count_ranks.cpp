// CountRanks: building the ranks, checking them at view time, and reading ranges.
#include "trie/trienode/count_ranks.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <utility>

#include "trie/trienode/succinct_build.hpp"

namespace corvela {
namespace {

using namespace compact_detail;

// Word offsets of the parts in the region.
struct CountsLayout {
  std::uint64_t table = 0, escape_bits, escape_ranks, escape_codes, end;
  // Each part starts on the word where the previous one ends, so save() and view() agree on every
  // offset. The shift is defined only for widths below 64, so fields read from a header need
  // check_fields() first.
  CountsLayout(std::uint64_t n, std::uint64_t escapes, unsigned width) {
    escape_bits = table + words_for_u32(1 + (std::uint64_t{1} << width));
    escape_ranks = escape_bits + words_for_bits(n);
    escape_codes = escape_ranks + words_for_u32(blocks(n));
    end = escape_codes + words_for_bits(escapes * width);
  }
};

}  // namespace

// Only the span is kept, so the counts must outlive the builder until save() has run.
CountRanks::Builder::Builder(std::span<const std::uint32_t> counts) : counts_(counts) {
  // The most frequent count (the smallest of equals) is the common count; the others, in
  // ascending order, are the table.
  std::unordered_map<std::uint32_t, std::uint64_t> freq;
  for (const std::uint32_t c : counts) ++freq[c];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> by_value(freq.begin(), freq.end());
  // Sorting makes the result independent of the map's iteration order.
  std::sort(by_value.begin(), by_value.end());
  std::uint64_t common_freq = 0;
  for (const auto& [c, f] : by_value) {
    // The strict comparison keeps the smaller count on a tie: for 3, 1, 3, 1, 7 the common count
    // is 1, the others are 3 and 7, the width is 1 and the escapes are 3.
    if (f > common_freq) {
      common_ = c;
      common_freq = f;
    }
  }
  for (const auto& [c, f] : by_value) {
    if (c != common_) others_.push_back(c);
  }
  // The largest code is size - 1, so 5 others need bit_width(4) = 3 bits. The guard also keeps an
  // empty table from wrapping below zero.
  width_ = others_.size() <= 1 ? 0 : static_cast<std::uint32_t>(std::bit_width(others_.size() - 1));
  escapes_ = counts.size() - common_freq;
}

std::uint64_t CountRanks::Builder::words() const { return CountRanks::words(counts_.size(), fields()); }

void CountRanks::Builder::save(std::span<std::uint64_t> out) const {
  const std::uint64_t n = counts_.size();
  const CountsLayout layout(n, escapes_, width_);
  Writer w{out};
  w.u32(8 * layout.table, common_);
  for (std::size_t c = 0; c < others_.size(); ++c) w.u32(8 * layout.table + 4 * (1 + c), others_[c]);
  std::unordered_map<std::uint32_t, std::uint32_t> code;
  for (std::size_t c = 0; c < others_.size(); ++c) code[others_[c]] = static_cast<std::uint32_t>(c);
  for (std::uint64_t i = 0, e = 0; i < n; ++i) {
    if (counts_[i] == common_) continue;
    w.set_bit(layout.escape_bits, i);
    // e moves only on escaped nodes, so a code's position equals the number of escape bits set
    // before its node, which is what escape_rank() returns.
    w.put_bits(layout.escape_codes, e++ * width_, width_, code[counts_[i]]);
  }
  w.ranks(layout.escape_bits, layout.escape_ranks, n);
}

std::uint64_t CountRanks::words(std::uint64_t n, const Fields& f) { return CountsLayout(n, f.escapes, f.width).end; }

void CountRanks::check_fields(std::uint64_t n, const Fields& f) {
  if (f.escapes > n) refuse("escape count " + std::to_string(f.escapes) + " above the node count");
  if (f.width > 32) refuse("count code width " + std::to_string(f.width) + " above 32");
}

CountRanks CountRanks::view(const std::byte* region, std::uint64_t n, const Fields& f) {
  const CountsLayout layout(n, f.escapes, f.width);
  checked([&](auto hw) __attribute__((always_inline)) {
    // The code area is sized by f.escapes, so a different number of set bits would let a rank
    // point outside it.
    if (check_bits<decltype(hw)::value>(region, layout.escape_bits, layout.escape_ranks, n, true, "escape bits") !=
        f.escapes) {
      refuse("escape bits disagree with the escape count");
    }
  });
  CountRanks c;
  c.width_ = f.width;
  c.count_table_ = region + 8 * layout.table;
  c.common_count_ = load32(c.count_table_);
  c.escape_bits_ = region + 8 * layout.escape_bits;
  c.escape_ranks_ = region + 8 * layout.escape_ranks;
  c.escape_codes_ = region + 8 * layout.escape_codes;
  c.bytes_ = 8 * layout.end;
  return c;
}

void CountRanks::get(NodeRange r, std::uint32_t* out) const {
  // An empty range may begin at n, where escape_rank() could read past the escape bits.
  if (r.begin >= r.end) return;
  // One rank serves the whole range; after that each set bit advances e by one.
  std::uint64_t e = escape_rank(r.begin);
  for (std::uint64_t j = r.begin; j < r.end; ++j) {
    if (((load64(escape_bits_ + 8 * (j >> 6)) >> (j & 63)) & 1) == 0) {
      *out++ = common_count_;
    } else {
      const std::uint64_t code = read_bits(escape_codes_, e++ * width_, width_);
      *out++ = load32(count_table_ + 4 * (1 + code));
    }
  }
}

}  // namespace corvela
