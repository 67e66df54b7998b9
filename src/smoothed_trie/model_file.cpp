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
#include "trie/left_extension.hpp"

namespace corvela::model_file {
namespace {

enum class SectionKind : std::uint32_t { key = 1, count = 2, first_child = 3, smoothing = 4, ruleset = 5,
                                         left_extensions = 6 };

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
  std::uint32_t reserved0;
  std::uint64_t file_size;
  std::uint64_t checksum;  // version 1: reserved, 0
};
static_assert(sizeof(Header) == kHeaderBytes);
// The head checksum covers the header up to its own field, then the table.
constexpr std::size_t kChecksummedHeaderBytes = offsetof(Header, checksum);

using Entry = Section;
static_assert(sizeof(Entry) == kEntryBytes);

std::uint64_t align_up(std::uint64_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

std::size_t entry_bytes(std::uint32_t version) { return version == 1 ? kEntryBytesVersion1 : kEntryBytes; }

// The (kind, depth) of every section of a trie of `depth` levels, in table order.
std::vector<Entry> expected_sections(std::uint32_t depth) {
  std::vector<Entry> out;
  out.reserve(3 * std::size_t{depth} + 2);
  for (std::uint32_t d = 1; d <= depth; ++d) {
    out.push_back({static_cast<std::uint32_t>(SectionKind::key), d, 0, 0, 0});
    out.push_back({static_cast<std::uint32_t>(SectionKind::count), d, 0, 0, 0});
    if (d < depth) out.push_back({static_cast<std::uint32_t>(SectionKind::first_child), d, 0, 0, 0});
  }
  out.push_back({static_cast<std::uint32_t>(SectionKind::smoothing), 0, 0, 0, 0});
  out.push_back({static_cast<std::uint32_t>(SectionKind::ruleset), 0, 0, 0, 0});
  return out;
}

template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void append_doubles(std::string& out, const std::vector<double>& v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

// The head checksum of a header (its first kChecksummedHeaderBytes) and table.
std::uint64_t head_checksum(const unsigned char* header, const unsigned char* table, std::size_t table_bytes) {
  checksum::Checksum64 c;
  c.update(header, kChecksummedHeaderBytes);
  c.update(table, table_bytes);
  return c.digest();
}

// Emits the whole file through `emit(bytes, size)`: first zeros in place of the header and table,
// then the sections, whose checksums are taken as they go out; then `patch(bytes, size)` rewrites
// the first bytes with the real header and table.
void write_model(const Corvela& trie, const Smoothing& smoothing, const std::vector<std::string>& rule_set,
                 const std::function<void(const void*, std::size_t)>& emit,
                 const std::function<void(const void*, std::size_t)>& patch) {
  const std::uint32_t depth = trie.depth();
  const SmoothingKindRow& kind = smoothing.kind();
  const std::string smoothing_bytes = kind.write_section(smoothing);
  const std::string ruleset_bytes = ruleset_file::to_json(rule_set);
  // Stored only for a kind that reads them, so the file of a model does not depend on which
  // queries were made before its save; built here if no estimate or query built them yet.
  const std::shared_ptr<const LeftExtensions> extensions =
      kind.reads_left_extensions ? trie.left_extensions() : nullptr;

  std::vector<Entry> table = expected_sections(depth);
  if (extensions) table.push_back({static_cast<std::uint32_t>(SectionKind::left_extensions), 0, 0, 0, 0});
  std::vector<const void*> data(table.size());
  std::uint64_t at = align_up(kHeaderBytes + kEntryBytes * table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    Entry& e = table[i];
    switch (static_cast<SectionKind>(e.kind)) {
      case SectionKind::key:
        data[i] = trie.plain_level(e.depth).key_span().data();
        e.bytes = trie.plain_level(e.depth).key_span().size_bytes();
        break;
      case SectionKind::count:
        data[i] = trie.plain_level(e.depth).count_span().data();
        e.bytes = trie.plain_level(e.depth).count_span().size_bytes();
        break;
      case SectionKind::first_child:
        data[i] = trie.plain_level(e.depth).first_child_span().data();
        e.bytes = trie.plain_level(e.depth).first_child_span().size_bytes();
        break;
      case SectionKind::smoothing:
        data[i] = smoothing_bytes.data();
        e.bytes = smoothing_bytes.size();
        break;
      case SectionKind::ruleset:
        data[i] = ruleset_bytes.data();
        e.bytes = ruleset_bytes.size();
        break;
      case SectionKind::left_extensions:
        data[i] = nullptr;  // written by the aggregate itself
        e.bytes = extensions->stored_bytes();
        break;
    }
    at = align_up(at);
    e.offset = at;
    at += e.bytes;
  }

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  // A file without left extensions keeps the layout of version 2, which readers before version 3 open.
  h.version = extensions ? kVersion : 2;
  h.byte_order = kByteOrderMark;
  h.n_gram_max_length = trie.n_gram_max_length();
  h.depth = depth;
  h.root_count = trie.root_count();
  h.smoothing_kind = kind.file_id;
  h.vocabulary_size = trie.vocabulary_size();
  h.section_count = static_cast<std::uint32_t>(table.size());
  h.file_size = at;

  const std::string zeros_head(kHeaderBytes + kEntryBytes * table.size(), '\0');
  emit(zeros_head.data(), zeros_head.size());
  std::uint64_t written = zeros_head.size();
  static const char kZeros[kAlignment] = {};
  // Sections go out in pieces. The pieces of a mapped trie's levels are dropped from memory once
  // written, so writing a model larger than memory holds only a piece of it at a time.
  constexpr std::uint64_t kPiece = std::uint64_t{64} << 20;
  for (std::size_t i = 0; i < table.size(); ++i) {
    emit(kZeros, static_cast<std::size_t>(table[i].offset - written));
    const auto* src = static_cast<const unsigned char*>(data[i]);
    const auto section = static_cast<SectionKind>(table[i].kind);
    const bool level = section == SectionKind::key || section == SectionKind::count ||
                       section == SectionKind::first_child;
    checksum::Checksum64 sum;
    if (section == SectionKind::left_extensions) {
      std::uint64_t done = 0;
      extensions->write([&](const void* p, std::size_t k) {
        sum.update(static_cast<const unsigned char*>(p), k);
        emit(p, k);
        done += k;
      });
      if (done != table[i].bytes) throw Error("left extensions wrote " + std::to_string(done) + " bytes, not " +
                                              std::to_string(table[i].bytes));
    }
    for (std::uint64_t done = 0; src && done < table[i].bytes;) {
      const auto k = static_cast<std::size_t>(std::min(kPiece, table[i].bytes - done));
      sum.update(src + done, k);
      emit(src + done, k);
      if (level && trie.mapped()) pages::release(src + done, k);
      done += k;
    }
    table[i].checksum = sum.digest();
    written = table[i].offset + table[i].bytes;
  }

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
  return {reinterpret_cast<const T*>(bytes.data() + e.offset), static_cast<std::size_t>(e.bytes / sizeof(T))};
}

std::string describe(const Entry& e) {
  static const char* const kNames[] = {"", "key", "count", "first_child", "smoothing", "ruleset", "left_extensions"};
  const char* name = e.kind >= 1 && e.kind <= 6 ? kNames[e.kind] : "unknown";
  std::string s = std::string("section ") + name;
  if (e.kind <= 3) s += " of depth " + std::to_string(e.depth);
  return s;
}

std::string hex(std::uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Checks one section's bytes against its table checksum, in pieces with a stop check between them.
void check_section(std::span<const unsigned char> bytes, const Entry& e) {
  checksum::Checksum64 sum;
  constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
  for (std::uint64_t done = 0; done < e.bytes;) {
    const auto k = static_cast<std::size_t>(std::min(kPiece, e.bytes - done));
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
  if (h.depth > std::max<std::uint32_t>(n, 1) || (n > 0 && h.root_count > 0 && h.depth != n)) {
    throw FormatError("depth " + std::to_string(h.depth) + " does not fit n_gram_max_length " + std::to_string(n) +
                      " and root count " + std::to_string(h.root_count));
  }
  if (trie.depth() == 0) return;
  const std::uint64_t sum = count_sum(trie, 1);
  const std::uint64_t expected = n == 0 ? 0 : h.root_count;
  if (sum != expected) {
    throw FormatError("root count " + std::to_string(h.root_count) +
                      " does not match the depth-1 counts, which add up to " + std::to_string(sum));
  }
}

}  // namespace

std::string serialize(const Corvela& trie, const Smoothing& smoothing, const std::vector<std::string>& rule_set) {
  std::string out;
  write_model(
      trie, smoothing, rule_set, [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); },
      [&](const void* p, std::size_t n) { std::memcpy(out.data(), p, n); });
  return out;
}

std::string kneser_ney_section(const KneserNeyParameters& kn) {
  std::string out;
  append<std::uint64_t>(out, kn.vocabulary_size);
  for (const auto* v : {&kn.d1, &kn.d2, &kn.d3, &kn.unigram}) append<std::uint64_t>(out, v->size());
  for (const auto* v : {&kn.d1, &kn.d2, &kn.d3, &kn.unigram}) append_doubles(out, *v);
  return out;
}

std::string stupid_backoff_section(const StupidBackoffParameters& p) {
  std::string out;
  append<std::uint64_t>(out, p.vocabulary_size);
  append<double>(out, p.backoff_factor);
  return out;
}

namespace {

std::uint64_t u64_at(std::span<const unsigned char> s, std::size_t i) {
  std::uint64_t v;
  std::memcpy(&v, s.data() + 8 * i, 8);
  return v;
}

}  // namespace

StupidBackoffParameters read_stupid_backoff_section(std::span<const unsigned char> s) {
  if (s.size() != 16) throw FormatError("stupid backoff section holds " + std::to_string(s.size()) + " bytes, not 16");
  StupidBackoffParameters p;
  std::memcpy(&p.backoff_factor, s.data() + 8, 8);
  p.vocabulary_size = u64_at(s, 0);
  return p;
}

KneserNeyParameters read_kneser_ney_section(std::span<const unsigned char> s) {
  if (s.size() < 40)
    throw FormatError("Kneser-Ney section holds " + std::to_string(s.size()) + " bytes, fewer than 40");
  const std::uint64_t room = (s.size() - 40) / 8;
  std::uint64_t lengths[4];
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    lengths[k] = u64_at(s, 1 + k);
    if (lengths[k] > room - total) throw FormatError("Kneser-Ney section is shorter than its arrays");
    total += lengths[k];
  }
  if (40 + 8 * total != s.size()) throw FormatError("Kneser-Ney section is longer than its arrays");
  KneserNeyParameters p;
  p.vocabulary_size = u64_at(s, 0);
  std::size_t at = 40;
  for (int k = 0; k < 4; ++k) {
    std::vector<double>& v = k == 0 ? p.d1 : k == 1 ? p.d2 : k == 2 ? p.d3 : p.unigram;
    v.resize(static_cast<std::size_t>(lengths[k]));
    if (!v.empty()) std::memcpy(v.data(), s.data() + at, v.size() * sizeof(double));
    at += v.size() * sizeof(double);
  }
  return p;
}

Contents parse(std::span<const unsigned char> bytes, std::shared_ptr<const void> storage) {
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
  std::vector<Entry> expected = expected_sections(h.depth);
  // Version 3 may end with the left extensions.
  if (h.version >= 3 && h.section_count == expected.size() + 1) {
    expected.push_back({static_cast<std::uint32_t>(SectionKind::left_extensions), 0, 0, 0, 0});
  }
  if (h.section_count != expected.size()) {
    throw FormatError("section count " + std::to_string(h.section_count) + " does not match depth " +
                      std::to_string(h.depth) + " (expected " + std::to_string(expected.size()) + ")");
  }
  const std::size_t entry_size = entry_bytes(h.version);
  const std::uint64_t table_end = kHeaderBytes + entry_size * std::uint64_t{h.section_count};
  if (table_end > size) throw FormatError("truncated section table");
  if (sealed) {
    const std::uint64_t sum = head_checksum(bytes.data(), bytes.data() + kHeaderBytes, table_end - kHeaderBytes);
    if (sum != h.checksum) {
      throw FormatError("header or section table is damaged: their checksum is " + hex(sum) + ", the header says " +
                        hex(h.checksum));
    }
  }

  std::uint64_t prev_end = table_end;
  std::vector<Entry> table(expected.size());
  std::vector<std::uint64_t> level_size(h.depth + 2, 0);  // level_size[d], 1 <= d <= depth
  for (std::size_t i = 0; i < table.size(); ++i) {
    Entry& e = table[i];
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
      default: break;
    }
  }
  if (prev_end != size) throw FormatError("the last section does not end at the end of the file");
  const std::uint64_t v = h.depth > 0 ? level_size[1] : 0;
  if (h.vocabulary_size != v) {
    throw FormatError("vocabulary size " + std::to_string(h.vocabulary_size) + " does not match the " +
                      std::to_string(v) + " root children");
  }
  const bool has_extensions = table.back().kind == static_cast<std::uint32_t>(SectionKind::left_extensions);
  const Entry& smoothing_entry = table[table.size() - (has_extensions ? 3 : 2)];
  const Entry& rules_entry = table[table.size() - (has_extensions ? 2 : 1)];
  if (sealed) {
    check_section(bytes, smoothing_entry);
    check_section(bytes, rules_entry);
  }

  auto source = std::make_shared<Source>();
  source->version = h.version;
  source->bytes = bytes;
  source->storage = storage;
  source->identity.size = size;
  if (sealed) {
    source->identity.checksum = h.checksum;
  } else {
    checksum::Checksum64 c;
    c.update(bytes.data(), table_end);
    c.update(bytes.data() + smoothing_entry.offset, smoothing_entry.bytes);
    c.update(bytes.data() + rules_entry.offset, rules_entry.bytes);
    source->identity.checksum = c.digest();
  }

  Contents out;
  struct Arrays {
    LevelArray<TokenId> key;
    LevelArray<std::uint32_t> count;
    LevelArray<std::uint32_t> first_child;
  };
  std::vector<Arrays> arrays(h.depth);
  for (const Entry& e : table) {
    switch (static_cast<SectionKind>(e.kind)) {
      case SectionKind::key: arrays[e.depth - 1].key = as_span<TokenId>(bytes, e); break;
      case SectionKind::count: arrays[e.depth - 1].count = as_span<std::uint32_t>(bytes, e); break;
      case SectionKind::first_child: arrays[e.depth - 1].first_child = as_span<std::uint32_t>(bytes, e); break;
      case SectionKind::left_extensions: break;  // checked whole by verify(), as the levels are
      default: continue;
    }
    source->levels.push_back(e);
  }
  std::vector<PlainLevel> levels;
  levels.reserve(arrays.size());
  for (const Arrays& a : arrays) levels.emplace_back(a.key, a.count, a.first_child);
  try {
    out.trie = Corvela::from_views(h.n_gram_max_length, h.root_count, std::move(levels), storage);
  } catch (const FormatError&) {
    throw;
  } catch (const Error& e) {
    throw FormatError(e.what());
  }
  if (sealed) check_header_against_levels(h, *out.trie);

  out.smoothing =
      read_smoothing(h.smoothing_kind, bytes.subspan(smoothing_entry.offset, smoothing_entry.bytes), *out.trie);
  if (has_extensions) {
    // Mapped in place: its sizes, bounds and padding are checked here, its values by verify().
    const Entry& e = table.back();
    try {
      out.trie->adopt_left_extensions(LeftExtensions::map(*out.trie, bytes.subspan(e.offset, e.bytes), storage));
    } catch (const Error& error) {
      throw FormatError(error.what());
    }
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
  out.source = std::move(source);
  return out;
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
  if (h.version < 2 || h.section_count > 3 * std::uint64_t{kMaxDepth} + 3) return;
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
          const std::vector<std::string>& rule_set) {
  const file_io::TargetLock lock(path);
  try {
    file_io::StagedFiles files;  // removes the temporary if a step below throws
    file_io::StagedFiles::File& file = files.create(path);
    write_model(
        trie, smoothing, rule_set,
        [&](const void* p, std::size_t n) { file_io::write_all(file.fd(), {static_cast<const char*>(p), n}); },
        [&](const void* p, std::size_t n) { file_io::write_all_at(file.fd(), {static_cast<const char*>(p), n}, 0); });
    file.finish();
    files.commit();
  } catch (const file_io::FileError& e) {
    throw Error("Unable to write model file " + path + ": " + e.what());
  }
}

Contents open(const std::string& path, const std::optional<Identity>& expected) {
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
    c = parse(mapping->bytes(), mapping);
  } catch (const FormatError& e) {
    throw fail(e.what());
  }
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

void SmoothedTrie::save_model(const std::string& path) const {
  CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Saving model file"));
  const auto start = std::chrono::steady_clock::now();
  model_file::save(path, *trie_, *smoothing_, rule_set_);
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
                                       const std::optional<std::string>& smoothing_name, std::uint64_t memory_budget) {
  configure_pool();
  std::vector<std::string> rules = default_ruleset(n_gram_max_length);
  sort_canonical(rules);
  {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    std::shared_ptr<const Corvela> trie =
        Corvela::fit_out_of_core(tokens, n_gram_max_length, root_capacity, max_tokens, memory_budget, parent);
    const std::unique_ptr<Smoothing> smoothing = choose_smoothing(trie, smoothing_name);
    CORVELA_LOG(info, log::kSmoothedTrie, log::banner("Saving model file"));
    const auto start = std::chrono::steady_clock::now();
    model_file::save(path, *trie, *smoothing, rules);
    CORVELA_LOG(info, log::kSmoothedTrie, "Time taken to save model file: " + fmt::duration_since(start));
  }
  return open(path);
}

}  // namespace corvela
