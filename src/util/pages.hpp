// Memory pages: giving back the pages of a range whose content is no longer needed, and a
// read-only mapping of a whole file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvela::pages {

// Drops the whole pages inside [p, p + bytes) from the process. Anonymous memory reads as zeros
// afterwards; a file mapping reads the file again. The range stays mapped and allocated.
inline void release(const void* p, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto b = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

// Asks for small pages over the whole pages inside [p, p + bytes), before any of them is touched.
// For memory written once in scattered order by several threads: a fault on a transparent huge
// page zeroes 2 MiB at once and, when memory is fragmented, compacts it first, which costs far more
// than the 4 KiB faults of the same bytes. Advice only: nothing happens where it is not supported.
inline void small_pages(const void* p, std::size_t bytes) {
#ifdef MADV_NOHUGEPAGE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto b = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto e = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_NOHUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// A read-only shared mapping, unmapped on destruction; empty for an empty file.
class Mapping {
 public:
  Mapping(void* p, std::size_t n) : p_(p), n_(n) {}
  ~Mapping() {
    if (n_ > 0) ::munmap(p_, n_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::span<const unsigned char> bytes() const { return {static_cast<const unsigned char*>(p_), n_}; }

 private:
  void* p_;
  std::size_t n_;
};

}  // namespace corvela::pages
