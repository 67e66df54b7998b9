// How much memory the system can still give this process, for refusing results that cannot fit.
#pragma once

#include <cstdint>
#include <optional>

namespace corvela::memory {

// Bytes available for new allocations (MemAvailable on Linux, else free physical pages), or
// nullopt when the system cannot tell.
std::optional<std::uint64_t> available();

// Gives freed heap memory back to the operating system where the allocator supports it.
void trim();

// Bytes the allocator holds free (freed by the program, not yet given back to the system), or 0
// where it cannot tell.
std::uint64_t heap_free();

}  // namespace corvela::memory
