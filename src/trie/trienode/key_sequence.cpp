// KeySequence: building the three codes, checking them at view time, and the range reads.
#include "trie/trienode/key_sequence.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "trie/trienode/succinct_build.hpp"

namespace corvela {
namespace {

using namespace compact_detail;
using key_codes::kShortWalk;

constexpr std::uint64_t kMaxKey = 65535;

// Word offsets of the parts in the region.
struct KeysLayout {
  std::uint64_t run_bits = 0, run_samples, packed_keys, end;
  EliasFanoLayout sequence;
  KeysLayout(std::uint64_t n, const KeySequence::Fields& f) {
    const bool runs = f.code == CompactKeys::runs;
    run_samples = run_bits + (runs ? words_for_bits(n) : 0);
    const std::uint64_t at = run_samples + (runs ? words_for_u32(blocks(n)) : 0);
    if (f.code != CompactKeys::packed) sequence = EliasFanoLayout(n, f.last, at);
    packed_keys = f.code == CompactKeys::packed ? at : sequence.end;
    end = packed_keys + (f.code == CompactKeys::packed ? words_for_bits(n * f.width) : 0);
  }
};

// The step of the runs sequence at node i: the key at a run start, else its rise over the key before.
std::uint64_t run_step(std::span<const TokenId> keys, std::uint64_t i) {
  return (i > 0 && keys[i] > keys[i - 1]) ? std::uint64_t{keys[i]} - keys[i - 1] : std::uint64_t{keys[i]};
}

// The part of a lower_bound that reads keys one at a time: the ends of a long range, then halving
// [lo, hi) until it is at most `window` long. Returns the answer once known, else leaves it in [lo, hi).
template <class Code>
std::optional<std::uint32_t> narrow(const Code& code, NodeRange r, TokenId key, std::uint64_t window,
                                    std::uint64_t& lo, std::uint64_t& hi) {
  if (hi - lo > kShortWalk) {
    const TokenId first = code.get(r.begin);
    const TokenId last = code.get(r.end - 1);
    if (key <= first) return r.begin;
    if (key > last) return r.end;
    if (std::uint32_t{last} - first == r.end - 1 - r.begin) return r.begin + (std::uint32_t{key} - first);  // consecutive keys
  }
  // Invariant: key(lo - 1) < key (or lo = begin), key(hi) >= key (or hi = end).
  while (hi - lo > window) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (code.get(static_cast<std::uint32_t>(mid)) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == hi) return static_cast<std::uint32_t>(lo);
  return std::nullopt;
}

}  // namespace

namespace key_codes {

std::uint32_t Packed::lower_bound(NodeRange r, TokenId key) const {
  if (r.begin >= r.end) return r.end;
  std::uint64_t lo = r.begin, hi = r.end;
  return *narrow(*this, r, key, 0, lo, hi);
}

void Packed::get(NodeRange r, TokenId* out) const {
  for (std::uint64_t j = r.begin; j < r.end; ++j) {
    *out++ = static_cast<TokenId>(read_bits(words_, j * width_, width_));
  }
}

std::uint32_t Prefix::lower_bound(NodeRange r, TokenId key) const {
  if (r.begin >= r.end) return r.end;
  std::uint64_t lo = r.begin, hi = r.end;
  if (const std::optional<std::uint32_t> j = narrow(*this, r, key, kShortWalk, lo, hi)) return *j;
  // The keys are the steps of the sequence, walked from the value before lo.
  EliasFanoCursor c(seq_, lo == 0 ? 0 : lo - 1);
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

void Prefix::get(NodeRange r, TokenId* out) const {
  if (r.begin >= r.end) return;
  EliasFanoCursor c(seq_, r.begin == 0 ? 0 : r.begin - 1);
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

std::uint32_t Runs::lower_bound(NodeRange r, TokenId key) const {
  if (r.begin >= r.end) return r.end;
  std::uint64_t lo = r.begin;
  std::uint64_t hi = r.end;
  const std::uint64_t s = run_start(r.begin);
  // One walk from the value before the run to the range when they are close (the usual case: a
  // sibling range begins a run), else two selects.
  std::uint64_t base = 0;
  std::optional<EliasFanoCursor> cursor;
  if (s > 0 && r.begin - s < kShortWalk) {
    cursor.emplace(seq_, s - 1);
    base = cursor->value();
    while (cursor->index() < r.begin) cursor->next();
  } else {
    if (s > 0) base = seq_.get(s - 1);
    cursor.emplace(seq_, r.begin);
  }
  const std::uint64_t target = base + key;
  // Inside a run the sequence ascends strictly, so the answer is the first j with seq[j] >= target.
  if (hi - lo > kShortWalk) {
    const std::uint64_t first = cursor->value();
    const std::uint64_t last = seq_.get(hi - 1);
    if (target <= first) return r.begin;
    if (target > last) return r.end;
    if (last - first == hi - 1 - lo) return static_cast<std::uint32_t>(lo + (target - first));  // consecutive keys
    // Invariant: seq[lo - 1] < target (or lo = begin), seq[hi] >= target (or hi = end).
    while (hi - lo > kShortWalk) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (seq_.get(mid) < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == hi) return static_cast<std::uint32_t>(lo);
    cursor.emplace(seq_, lo);
  }
  for (EliasFanoCursor& c = *cursor;;) {
    if (c.value() >= target) return static_cast<std::uint32_t>(c.index());
    if (c.index() + 1 == hi) return static_cast<std::uint32_t>(hi);
    c.next();
  }
}

void Runs::get(NodeRange r, TokenId* out) const {
  if (r.begin >= r.end) return;
  const std::uint64_t s = run_start(r.begin);
  // One walk from the value before the run when the range begins at or near the run's start (the
  // usual case), else two selects.
  std::uint64_t base = 0;
  std::uint64_t prev = 0;
  EliasFanoCursor c(seq_, s > 0 && r.begin - s < kShortWalk ? s - 1 : r.begin);
  if (c.index() < r.begin) {
    base = c.value();
    while (c.index() < r.begin) c.next();
  } else if (s > 0) {
    base = seq_.get(s - 1);
  }
  for (std::uint64_t j = r.begin;; c.next()) {
    const std::uint64_t v = c.value();
    if (j != r.begin && starts_run(j)) base = prev;
    *out++ = static_cast<TokenId>(v - base);
    prev = v;
    if (++j == r.end) return;
  }
}

}  // namespace key_codes

KeySequence::Builder::Builder(std::span<const TokenId> keys, CompactKeys code) : keys_(keys) {
  const std::uint64_t n = keys.size();
  // The sums of the keys (prefix) and of the steps within ascending runs (runs).
  std::uint64_t prefix_last = 0, runs_last = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    prefix_last += keys[i];
    runs_last += run_step(keys, i);
  }
  if (code == CompactKeys::smallest) {
    // Runs must pay for their bit a node in speed too: they win only by more than that bit.
    code = 64 * KeySequence::words(n, {CompactKeys::runs, 0, runs_last}) + n <
                   64 * KeySequence::words(n, {CompactKeys::prefix, 0, prefix_last})
               ? CompactKeys::runs
               : CompactKeys::prefix;
  }
  if (code != CompactKeys::runs && code != CompactKeys::prefix && code != CompactKeys::packed) {
    refuse("unknown key code");
  }
  fields_.code = code;
  fields_.last = code == CompactKeys::packed ? 0 : code == CompactKeys::runs ? runs_last : prefix_last;
  if (code == CompactKeys::packed) {
    for (const TokenId k : keys) fields_.width = std::max(fields_.width, static_cast<unsigned>(std::bit_width(k)));
  }
}

void KeySequence::Builder::save(std::span<std::uint64_t> out) const {
  const std::uint64_t n = keys_.size();
  const KeysLayout layout(n, fields_);
  Writer w{out};
  const bool runs = fields_.code == CompactKeys::runs;
  std::uint64_t last_start = 0;
  for (std::uint64_t i = 0; i < n && runs; ++i) {
    if ((i & ((std::uint64_t{1} << kSampleShift) - 1)) == 0) {
      w.u32(8 * layout.run_samples + 4 * (i >> kSampleShift), static_cast<std::uint32_t>(last_start));
    }
    if (i == 0 || keys_[i] <= keys_[i - 1]) {
      w.set_bit(layout.run_bits, i);
      last_start = i;
    }
  }
  if (fields_.code == CompactKeys::packed) {
    for (std::uint64_t i = 0; i < n; ++i) w.put_bits(layout.packed_keys, i * fields_.width, fields_.width, keys_[i]);
    return;
  }
  std::uint64_t sum = 0;
  w.elias_fano(layout.sequence, [&](std::uint64_t i) {
    sum += runs ? run_step(keys_, i) : std::uint64_t{keys_[i]};
    return sum;
  });
}

std::uint64_t KeySequence::words(std::uint64_t n, const Fields& f) { return KeysLayout(n, f).end; }

void KeySequence::check_fields(std::uint64_t n, const Fields& f) {
  if (f.code != CompactKeys::runs && f.code != CompactKeys::prefix && f.code != CompactKeys::packed) {
    refuse("unknown key code " + std::to_string(static_cast<unsigned>(f.code)));
  }
  if (f.code == CompactKeys::packed ? f.width > 16 || f.last != 0 : f.width != 0) {
    refuse("key width " + std::to_string(f.width) + " or last key value does not fit the key code");
  }
  if (f.last > n * kMaxKey) refuse("last key value " + std::to_string(f.last) + " out of range");
}

KeySequence KeySequence::view(const std::byte* region, std::uint64_t n, const Fields& f) {
  const KeysLayout layout(n, f);
  checked([&](auto hw) __attribute__((always_inline)) {
    constexpr bool kHw = decltype(hw)::value;
    if (f.code == CompactKeys::runs) {
      check_bits<kHw>(region, layout.run_bits, layout.run_samples, n, false, "run starts");
      if (n > 0 && (load64(region + 8 * layout.run_bits) & 1) == 0) refuse("run starts: node 0 does not start a run");
    }
    if (f.code != CompactKeys::packed) check_elias_fano<kHw>(region, layout.sequence, "keys");
  });
  KeySequence k;
  k.code_ = f.code;
  k.last_ = f.last;
  k.bytes_ = 8 * layout.end;
  k.seq_ = layout.sequence.at(region);
  k.packed_ = key_codes::Packed(region + 8 * layout.packed_keys, f.width);
  k.prefix_ = key_codes::Prefix(k.seq_);
  k.runs_ = key_codes::Runs(k.seq_, region + 8 * layout.run_bits, region + 8 * layout.run_samples);
  return k;
}

void KeySequence::check_values() const {
  const bool runs = code_ == CompactKeys::runs;
  std::uint64_t prev = 0;
  std::uint64_t base = 0;
  if (code_ != CompactKeys::packed) {
    walk_elias_fano(seq_, [&](std::uint64_t i, std::uint64_t v) {
      const bool start = !runs || runs_.starts_run(i);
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
  if (prev != last_) refuse("keys: last value differs from the header's");
}

}  // namespace corvela
