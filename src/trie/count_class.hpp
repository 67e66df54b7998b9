// Count classes: the three groups a follower's count falls in for the Kneser-Ney statistics.
// A fact about counts, so it sits with the trie that holds them; the follower statistics and the
// smoothing kinds above read it from here.
#pragma once

#include <cstdint>

namespace corvela::kernel {

// Class bits of a follower: it follows some matched node as a child of count exactly 1, exactly 2,
// or any other count (3 and more, and the 0 of pre-made root children). A token that follows
// several nodes may carry several bits; bits of disjoint node sets combine by union.
inline constexpr std::uint8_t kOnce = 1, kTwice = 2, kOther = 4;

// The class bit of one child count.
constexpr std::uint8_t count_class(std::uint64_t c) { return c == 1 ? kOnce : c == 2 ? kTwice : kOther; }

}  // namespace corvela::kernel
