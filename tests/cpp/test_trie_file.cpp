// The trie file: exact bytes, round trips, log lines, and refusal of short, corrupt or hostile input.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>

#include "smoothing/modified_kneser_ney.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"
#include "trie/trie_file.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"

namespace corvela::testing {
namespace {

// Little-endian file bytes written by hand.
struct Bytes {
  std::string s;
  Bytes& u16(std::uint16_t v) { return put(v, 2); }
  Bytes& u32(std::uint32_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
};

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string format_error(const std::string& bytes) {
  try {
    trie_file::parse(span_of(bytes));
  } catch (const trie_file::FormatError& e) {
    return e.what();
  }
  return "no error";
}

void expect_same_trie(const Corvela& a, const Corvela& b) {
  EXPECT_EQ(a.n_gram_max_length(), b.n_gram_max_length());
  EXPECT_EQ(a.root_count(), b.root_count());
  ASSERT_EQ(a.depth(), b.depth());
  for (std::uint32_t d = 1; d <= a.depth(); ++d) {
    EXPECT_EQ(a.plain_level(d).key_span(), b.plain_level(d).key_span()) << "depth " << d;
    EXPECT_EQ(a.plain_level(d).count_span(), b.plain_level(d).count_span()) << "depth " << d;
    EXPECT_EQ(a.plain_level(d).first_child_span(), b.plain_level(d).first_child_span()) << "depth " << d;
  }
}

std::vector<std::string> error_records(const CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records) {
    if (r.level == log::Level::error) out.push_back(r.message);
  }
  return out;
}

// The worked example: tokens 1 2 3 1 2, n = 2, no premade root children.
std::shared_ptr<const Corvela> example_trie() { return fit({1, 2, 3, 1, 2}, 2, 0); }

TEST(TrieFile, WorkedExampleBytesAndLogLines) {
  TempDir dir;
  auto trie = example_trie();
  auto sink = CapturingSink::install();
  trie->save(dir / "model");
  const auto saved = sink->records;
  auto loaded = Corvela::load(dir / "model");
  log::set_sink(nullptr);

  const std::string bytes = read_bytes(dir / "model.trie");
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(hex(bytes.substr(0, 20)), "03 00 00 00 00 00 00 00 01 00 01 00 00 00 00 00 00 00 02 00");
  EXPECT_EQ(hex(bytes.substr(92)), "04 00 00 00 02 00 00 00");
  EXPECT_EQ(bytes, trie_file::serialize(*trie));
  expect_same_trie(*trie, *loaded);
  EXPECT_NE(trie->id(), loaded->id());

  const auto m = sink->messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "----- Saving trie -----");
  EXPECT_TRUE(m[1].starts_with("Time taken to save trie: ")) << m[1];
  EXPECT_EQ(m[2], "Size of saved file: 0.00 MB");
  EXPECT_EQ(m[3], "----- Loading trie -----");
  EXPECT_TRUE(m[4].starts_with("Time taken to load trie: ")) << m[4];
  for (const auto& r : sink->records) {
    EXPECT_EQ(r.target, "corvela::trie");
    EXPECT_EQ(r.level, log::Level::info);
  }
}

TEST(TrieFile, EmptyAndPremadeTriesHaveTheirExactSizes) {
  EXPECT_EQ(hex(trie_file::serialize(*Corvela::new_(1, 0))), "00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");

  TempDir dir;
  auto sink = CapturingSink::install();
  Corvela::new_(7, 16384)->save(dir / "premade");
  log::set_sink(nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir / "premade.trie"), 16u + 16384u * 14u);
  EXPECT_EQ(sink->messages().back(), "Size of saved file: 0.22 MB");
  auto loaded = Corvela::load(dir / "premade");
  expect_same_trie(*Corvela::new_(7, 16384), *loaded);
  EXPECT_EQ(loaded->vocabulary_size(), 16384u);
}

TEST(TrieFile, SaveLoadSaveIsByteIdenticalOnRandomTries) {
  TempDir dir;
  std::mt19937 rng(7);
  // Sizes straddle the 8192-byte buffer many times; small vocabularies make deep shared prefixes.
  for (const auto& [n, vocab, len] :
       {std::tuple{1u, 50u, 1000u}, {3u, 7u, 20000u}, {5u, 300u, 50000u}, {9u, 3u, 4000u}}) {
    std::vector<TokenId> tokens(len);
    for (auto& t : tokens) t = static_cast<TokenId>(rng() % vocab);
    auto trie = fit(tokens, n, vocab / 2);
    trie->save(dir / "a");
    auto loaded = Corvela::load(dir / "a");
    expect_same_trie(*trie, *loaded);
    loaded->save(dir / "b");
    const std::string a = read_bytes(dir / "a.trie");
    EXPECT_EQ(a, read_bytes(dir / "b.trie")) << "n = " << n;
    EXPECT_EQ(a.size(), 16 + 14 * (trie->node_count() - 1));
    EXPECT_EQ(loaded->get_count(ctx({tokens[0]})), trie->get_count(ctx({tokens[0]})));
  }
}

TEST(TrieFile, EveryCutOffLengthFailsAsAnEarlyEnd) {
  TempDir dir;
  const std::string bytes = trie_file::serialize(*example_trie());
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    write_bytes(dir / "cut.trie", bytes.substr(0, len));
    auto sink = CapturingSink::install();
    const std::string text = error_text([&] { Corvela::load(dir / "cut"); });
    // The log's words, then the file.
    EXPECT_TRUE(text.starts_with("Deserialization failed: ") && text.ends_with(" (file " + (dir / "cut.trie") + ")"))
        << "length " << len << ": " << text;
    log::set_sink(nullptr);
    EXPECT_EQ(error_records(*sink),
              std::vector<std::string>{"Deserialization failed: io error: failed to fill whole buffer"})
        << "length " << len;
  }
}

TEST(TrieFile, TrailingBytesAreIgnored) {
  const std::string bytes = trie_file::serialize(*example_trie());
  const auto parsed = trie_file::parse(span_of(bytes + "trailing garbage"));
  EXPECT_EQ(parsed.consumed, bytes.size());
  expect_same_trie(*example_trie(), *parsed.trie);
}

TEST(TrieFile, KeysAreTakenAsTheyStand) {
  // Root children 2 then 1 (descending, and once more 2): read and written back unchanged.
  Bytes b;
  b.u64(3);
  for (const std::uint16_t key : {std::uint16_t{2}, std::uint16_t{1}, std::uint16_t{2}})
    b.u16(key).u64(0).u32(key * 10u);
  b.u32(7).u32(1);
  const auto parsed = trie_file::parse(span_of(b.s));
  EXPECT_EQ(parsed.trie->plain_level(1).key_span(), (std::vector<TokenId>{2, 1, 2}));
  EXPECT_EQ(parsed.trie->root_count(), 7u);
  EXPECT_EQ(trie_file::serialize(*parsed.trie), b.s);
}

TEST(TrieFile, HostileCountsAndNestingAreRefusedFast) {
  const auto start = std::chrono::steady_clock::now();
  const std::string early_end = "io error: failed to fill whole buffer";
  // A root child count no file could hold, one within the token range but beyond the file, and an
  // absurd count on an inner node.
  EXPECT_EQ(format_error(Bytes{}.u64(~0ULL).u32(0).u32(1).s),
            "the root has 18446744073709551615 children, more than the 65536 token ids");
  EXPECT_EQ(format_error(Bytes{}.u64(65536).u16(0).u64(0).u32(0).s), early_end);
  EXPECT_EQ(format_error(Bytes{}.u64(1).u16(5).u64(1ULL << 62).u16(1).u64(0).u32(0).s), early_end);

  // A chain of single children: 65536 levels are read, one more is refused.
  auto chain = [](std::uint32_t depth) {
    Bytes b;
    b.u64(1);
    for (std::uint32_t d = 1; d <= depth; ++d) b.u16(static_cast<std::uint16_t>(d)).u64(d < depth ? 1 : 0);
    for (std::uint32_t d = 0; d <= depth; ++d) b.u32(1);
    b.u32(depth);
    return b.s;
  };
  const std::string deepest = chain(trie_file::kMaxDepth);
  const auto parsed = trie_file::parse(span_of(deepest));
  EXPECT_EQ(parsed.trie->depth(), trie_file::kMaxDepth);
  EXPECT_EQ(trie_file::serialize(*parsed.trie), deepest);
  EXPECT_EQ(format_error(chain(trie_file::kMaxDepth + 1)), "nesting deeper than 65536 levels");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Found by fuzz_trie_file: a 25-byte file declaring n_gram_max_length 4284491631. The reader only
// stores the value (the file's shape decides the levels); a size derived from it, such as the node
// census with one entry per depth below n, is the caller's to bound.
TEST(TrieFile, FuzzFindingHugeNGramMaxLengthIsOnlyStored) {
  const std::string bytes =
      Bytes{}.u64(0).u32(0x70000).u32(0xff60276f).s + std::string("\xff\xbf\x60\x00\x00\x01\x00\x00\x00", 9);
  const auto parsed = trie_file::parse(span_of(bytes));
  EXPECT_EQ(parsed.consumed, 16u);
  EXPECT_EQ(parsed.trie->n_gram_max_length(), 0xff60276fu);
  EXPECT_EQ(parsed.trie->root_count(), 0x70000u);
  EXPECT_EQ(parsed.trie->depth(), 0u);
  EXPECT_EQ(trie_file::serialize(*parsed.trie), bytes.substr(0, 16));
  // Per-depth tables of such a trie are refused instead of filling memory.
  EXPECT_THROW(parsed.trie->count_nodes(), Error);
  EXPECT_THROW(ModifiedBackoffKneserNey::new_(parsed.trie), Error);
}

TEST(TrieFile, FileSystemFailures) {
  TempDir dir;
  auto trie = example_trie();
  auto sink = CapturingSink::install();

  const std::string missing_dir = dir / "no_such_dir/model";
  std::vector<std::string> errors;
  errors.push_back(error_text([&] { trie->save(missing_dir); }));
  errors.push_back(error_text([&] { Corvela::load(dir / "absent"); }));
  std::filesystem::create_directory(dir / "folder.trie");
  errors.push_back(error_text([&] { Corvela::load(dir / "folder"); }));
  errors.push_back(error_text([&] { trie->save(dir / "folder"); }));
  // A device is no trie file, however much it would give.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.trie");
  errors.push_back(error_text([&] { Corvela::load(dir / "zero"); }));
  log::set_sink(nullptr);

  // The error says what the log says: the file and the cause.
  const std::vector<std::string> expected{
      "Unable to create file " + missing_dir + ".trie: No such file or directory (os error 2)",
      "Unable to open file " + (dir / "absent") + ".trie: No such file or directory (os error 2)",
      "Unable to open file " + (dir / "folder") + ".trie: not a regular file (a directory)",
      "Unable to create file " + (dir / "folder") + ".trie: Is a directory (os error 21)",
      "Unable to open file " + (dir / "zero") + ".trie: not a regular file (a character device)",
  };
  EXPECT_EQ(error_records(*sink), expected);
  EXPECT_EQ(errors, expected);
  for (const auto& r : sink->records) EXPECT_EQ(r.target, "corvela::trie");
}

// The file layer the readers and the out-of-core fit share: appends accumulate, a mapping shows
// the whole file as it was when mapped and outlives its descriptor, and an empty file maps empty.
TEST(FileLayer, AppendsAccumulateAndMappingsShowTheWholeFile) {
  TempDir dir;
  const std::string path = dir / "scratch";
  file_io::append_file(path, "abc");
  file_io::append_file(path, std::string(5000, 'x'));
  file_io::append_file(path, "");
  std::shared_ptr<const pages::Mapping> m;
  {
    const file_io::Fd fd = file_io::open_regular(path);
    m = file_io::map_whole(fd.get(), /*populate=*/true);
  }
  const auto b = m->bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc" + std::string(5000, 'x'));
  file_io::append_file(dir / "empty", "");
  EXPECT_TRUE(file_io::map_whole(file_io::open_regular(dir / "empty").get())->bytes().empty());
  EXPECT_THROW(file_io::append_file(dir / "no_such_dir/f", "a"), file_io::FileError);
  EXPECT_THROW(file_io::map_whole(-1), file_io::FileError);
}

// A write that fails half-way (here: past the process's file size limit) keeps the file it was to
// replace, and removes its temporary.
TEST(TrieFile, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  example_trie()->save(dir / "m");
  const std::string before = read_bytes(dir / "m.trie");

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto sink = CapturingSink::install();
  const std::string error = error_text([&] { fit({1, 2, 3}, 2, 500)->save(dir / "m"); });
  log::set_sink(nullptr);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, "Serialization failed: io error: File too large (os error 27) (file " + (dir / "m.trie") + ")");
  EXPECT_EQ(error_records(*sink),
            std::vector<std::string>{"Serialization failed: io error: File too large (os error 27)"});
  EXPECT_EQ(read_bytes(dir / "m.trie"), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"m.trie"});
}

}  // namespace
}  // namespace corvela::testing
