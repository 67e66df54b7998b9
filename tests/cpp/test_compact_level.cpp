// The compact level codec: every member of a viewed blob answers as the plain arrays do, and cut,
// corrupted or inconsistent blobs are refused before any member reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "trie/trienode/compact_level.hpp"

namespace corvela::testing {
namespace {

// Draws u32 values, without conversions at every call.
struct Rng {
  // The engine starts from the seed given by each test, and the standard fixes the sequence of
  // mt19937, so a failing level comes out the same on every run.
  std::mt19937 engine;
  // The engine's result type may be wider than 32 bits, but its values stay below 2^32, so the
  // cast loses nothing.
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

// The plain arrays of one level, with the sibling ranges its parent gives it.
struct PlainArrays {
  // Printed by SCOPED_TRACE, so a failed assertion tells which level it came from.
  std::string name;
  std::vector<TokenId> keys;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> first_child;  // empty at the deepest level
  // Half-open node ranges that follow each other and cover the whole level. Keys ascend strictly
  // inside a range but may fall or repeat from one range to the next.
  std::vector<NodeRange> siblings;
  // The last pointer closes the last node's children, so it equals the node count of the level
  // below. A level with pointers but no nodes holds the single entry 0 and also gives 0.
  std::uint32_t next_size() const { return first_child.empty() ? 0 : first_child.back(); }
};

// Sibling ranges of the given sizes, each with distinct ascending keys drawn by `key_set`, counts by
// `count`, and `children` child pointers per node (none at the deepest level).
PlainArrays make_level(std::string name, const std::vector<std::uint32_t>& range_sizes,
                       const std::function<std::vector<TokenId>(std::uint32_t)>& key_set,
                       const std::function<std::uint32_t(std::size_t)>& count, bool deepest, Rng& rng) {
  PlainArrays a;
  a.name = std::move(name);
  for (const std::uint32_t size : range_sizes) {
    const auto begin = static_cast<std::uint32_t>(a.keys.size());
    // The draw may repeat a key, and siblings must be distinct, so the keys are sorted and repeats
    // dropped. A range can therefore end up shorter than `size`: a draw of {7, 3, 7, 9} is stored
    // as {3, 7, 9}.
    auto ks = key_set(size);
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    a.keys.insert(a.keys.end(), ks.begin(), ks.end());
    // The end is read after the insert, so it reflects dropped repeats: three keys kept from a
    // draw of four, starting at node 10, give {10, 13}.
    a.siblings.push_back({begin, static_cast<std::uint32_t>(a.keys.size())});
  }
  // Counts are drawn once all keys are in place, and `count` gets the node's index in the whole
  // level, not in its range.
  for (std::size_t i = 0; i < a.keys.size(); ++i) a.counts.push_back(count(i));
  if (!deepest) {
    // The leading 0 makes size + 1 entries. It also keeps an empty level that has pointers, {0},
    // distinct from an empty deepest level, whose array has no entries at all.
    a.first_child.push_back(0);
    // Each node gets 0 to 2 children: draws of 2, 0, 1 give the pointers 0, 2, 2, 3, where the
    // middle node is childless.
    for (std::size_t i = 0; i < a.keys.size(); ++i) a.first_child.push_back(a.first_child.back() + rng() % 3);
  }
  return a;
}

// Builds levels that each stress one property of the codec. All random draws share one generator,
// so adding or moving a level that draws from it changes the content of the levels built after it.
std::vector<PlainArrays> level_table() {
  Rng rng{std::mt19937(7)};
  const auto random_keys = [&](std::uint32_t n) {
    std::vector<TokenId> ks;
    for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng()));
    return ks;
  };
  const auto small_keys = [&](std::uint32_t n) {  // equal keys across neighbouring ranges
    std::vector<TokenId> ks;
    for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng() % 4));
    return ks;
  };
  const auto ones = [](std::size_t) { return 1u; };
  std::vector<std::uint32_t> many_sizes;
  for (int i = 0; i < 900; ++i) many_sizes.push_back(1 + rng() % 4);
  std::vector<std::uint32_t> singles(700, 1);

  std::vector<PlainArrays> t;
  // The counts run from 0 to 49, so zero counts are covered along with ordinary ones.
  t.push_back(make_level("random", many_sizes, random_keys, [&](std::size_t) { return rng() % 50; }, false, rng));
  t.push_back(make_level("random_deepest", many_sizes, random_keys, [&](std::size_t) { return rng() % 9; }, true, rng));
  // 700 one-node ranges with keys 0 to 3: equal or falling keys between neighbouring nodes are
  // common here, which is legal since each node is a range of its own.
  t.push_back(make_level("singleton_ranges_small_keys", singles, small_keys, ones, false, rng));
  t.push_back(make_level("single_key", {1}, [](std::uint32_t) { return std::vector<TokenId>{0}; }, ones, false, rng));
  // The other end of the key space from the level before, combined with a zero count and no
  // pointers.
  t.push_back(make_level("single_key_deepest", {1}, [](std::uint32_t) { return std::vector<TokenId>{65535}; },
                         [](std::size_t) { return 0u; }, true, rng));
  // No ranges means no nodes, yet the level still has its one pointer entry, so has_children()
  // must be true here and false for the next level.
  t.push_back(make_level("empty", {}, random_keys, ones, false, rng));
  t.push_back(make_level("empty_deepest", {}, random_keys, ones, true, rng));
  // Every 97th node gets a large count that no other node shares, while the rest are 1, so rare
  // wide values sit among very common small ones.
  t.push_back(make_level("skewed_counts", many_sizes, random_keys,
                         [&](std::size_t i) { return i % 97 == 0 ? 1000000u + static_cast<std::uint32_t>(i) : 1u; },
                         false, rng));
  // The three largest u32 values in turn, which would expose a count being truncated or
  // overflowing on the way through the codec.
  t.push_back(make_level("counts_near_2_32", many_sizes, random_keys,
                         [&](std::size_t i) { return std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint32_t>(i % 3); },
                         true, rng));
  // The multiplier keeps the products distinct and far below 2^32 for the at most 3,600 nodes
  // here, so no count value repeats.
  t.push_back(make_level("all_distinct_counts", many_sizes, random_keys,
                         [&](std::size_t i) { return static_cast<std::uint32_t>(i * 7919); }, false, rng));
  // Ranges of two hold both extreme ids, and ranges of one hold either. Nodes next to each other
  // can thus jump by the full key span or repeat an extreme.
  t.push_back(make_level("keys_0_and_65535", {2, 1, 1, 2, 1}, [&](std::uint32_t n) {
    return n == 2 ? std::vector<TokenId>{0, 65535} : std::vector<TokenId>{static_cast<TokenId>(rng() % 2 ? 0 : 65535)};
  }, ones, false, rng));
  // The largest possible sibling range: node i has key i, so the node count itself, 65,536, no
  // longer fits in a TokenId.
  t.push_back(make_level("all_ids_in_one_range", {65536}, [](std::uint32_t) {
    std::vector<TokenId> ks;
    for (std::uint32_t k = 0; k < 65536; ++k) ks.push_back(static_cast<TokenId>(k));
    return ks;
  }, [&](std::size_t i) { return i % 3 == 0 ? 0u : static_cast<std::uint32_t>(i); }, false, rng));
  t.push_back(make_level("long_sparse_ranges", {3000, 1, 5000, 2}, random_keys, ones, false, rng));
  return t;
}

// Storing the blob as 64-bit words gives its bytes the 8-byte alignment that view() insists on.
CompactLevel view_of(const std::vector<std::uint64_t>& blob, std::size_t next_size) {
  return CompactLevel::view(std::as_bytes(std::span(blob)), next_size);
}

// `smallest` leaves the choice to the encoder; the other three force one key code, so each decoder
// is tested even on levels where it would not be chosen.
constexpr CompactKeys kKeyCodes[] = {CompactKeys::smallest, CompactKeys::runs, CompactKeys::prefix,
                                     CompactKeys::packed};

TEST(CompactLevel, EveryMemberAnswersAsThePlainArrays) {
  for (const auto& a : level_table()) {
    for (const CompactKeys code : kKeyCodes) {
      SCOPED_TRACE(a.name + " key code " + std::to_string(static_cast<int>(code)));
      const auto blob = CompactLevel::encode(a.keys, a.counts, a.first_child, code);
      const CompactLevel c = view_of(blob, a.next_size());
      // key_code() reports the code actually used, so there is no fixed answer to compare with
      // when the encoder chose it.
      if (code != CompactKeys::smallest) {
        EXPECT_EQ(c.key_code(), code);
      }
      const auto n = static_cast<std::uint32_t>(a.keys.size());
      ASSERT_EQ(c.size(), n);
      ASSERT_EQ(c.has_children(), !a.first_child.empty());
      EXPECT_EQ(c.bytes(), 8 * blob.size());
      const auto parts = c.parts();
      // The four parts must add up to the whole blob, so padding has to be counted in one of them.
      EXPECT_EQ(parts.header + parts.keys + parts.counts + parts.pointers, c.bytes());

      for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(c.key(i), a.keys[i]) << i;
        ASSERT_EQ(c.count(i), a.counts[i]) << i;
      }
      if (c.has_children()) {
        // The loop includes n, because the entry after the last node is the end of that node's
        // children.
        for (std::uint32_t i = 0; i <= n; ++i) ASSERT_EQ(c.first_child(i), a.first_child[i]) << i;
        for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(c.children(i), (NodeRange{a.first_child[i], a.first_child[i + 1]}));
        EXPECT_EQ(c.children(NodeRange{0, n}), (NodeRange{0, a.next_size()}));
      }
      // Bulk decodes over the whole level (many ranges at once) and over every sibling range.
      std::vector<NodeRange> ranges = a.siblings;
      // The whole level is used for the bulk decodes alone: its keys need not ascend across range
      // borders, so a search over it would have no defined answer.
      ranges.push_back({0, n});
      // Leaving off the first and last node makes the decoders start and stop away from the ends
      // of the level.
      if (n > 2) ranges.push_back({1, n - 1});
      for (const NodeRange r : ranges) {
        std::vector<TokenId> ks(r.size());
        std::vector<std::uint32_t> cs(r.size());
        c.keys(r, ks.data());
        c.counts(r, cs.data());
        ASSERT_TRUE(std::equal(ks.begin(), ks.end(), a.keys.begin() + r.begin));
        ASSERT_TRUE(std::equal(cs.begin(), cs.end(), a.counts.begin() + r.begin));
      }
      // Searches in every sibling range and in parts of it, for present keys and their neighbours.
      for (const NodeRange s : a.siblings) {
        // The empty range must give its own begin from lower_bound() and nothing from find().
        std::vector<NodeRange> parts_of_s{s, {s.begin, s.begin}};
        // The trimmed range is still probed with keys of the full one, so the keys at both ends
        // now lie outside it: the first must land on r.begin and the last on r.end, and neither
        // may be found.
        if (s.size() > 2) parts_of_s.push_back({s.begin + 1, s.end - 1});
        for (const NodeRange r : parts_of_s) {
          std::vector<std::uint32_t> probes{0, 1, 65534, 65535};
          // Probing stops after 40 keys of a range, which bounds the work on ranges with thousands
          // of nodes.
          for (std::uint32_t j = s.begin; j < s.end && j < s.begin + 40; ++j) {
            // The sum is an int, so 0 - 1 and 65535 + 1 do not wrap; the clamp brings them back to
            // 0 and 65535 before the cast to TokenId.
            for (int d = -1; d <= 1; ++d) probes.push_back(static_cast<std::uint32_t>(std::clamp(a.keys[j] + d, 0, 65535)));
          }
          for (const std::uint32_t p : probes) {
            const auto k = static_cast<TokenId>(p);
            // The reference answer is an index into the whole level, not an offset from r.begin,
            // and lower_bound() and find() are held to the same convention.
            const auto it = std::lower_bound(a.keys.begin() + r.begin, a.keys.begin() + r.end, k);
            const auto expected = static_cast<std::uint32_t>(it - a.keys.begin());
            ASSERT_EQ(c.lower_bound(r, k), expected) << "key " << k << " in [" << r.begin << ", " << r.end << ")";
            const auto found = c.find(r, k);
            // The bound is tested first, since `expected` may equal the level's size, where a.keys
            // has no entry.
            ASSERT_EQ(found.has_value(), expected < r.end && a.keys[expected] == k);
            if (found) {
              ASSERT_EQ(*found, expected);
            }
          }
        }
      }
    }
  }
}

TEST(CompactLevel, SmallestKeyCodeFollowsTheRangeSizes) {
  // Long sibling ranges of close keys take the runs; single-node ranges take the prefix sums.
  Rng rng{std::mt19937(2)};
  // 200 draws from 0 to 799 leave gaps of only a few ids between sorted siblings.
  const auto close_keys = [&](std::uint32_t n) {
    std::vector<TokenId> ks;
    for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng() % (4 * n)));
    return ks;
  };
  const auto ones = [](std::size_t) { return 1u; };
  const auto longs = make_level("long", std::vector<std::uint32_t>(50, 200), close_keys, ones, true, rng);
  const auto singles = make_level("singles", std::vector<std::uint32_t>(5000, 1), [&](std::uint32_t) {
    return std::vector<TokenId>{static_cast<TokenId>(rng() % 3000)};
  }, ones, true, rng);
  // The temporary vector from encode() lives until the end of the full expression, so key_code()
  // runs while the blob still exists. The empty pointer array goes with a next level size of 0.
  EXPECT_EQ(view_of(CompactLevel::encode(longs.keys, longs.counts, {}), 0).key_code(), CompactKeys::runs);
  EXPECT_EQ(view_of(CompactLevel::encode(singles.keys, singles.counts, {}), 0).key_code(), CompactKeys::prefix);
}

TEST(CompactLevel, CodesSmallOnTypicalLevels) {
  // Deep levels are mostly single children with counts of 1: well under the plain 6 bytes a node.
  Rng rng{std::mt19937(3)};
  std::vector<std::uint32_t> sizes;
  // About one range in eight asks for two keys, which gives some 22,500 nodes in 20,000 ranges.
  for (int i = 0; i < 20000; ++i) sizes.push_back(rng() % 8 == 0 ? 2 : 1);
  const auto a = make_level("deep", sizes,
                            [&](std::uint32_t n) {
                              std::vector<TokenId> ks;
                              for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng() % 2000));
                              return ks;
                            },
                            [&](std::size_t) { return rng() % 10 == 0 ? 2 + rng() % 40 : 1; }, true, rng);
  const auto blob = CompactLevel::encode(a.keys, a.counts, a.first_child);
  EXPECT_LT(8.0 * static_cast<double>(blob.size()) / static_cast<double>(a.keys.size()), 20.0);
}

TEST(CompactLevel, EncodeRefusesInconsistentArrays) {
  // Two nodes need two counts and three pointers that start at 0 and do not fall. Each array below
  // breaks one of these rules: one count too few, one pointer too few, a first pointer of 1, and a
  // step from 2 down to 1.
  const std::vector<TokenId> keys{1, 2};
  const std::vector<std::uint32_t> counts{1, 1};
  const std::vector<std::uint32_t> one_count{1};
  const std::vector<std::uint32_t> short_fc{0, 1};
  const std::vector<std::uint32_t> from_one{1, 1, 2};
  const std::vector<std::uint32_t> falling{0, 2, 1};
  EXPECT_THROW(CompactLevel::encode(keys, one_count, {}), CompactLevelError);
  EXPECT_THROW(CompactLevel::encode(keys, counts, short_fc), CompactLevelError);
  EXPECT_THROW(CompactLevel::encode(keys, counts, from_one), CompactLevelError);
  EXPECT_THROW(CompactLevel::encode(keys, counts, falling), CompactLevelError);
}

// Word offsets of the sections, as the header comment draws them.
struct Sections {
  // In blob order. The low-bit arrays and the escape codes have no offset of their own: each lies
  // just before the section that follows it here.
  std::uint64_t escape_bits, escape_ranks, run_bits, run_samples, key_high, key_samples, ptr_high, ptr_samples;
};

// Recomputes the layout from the header alone, for a blob that uses the `runs` key code and has
// pointers; another key code would have different sections in the middle. It lets the damage cases
// aim at one structure at a time.
Sections sections_of(const std::vector<std::uint64_t>& blob) {
  const std::uint64_t n = blob[1], key_last = blob[2], next = blob[3], escapes = blob[4];
  // Word 5 is shared: the code width takes its low 32 bits, and the key code and key width lie
  // above them.
  const std::uint64_t width = blob[5] & 0xFFFFFFFF;
  const auto words = [](std::uint64_t bits) { return (bits + 63) / 64; };
  // Two u32 entries share a word and an odd last one takes a word alone: 3 entries need 2 words.
  const auto u32s = [](std::uint64_t k) { return (k + 1) / 2; };
  const auto blocks = [](std::uint64_t k) { return (k + 255) / 256; };
  // The Elias-Fano split: with m values up to u, the low part has floor(log2(u / m)) bits. For m =
  // 10 and u = 100 the quotient is 10, its bit width 4, so 3 low bits. With no values, or fewer
  // than one step per value, there are none; the test on m also prevents a division by zero.
  const auto low_bits = [](std::uint64_t m, std::uint64_t u) {
    return (m > 0 && u >= m) ? static_cast<std::uint64_t>(std::bit_width(u / m) - 1) : 0;
  };
  Sections s{};
  // The header takes 8 words, then comes a table of 1 + 2^width u32 entries: a width of 3 gives 9
  // entries in 5 words.
  s.escape_bits = 8 + u32s(1 + (std::uint64_t{1} << width));
  s.escape_ranks = s.escape_bits + words(n);
  // The ranks, one u32 per 256 nodes, are followed by the codes, `width` bits for each escape and
  // not for each node.
  s.run_bits = s.escape_ranks + u32s(blocks(n)) + words(escapes * width);
  s.run_samples = s.run_bits + words(n);
  const std::uint64_t lk = low_bits(n, key_last);
  s.key_high = s.run_samples + u32s(blocks(n)) + words(n * lk);
  // The high part holds one set bit per value and one more bit per bucket of the high halves. With
  // n = 10, key_last = 100 and 3 low bits that is 10 + 12 + 1 = 23 bits, so one word.
  s.key_samples = s.key_high + words(n + (key_last >> lk) + 1);
  // Select samples take a full word for every 64 values, unlike the u32 rank and run samples for
  // every 256 nodes.
  const auto select_samples = [](std::uint64_t k) { return (k + 63) / 64; };
  // The pointers are n + 1 values up to `next`, so the closing entry counts in every size below.
  const std::uint64_t lp = low_bits(n + 1, next);
  s.ptr_high = s.key_samples + select_samples(n) + words((n + 1) * lp);
  s.ptr_samples = s.ptr_high + words(n + 1 + (next >> lp) + 1);
  return s;
}

TEST(CompactLevel, CutAndCorruptedBlobsAreRefused) {
  Rng rng{std::mt19937(11)};
  std::vector<std::uint32_t> sizes(600, 1);
  // The drawn positions may coincide, so at most 40 ranges get three keys. They put runs longer
  // than one node into the run bits.
  for (int i = 0; i < 40; ++i) sizes[rng() % sizes.size()] = 3;
  const auto a = make_level("victim", sizes,
                            [&](std::uint32_t n) {
                              std::vector<TokenId> ks;
                              for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng()));
                              return ks;
                            },
                            [&](std::size_t) { return rng() % 4 == 0 ? rng() % 30 : 1; }, false, rng);
  // The key code is forced because sections_of() computes offsets for that layout.
  const auto good = CompactLevel::encode(a.keys, a.counts, a.first_child, CompactKeys::runs);
  const auto sec = sections_of(good);
  ASSERT_NO_THROW(view_of(good, a.next_size()));
  // The pointer samples come last, so their end must be the end of the blob. If the format changes
  // and sections_of() does not, this stops the test before the damage lands in the wrong section.
  ASSERT_EQ(sec.ptr_samples + (a.keys.size() + 1 + 63) / 64, good.size());  // the offsets above are right

  // Every cut is refused, at a word boundary or not.
  for (std::size_t len = 0; len < 8 * good.size(); len += (len < 80 ? 1 : 37)) {
    // The step is one byte through the header and the two words after it, then 37. As 37 is odd,
    // the later cuts fall on every offset within a word.
    std::vector<std::uint64_t> copy(good.begin(), good.end());
    EXPECT_THROW(CompactLevel::view(std::as_bytes(std::span(copy)).first(len), a.next_size()), CompactLevelError)
        << len;
  }
  // A blob at an address that is not 8-byte aligned.
  std::vector<std::uint64_t> shifted(good.size() + 1);
  // The vector's storage is aligned for 64-bit words, so starting one byte in breaks the alignment
  // while the bytes stay a complete, valid blob. The extra word leaves room for the shift.
  std::memcpy(reinterpret_cast<std::byte*>(shifted.data()) + 1, good.data(), 8 * good.size());
  EXPECT_THROW(CompactLevel::view(std::as_bytes(std::span(shifted)).subspan(1, 8 * good.size()), a.next_size()),
               CompactLevelError);

  // Finds an escape word with at least one bit set. Flipping its lowest bit adds or removes one
  // escape, so the number of set bits no longer fits the stored escape count.
  const std::uint64_t first_escape_word = [&] {
    for (std::uint64_t w = sec.escape_bits; w < sec.escape_ranks; ++w) {
      if (good[w] != 0) return w;
    }
    return sec.escape_bits;
  }();
  // view() refuses what steers reads; what only changes answers (`values`) it may pass on to
  // check_values(), which must refuse it then.
  const struct {
    const char* name;
    // Several header words pack more than one field, hence the shifts in the edits: word 0 has its
    // flags above bit 32, and word 5 has the key code from bit 32 and the key width from bit 40.
    std::function<void(std::vector<std::uint64_t>&)> damage;
    bool values = false;
  } cases[] = {
      {"magic", [](auto& b) { b[0] ^= 1; }},
      {"unknown flag", [](auto& b) { b[0] |= std::uint64_t{2} << 32; }},
      {"no pointer flag", [](auto& b) { b[0] &= 0xFFFFFFFF; }},
      {"node count", [](auto& b) { b[1] += 1; }},
      {"huge node count", [](auto& b) { b[1] = std::uint64_t{1} << 40; }},
      {"last key value", [](auto& b) { b[2] += 1; }, true},
      {"huge last key value", [](auto& b) { b[2] = ~std::uint64_t{0}; }},
      {"next level size", [](auto& b) { b[3] += 1; }},
      {"escape count", [](auto& b) { b[4] += 1; }},
      {"code width", [](auto& b) { b[5] = 33; }},
      {"unknown key code", [](auto& b) { b[5] |= std::uint64_t{3} << 32; }},
      {"key width with an Elias-Fano key code", [](auto& b) { b[5] |= std::uint64_t{1} << 40; }},
      {"stored size", [](auto& b) { b[6] += 8; }},
      {"reserved tail", [](auto& b) { b[7] = 1; }},
      {"escape bit", [&](auto& b) { b[first_escape_word] ^= 1; }},
      {"escape bit past the last node", [&](auto& b) { b[sec.escape_ranks - 1] |= std::uint64_t{1} << 63; }},
      {"escape rank entry", [&](auto& b) { b[sec.escape_ranks] += std::uint64_t{1} << 32; }},
      {"first run start", [&](auto& b) { b[sec.run_bits] &= ~std::uint64_t{1}; }},
      {"run sample", [&](auto& b) { b[sec.run_samples] += std::uint64_t{5} << 32; }},
      {"key high bit", [&](auto& b) { b[sec.key_high + 3] ^= std::uint64_t{1} << 17; }},
      {"key sample", [&](auto& b) { b[sec.key_samples + 1] += 1; }},
      {"pointer high bit", [&](auto& b) { b[sec.ptr_high + 2] ^= std::uint64_t{1} << 9; }},
      {"pointer sample", [&](auto& b) { b[sec.ptr_samples + 2] -= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an intact copy, so damage does not add up and a refusal belongs to
    // that one edit.
    auto bad = good;
    c.damage(bad);
    if (c.values) {
      // Both calls sit in one expression, so a refusal by view() passes as well as one by
      // check_values().
      EXPECT_THROW(view_of(bad, a.next_size()).check_values(), CompactLevelError);
    } else {
      EXPECT_THROW(view_of(bad, a.next_size()), CompactLevelError);
    }
  }
  // The caller's idea of the next level must match the blob's.
  EXPECT_THROW(view_of(good, a.next_size() + 1), CompactLevelError);
  // Packed keys of more than 16 bits.
  auto packed = CompactLevel::encode(a.keys, a.counts, a.first_child, CompactKeys::packed);
  ASSERT_NO_THROW(view_of(packed, a.next_size()));
  // Clears the key width byte, bits 40 to 47, and sets it to 17, one more than a TokenId can hold.
  packed[5] = (packed[5] & ~(std::uint64_t{0xFF} << 40)) | std::uint64_t{17} << 40;
  EXPECT_THROW(view_of(packed, a.next_size()), CompactLevelError);
}

TEST(CompactLevel, FlippedBitsAreRefusedOrGiveAConsistentLevel) {
  // Any single flipped bit either fails view() or leaves a level whose members agree with each
  // other and stay in range: single and bulk keys agree, pointers run from 0 to the next level's
  // size and every child range lies inside it, searches answer inside their range (and sanitizer
  // builds see no read outside the blob); the pointers rise when check_values() passes too.
  Rng rng{std::mt19937(5)};
  // At most 14 nodes keep the blob small, which makes it affordable to flip every one of its bits
  // for each key code.
  const auto a = make_level("small", {1, 3, 1, 2, 1, 1, 4, 1}, [&](std::uint32_t n) {
    std::vector<TokenId> ks;
    for (std::uint32_t i = 0; i < n; ++i) ks.push_back(static_cast<TokenId>(rng() % 300));
    return ks;
  }, [&](std::size_t i) { return i % 3 == 0 ? 7u : 1u; }, false, rng);
  for (const CompactKeys code : kKeyCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto good = CompactLevel::encode(a.keys, a.counts, a.first_child, code);
    int accepted = 0;
    int values_refused = 0;
    for (std::size_t bit = 0; bit < 64 * good.size(); ++bit) {
      auto bad = good;
      bad[bit / 64] ^= std::uint64_t{1} << (bit % 64);
      // Declared outside the try block, since the checks below still use it once view() has
      // accepted the blob.
      CompactLevel c;
      try {
        c = view_of(bad, a.next_size());
      } catch (const CompactLevelError&) {
        continue;
      }
      // Members stay in range whether or not the values pass check_values().
      const auto n = static_cast<std::uint32_t>(c.size());
      // The bulk decode of the damaged level serves as the reference, not the arrays in `a`: an
      // accepted flip may change the values, but key() and keys() must still agree.
      std::vector<TokenId> ks(n);
      c.keys({0, n}, ks.data());
      for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(c.key(i), ks[i]) << bit;
      ASSERT_EQ(c.first_child(0), 0u);
      ASSERT_EQ(c.first_child(n), a.next_size());
      for (std::uint32_t i = 0; i < n; ++i) {
        const NodeRange r = c.children(i);
        ASSERT_EQ(r.begin, c.first_child(i)) << bit;
        ASSERT_TRUE(r.begin <= r.end && r.end <= a.next_size()) << bit;
      }
      for (const NodeRange s : a.siblings) {
        const NodeRange r = c.children(s);
        ASSERT_TRUE(r.begin <= r.end && r.end <= a.next_size()) << bit;
        // The keys may be out of order at this point, so the position found is not predictable;
        // what must hold is that it stays inside the range, with s.end standing for no such key.
        const std::uint32_t j = c.lower_bound(s, ks[s.begin]);
        ASSERT_TRUE(j >= s.begin && j <= s.end) << bit;
      }
      try {
        c.check_values();
      } catch (const CompactLevelError&) {
        ++values_refused;
        // The refusal is the right outcome for these values, so the order checks below do not
        // apply to them.
        continue;
      }
      // Values accepted: the pointers are in order and every key is found where it is.
      ++accepted;
      for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_LE(c.first_child(i), c.first_child(i + 1)) << bit;
        ASSERT_EQ(c.children(i).end, c.first_child(i + 1)) << bit;
      }
    }
    // Flips in the count table, the count codes and the low bits leave valid, different levels;
    // with an Elias-Fano key code, some low-bit flips break the order only check_values() sees.
    EXPECT_GT(accepted, 0);
    if (code != CompactKeys::packed) {
      EXPECT_GT(values_refused, 0);
    }
  }
}

TEST(CompactLevel, KeysMustAscendWithinEverySiblingRange) {
  // The child level holds keys 5, 9 | 3: key runs [0, 2) and [2, 3).
  const std::vector<TokenId> child_keys{5, 9, 3};
  const std::vector<std::uint32_t> child_counts{1, 1, 1};
  for (const CompactKeys code : kKeyCodes) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto child_blob = CompactLevel::encode(child_keys, child_counts, {}, code);
    // The child has no pointers, so the level below it has size 0.
    const CompactLevel child = view_of(child_blob, 0);

    const struct {
      std::vector<std::uint32_t> first_child;  // of the parent
      bool good;
    } cases[] = {
        {{0, 2, 3}, true},     // {5, 9} {3}
        {{0, 1, 2, 3}, true},  // {5} {9} {3}: a range may end inside a run
        {{0, 0, 2, 2, 3}, true},
        {{0, 1, 3}, false},  // {5} {9, 3}: 9, 3 descend
        {{0, 3, 3}, false},  // {5, 9, 3}
        {{0, 2, 2}, false},  // ends before the child level does
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.first_child));
      // A pointer array has one entry more than there are nodes, hence the - 1. The parent's own
      // keys play no part in the check, so they can all be 1.
      const std::vector<TokenId> parent_keys(c.first_child.size() - 1, 1);
      const std::vector<std::uint32_t> parent_counts(c.first_child.size() - 1, 1);
      const auto parent_blob = CompactLevel::encode(parent_keys, parent_counts, c.first_child);
      // The parent is viewed with the size its own pointers end at, so it is valid by itself in
      // every case. For {0, 2, 2} that is 2, and the mismatch with the child's 3 nodes shows up
      // when the two levels are checked together.
      const CompactLevel parent = view_of(parent_blob, c.first_child.back());
      if (c.good) {
        // The accepted cases include empty ranges: {0, 0, 2, 2, 3} gives {}, {5, 9}, {} and {3}. A
        // fall from 9 to 3 is fine there because a new range begins at node 2.
        EXPECT_NO_THROW(check_sibling_order(parent, child));
      } else {
        EXPECT_THROW(check_sibling_order(parent, child), CompactLevelError);
      }
    }
  }
}

}  // namespace
}  // namespace corvela::testing
