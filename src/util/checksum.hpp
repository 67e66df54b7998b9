// A fast 64-bit checksum of byte strings (the XXH64 function, seed 0) for the model file's
// sections: about as fast as memory reads, so a whole file can be checked in one pass.
//
// Checksum64 takes the bytes in pieces of any size; the digest depends only on the bytes, never
// on how they were split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvela::checksum {

class Checksum64 {
 public:
  Checksum64();
  void update(const void* data, std::size_t size);
  // The checksum of everything given so far; the object can take more bytes after.
  std::uint64_t digest() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t total_ = 0;
  unsigned char buffer_[32];
  std::size_t buffered_ = 0;
};

std::uint64_t of(std::span<const unsigned char> bytes);

}  // namespace corvela::checksum
