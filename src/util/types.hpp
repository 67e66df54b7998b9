// Basic value types shared by every part of corvela.
#pragma once

#include <cstdint>

namespace corvela {

// A token id. Every id of a training sequence or history fits in 16 bits.
using TokenId = std::uint16_t;

// Number of distinct token ids; per-token tables never need more entries than this.
inline constexpr std::uint32_t kTokenIdCount = 65536;

}  // namespace corvela
