// The trie file: a plain depth-first pre-order dump of the trie. No header, magic, version,
// checksum or padding; every integer is unsigned little-endian.
//
//   file   := node(root)  n_gram_max_length:u32
//   node   := c:u64  entry{c}  count:u32         entries in the order of the child arrays
//   entry  := key:u16  node
//
//   offset 0          8           8+2        ...            end-4
//          +----------+-----------+----------+---- ... -----+----------+
//          | c (u64)  | key (u16) | node ... | more entries | count    |
//          +----------+-----------+----------+---- ... -----+----------+
//
// A leaf is 12 bytes, each child entry adds 2; 16 bytes is the empty trie. Pre-order visits each
// depth in path order, so the reader appends every node it reads to the arrays of its depth.
//
// Corvela::save (declared with the trie) writes through an 8192-byte buffer. Corvela::load maps a
// regular file and reads it like parse() below; other files are streamed through an 8192-byte
// buffer like parse_streaming(). The byte-span forms serve the tests and the fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "trie/corvela.hpp"
#include "util/error.hpp"

namespace corvela::trie_file {

inline constexpr std::size_t kBufferBytes = 8192;
// Deepest nesting the reader accepts (levels below the root). A trie written by save() has
// n_gram_max_length levels; deeper files are refused rather than read.
inline constexpr std::uint32_t kMaxDepth = 65536;
// Smallest child entry: key (2), child count (8), count (4). A child count larger than the rest
// of the input divided by this cannot be satisfied and is refused before anything is reserved.
inline constexpr std::uint64_t kMinEntryBytes = 14;

// A malformed or unreadable file; what() is the description that follows "Deserialization
// failed: " (or "Serialization failed: ") in the log, e.g. "io error: failed to fill whole buffer".
class FormatError : public Error {
 public:
  using Error::Error;
};

struct Parsed {
  std::shared_ptr<const Corvela> trie;
  std::size_t consumed = 0;  // bytes read; anything after them is ignored
};

// Reads a trie from the start of `bytes`: a pass over the structure, then the spans between split
// points in parallel on the pool. Throws FormatError.
Parsed parse(std::span<const unsigned char> bytes);
// The same result, or the same FormatError, read in one streaming pass.
Parsed parse_streaming(std::span<const unsigned char> bytes);

// The file's bytes for `trie`.
std::string serialize(const Corvela& trie);

}  // namespace corvela::trie_file
