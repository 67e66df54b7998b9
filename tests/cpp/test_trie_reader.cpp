// The two trie file readers (two passes over bytes in memory, one streaming pass) agree on every
// input: the same trie or the same error, on whole, cut and altered files.
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"
#include "trie/trie_file.hpp"

namespace corvela::testing {
namespace {

// The trie's bytes, or "error: " and the message.
std::string outcome(trie_file::Parsed (*read)(std::span<const unsigned char>), const std::string& bytes) {
  try {
    const auto parsed = read({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    // Appending the consumed length makes the readers agree on where the trie ends as well as on
    // its contents, which matters once other bytes follow it.
    return trie_file::serialize(*parsed.trie) + "@" + std::to_string(parsed.consumed);
  } catch (const trie_file::FormatError& e) {
    return std::string("error: ") + e.what();
  }
}

void expect_readers_agree(const std::string& bytes, const std::string& what) {
  EXPECT_EQ(outcome(trie_file::parse, bytes), outcome(trie_file::parse_streaming, bytes)) << what;
}

TEST(TrieReaders, AgreeOnWholeCutAndAlteredFiles) {
  std::mt19937 rng(7);
  for (const std::uint32_t n : {1u, 2u, 4u}) {
    std::vector<TokenId> tokens(3000);
    for (auto& t : tokens) t = static_cast<TokenId>(rng() % 9);
    const std::string bytes = trie_file::serialize(*fit(tokens, n, 4));
    expect_readers_agree(bytes, "whole");
    expect_readers_agree(bytes + "tail", "trailing bytes");
    // The step grows with the offset: 1 below 64, 2 from 64, 3 from 128. Short prefixes, the empty
    // one included, are tried one by one and longer ones sampled.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 64) {
      expect_readers_agree(bytes.substr(0, cut), "cut at " + std::to_string(cut));
    }
    for (int k = 0; k < 300; ++k) {
      std::string altered = bytes;
      // Each round changes one byte of a fresh copy. The result may still be a valid file, so the
      // test asks for agreement, not for an error.
      altered[rng() % altered.size()] = static_cast<char>(rng());
      expect_readers_agree(altered, "altered");
    }
  }
}

TEST(TrieReaders, AgreeOnLargeTriesSplitIntoManySpans) {
  std::mt19937 rng(11);
  std::vector<TokenId> tokens(200000);
  for (auto& t : tokens) t = static_cast<TokenId>(rng() % 3000);
  // The capacity exceeds the token id range, so the root gets 65536 children, of which at most
  // 3000 start a window.
  const auto trie = fit(tokens, 3, 70000);
  const std::string bytes = trie_file::serialize(*trie);
  expect_readers_agree(bytes, "whole");
  const auto parsed = trie_file::parse({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  // Agreement alone would miss a mistake both readers share, so the parsed levels are also
  // compared with the trie that was written.
  for (std::uint32_t d = 1; d <= trie->depth(); ++d) {
    EXPECT_EQ(parsed.trie->plain_level(d).key_span(), trie->plain_level(d).key_span());
    EXPECT_EQ(parsed.trie->plain_level(d).count_span(), trie->plain_level(d).count_span());
    EXPECT_EQ(parsed.trie->plain_level(d).first_child_span(), trie->plain_level(d).first_child_span());
  }
}

}  // namespace
}  // namespace corvela::testing
