// XXH64 (seed 0): four lanes over 32-byte stripes, then the tail and a final avalanche.
#include "util/checksum.hpp"

#include <bit>
#include <cstring>

namespace corvela::checksum {
namespace {

// Fixed by the XXH64 definition: changing any of them changes the digests, so checksums already
// stored would stop matching.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// The format is defined on little-endian words.
std::uint64_t read64(const unsigned char* p) {
  std::uint64_t v;
  // Copied rather than read through a cast pointer, because p may have any alignment.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint32_t read32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// Unsigned arithmetic wraps modulo 2^64 here, and the hash relies on that.
std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

std::uint64_t merge_round(std::uint64_t acc, std::uint64_t v) {
  acc ^= round(0, v);
  return acc * kP1 + kP4;
}

// Runs the lanes over whole stripes of [p, end); returns where the stripes end.
const unsigned char* stripes(std::uint64_t (&v)[4], const unsigned char* p, const unsigned char* end) {
  while (end - p >= 32) {
    v[0] = round(v[0], read64(p));
    v[1] = round(v[1], read64(p + 8));
    v[2] = round(v[2], read64(p + 16));
    v[3] = round(v[3], read64(p + 24));
    p += 32;
  }
  return p;
}

}  // namespace

// Lane 2 starts at the seed itself and keeps that value until a full stripe runs, which digest()
// uses for short inputs.
Checksum64::Checksum64() : v_{kP1 + kP2, kP2, 0, 0 - kP1} {}

// Between calls the buffer holds fewer than 32 bytes. Given 20 bytes and then 30, the second call
// takes 12 to complete a stripe and buffers the other 18.
void Checksum64::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* const end = p + size;
  total_ += size;
  if (buffered_ + size < 32) {
    // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (size) std::memcpy(buffer_ + buffered_, p, size);
    buffered_ += size;
    return;
  }
  if (buffered_ > 0) {
    const std::size_t fill = 32 - buffered_;
    std::memcpy(buffer_ + buffered_, p, fill);
    p += fill;
    // The completed stripe must run before the rest of the input, since the lanes depend on byte
    // order.
    stripes(v_, buffer_, buffer_ + 32);
    buffered_ = 0;
  }
  p = stripes(v_, p, end);
  buffered_ = static_cast<std::size_t>(end - p);
  if (buffered_) std::memcpy(buffer_, p, buffered_);
}

std::uint64_t Checksum64::digest() const {
  std::uint64_t h;
  // Tests the total, not the buffer: after exactly 32 bytes the buffer is empty but the lanes have
  // run.
  if (total_ >= 32) {
    h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    for (const std::uint64_t v : v_) h = merge_round(h, v);
  } else {
    h = v_[2] + kP5;  // the seed (0) plus P5
  }
  h += total_;
  const unsigned char* p = buffer_;
  const unsigned char* const end = buffer_ + buffered_;
  // At most 31 bytes remain; 31 splits into three 8-byte words, one 4-byte word and three single
  // bytes.
  for (; end - p >= 8; p += 8) {
    h ^= round(0, read64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
  }
  if (end - p >= 4) {
    h ^= std::uint64_t{read32(p)} * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= std::uint64_t{*p} * kP5;
    h = std::rotl(h, 11) * kP1;
  }
  // Multiplication carries changes only upward, so the shifts feed high bits back into the low
  // ones.
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::uint64_t of(std::span<const unsigned char> bytes) {
  Checksum64 c;
  c.update(bytes.data(), bytes.size());
  return c.digest();
}

}  // namespace corvela::checksum
