// The model file: one file holding a whole model (trie levels, smoothing, ruleset) laid out so that
// it can be memory-mapped and used in place. Every integer and float is in the writer's byte
// order, which the header records; a file of the other byte order is refused, not converted.
//
//   offset 0                                                              64
//   +--------+---------+------------+---+-------+------------+------+-----+
//   | magic  | version | byte order | n | depth | root_count | kind |  V  |  ...
//   | 8 B    | u32     | u32        |u32| u32   | u32        | u32  | u64 |
//   +--------+---------+------------+---+-------+------------+------+-----+
//   40: section count u32, 0 u32;  48: file size u64;  56: head checksum u64 (version 1: 0)
//
//   64: section table, one 32-byte entry per section (version 1: 24 bytes, no checksum), in this order:
//   +------+-------+--------+-------+----------+
//   | kind | depth | offset | bytes | checksum |   kind u32, depth u32, offset u64, bytes u64,
//   | u32  | u32   | u64    | u64   | u64      |   checksum u64 of the section's bytes
//   +------+-------+--------+-------+----------+
//     the levels, d = 1 .. depth, in one of two encodings (the kind of the first section says which):
//       plain:   key[d] (kind 1, u16 x size_d), count[d] (kind 2, u32 x size_d),
//                first_child[d] (kind 3, u32 x (size_d + 1)), only for d < depth
//       compact: level[d] (kind 7, one CompactLevel blob, trie/trienode/compact_level.hpp); version 3
//     then: smoothing parameters (kind 4), ruleset (kind 5), and from version 3 optionally the left
//     extensions (kind 6), and from version 4 optionally the metadata (kind 8), always last
//
//   sections: each starts at a multiple of 64 bytes, in table order, zero bytes between them;
//   the last one ends at the file size.
//   +--------------- - - ----+---------------+-- - - --+-----------+---------+
//   | key[1] count[1] fc[1] | key[2] ...    |         | smoothing | ruleset |
//   +--------------- - - ----+---------------+-- - - --+-----------+---------+
//
// Checksums (util/checksum.hpp, 64 bits): each section's over its bytes; the head checksum over
// header bytes 0..56 followed by the whole table, so it covers every section's checksum too.
//
// Smoothing section: the parameters of the header's kind, laid out by the kind itself (its
// registry row, smoothing/registry.cpp, says which kind a file id is; smoothing/smoothing_sections.hpp
// draws the layouts). The file frames the bytes only.
// Ruleset section: the ruleset file's JSON document.
// Metadata section (version 4): what the model's tokens are, as one JSON object of string and
// integer values, at most kMaxMetadataBytes of UTF-8 (the tokenizer's name, its vocabulary size, the
// document separator: set by the caller, not read by any query). Checked whole at open (checksum,
// UTF-8, the object's shape). A file without metadata keeps the version it had before (2 or 3), so
// readers before version 4 open every file they opened; a file with it is version 4, which they
// refuse by its version.
// Left extensions section (version 3): the trie's LeftExtensions in their stored form
// (trie/left_extension.hpp), mapped in place at open instead of being rebuilt, so that every
// process that opens the file shares their pages. Written for every kind whose trie has windows
// (and, as before, for a kind that reads them, the registry row says, even without windows); a
// save builds them if no query did. A file without it (written before, or by another writer)
// builds them once per process, on first use, in its own memory, and logs that it does.
// A shard's file holds its left-extension counts there instead (trie/shard_extensions.hpp: a
// different stored form, told apart by its first word).
//
// Opening checks, before anything is used: the header, the table (order, alignment, bounds, sizes
// that agree with each other and with the header), every first_child array's ends and order (one
// pass over the child links; keys and counts are not read) and the smoothing parameters against
// the trie (the checks of the parameter files). A mapped trie is then as safe to query as a built
// one: every child range lies inside the next level. Keys out of order would only give wrong
// answers, never a read outside the mapping. Version 2 adds, still cheap: the head checksum, the
// smoothing and ruleset checksums, the root count against the depth-1 counts and the depth
// against n. verify() reads everything else: each level section's checksum (and the left
// extensions', whose sizes, links and padding open checks), every depth's counts against the
// root count and every key against the vocabulary size (a key >= V, which a query would refuse). Version 1 files open without the checks of version 2.
// A compact level is checked whole at open (CompactLevel::view: one pass over its words, after
// which no member reads outside it); verify() adds its checksum and that keys ascend within every
// sibling range, as for plain levels a wrong order only gives wrong answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smoothing/smoothing.hpp"
#include "trie/corvela.hpp"
#include "util/error.hpp"

namespace corvela::model_file {

inline constexpr char kMagic[8] = {'C', 'O', 'R', 'V', 'M', 'O', 'D', 'L'};
// The version written for a file with metadata; 3 for one with compact levels or left extensions,
// 2 otherwise. Versions 1 .. kVersion are read.
inline constexpr std::uint32_t kVersion = 4;
// The largest metadata section, in bytes.
inline constexpr std::size_t kMaxMetadataBytes = 65536;
inline constexpr std::uint32_t kByteOrderMark = 0x01020304;
inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::size_t kEntryBytesVersion1 = 24;
inline constexpr std::size_t kAlignment = 64;
// Deepest trie a model file may hold (levels below the root).
inline constexpr std::uint32_t kMaxDepth = 65536;

// How a file's levels are coded: the section kind of a level's first section (plain: its keys).
enum class Encoding : std::uint32_t { plain = 1, compact = 7 };
// The encoding of a name ("plain", "compact"), or nullopt.
std::optional<Encoding> encoding_named(std::string_view name);

// What is wrong with a file's bytes; the caller adds the file's name.
using corvela::FormatError;

// What tells one model file from another: its size and head checksum (version 1, which has
// none: a checksum of its header, table, smoothing and ruleset computed at open).
struct Identity {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
  bool operator==(const Identity&) const = default;
};

// One section of the table as read.
struct Section {
  std::uint32_t kind = 0;
  std::uint32_t depth = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;  // 0 in version 1
};

// The bytes a model was read from, kept by the model for verify().
struct Source {
  std::uint32_t version = 0;
  Identity identity;
  std::span<const unsigned char> bytes;
  std::shared_ptr<const void> storage;  // keeps `bytes` valid
  std::vector<Section> levels;          // the level sections (key, count, first_child or compact), left extensions
};

struct Contents {
  std::shared_ptr<const Corvela> trie;
  std::unique_ptr<Smoothing> smoothing;
  std::vector<std::string> rule_set;
  std::shared_ptr<const Source> source;
  std::string metadata;  // the metadata section's JSON text; empty: the file has none
};

// Refuses (FormatError, saying why) a metadata text that is not one JSON object of distinct keys
// whose values are strings or integers, in at most kMaxMetadataBytes of valid UTF-8.
void check_metadata(std::string_view text);

// The file's bytes for a model (small models: tests and fuzzers).
// The levels go out in `encoding`, whatever the trie's own: a compact trie is decoded through the
// level members into plain sections, a plain one coded level by level into compact ones.
// `metadata` (empty: none) goes in as it is; check_metadata() it first.
std::string serialize(const Corvela& trie, const Smoothing& smoothing, const std::vector<std::string>& rule_set,
                      Encoding encoding = Encoding::plain, std::string_view metadata = {});

// Reads a model from `bytes`, which must start at an address aligned to kAlignment and stay valid
// while `storage` lives; the trie refers to them in place and keeps `storage`. Throws FormatError.
Contents parse(std::span<const unsigned char> bytes, std::shared_ptr<const void> storage);

// What open() leaves out: every level section's checksum (version 2) and, in every version, that
// the counts of each depth add up to the root count (each window passes one node per depth).
// Throws FormatError naming the first section or depth that fails. Checks for a stop between pieces.
void verify(const Source& source, const Corvela& trie);

// Rewrites the section and head checksums of version-2 bytes to match their content, as far as
// the header and table can be read (tests and fuzzers: damage then reaches the checks behind the
// checksums). Other bytes are left as they are.
void reseal(std::span<unsigned char> bytes);

// Writes the model to `path` through a temporary file in the same directory, flushed to storage
// and renamed over it, so a process that has the old file mapped keeps reading the old bytes.
// Saves to one path within the process follow each other (file_io::TargetLock). Throws Error
// naming the file. Memory beyond the trie: a piece of a section at a time for plain levels; for
// compact levels coded from another encoding, the blob of one level (plus, for a level that is
// neither plain nor compact, its decoded arrays).
void save(const std::string& path, const Corvela& trie, const Smoothing& smoothing,
          const std::vector<std::string>& rule_set, Encoding encoding = Encoding::plain,
          std::string_view metadata = {});

// Maps `path` read-only and shared and reads the model from it. Throws Error naming the file and
// what is wrong with it. The file must not be cut or rewritten in place while a model opened from
// it lives (reading a page past a cut end faults); save() replaces files by renaming, never in place.
// With `expected`, a file whose identity differs is refused ("not the file ...").
Contents open(const std::string& path, const std::optional<Identity>& expected = std::nullopt);

}  // namespace corvela::model_file
