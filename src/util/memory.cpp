// Available memory and heap trimming.
#include "util/memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvela::memory {

std::optional<std::uint64_t> available() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      // The result counts converted fields, so 1 means the number was read. "MemAvailable:    2048
      // kB" gives 2048, returned as 2097152 bytes; the blank in the format matches a run of
      // spaces.
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which must not reach the unsigned casts. Widening both factors
  // first keeps the product in 64 bits.
  if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
  return std::nullopt;
}

void trim() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::uint64_t heap_free() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::uint64_t>(info.fordblks);
#else
  return 0;
#endif
}

}  // namespace corvela::memory
