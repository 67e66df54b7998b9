// Writer and reader of the model file (layout in model_file.hpp).
#include "smoothed_trie/model_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include "smoothed_trie/ruleset_file.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/registry.hpp"
#include "util/checksum.hpp"
#include "util/file_io.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"
#include "util/format.hpp"
#include "util/json_sax.hpp"
#include "util/log.hpp"
#include "util/pages.hpp"
#include "util/progress.hpp"
#include "trie/left_extension.hpp"
#include "trie/shard_extensions.hpp"

namespace corvela::model_file {
namespace {

enum class SectionKind : std::uint32_t {
  key = 1, count = 2, first_child = 3, smoothing = 4, ruleset = 5, left_extensions = 6, compact_level = 7,
  metadata = 8
};

// Copied to and from the file as raw bytes, so the order and width of the fields are the format
// itself. The fields add up to 64 bytes with no gaps, and checksum starts at byte 56, which is
// where the checksummed part of the header ends.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t byte_order;
  std::uint32_t n_gram_max_length;
  std::uint32_t depth;
  std::uint32_t root_count;
  std::uint32_t smoothing_kind;
  std::uint64_t vocabulary_size;
  std::uint32_t section_count;
  // Fills the four bytes that would otherwise be padding before the 8-byte file_size. The writer
  // leaves it zero and parse() refuses any other value.
  std::uint32_t reserved0;
  std::uint64_t file_size;
  std::uint64_t checksum;  // version 1: reserved, 0
};
static_assert(sizeof(Header) == kHeaderBytes);
// The head checksum covers the header up to its own field, then the table.
constexpr std::size_t kChecksummedHeaderBytes = offsetof(Header, checksum);

using Entry = Section;
static_assert(sizeof(Entry) == kEntryBytes);

// Rounds up to a multiple of kAlignment and leaves a value that is already a multiple unchanged.
// If kAlignment were 64, 65 would give 128 and 128 would stay 128.
std::uint64_t align_up(std::uint64_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

// Version 1 tables have entries of another size. parse() steps through the table by this size and
// copies just that many bytes into a value-initialised Entry, so the fields a version 1 entry
// lacks keep their initial values.
std::size_t entry_bytes(std::uint32_t version) { return version == 1 ? kEntryBytesVersion1 : kEntryBytes; }

// The (kind, depth) of every section of a trie of `depth` levels in `encoding`, in table order.
std::vector<Entry> expected_sections(std::uint32_t depth, Encoding encoding) {
  std::vector<Entry> out;
  // A plain trie of depth 3 has 3 key, 3 count and 2 first_child sections, then smoothing and
  // ruleset: 10 entries. The 11 reserved here leave room for the left extensions a caller may add
  // at the end.
  out.reserve(3 * std::size_t{depth} + 2);
  for (std::uint32_t d = 1; d <= depth; ++d) {
    if (encoding == Encoding::compact) {
      // One blob holds the keys, counts and child offsets of the level together, so a compact trie
      // of depth 3 has 3 level sections where a plain one has 8.
      out.push_back({static_cast<std::uint32_t>(SectionKind::compact_level), d, 0, 0, 0});
      continue;
    }
    out.push_back({static_cast<std::uint32_t>(SectionKind::key), d, 0, 0, 0});
    out.push_back({static_cast<std::uint32_t>(SectionKind::count), d, 0, 0, 0});
    // The deepest level has no children, so it gets no child array. Key comes before count and
    // first_child because parse() sizes the later two from the key section it has just read.
    if (d < depth) out.push_back({static_cast<std::uint32_t>(SectionKind::first_child), d, 0, 0, 0});
  }
  // These two follow the levels in this order. parse() and finish() find them by counting back
  // from the end of the table, so moving them means changing the index arithmetic in both places.
  out.push_back({static_cast<std::uint32_t>(SectionKind::smoothing), 0, 0, 0, 0});
  out.push_back({static_cast<std::uint32_t>(SectionKind::ruleset), 0, 0, 0, 0});
  return out;
}

// Appends the object's bytes as they lie in memory, so T must be trivially copyable and free of
// padding. Numbers therefore go out in the machine's own byte order, which the byte order mark in
// the header lets a reader detect.
template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The head checksum of a header (its first kChecksummedHeaderBytes) and table.
std::uint64_t head_checksum(const unsigned char* header, const unsigned char* table, std::size_t table_bytes) {
  // Two updates, because the checksum field lies between the two ranges and cannot be part of its
  // own sum. The writer, parse() and reseal() share this function, so they agree on what is
  // covered.
  checksum::Checksum64 c;
  c.update(header, kChecksummedHeaderBytes);
  c.update(table, table_bytes);
  return c.digest();
}

using Sink = std::function<void(const void*, std::size_t)>;

// Sections go out in pieces. The pieces of a mapped trie's levels are dropped from memory once
// written, so writing a model larger than memory holds only a piece of it at a time.
constexpr std::uint64_t kPiece = std::uint64_t{64} << 20;

// Hands the range on in pieces of at most 64 MiB: 150 MiB goes out as 64, 64 and 22, and an empty
// range makes no call. A piece is released after `out` has returned, so `out` must be finished
// with the bytes by then. Pass release only for mapped memory, whose contents can be read back
// from the file.
void emit_bytes(const void* data, std::uint64_t bytes, bool release, const Sink& out) {
  const auto* src = static_cast<const unsigned char*>(data);
  for (std::uint64_t done = 0; done < bytes;) {
    const auto k = static_cast<std::size_t>(std::min(kPiece, bytes - done));
    out(src + done, k);
    if (release) pages::release(src + done, k);
    done += k;
  }
}

// Writes the array `kind` of a plain level from a level of any encoding, decoded in blocks.
template <class E>
void emit_plain_array(const E& level, SectionKind kind, bool release, const Sink& out) {
  // A plain level already holds the arrays in file form, so its spans go out without a copy. The
  // default case is first_child, which is not requested for the deepest level because
  // expected_sections() lists no such section there.
  if constexpr (std::is_same_v<E, PlainLevel>) {
    switch (kind) {
      case SectionKind::key: emit_bytes(level.key_span().data(), level.key_span().size_bytes(), release, out); break;
      case SectionKind::count:
        emit_bytes(level.count_span().data(), level.count_span().size_bytes(), release, out);
        break;
      default:
        emit_bytes(level.first_child_span().data(), level.first_child_span().size_bytes(), release, out);
        break;
    }
  } else {
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
    const std::uint64_t n = level.size();
    // The child array has one entry more than the level has nodes, the size parse() requires. With
    // 100000 nodes, keys go out as blocks of 65536 and 34464 entries, and first_child as blocks of
    // 65536 and 34465.
    const std::uint64_t end = kind == SectionKind::first_child ? n + 1 : n;
    std::vector<TokenId> keys;
    std::vector<std::uint32_t> values;
    for (std::uint64_t b = 0; b < end; b += kBlock) {
      const NodeRange r{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(std::min(end, b + kBlock))};
      if (kind == SectionKind::key) {
        keys.resize(r.size());
        level.keys(r, keys.data());
        out(keys.data(), keys.size() * sizeof(TokenId));
        continue;
      }
      values.resize(r.size());
      if (kind == SectionKind::count) {
        level.counts(r, values.data());
      } else {
        // Child offsets are fetched one at a time, unlike keys and counts, which the level decodes
        // a range at a time. Subtracting r.begin turns the level's index into a position in the
        // block's buffer.
        for (std::uint32_t i = r.begin; i < r.end; ++i) values[i - r.begin] = level.first_child(i);
      }
      out(values.data(), values.size() * sizeof(std::uint32_t));
    }
  }
}

// Writes a level as one compact blob: a compact level's own, else coded from the level's arrays
// (a plain level's spans in place; another encoding's decoded first).
template <class E>
void emit_compact_level(const E& level, bool release, const Sink& out) {
  // A level that is already compact is copied byte for byte, with no decoding or new encoding, so
  // a compact trie keeps its blobs unchanged through a save.
  if constexpr (std::is_same_v<E, CompactLevel>) {
    emit_bytes(level.blob().data(), level.blob().size(), release, out);
  } else if constexpr (std::is_same_v<E, PlainLevel>) {
    const std::vector<std::uint64_t> blob =
        CompactLevel::encode(level.key_span(), level.count_span(), level.first_child_span());
    // The arrays can be dropped once encode() has returned, since the blob is a separate vector.
    // Releasing them before the blob is written means the level and its encoded form do not both
    // stay in memory during the output. The blob itself is ordinary heap memory and so goes out
    // with release set to false.
    if (release) {
      pages::release(level.key_span().data(), level.key_span().size_bytes());
      pages::release(level.count_span().data(), level.count_span().size_bytes());
      pages::release(level.first_child_span().data(), level.first_child_span().size_bytes());
    }
    emit_bytes(blob.data(), blob.size() * sizeof(std::uint64_t), false, out);
  } else {
    const auto n = static_cast<std::uint32_t>(level.size());
    std::vector<TokenId> keys(n);
    std::vector<std::uint32_t> counts(n);
    std::vector<std::uint32_t> first_child;
    level.keys({0, n}, keys.data());
    level.counts({0, n}, counts.data());
    // For a level without children first_child stays empty, which is how encode() receives the
    // deepest level here. Otherwise it gets n + 1 entries, hence the loop that runs up to and
    // including n.
    if (level.has_children()) {
      first_child.resize(std::size_t{n} + 1);
      for (std::uint32_t i = 0; i <= n; ++i) first_child[i] = level.first_child(i);
    }
    const std::vector<std::uint64_t> blob = CompactLevel::encode(keys, counts, first_child);
    emit_bytes(blob.data(), blob.size() * sizeof(std::uint64_t), false, out);
  }
}

// Emits the whole file through `emit(bytes, size)`: first zeros in place of the header and table,
// then the sections one after the other, each placed and checksummed as it goes out; then
// `patch(bytes, size)` rewrites the first bytes with the real header and table.
// `progress(done, total)` follows the level sections in nodes written (the other sections count
// nothing), once before the first section and after each one.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

void write_model(const Corvela& trie, const Smoothing& smoothing, const std::vector<std::string>& rule_set,
                 Encoding encoding, std::string_view metadata, const Sink& emit, const Sink& patch,
                 const Progress& progress = {}) {
  const std::uint32_t depth = trie.depth();
  const SmoothingKindRow& kind = smoothing.kind();
  const std::string smoothing_bytes = kind.write_section(smoothing);
  const std::string ruleset_bytes = ruleset_file::to_json(rule_set);
  // Stored for every kind, so that the first query with a leading wildcard in any process that
  // opens the file maps them instead of building them in its own memory; built here if no
  // estimate or query built them yet. A trie that is not the windows of one token sequence has
  // none (left_extensions() is nullptr), and its file has no such section; nor has a trie without
  // windows, whose queries need none, unless its kind reads them (as its files always held them).
  // A shard's trie stores its left-extension counts in the same section, in their own form, and
  // never builds the aggregate.
  const std::shared_ptr<const ShardExtensions> shard_extensions = trie.shard_extensions();
  const bool wanted = kind.reads_left_extensions || trie.root_count() > 0;
  const std::shared_ptr<const LeftExtensions> extensions =
      !shard_extensions && wanted ? trie.left_extensions() : nullptr;

  std::vector<Entry> table = expected_sections(depth, encoding);
  if (extensions || shard_extensions) {
    table.push_back({static_cast<std::uint32_t>(SectionKind::left_extensions), 0, 0, 0, 0});
  }
  if (!metadata.empty()) table.push_back({static_cast<std::uint32_t>(SectionKind::metadata), 0, 0, 0, 0});
  const std::string zeros_head(kHeaderBytes + kEntryBytes * table.size(), '\0');
  emit(zeros_head.data(), zeros_head.size());
  std::uint64_t written = zeros_head.size();
  static const char kZeros[kAlignment] = {};
  const bool release = trie.mapped();
  std::uint64_t total_nodes = 0, nodes_done = 0;
  for (std::uint32_t d = 1; d <= depth; ++d) total_nodes += trie.level_size(d);
  if (progress) progress(0, total_nodes);
  for (Entry& e : table) {
    e.offset = align_up(written);
    emit(kZeros, static_cast<std::size_t>(e.offset - written));
    checksum::Checksum64 sum;
    std::uint64_t bytes = 0;
    const Sink out = [&](const void* p, std::size_t k) {
      sum.update(static_cast<const unsigned char*>(p), k);
      emit(p, k);
      bytes += k;
    };
    switch (const auto section = static_cast<SectionKind>(e.kind)) {
      case SectionKind::smoothing: out(smoothing_bytes.data(), smoothing_bytes.size()); break;
      case SectionKind::ruleset: out(ruleset_bytes.data(), ruleset_bytes.size()); break;
      case SectionKind::metadata: out(metadata.data(), metadata.size()); break;
      case SectionKind::left_extensions: {
        const std::uint64_t expected = extensions ? extensions->stored_bytes() : shard_extensions->stored_bytes();
        if (extensions) {
          extensions->write(out);
        } else {
          shard_extensions->write(out);
        }
        if (bytes != expected) {
          throw Error("left extensions wrote " + std::to_string(bytes) + " bytes, not " + std::to_string(expected));
        }
        break;
      }
      case SectionKind::compact_level:
        trie.visit([&](const auto& t) { emit_compact_level(t.level(e.depth), release, out); });
        break;
      default: trie.visit([&](const auto& t) { emit_plain_array(t.level(e.depth), section, release, out); }); break;
    }
    e.bytes = bytes;
    e.checksum = sum.digest();
    written = e.offset + e.bytes;
    // A level's last section (its count, its first_child above the deepest, or its compact blob).
    const auto section = static_cast<SectionKind>(e.kind);
    const bool level_done = section == SectionKind::compact_level ||
                            (section == SectionKind::first_child) ||
                            (section == SectionKind::count && e.depth == depth);
    if (level_done) nodes_done += trie.level_size(e.depth);
    if (progress) progress(nodes_done, total_nodes);
  }

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  // A file keeps the oldest version whose layout it has, so that older readers open it: 2 for
  // plain levels alone, 3 with compact levels or left extensions, 4 with metadata.
  h.version = !metadata.empty() ? 4 : extensions || shard_extensions || encoding == Encoding::compact ? 3 : 2;
  h.byte_order = kByteOrderMark;
  h.n_gram_max_length = trie.n_gram_max_length();
  h.depth = depth;
  h.root_count = trie.root_count();
  h.smoothing_kind = kind.file_id;
  h.vocabulary_size = trie.vocabulary_size();
  h.section_count = static_cast<std::uint32_t>(table.size());
  h.file_size = written;

  std::string head;
  append(head, h);
  for (const Entry& e : table) append(head, e);
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  const std::uint64_t sum = head_checksum(bytes, bytes + kHeaderBytes, head.size() - kHeaderBytes);
  std::memcpy(head.data() + offsetof(Header, checksum), &sum, sizeof sum);
  patch(head.data(), head.size());
}

// ---- reading -----------------------------------------------------------------------------------

template <class T>
std::span<const T> as_span(std::span<const unsigned char> bytes, const Entry& e) {
  // Views the section in place. This relies on parse() having checked that the start of the bytes
  // and the section's offset are aligned, and that the size fits the element type. The span owns
  // nothing, so the storage behind the bytes must outlive it.
  return {reinterpret_cast<const T*>(bytes.data() + e.offset), static_cast<std::size_t>(e.bytes / sizeof(T))};
}

std::string describe(const Entry& e) {
  static const char* const kNames[] = {"",          "key",     "count",           "first_child", "smoothing",
                                       "ruleset",   "left_extensions", "level", "metadata"};
  const char* name = e.kind >= 1 && e.kind <= 8 ? kNames[e.kind] : "unknown";
  std::string s = std::string("section ") + name;
  if (e.kind <= 3 || e.kind == 7) s += " of depth " + std::to_string(e.depth);
  return s;
}

// Pads to 16 digits, so 255 becomes 00000000000000ff and two checksums in a message line up. The
// text and its terminator take 17 of the buffer's 19 bytes.
std::string hex(std::uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Checks one section's bytes against its table checksum, in pieces with a stop check between them.
void check_section(std::span<const unsigned char> bytes, const Entry& e) {
  // The entry's offset and size must already be known to lie within `bytes`; nothing here tests
  // them. The pieces are 16 MiB, which bounds the work done between two stop checks and does not
  // affect the sum.
  checksum::Checksum64 sum;
  constexpr std::uint64_t kCheckPiece = std::uint64_t{16} << 20;
  for (std::uint64_t done = 0; done < e.bytes;) {
    const auto k = static_cast<std::size_t>(std::min(kCheckPiece, e.bytes - done));
    sum.update(bytes.data() + e.offset + done, k);
    done += k;
    interrupt::check();
  }
  if (const std::uint64_t got = sum.digest(); got != e.checksum) {
    throw FormatError(describe(e) + " is damaged: its checksum is " + hex(got) + ", the table says " +
                      hex(e.checksum));
  }
}

// The model of a smoothing section, its parameters checked against the trie as a load checks them.
std::unique_ptr<Smoothing> read_smoothing(std::uint32_t kind, std::span<const unsigned char> s, const Corvela& trie) {
  // The id in the header selects the row, and the row knows how to decode its own section and
  // judge its parameters. An unknown id gives a null row and is refused before any byte is
  // decoded; an empty problem text means the parameters fit the trie.
  const SmoothingKindRow* row = smoothing_kind_with_file_id(kind);
  if (!row) throw FormatError("unknown smoothing kind " + std::to_string(kind));
  std::unique_ptr<Smoothing> model = row->read_section(s);
  if (const std::string problem = row->parameter_problem(*model, trie); !problem.empty()) {
    throw FormatError("smoothing parameters: " + problem);
  }
  return model;
}

// The header fields that the levels determine: a trie of n >= 1 has at most n levels, exactly n
// when it counted windows, and its root count is the sum of the depth-1 counts (every window
// passes one root child). n = 0 counts empty windows, which pass no node; its root children (at
// most one level) all have count 0.
// The sum of the counts of level d, read in blocks.
std::uint64_t count_sum(const Corvela& trie, std::uint32_t d) {
  // Adds in 64 bits because 32-bit counts can exceed 32 bits together. Even 2^32 - 1 nodes that
  // each hold the largest count stay below 2^64. The buffer is passed to counts_in() for every
  // block, so its memory can be reused.
  return trie.visit([&](const auto& t) {
    const auto& level = t.level(d);
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
    std::vector<std::uint32_t> buffer;
    std::uint64_t sum = 0;
    for (std::uint64_t b = 0; b < level.size(); b += kBlock) {
      const std::uint64_t e = std::min<std::uint64_t>(level.size(), b + kBlock);
      for (const std::uint32_t c : counts_in(level, {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)}, buffer)) {
        sum += c;
      }
    }
    return sum;
  });
}

void check_header_against_levels(const Header& h, const Corvela& trie) {
  const std::uint32_t n = h.n_gram_max_length;
  // With n = 3 and root count 10 only depth 3 passes; with root count 0, depths 0 to 3 do. With n
  // = 0 the limit becomes 1, so depths 0 and 1 are both accepted.
  if (h.depth > std::max<std::uint32_t>(n, 1) || (n > 0 && h.root_count > 0 && h.depth != n)) {
    throw FormatError("depth " + std::to_string(h.depth) + " does not fit n_gram_max_length " + std::to_string(n) +
                      " and root count " + std::to_string(h.root_count));
  }
  // A trie without levels has no depth-1 counts to add up. The test above has already limited this
  // case to n = 0 or a root count of 0.
  if (trie.depth() == 0) return;
  const std::uint64_t sum = count_sum(trie, 1);
  const std::uint64_t expected = n == 0 ? 0 : h.root_count;
  if (sum != expected) {
    throw FormatError("root count " + std::to_string(h.root_count) +
                      " does not match the depth-1 counts, which add up to " + std::to_string(sum));
  }
}

}  // namespace

// Matches the exact lower-case names. Any other text, including an empty one, gives no value and
// leaves the reaction to the caller.
std::optional<Encoding> encoding_named(std::string_view name) {
  if (name == "plain") return Encoding::plain;
  if (name == "compact") return Encoding::compact;
  return std::nullopt;
}

std::string serialize(const Corvela& trie, const Smoothing& smoothing, const std::vector<std::string>& rule_set,
                      Encoding encoding, std::string_view metadata) {
  std::string out;
  write_model(
      trie, smoothing, rule_set, encoding, metadata, [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); },
      [&](const void* p, std::size_t n) { std::memcpy(out.data(), p, n); });
  return out;
}

namespace {

// The sections after the levels, found by kind in a table that parse() checked against
// expected_sections() and add_optional_sections().
struct Tail {
  const Entry* smoothing = nullptr;
  const Entry* ruleset = nullptr;
  const Entry* extensions = nullptr;  // version 3 on, optional
  const Entry* metadata = nullptr;    // version 4 on, optional
};

Tail tail_of(const std::vector<Entry>& table) {
  Tail t;
  for (const Entry& e : table) {
    switch (static_cast<SectionKind>(e.kind)) {
      case SectionKind::smoothing: t.smoothing = &e; break;
      case SectionKind::ruleset: t.ruleset = &e; break;
      case SectionKind::left_extensions: t.extensions = &e; break;
      case SectionKind::metadata: t.metadata = &e; break;
      default: break;
    }
  }
  return t;
}

// The optional sections that end the table, in this order: the left extensions (version 3 on), then
// the metadata (version 4 on), each expected where the table's next entry has its kind. An entry of
// another kind is left to the section count check (or, within the count, to the kind check).
void add_optional_sections(std::vector<Entry>& expected, const Header& h, std::span<const unsigned char> bytes,
                           std::size_t entry_size) {
  const auto next_kind_is = [&](SectionKind kind) {
    const std::size_t i = expected.size();
    const std::uint64_t at = kHeaderBytes + entry_size * std::uint64_t{i};
    if (i >= h.section_count || at + sizeof(std::uint32_t) > bytes.size()) return false;
    std::uint32_t k;
    std::memcpy(&k, bytes.data() + at, sizeof k);
    return k == static_cast<std::uint32_t>(kind);
  };
  if (h.version >= 3 && next_kind_is(SectionKind::left_extensions)) {
    expected.push_back({static_cast<std::uint32_t>(SectionKind::left_extensions), 0, 0, 0, 0});
  }
  if (h.version >= 4 && next_kind_is(SectionKind::metadata)) {
    expected.push_back({static_cast<std::uint32_t>(SectionKind::metadata), 0, 0, 0, 0});
  }
}

// Reads the metadata object: distinct keys, string or integer values, no nesting.
class MetadataReader final : public json_sax::JsonReader {
 public:
  bool value(const json_sax::Scalar& v) override {
    if (depth_ != 1) return fail("the metadata is not a JSON object");
    if (v.kind != json_sax::Scalar::Kind::string && v.kind != json_sax::Scalar::Kind::integer &&
        v.kind != json_sax::Scalar::Kind::unsigned_integer) {
      return fail("the value of \"" + key_ + "\" is " + v.describe() + ", not a string or an integer");
    }
    return true;
  }
  bool start(bool object) override {
    if (depth_ != 0 || !object) {
      return fail(depth_ == 0 ? std::string("the metadata is not a JSON object")
                              : "the value of \"" + key_ + "\" is not a string or an integer");
    }
    ++depth_;
    return true;
  }
  bool key(std::string_view k) override {
    key_ = std::string(k);
    if (!keys_.insert(key_).second) return fail("the key \"" + key_ + "\" appears twice");
    return true;
  }
  bool end(bool) override {
    --depth_;
    return true;
  }

 private:
  int depth_ = 0;
  std::string key_;
  std::set<std::string> keys_;
};

Contents finish(const Header& h, const Tail& tail, std::span<const unsigned char> bytes, Contents out,
                std::shared_ptr<Source> source) {
  const Entry& smoothing_entry = *tail.smoothing;
  const Entry& rules_entry = *tail.ruleset;
  out.smoothing =
      read_smoothing(h.smoothing_kind, bytes.subspan(smoothing_entry.offset, smoothing_entry.bytes), *out.trie);
  if (tail.extensions) {
    // Mapped in place: its sizes, bounds and padding are checked here, its values by verify().
    const Entry& e = *tail.extensions;
    try {
      const std::span<const unsigned char> stored = bytes.subspan(e.offset, e.bytes);
      if (ShardExtensions::is_stored_form(stored)) {
        out.trie->set_shard_extensions(ShardExtensions::map(*out.trie, stored, source->storage));
      } else {
        out.trie->adopt_left_extensions(LeftExtensions::map(*out.trie, stored, source->storage));
      }
    } catch (const Error& error) {
      throw FormatError(error.what());
    }
    source->levels.push_back(e);
  } else {
    out.trie->set_from_file_without_left_extensions();
  }

  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + rules_entry.offset), rules_entry.bytes);
  if (const auto bad = file_io::find_invalid_utf8(text)) {
    throw FormatError("ruleset is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  }
  try {
    out.rule_set = ruleset_file::parse(text);
  } catch (const json_sax::JsonError& e) {
    throw FormatError(std::string("ruleset: ") + e.what());
  }
  if (tail.metadata) {
    std::string metadata(reinterpret_cast<const char*>(bytes.data() + tail.metadata->offset), tail.metadata->bytes);
    check_metadata(metadata);
    out.metadata = std::move(metadata);
  }
  out.source = std::move(source);
  return out;
}

std::shared_ptr<const Corvela> plain_trie(const Header& h, const std::vector<Entry>& table,
                                          std::span<const unsigned char> bytes, std::shared_ptr<const void> storage,
                                          Source& source) {
  struct Arrays {
    LevelArray<TokenId> key;
    LevelArray<std::uint32_t> count;
    LevelArray<std::uint32_t> first_child;
  };
  // Slot d - 1 collects the arrays of depth d. All of them are views of the file's bytes, and the
  // deepest slot keeps an empty first_child because no section fills it.
  std::vector<Arrays> arrays(h.depth);
  for (const Entry& e : table) {
    switch (static_cast<SectionKind>(e.kind)) {
      case SectionKind::key: arrays[e.depth - 1].key = as_span<TokenId>(bytes, e); break;
      case SectionKind::count: arrays[e.depth - 1].count = as_span<std::uint32_t>(bytes, e); break;
      case SectionKind::first_child: arrays[e.depth - 1].first_child = as_span<std::uint32_t>(bytes, e); break;
      // Skips the sections that are not level arrays, and the continue also keeps them off the
      // list of sections left for verify().
      default: continue;
    }
    source.levels.push_back(e);
  }
  std::vector<PlainLevel> levels;
  levels.reserve(arrays.size());
  for (const Arrays& a : arrays) levels.emplace_back(a.key, a.count, a.first_child);
  try {
    return Corvela::from_views(h.n_gram_max_length, h.root_count, std::move(levels), std::move(storage));
  } catch (const FormatError&) {
    throw;
  } catch (const Error& e) {
    throw FormatError(e.what());
  }
}

}  // namespace

void check_metadata(std::string_view text) {
  if (text.size() > kMaxMetadataBytes) {
    throw FormatError("metadata of " + std::to_string(text.size()) + " bytes, more than " +
                      std::to_string(kMaxMetadataBytes));
  }
  if (const auto bad = file_io::find_invalid_utf8(text)) {
    throw FormatError("metadata is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  }
  MetadataReader reader;
  try {
    json_sax::parse(text, reader);
  } catch (const json_sax::JsonError& e) {
    throw FormatError(std::string("metadata: ") + e.what());
  }
}

namespace {

// Parsing, step by step: the header, the encoding of the levels, the section table, the sections
// after the levels, the identity, the levels in their encoding; finish() reads the rest.

// The header, checked on its own: alignment of the bytes, magic, byte order, version, reserved
// fields, file size and depth.
Header read_header(std::span<const unsigned char> bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % kAlignment != 0) {
    throw FormatError("bytes not aligned to " + std::to_string(kAlignment));
  }
  const std::uint64_t size = bytes.size();
  if (size < kHeaderBytes) throw FormatError("truncated: " + std::to_string(size) + " bytes, shorter than the header");
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) throw FormatError("not a model file (bad magic)");
  if (h.byte_order != kByteOrderMark) {
    std::uint32_t swapped = __builtin_bswap32(h.byte_order);
    throw FormatError(swapped == kByteOrderMark ? "written on a machine of the other byte order"
                                                : "bad byte order mark");
  }
  if (h.version < 1 || h.version > kVersion) throw FormatError("unsupported version " + std::to_string(h.version));
  const bool sealed = h.version >= 2;
  if (h.reserved0 != 0 || (!sealed && h.checksum != 0)) throw FormatError("reserved header fields are not zero");
  if (h.file_size != size) {
    throw FormatError((h.file_size > size ? "truncated: " : "trailing bytes: ") + std::string("the header says ") +
                      std::to_string(h.file_size) + " bytes, the file has " + std::to_string(size));
  }
  if (h.depth > kMaxDepth)
    throw FormatError("depth " + std::to_string(h.depth) + " above " + std::to_string(kMaxDepth));
  return h;
}

// The first section's kind tells the encoding of the levels (compact from version 3 on).
Encoding level_encoding(const Header& h, std::span<const unsigned char> bytes, std::size_t entry_size) {
  if (h.version >= 3 && h.depth > 0 && h.section_count > 0 && kHeaderBytes + entry_size <= bytes.size()) {
    std::uint32_t first_kind;
    std::memcpy(&first_kind, bytes.data() + kHeaderBytes, sizeof first_kind);
    if (first_kind == static_cast<std::uint32_t>(SectionKind::compact_level)) return Encoding::compact;
  }
  return Encoding::plain;
}

// The section table as read and checked, with the node count of each level.
struct Table {
  std::vector<Entry> entries;
  std::vector<std::uint64_t> level_size;  // level_size[d], 1 <= d <= depth
  std::uint64_t end = 0;                  // where the table ends
};

// Records the node count a level's section gives (keys: their number; a compact level: its
// header's), and checks the sizes of the sections that follow the keys against it.
void note_level_size(const Entry& e, std::span<const unsigned char> bytes, std::vector<std::uint64_t>& level_size) {
  switch (static_cast<SectionKind>(e.kind)) {
    case SectionKind::key:
      if (e.bytes % sizeof(TokenId) != 0) throw FormatError(describe(e) + " has an odd size");
      level_size[e.depth] = e.bytes / sizeof(TokenId);
      if (level_size[e.depth] > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError(describe(e) + " holds more than 2^32 - 1 nodes");
      }
      break;
    case SectionKind::count:
      if (e.bytes != level_size[e.depth] * 4) throw FormatError(describe(e) + " does not match its keys");
      break;
    case SectionKind::first_child:
      if (e.bytes != (level_size[e.depth] + 1) * 4) throw FormatError(describe(e) + " does not match its keys");
      break;
    case SectionKind::compact_level:
      // The node count from the blob's header; view() checks the rest against it.
      if (e.bytes < 16) throw FormatError(describe(e) + " is shorter than a level header");
      std::memcpy(&level_size[e.depth], bytes.data() + e.offset + 8, sizeof(std::uint64_t));
      if (level_size[e.depth] > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError(describe(e) + " holds more than 2^32 - 1 nodes");
      }
      break;
    default: break;
  }
}

// The table against the sections expected: count, head checksum (version 2 on), then each entry's
// kind and depth, alignment, bounds, zero padding before it and size; the last section ends the
// file, and the root children are the header's vocabulary size.
Table read_table(const Header& h, std::span<const unsigned char> bytes, std::size_t entry_size,
                 const std::vector<Entry>& expected) {
  const std::uint64_t size = bytes.size();
  if (h.section_count != expected.size()) {
    throw FormatError("section count " + std::to_string(h.section_count) + " does not match depth " +
                      std::to_string(h.depth) + " (expected " + std::to_string(expected.size()) + ")");
  }
  Table t;
  t.end = kHeaderBytes + entry_size * std::uint64_t{h.section_count};
  if (t.end > size) throw FormatError("truncated section table");
  if (h.version >= 2) {
    const std::uint64_t sum = head_checksum(bytes.data(), bytes.data() + kHeaderBytes, t.end - kHeaderBytes);
    if (sum != h.checksum) {
      throw FormatError("header or section table is damaged: their checksum is " + hex(sum) + ", the header says " +
                        hex(h.checksum));
    }
  }
  std::uint64_t prev_end = t.end;
  t.entries.resize(expected.size());
  t.level_size.assign(h.depth + 2, 0);
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    Entry& e = t.entries[i];
    std::memcpy(&e, bytes.data() + kHeaderBytes + entry_size * i, entry_size);
    if (e.kind != expected[i].kind || e.depth != expected[i].depth) {
      throw FormatError("table entry " + std::to_string(i) + " is not " + describe(expected[i]));
    }
    if (e.offset % kAlignment != 0) throw FormatError(describe(e) + " is not aligned");
    if (e.offset < prev_end) throw FormatError(describe(e) + " overlaps what comes before it");
    if (e.offset > size || e.bytes > size - e.offset) throw FormatError(describe(e) + " runs past the end of the file");
    // Padding is zero, so that a file accepted is exactly the file the writer makes of its model.
    for (std::uint64_t k = prev_end; k < e.offset; ++k) {
      if (bytes[k] != 0) throw FormatError("padding before " + describe(e) + " is not zero");
    }
    prev_end = e.offset + e.bytes;
    note_level_size(e, bytes, t.level_size);
  }
  if (prev_end != size) throw FormatError("the last section does not end at the end of the file");
  const std::uint64_t v = h.depth > 0 ? t.level_size[1] : 0;
  if (h.vocabulary_size != v) {
    throw FormatError("vocabulary size " + std::to_string(h.vocabulary_size) + " does not match the " +
                      std::to_string(v) + " root children");
  }
  return t;
}

// The source of the model: the bytes and their identity (version 1, which has no head checksum:
// a checksum of its header, table, smoothing and ruleset).
std::shared_ptr<Source> make_source(const Header& h, std::span<const unsigned char> bytes,
                                    std::shared_ptr<const void> storage, const Table& table, const Tail& tail) {
  auto source = std::make_shared<Source>();
  source->version = h.version;
  source->bytes = bytes;
  source->storage = std::move(storage);
  source->identity.size = bytes.size();
  if (h.version >= 2) {
    source->identity.checksum = h.checksum;
  } else {
    checksum::Checksum64 c;
    c.update(bytes.data(), table.end);
    c.update(bytes.data() + tail.smoothing->offset, tail.smoothing->bytes);
    c.update(bytes.data() + tail.ruleset->offset, tail.ruleset->bytes);
    source->identity.checksum = c.digest();
  }
  return source;
}

// The trie of compact levels, viewed in place.
std::shared_ptr<const Corvela> compact_trie(const Header& h, const Table& table, std::span<const unsigned char> bytes,
                                            std::shared_ptr<const void> storage, Source& source) {
  // The levels in parallel: a level's view needs the size of the level below it, which that
  // level's header gave (level_size), and view() checks the header against it.
  std::vector<const Entry*> by_depth(h.depth + 1, nullptr);
  for (const Entry& e : table.entries) {
    if (static_cast<SectionKind>(e.kind) != SectionKind::compact_level) continue;
    by_depth[e.depth] = &e;
    source.levels.push_back(e);
  }
  std::vector<CompactLevel> levels(h.depth);
  std::vector<std::string> problems(h.depth);
  pool::run([&] {
    tbb::parallel_for(
        std::uint32_t{1}, h.depth + 1, std::uint32_t{1},
        [&](std::uint32_t d) {
          const Entry& e = *by_depth[d];
          const std::size_t next = d < h.depth ? static_cast<std::size_t>(table.level_size[d + 1]) : 0;
          try {
            levels[d - 1] =
                CompactLevel::view({reinterpret_cast<const std::byte*>(bytes.data() + e.offset), e.bytes}, next);
          } catch (const CompactLevelError& problem) {
            problems[d - 1] = describe(e) + ": " + problem.what();
          }
        },
        tbb::simple_partitioner());
  });
  // The deepest fault first, as a walk from the deepest level would meet it.
  for (std::uint32_t d = h.depth; d >= 1; --d) {
    if (!problems[d - 1].empty()) throw FormatError(problems[d - 1]);
  }
  try {
    return Corvela::from_encoded(h.n_gram_max_length, h.root_count, std::move(levels), std::move(storage), true);
  } catch (const Error& problem) {
    throw FormatError(problem.what());
  }
}

}  // namespace

Contents parse(std::span<const unsigned char> bytes, std::shared_ptr<const void> storage) {
  const Header h = read_header(bytes);
  const bool sealed = h.version >= 2;
  const std::size_t entry_size = entry_bytes(h.version);
  const Encoding encoding = level_encoding(h, bytes, entry_size);
  std::vector<Entry> expected = expected_sections(h.depth, encoding);
  add_optional_sections(expected, h, bytes, entry_size);
  const Table table = read_table(h, bytes, entry_size, expected);

  // The small sections' checksums now; the levels' only on request (verify).
  const Tail tail = tail_of(table.entries);
  if (sealed) {
    check_section(bytes, *tail.smoothing);
    check_section(bytes, *tail.ruleset);
    if (tail.metadata) check_section(bytes, *tail.metadata);
  }
  std::shared_ptr<Source> source = make_source(h, bytes, storage, table, tail);

  Contents out;
  out.trie = encoding == Encoding::compact ? compact_trie(h, table, bytes, storage, *source)
                                           : plain_trie(h, table.entries, bytes, storage, *source);
  if (sealed) check_header_against_levels(h, *out.trie);
  return finish(h, tail, bytes, std::move(out), std::move(source));
}

// The first node of level d whose key is not below the vocabulary size, described; empty when every
// key is below it. Opening leaves keys unread (they cannot steer a read outside the mapping), but a
// query that meets such a key refuses it as an index out of bounds; verify() finds it first.
std::string key_problem(const Corvela& trie, std::uint32_t d) {
  return trie.visit([&](const auto& t) -> std::string {
    const auto& level = t.level(d);
    const std::uint64_t v = trie.vocabulary_size();
    constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
    std::vector<TokenId> buffer;
    for (std::uint64_t b = 0; b < level.size(); b += kBlock) {
      const std::uint64_t e = std::min<std::uint64_t>(level.size(), b + kBlock);
      interrupt::check();
      const auto keys = keys_in(level, {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)}, buffer);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] >= v) {
          return "the key of node " + std::to_string(b + i) + " of depth " + std::to_string(d) + " is " +
                 std::to_string(keys[i]) + ", not below the vocabulary size " + std::to_string(v);
        }
      }
    }
    return {};
  });
}

void verify(const Source& source, const Corvela& trie) {
  if (source.version >= 2) {
    // Sections in parallel, each in pieces; the calling thread takes part and checks for a stop.
    std::vector<std::string> problems(source.levels.size());
    pool::run([&] {
      tbb::parallel_for(
          std::size_t{0}, source.levels.size(), std::size_t{1},
          [&](std::size_t i) {
            try {
              check_section(source.bytes, source.levels[i]);
            } catch (const FormatError& e) {
              problems[i] = e.what();
            }
          },
          tbb::simple_partitioner());
    });
    for (const std::string& p : problems) {
      if (!p.empty()) throw FormatError(p);
    }
  }
  // Compact levels: their values as encode() makes them (open checks only what steers reads), a
  // level per task; then keys ascend within every sibling range (plain levels are not checked for it).
  if (const auto* compact = std::get_if<std::vector<CompactLevel>>(&trie.encoded())) {
    std::vector<std::string> problems(compact->size());
    pool::run([&] {
      tbb::parallel_for(
          std::size_t{0}, compact->size(), std::size_t{1},
          [&](std::size_t d) {
            try {
              (*compact)[d].check_values();
            } catch (const CompactLevelError& e) {
              problems[d] = "section level of depth " + std::to_string(d + 1) + ": " + e.what();
            }
          },
          tbb::simple_partitioner());
    });
    for (const std::string& p : problems) {
      if (!p.empty()) throw FormatError(p);
    }
    interrupt::check();
    for (std::size_t d = 1; d < compact->size(); ++d) {
      interrupt::check();
      try {
        check_sibling_order((*compact)[d - 1], (*compact)[d]);
      } catch (const CompactLevelError& e) {
        throw FormatError("section level of depth " + std::to_string(d + 1) + ": " + e.what());
      }
    }
  }
  // Keys against V, levels in parallel, the shallowest fault first.
  {
    std::vector<std::string> problems(trie.depth());
    pool::run([&] {
      tbb::parallel_for(
          std::uint32_t{1}, trie.depth() + 1, std::uint32_t{1},
          [&](std::uint32_t d) { problems[d - 1] = key_problem(trie, d); }, tbb::simple_partitioner());
    });
    for (const std::string& p : problems) {
      if (!p.empty()) throw FormatError(p);
    }
  }
  // n = 0 counts empty windows, which pass no node.
  const std::uint64_t expected = trie.n_gram_max_length() == 0 ? 0 : trie.root_count();
  for (std::uint32_t d = 1; d <= trie.depth(); ++d) {
    interrupt::check();
    const std::uint64_t sum = count_sum(trie, d);
    if (sum != expected) {
      throw FormatError("the counts of depth " + std::to_string(d) + " add up to " + std::to_string(sum) +
                        ", not to " + std::to_string(expected) + " (the root count " +
                        std::to_string(trie.root_count()) + ")");
    }
  }
}

void reseal(std::span<unsigned char> bytes) {
  Header h;
  if (bytes.size() < kHeaderBytes) return;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.version < 2 || h.section_count > 3 * std::uint64_t{kMaxDepth} + 4) return;
  const std::uint64_t table_end = kHeaderBytes + kEntryBytes * std::uint64_t{h.section_count};
  if (table_end > bytes.size()) return;
  for (std::uint32_t i = 0; i < h.section_count; ++i) {
    Entry e;
    unsigned char* at = bytes.data() + kHeaderBytes + kEntryBytes * i;
    std::memcpy(&e, at, sizeof e);
    if (e.offset > bytes.size() || e.bytes > bytes.size() - e.offset) continue;
    e.checksum = checksum::of(bytes.subspan(e.offset, e.bytes));
    std::memcpy(at, &e, sizeof e);
  }
  h.checksum = head_checksum(bytes.data(), bytes.data() + kHeaderBytes, table_end - kHeaderBytes);
  std::memcpy(bytes.data() + offsetof(Header, checksum), &h.checksum, sizeof h.checksum);
}

void save(const std::string& path, const Corvela& trie, const Smoothing& smoothing,
          const std::vector<std::string>& rule_set, Encoding encoding, std::string_view metadata) {
  const file_io::TargetLock lock(path);
  try {
    file_io::StagedFiles files;  // removes the temporary if a step below throws
    file_io::StagedFiles::File& file = files.create(path);
    // A stop asked for while the file is written (seen after any write, and after the flush)
    // removes the temporary and keeps the old file at `path`: only the commit replaces it.
    // The bar appears once the save has run a second (a small model draws nothing), in nodes of
    // the levels coded and written; the left extensions, built before the first section when no
    // query built them, log lines of their own.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<ProgressBar> bar;
    write_model(
        trie, smoothing, rule_set, encoding, metadata,
        [&](const void* p, std::size_t n) {
          file_io::write_all(file.fd(), {static_cast<const char*>(p), n});
          interrupt::check();
        },
        [&](const void* p, std::size_t n) { file_io::write_all_at(file.fd(), {static_cast<const char*>(p), n}, 0); },
        [&](std::uint64_t done, std::uint64_t total) {
          if (!bar && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            CORVELA_LOG(info, log::kSmoothedTrie, "Coding and writing the levels");
            bar = std::make_unique<ProgressBar>(total);
          }
          if (bar) bar->set_position(done);
        });
    if (bar) bar->finish();
    file.finish();
    interrupt::check();
    files.commit();
  } catch (const file_io::FileError& e) {
    throw Error("Unable to write model file " + path + ": " + e.what());
  }
}

Contents open(const std::string& path, const std::optional<Identity>& expected) {
  // Returns the error rather than throwing it, so the throw stays visible where it happens and all
  // failures begin with the same words and the path.
  auto fail = [&](const std::string& what) -> Error {
    return Error("Unable to open model file " + path + ": " + what);
  };
  // The file type is checked on the descriptor of a non-blocking open, so a FIFO in place of the
  // file is refused at once instead of waiting for a writer.
  std::optional<file_io::Fd> opened;
  try {
    opened.emplace(file_io::open_regular(path));
  } catch (const file_io::FileError& e) {
    throw fail(e.what());
  }
  std::shared_ptr<const pages::Mapping> mapping;
  try {
    mapping = file_io::map_whole(opened->get());
  } catch (const file_io::FileError& e) {
    throw fail(e.what());
  }
  opened->close();  // the mapping keeps the file
  const std::size_t size = mapping->bytes().size();
  if (size < kHeaderBytes) throw fail("truncated: " + std::to_string(size) + " bytes, shorter than the header");
  Contents c;
  try {
    // The mapping is passed twice: as the bytes to read and as the owner of the storage. The trie
    // and the source keep the second, so the views into the file stay valid after this function
    // returns.
    c = parse(mapping->bytes(), mapping);
  } catch (const FormatError& e) {
    throw fail(e.what());
  }
  // Compared after parsing, because parse() works out the identity. Without an expected identity
  // any valid model file is accepted.
  if (expected && c.source->identity != *expected) {
    throw fail("not the file this model was made from: expected " + std::to_string(expected->size) +
               " bytes with checksum " + hex(expected->checksum) + ", found " +
               std::to_string(c.source->identity.size) + " bytes with checksum " +
               hex(c.source->identity.checksum) + " (the file was replaced or changed since)");
  }
  return c;
}

}  // namespace corvela::model_file

namespace corvela {

void SmoothedTrie::save_model(const std::string& path, model_file::Encoding encoding) const {
  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Saving model file"));
  const auto start = std::chrono::steady_clock::now();
  model_file::save(path, *trie_, *smoothing_, rule_set_, encoding, metadata_);
  CORVELA_LOG(info, log::kSmoothedTrie, "Time taken to save model file: " + fmt::duration_since(start));
}

SmoothedTrie SmoothedTrie::open(const std::string& path, bool verify,
                                const std::optional<model_file::Identity>& identity) {
  configure_pool();
  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Opening model file"));
  const auto start = std::chrono::steady_clock::now();
  model_file::Contents c = model_file::open(path, identity);
  SmoothedTrie model;
  model.trie_ = Corvela::owned(std::move(c.trie));
  model.smoothing_ = std::move(c.smoothing);
  model.rule_set_ = std::move(c.rule_set);
  model.source_ = std::move(c.source);
  model.metadata_ = std::move(c.metadata);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  model.model_path_ = ec ? path : absolute.string();
  try {
    // Seeding the caches reads the empty pattern's counts: the first place a key not below V shows.
    model.trie_->reset_cache();
    model.smoothing_->reset_cache(*model.trie_);
  } catch (const Error& e) {
    throw Error("Unable to open model file " + path + ": " + e.what());
  }
  CORVELA_LOG(info, log::kSmoothedTrie, "Time taken to open model file: " + fmt::duration_since(start));
  if (verify) model.verify();
  return model;
}

void SmoothedTrie::verify() const {
  const std::string what = model_path_ ? "model file " + *model_path_ : std::string("model");
  try {
    if (source_) {
      model_file::verify(*source_, *trie_);
    } else {
      model_file::verify(model_file::Source{}, *trie_);  // an in-memory trie: its counts only
    }
  } catch (const model_file::FormatError& e) {
    throw Error("Unable to verify " + what + ": " + e.what());
  }
}

SmoothedTrie SmoothedTrie::fit_to_file(const std::string& path, std::span<const TokenId> tokens,
                                       std::uint32_t n_gram_max_length, std::uint64_t root_capacity,
                                       std::optional<std::uint64_t> max_tokens,
                                       const std::optional<std::string>& smoothing_name, std::uint64_t memory_budget,
                                       model_file::Encoding encoding, const std::string& metadata) {
  try {
    if (!metadata.empty()) model_file::check_metadata(metadata);
  } catch (const model_file::FormatError& e) {
    throw Error(std::string("Invalid metadata: ") + e.what());
  }
  configure_pool();
  std::vector<std::string> rules = default_ruleset(n_gram_max_length);
  sort_canonical(rules);
  {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    std::shared_ptr<const Corvela> trie =
        Corvela::fit_out_of_core(tokens, n_gram_max_length, root_capacity, max_tokens, memory_budget, parent);
    // The budget bounds the levels' build; the left extensions that the file stores are built in
    // memory after it, whatever the budget (a build level by level on scratch would bound them).
    if (const std::uint64_t peak = LeftExtensions::build_peak_bytes(*trie); peak > memory_budget) {
      CORVELA_LOG(warn, log::kSmoothedTrie,
                  "The left extensions the model file stores take about " + fmt::megabytes(peak) +
                      " at the peak of their build, more than the memory budget of " + fmt::megabytes(memory_budget) +
                      ": their build is not bounded by it");
    }
    const std::unique_ptr<Smoothing> smoothing = choose_smoothing(trie, smoothing_name);
    CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Saving model file"));
    const auto start = std::chrono::steady_clock::now();
    model_file::save(path, *trie, *smoothing, rules, encoding, metadata);
    CORVELA_LOG(info, log::kSmoothedTrie, "Time taken to save model file: " + fmt::duration_since(start));
  }
  return open(path);
}

void SmoothedTrie::set_metadata(std::string json) {
  try {
    if (!json.empty()) model_file::check_metadata(json);
  } catch (const model_file::FormatError& e) {
    throw Error(std::string("Invalid metadata: ") + e.what());
  }
  model_path_.reset();
  metadata_ = std::move(json);
}

}  // namespace corvela
