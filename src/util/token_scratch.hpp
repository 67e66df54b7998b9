// Per-thread tables with one entry per token id, all zero between calls: a gather sums counts
// into `sums`, lists a key the first time it touches it and resets the entries it listed before
// it returns, so a call costs what it touches, not the vocabulary.
#pragma once

#include <cstdint>
#include <vector>

#include "util/types.hpp"

namespace corvela::token_scratch {

// The bit of a `seen` entry that says its key is listed; the bits below it hold the key's
// count classes.
inline constexpr std::uint8_t kListed = 8;

// Sizes the tables on a thread's first use (zeroed), and leaves them as they are after that.
inline void ready(std::vector<std::uint32_t>& sums, std::vector<std::uint8_t>& seen) {
  if (!sums.empty()) return;
  sums.assign(kTokenIdCount, 0);
  seen.assign(kTokenIdCount, 0);
}

}  // namespace corvela::token_scratch
