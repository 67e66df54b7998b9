// PointerSequence: building it, checking it at view time and whole.
#include "trie/trienode/pointer_sequence.hpp"

#include <string>

#include "trie/trienode/succinct_build.hpp"

namespace corvela {
namespace {

using namespace compact_detail;

constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << 32;  // node indices are u32

// Building, sizing and viewing all take their layout from here, so they agree on where the parts
// lie. n nodes need n + 1 pointers, the last one closing the final node's range.
EliasFanoLayout layout_of(std::uint64_t n, const PointerSequence::Fields& f) {
  return f.present ? EliasFanoLayout(n + 1, f.next_size, 0) : EliasFanoLayout();
}

}  // namespace

// Keeps only a span, so the caller's array must outlive save(). With n = 3, {0, 2, 2, 5} passes:
// the equal neighbours are a node without children.
PointerSequence::Builder::Builder(std::span<const std::uint32_t> first_child, std::uint64_t n)
    : first_child_(first_child), n_(n) {
  if (first_child.empty()) return;
  if (first_child.size() != n + 1) refuse("first_child needs " + std::to_string(n + 1) + " entries");
  if (first_child[0] != 0) refuse("first_child does not start at 0");
  if (!std::is_sorted(first_child.begin(), first_child.end())) refuse("first_child is not monotone");
}

void PointerSequence::Builder::save(std::span<std::uint64_t> out) const {
  if (first_child_.empty()) return;
  Writer w{out};
  w.elias_fano(layout_of(n_, fields()), [&](std::uint64_t i) { return std::uint64_t{first_child_[i]}; });
}

std::uint64_t PointerSequence::words(std::uint64_t n, const Fields& f) { return layout_of(n, f).end; }

void PointerSequence::check_fields(const Fields& f, std::size_t next_level_size) {
  if (f.present ? f.next_size != next_level_size : f.next_size != 0) {
    refuse("next level size " + std::to_string(f.next_size) + ", expected " +
           std::to_string(f.present ? next_level_size : 0));
  }
  // Keeps the narrowing of next_size to 32 bits in view() lossless.
  if (f.next_size >= kMaxNodes) refuse("next level size " + std::to_string(f.next_size) + " out of range");
}

PointerSequence PointerSequence::view(const std::byte* region, std::uint64_t n, const Fields& f) {
  const EliasFanoLayout layout = layout_of(n, f);
  PointerSequence p;
  p.seq_ = layout.at(region);
  p.next_size_ = static_cast<std::uint32_t>(f.next_size);
  p.bytes_ = 8 * layout.end;
  if (!f.present) return p;
  // Must come before the get() calls below: select() scans words until it meets enough set bits
  // and has no bound of its own.
  checked([&](auto hw) __attribute__((always_inline)) {
    check_elias_fano<decltype(hw)::value>(region, layout, "pointers");
  });
  // The ends, two selects; the order between them is check_values()'s, and the reads clamp
  // every range inside [0, P] meanwhile.
  if (p.seq_.get(0) != 0 || p.seq_.get(n) != f.next_size) refuse("pointers: do not run from 0 to the next level size");
  return p;
}

// Catches what view() lets through: 0, 3, 2, 5 with P = 5 has the right ends but is refused here
// at node 2. Until then range(1) clamps to the empty {3, 3}.
void PointerSequence::check_values() const {
  // A default sequence, as at the deepest level, has nothing to walk.
  if (seq_.m == 0) return;
  std::uint64_t prev = 0;
  walk_elias_fano(seq_, [&](std::uint64_t i, std::uint64_t v) {
    if (v < prev || (i == 0 && v != 0)) refuse("pointers: not monotone from 0 at node " + std::to_string(i));
    prev = v;
  });
  if (prev != next_size_) refuse("pointers: the last one is not the next level size");
}

}  // namespace corvela
