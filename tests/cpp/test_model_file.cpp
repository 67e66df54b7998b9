// The model file at the C++ level: the trie of an opened model lies in the mapping and keeps it
// alive, and whatever the reader accepts is what the writer makes of it.
#include <gtest/gtest.h>

#include <cstring>

#include "smoothed_trie/model_file.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/stupid_backoff.hpp"
#include "trie/left_extension.hpp"
#include "temp_dir.hpp"
#include "util/checksum.hpp"
#include "test_support.hpp"

namespace corvela::testing {
namespace {

TEST(ModelFile, OpenedTrieReadsTheMappingInPlaceAndOutlivesEverythingElse) {
  TempDir dir;
  const std::string path = dir / "m.cvm";
  auto trie = fit({1, 2, 3, 1, 2, 3, 4, 1, 2}, 3, 5);
  SmoothedTrie::new_(trie, std::nullopt).save_model(path);

  std::shared_ptr<const Corvela> opened;
  {
    SmoothedTrie model = SmoothedTrie::open(path);
    opened = model.trie();
  }
  std::filesystem::remove(path);  // the mapping, not the name, keeps the bytes
  ASSERT_TRUE(opened->mapped());
  // Sections start on 64-byte boundaries of a page-aligned mapping.
  for (std::uint32_t d = 1; d <= opened->depth(); ++d) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(opened->plain_level(d).key_span().data()) % model_file::kAlignment, 0u);
    EXPECT_EQ(opened->plain_level(d).key_span(), trie->plain_level(d).key_span());
    EXPECT_EQ(opened->plain_level(d).count_span(), trie->plain_level(d).count_span());
    EXPECT_EQ(opened->plain_level(d).first_child_span(), trie->plain_level(d).first_child_span());
  }
  EXPECT_EQ(opened->get_count(ctx({1, 2})), 2u);
  EXPECT_EQ(opened->get_count(ctx({W, 2, 3})), 2u);
}

TEST(ModelFile, AcceptedBytesAreTheWritersBytes) {
  auto trie = fit({5, 1, 5, 1, 2}, 2, 3);
  const StupidBackoff sb(0.25, trie->vocabulary_size());
  const std::string bytes = model_file::serialize(*trie, sb, {"+", "-"});
  auto buffer = std::shared_ptr<unsigned char[]>(
      new (std::align_val_t{model_file::kAlignment}) unsigned char[bytes.size()],
      [](unsigned char* p) { ::operator delete[](p, std::align_val_t{model_file::kAlignment}); });
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  const auto c = model_file::parse({buffer.get(), bytes.size()}, buffer);
  EXPECT_EQ(model_file::serialize(*c.trie, *c.smoothing, c.rule_set), bytes);
  EXPECT_EQ(c.rule_set, (std::vector<std::string>{"+", "-"}));
  EXPECT_EQ(dynamic_cast<const StupidBackoff&>(*c.smoothing).backoff_factor(), 0.25);

  // A nonzero padding byte is refused: there is only one file for a model.
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  // Eight sections (three for depth 1, two for depth 2, smoothing, ruleset, left extensions); the
  // table ends at 320, the first section at 320 too: the padding is the one after the ruleset.
  std::uint64_t ruleset_end = 0;
  {
    std::uint64_t offset = 0, size = 0;
    const std::size_t ruleset_entry = model_file::kHeaderBytes + model_file::kEntryBytes * 6;
    std::memcpy(&offset, bytes.data() + ruleset_entry + 8, sizeof offset);
    std::memcpy(&size, bytes.data() + ruleset_entry + 16, sizeof size);
    ruleset_end = offset + size;
  }
  ASSERT_NE(ruleset_end % model_file::kAlignment, 0u);
  const std::size_t after_table = static_cast<std::size_t>(ruleset_end);
  buffer.get()[after_table] = 1;
  EXPECT_NE(error_text<model_file::FormatError>([&] {
              model_file::parse({buffer.get(), bytes.size()}, buffer);
            }).find("padding"),
            std::string::npos);
}

// Every kind stores the left extensions: the opened model maps them in place (no rebuild) and
// answers as the model it was saved from.
TEST(ModelFile, LeftExtensionsAreStoredForEveryKindAndMappedAtOpen) {
  TempDir dir;
  const std::vector<TokenId> tokens{1, 2, 3, 1, 2, 3, 4, 1, 2, 0, 4, 4, 2, 1};
  for (const char* kind : {"interpolated_kneser_ney", "modified_kneser_ney"}) {
    const std::string path = dir / (std::string(kind) + ".cvm");
    const SmoothedTrie built = SmoothedTrie::new_(fit(tokens, 4, 5), std::string(kind));
    built.save_model(path);
    const SmoothedTrie opened = SmoothedTrie::open(path, true);
    const auto le = opened.trie()->left_extensions();
    ASSERT_TRUE(le) << kind;
    EXPECT_TRUE(le->mapped()) << kind;
    for (const std::vector<TokenId>& h : {std::vector<TokenId>{}, {1}, {3, 1, 2}, {4, 4, 4}}) {
      const auto want = built.get_smoothed_probabilities(h, std::nullopt);
      const auto got = opened.get_smoothed_probabilities(h, std::nullopt);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got[r].second, want[r].second) << kind;
    }
  }
}

// Metadata makes a file of version 4 that ends with it, in either encoding and after the left
// extensions; the reader gives it back and accepts exactly the writer's bytes. Without metadata
// the file is the one older writers made (version 2 or 3). Its checksum is checked at open, and
// its text is refused unless it is one flat JSON object of strings and integers.
TEST(ModelFile, MetadataEndsAFileOfVersion4AndIsCheckedAtOpen) {
  const auto parse_copy = [](const std::string& bytes) {
    auto buffer = std::shared_ptr<unsigned char[]>(
        new (std::align_val_t{model_file::kAlignment}) unsigned char[bytes.size()],
        [](unsigned char* p) { ::operator delete[](p, std::align_val_t{model_file::kAlignment}); });
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return model_file::parse({buffer.get(), bytes.size()}, buffer);
  };
  const auto version = [](const std::string& bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + 8, sizeof v);
    return v;
  };
  const std::string metadata = R"({"separator":50256,"tokenizer":"openai-community/gpt2"})";
  const std::vector<TokenId> tokens{1, 2, 3, 1, 2, 3, 4, 1, 2, 0, 4, 4, 2, 1};
  for (const char* kind : {"modified_kneser_ney", "interpolated_kneser_ney"}) {
    const SmoothedTrie model = SmoothedTrie::new_(fit(tokens, 3, 5), std::string(kind));
    for (const auto encoding : {model_file::Encoding::plain, model_file::Encoding::compact}) {
      const std::string without = model_file::serialize(*model.trie(), model.smoothing(), model.rule_set(), encoding);
      const std::string with =
          model_file::serialize(*model.trie(), model.smoothing(), model.rule_set(), encoding, metadata);
      EXPECT_EQ(version(without), 3u) << kind;  // the left extensions are stored for every kind
      EXPECT_EQ(version(with), 4u) << kind;
      EXPECT_EQ(parse_copy(without).metadata, "") << kind;
      const auto c = parse_copy(with);
      EXPECT_EQ(c.metadata, metadata) << kind;
      EXPECT_EQ(model_file::serialize(*c.trie, *c.smoothing, c.rule_set, encoding, c.metadata), with) << kind;

      // The metadata is the last section: damage to its bytes fails its checksum, and resealed
      // damage fails the check of its text.
      std::string damaged = with;
      const std::size_t at = damaged.rfind("openai");
      damaged[at] = 'O';
      EXPECT_NE(error_text<model_file::FormatError>([&] { parse_copy(damaged); }).find("section metadata is damaged"),
                std::string::npos);
      damaged = with;
      damaged[damaged.size() - 1] = ']';
      model_file::reseal({reinterpret_cast<unsigned char*>(damaged.data()), damaged.size()});
      EXPECT_NE(error_text<model_file::FormatError>([&] { parse_copy(damaged); }).find("metadata: "),
                std::string::npos);
    }
  }
}

TEST(ModelFile, MetadataIsOneFlatObjectOfStringsAndIntegers) {
  for (const char* good : {R"({})", R"({"a":"b","n":-3,"v":18446744073709551615})", R"( {"é":"ü"} )"}) {
    EXPECT_NO_THROW(model_file::check_metadata(good)) << good;
  }
  const std::pair<std::string, const char*> bad[] = {
      {R"([1])", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {R"({"a":1.5})", "not a string or an integer"},
      {R"({"a":true})", "not a string or an integer"},
      {R"({"a":null})", "not a string or an integer"},
      {R"({"a":{"b":1}})", "not a string or an integer"},
      {R"({"a":[1]})", "not a string or an integer"},
      {R"({"a":1,"a":2})", "appears twice"},
      {R"({"a":1} x)", "metadata: "},
      {"{\"a\":\"\xff\"}", "not valid UTF-8"},
      {"{\"a\":\"" + std::string(model_file::kMaxMetadataBytes, 'x') + "\"}", "more than 65536"},
  };
  for (const auto& [text, says] : bad) {
    EXPECT_NE(error_text<model_file::FormatError>([&] { model_file::check_metadata(text); }).find(says),
              std::string::npos)
        << text.substr(0, 40);
  }
}

// The section checksum is XXH64 with seed 0 (published values), whatever pieces it is given in.
TEST(ModelFile, ChecksumIsXxh64OfTheBytesHoweverSplit) {
  const auto bytes = [](std::string_view s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(checksum::of(bytes("")), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(checksum::of(bytes("abc")), 0x44BC2CF5AD770999ULL);
  std::string text(1000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 13);
  const std::uint64_t whole = checksum::of(bytes(text));
  for (const std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 999u}) {
    checksum::Checksum64 c;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      c.update(text.data() + at, std::min(piece, text.size() - at));
    }
    EXPECT_EQ(c.digest(), whole) << piece;
  }
}

// Either encoding converts to the other without loss: the plain file of a model read from its
// compact file is byte for byte the plain file of the model, and the other way round.
TEST(ModelFile, EncodingsConvertToEachOtherByteForByte) {
  const auto aligned = [](const std::string& bytes) {
    auto buffer = std::shared_ptr<unsigned char[]>(
        new (std::align_val_t{model_file::kAlignment}) unsigned char[bytes.size()],
        [](unsigned char* p) { ::operator delete[](p, std::align_val_t{model_file::kAlignment}); });
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return model_file::parse({buffer.get(), bytes.size()}, buffer);
  };
  for (const auto& [tokens, n] : std::vector<std::pair<std::vector<TokenId>, std::uint32_t>>{
           {{5, 1, 5, 1, 2, 7, 7, 7, 1, 5}, 3}, {{0, 0, 0}, 1}, {{}, 2}, {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5}, 5}}) {
    // Every id below the root capacity, so every key is below V and verify() passes.
    auto trie = fit(tokens, n, 10);
    const StupidBackoff sb(0.4, trie->vocabulary_size());
    const std::string plain = model_file::serialize(*trie, sb, {"+"});
    const std::string compact = model_file::serialize(*trie, sb, {"+"}, model_file::Encoding::compact);
    const auto from_compact = aligned(compact);
    const auto from_plain = aligned(plain);
    EXPECT_EQ(from_compact.trie->encoding(), trie->depth() == 0 ? "plain" : "compact");
    EXPECT_EQ(from_plain.trie->encoding(), "plain");
    EXPECT_EQ(model_file::serialize(*from_compact.trie, *from_compact.smoothing, from_compact.rule_set), plain);
    EXPECT_EQ(model_file::serialize(*from_plain.trie, *from_plain.smoothing, from_plain.rule_set,
                                    model_file::Encoding::compact),
              compact);
    EXPECT_NO_THROW(model_file::verify(*from_compact.source, *from_compact.trie));
  }
}

}  // namespace
}  // namespace corvela::testing
