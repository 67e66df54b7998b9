// Shard left-extension counts: the parts of every shard summed on the receiving shard give the
// single trie's a(v), before and after a round trip through the stored form; damaged stored
// forms are refused.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>

#include "test_support.hpp"
#include "trie/left_extension.hpp"
#include "trie/shard_extensions.hpp"

namespace corvela::testing {
namespace {

using Path = std::vector<TokenId>;

struct Sharded {
  std::vector<std::int64_t> owners;
  std::vector<std::shared_ptr<const Corvela>> tries;
  std::vector<std::shared_ptr<const ShardExtensions>> counts;
};

// The windows of `t` split over `shards` shards by first token (every other one in turn; a token
// that starts no window goes to shard 0), with their exchanged counts.
Sharded shard(const Path& t, std::uint32_t n, std::uint64_t v, std::uint32_t shards) {
  Sharded s;
  s.owners.assign(v, 0);
  std::set<TokenId> starts(t.begin(), t.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(t.size(), n - 1)));
  std::vector<std::vector<TokenId>> owned(shards);
  std::uint32_t next = 0;
  for (const TokenId x : starts) {
    s.owners[x] = next;
    owned[next].push_back(x);
    next = (next + 1) % shards;
  }
  std::vector<TokenId> root(v);
  for (std::size_t i = 0; i < v; ++i) root[i] = static_cast<TokenId>(i);
  std::vector<std::vector<std::vector<ShardExtensions::Paths>>> sent;
  for (std::uint32_t i = 0; i < shards; ++i) {
    s.tries.push_back(Corvela::fit_shard(t, n, owned[i], root, std::nullopt));
    sent.push_back(ShardExtensions::parts(*s.tries.back(), s.owners, shards));
  }
  for (std::uint32_t i = 0; i < shards; ++i) {
    std::vector<std::vector<ShardExtensions::Paths>> received;
    for (std::uint32_t from = 0; from < shards; ++from) received.push_back(sent[from][i]);
    s.counts.push_back(ShardExtensions::install(*s.tries[i], received));
  }
  return s;
}

// Every context of w leading wildcards and then m >= 1 tokens of `t`, w + m <= n - 2, gets from
// the shard its first token routes to the single trie's left-extension followers; the shards'
// counts of counts add up to the single trie's.
void expect_single(const Path& t, std::uint32_t n, std::uint64_t v, const Sharded& s) {
  const auto whole = fit(t, n, v);
  const auto le = whole->left_extensions();
  ASSERT_TRUE(le);
  for (std::uint32_t m = 1; m + 2 <= n; ++m) {
    std::set<Path> contexts;
    for (std::size_t p = 0; p + m <= t.size(); ++p) contexts.insert(Path(&t[p], &t[p] + m));
    for (std::uint32_t w = 0; w + m + 2 <= n; ++w) {
      for (const Path& r : contexts) {
        LeftExtensions::Followers want;
        ASSERT_TRUE(le->extension_followers(w, r, want));
        const auto owner = static_cast<std::size_t>(s.owners[r[0]]);
        Path keys;
        std::vector<std::uint32_t> counts;
        s.counts[owner]->followers(*s.tries[owner], w, r, keys, counts);
        EXPECT_EQ(keys, want.keys) << w << " wildcards, " << m << " tokens";
        EXPECT_EQ(counts, want.counts) << w << " wildcards, " << m << " tokens";
      }
    }
  }
  for (std::uint32_t k = 1; k + 2 <= n; ++k) {
    // a(v) at depth k + 1 over the single trie's nodes and tail nodes.
    std::array<std::uint64_t, 4> want{0, 0, 0, 0}, got{0, 0, 0, 0};
    const auto add = [&](std::uint32_t a) {
      if (a >= 1 && a <= 4) ++want[a - 1];
    };
    for (std::uint32_t i = 0; i < whole->level_size(k + 1); ++i) add(le->extension_count(LeftExtensions::NodeRef{k + 1, i}));
    for (const auto& tail : le->tail_nodes()) {
      if (tail.depth == k + 1) add(le->extension_count(tail));
    }
    for (const auto& x : s.counts) {
      const auto part = x->counts_of_counts(k + 1);
      for (std::size_t i = 0; i < 4; ++i) got[i] += part[i];
    }
    EXPECT_EQ(got, want) << "depth " << k + 1;
  }
}

std::vector<std::uint64_t> stored(const ShardExtensions& x) {
  std::string bytes;
  x.write([&](const void* p, std::size_t k) { bytes.append(static_cast<const char*>(p), k); });
  EXPECT_EQ(bytes.size(), x.stored_bytes());
  std::vector<std::uint64_t> words((bytes.size() + 7) / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

std::span<const unsigned char> as_bytes(const std::vector<std::uint64_t>& words, std::size_t size) {
  return {reinterpret_cast<const unsigned char*>(words.data()), size};
}

TEST(ShardExtensions, SummedPartsGiveTheSingleTriesCountsAndSurviveTheStoredForm) {
  std::mt19937 rng(7);
  const std::vector<std::pair<Path, std::uint32_t>> cases = {
      {{0, 1, 0, 1, 2, 0, 1, 3}, 3},            // the last tokens spell paths of no node
      {{2, 0, 1, 2, 0, 1, 4, 3, 5}, 4},         // ... whose first tokens start no window
      {{0, 0, 0, 0, 0, 0, 0}, 4},               // V = 1
      {{1, 2, 3, 1, 2, 3, 4, 1, 2}, 5},
  };
  std::vector<std::pair<Path, std::uint32_t>> all = cases;
  for (const std::uint32_t n : {3u, 4u, 5u}) {
    Path t(300);
    for (TokenId& x : t) x = static_cast<TokenId>(rng() % 7);
    all.emplace_back(t, n);
  }
  for (const auto& [t, n] : all) {
    const std::uint64_t v = *std::max_element(t.begin(), t.end()) + 1u;
    for (const std::uint32_t shards : {1u, 2u, 3u}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", " + std::to_string(shards) + " shards, " +
                   std::to_string(t.size()) + " tokens");
      Sharded s = shard(t, n, v, shards);
      expect_single(t, n, v, s);
      for (std::size_t i = 0; i < shards; ++i) {
        const auto words = std::make_shared<std::vector<std::uint64_t>>(stored(*s.counts[i]));
        s.counts[i] = ShardExtensions::map(*s.tries[i], as_bytes(*words, s.counts[i]->stored_bytes()), words);
      }
      expect_single(t, n, v, s);
    }
  }
}

TEST(ShardExtensions, DamagedStoredFormsAreRefused) {
  const Path t = {2, 0, 1, 2, 0, 1, 4, 3, 5, 2, 0};
  const Sharded s = shard(t, 4, 6, 2);
  const ShardExtensions& x = *s.counts[0];
  const Corvela& trie = *s.tries[0];
  const std::size_t size = x.stored_bytes();
  const auto refused = [&](std::vector<std::uint64_t> words, std::size_t bytes) {
    return error_text([&] { ShardExtensions::map(trie, as_bytes(words, bytes), nullptr); });
  };
  std::vector<std::uint64_t> words = stored(x);
  EXPECT_EQ(refused(words, size), "no error");
  EXPECT_NE(refused(words, size - 8).find("truncated"), std::string::npos);
  EXPECT_NE(refused(words, 12).find("no header"), std::string::npos);
  std::vector<std::uint64_t> other_n = words;
  reinterpret_cast<std::uint32_t*>(other_n.data())[1] = 5;
  EXPECT_NE(refused(other_n, size).find("made for n = 5"), std::string::npos);
  std::vector<std::uint64_t> trailing = words;
  trailing.push_back(0);
  EXPECT_NE(refused(trailing, size + 8).find("after the side list"), std::string::npos);
  // Parts that do not fit the trie are refused before anything is installed.
  std::vector<ShardExtensions::Paths> part(3);  // slots (2, 1), (2, 2), (3, 1) of n = 4
  part[0] = {2, 1, {1, 2, 0}, {1}};  // three tokens for one path of depth 2
  part[1] = {2, 2, {}, {}};
  part[2] = {3, 1, {}, {}};
  EXPECT_NE(error_text([&] { ShardExtensions::install(trie, {part}); }).find("is not paths of that depth"),
            std::string::npos);
  part[0] = {2, 1, {1, 2, 0, 1}, {1, 1}};  // descending
  EXPECT_NE(error_text([&] { ShardExtensions::install(trie, {part}); }).find("ascending"), std::string::npos);
}

}  // namespace
}  // namespace corvela::testing
