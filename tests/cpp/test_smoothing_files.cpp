// The smoothing parameter files: exact documents, accepted and refused forms, and failed loads.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "smoothing/smoothing_files.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/json_sax.hpp"

namespace corvela::testing {
namespace {

using Vec = std::vector<double>;
using smoothing_files::KneserNeyParameters;

// Parameters of the trie fitted from {0, 1, 0, 2, 0, 1} with N = 3 and V = 3. The distinct
// predecessors are {1, 2} for id 0, {0} for id 1 and {0} for id 2, so the unigram is 2/4, 1/4,
// 1/4. The discounts are the defaults. The text is compared byte for byte, so key order, the lack
// of spaces and the number format are all part of what the tests fix.
const std::string kWorkedDocument =
    R"({"d1":[0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})";

// Keeps the records of the smoothing target, in order. Lines that other parts log during the same
// capture would otherwise shift the counts and indexes the tests check.
std::vector<LoggedRecord> smoothing_records(const CapturingSink& sink) {
  std::vector<LoggedRecord> out;
  for (const auto& r : sink.records) {
    if (r.target == log::kSmoothing) out.push_back(r);
  }
  return out;
}

// Compares doubles with ==, not a tolerance: a parsed number has to be the very double the literal
// denotes. EXPECT rather than ASSERT lets one run report every field that differs.
void expect_params(const KneserNeyParameters& p, const Vec& d1, const Vec& d2, const Vec& d3, const Vec& unigram,
                   std::uint64_t v) {
  EXPECT_EQ(p.d1, d1);
  EXPECT_EQ(p.d2, d2);
  EXPECT_EQ(p.d3, d3);
  EXPECT_EQ(p.unigram, unigram);
  EXPECT_EQ(p.vocabulary_size, v);
}

// Both models are saved under the same base path "m". They don't overwrite each other because each
// appends a suffix of its own, _smoothing.json or _stupid_backoff.json.
TEST(SmoothingFiles, WorkedExampleDocumentsAndBanners) {
  TempDir dir;
  auto trie = fit({0, 1, 0, 2, 0, 1}, 3, 3);
  auto kn = ModifiedBackoffKneserNey::new_(trie);
  StupidBackoff sb(StupidBackoff::kDefaultBackoffFactor, trie->vocabulary_size());

  auto sink = CapturingSink::install();
  kn->save(dir / "m");
  sb.save(dir / "m");
  log::set_sink(nullptr);

  const std::string kn_text = read_bytes(dir / "m_smoothing.json");
  // 104 bytes is the length of the document alone, so a trailing newline or any padding would
  // already fail here.
  EXPECT_EQ(kn_text.size(), 104u);
  EXPECT_EQ(kn_text, kWorkedDocument);
  EXPECT_EQ(read_bytes(dir / "m_stupid_backoff.json"), R"({"backoff_factor":0.4,"vocabulary_size":3})");

  const auto records = smoothing_records(*sink);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "----- Saving smoothing to file -----");
  EXPECT_EQ(records[1].message, "----- Saving stupid backoff to file -----");
  for (const auto& r : records) EXPECT_EQ(r.level, log::Level::info);
}

// The instances start with values that differ from the files in every field, so a field that load
// forgot to assign would show.
TEST(SmoothingFiles, LoadReplacesEveryFieldAndRenewsTheId) {
  TempDir dir;
  const auto trie = fit({0, 1, 0, 2, 0, 1}, 3, 3);
  write_bytes(dir / "m_smoothing.json", kWorkedDocument);
  // The factor is written as the integer 1 on purpose: it must be read as the double 1.0.
  write_bytes(dir / "m_stupid_backoff.json", R"({"backoff_factor":1,"vocabulary_size":3})");

  // The constructor takes these values as they are; the checks against a trie belong to load,
  // which would refuse a d1 of 9.
  ModifiedBackoffKneserNey kn({.d1 = {9}, .unigram = {1, 2, 3, 4}, .vocabulary_size = 4});
  StupidBackoff sb(0.9, 0);
  // CACHE_S entries are keyed by model id, trie id and context. If load kept the old id, vectors
  // computed from the replaced parameters could still be found under it.
  const auto kn_id = kn.id();
  const auto sb_id = sb.id();

  auto sink = CapturingSink::install();
  kn.load(dir / "m", *trie);
  sb.load(dir / "m", *trie);
  log::set_sink(nullptr);

  EXPECT_EQ(kn.d1(), (Vec{0.1, 0.1, 0.1}));
  EXPECT_EQ(kn.d2(), (Vec{0.2, 0.2, 0.2}));
  EXPECT_EQ(kn.d3(), (Vec{0.3, 0.3, 0.3}));
  EXPECT_EQ(kn.unigram(), (Vec{0.5, 0.25, 0.25}));
  EXPECT_EQ(kn.vocabulary_size(), 3u);
  EXPECT_EQ(sb.backoff_factor(), 1.0);
  EXPECT_EQ(sb.vocabulary_size(), 3u);
  EXPECT_NE(kn.id(), kn_id);
  EXPECT_NE(sb.id(), sb_id);
  const auto records = smoothing_records(*sink);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "----- Loading smoothing from file -----");
  EXPECT_EQ(records[1].message, "----- Loading stupid backoff from file -----");
}

TEST(SmoothingFiles, FloatsAndEmptyVectorsRoundTripExactly) {
  // Each value tests one rule of the number format: 0.1 + 0.2 needs 17 digits, 2.0 and -0.0 keep
  // their ".0", 0.00001 stays decimal while 1e-7 and 1e16 take an exponent, and 5e-324 and DBL_MAX
  // are the ends of the positive range. The vocabulary size is 2^64 - 1, which a detour through
  // double would round.
  const ModifiedBackoffKneserNey kn({.d1 = {1e-7, 0.1 + 0.2, 1e300, 2.0, -0.0, 5e-324, DBL_MAX, 0.00001, 1e16},
                                     .vocabulary_size = 18446744073709551615ULL});
  const std::string text = smoothing_files::to_json(kn);
  EXPECT_EQ(text, R"({"d1":[1e-7,0.30000000000000004,1e300,2.0,-0.0,5e-324,1.7976931348623157e308,0.00001,1e16],)"
                  R"("d2":[],"d3":[],"unigram":[],"vocabulary_size":18446744073709551615})");
  // Parsing checks form and types only. Values such as 1e300 pass here because no trie is
  // involved; load is what applies the ranges.
  const auto p = smoothing_files::parse_kneser_ney(text);
  ASSERT_EQ(p.d1.size(), kn.d1().size());
  for (std::size_t i = 0; i < p.d1.size(); ++i) {
    EXPECT_EQ(p.d1[i], kn.d1()[i]) << i;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(p.d1[i]), std::signbit(kn.d1()[i])) << i;
  }
  EXPECT_TRUE(p.unigram.empty());
  EXPECT_EQ(p.vocabulary_size, kn.vocabulary_size());
}

TEST(SmoothingFiles, AcceptedForms) {
  struct Case {
    const char* text;
    Vec d1, d2, d3, unigram;
    std::uint64_t v;
  };
  // In turn: keys in any order; unknown keys skipped with all they contain, so the inner "d1" is
  // no duplicate; an array giving the fields by position as d1, d2, d3, unigram, vocabulary_size;
  // and free whitespace, with integers and exponents read as doubles and -0 accepted as a
  // vocabulary size of 0.
  const Case cases[] = {
      {R"({"vocabulary_size":2,"unigram":[0.5,0.5],"d3":[3],"d2":[2],"d1":[1]})", {1}, {2}, {3}, {0.5, 0.5}, 2},
      {R"({"note":{"nested":[1,{"d1":"x"}]},"d1":[],"d2":[],"extra":null,"d3":[],"unigram":[],"vocabulary_size":0})",
       {},
       {},
       {},
       {},
       0},
      {R"([[0.1],[0.2],[0.3],[1],7])", {0.1}, {0.2}, {0.3}, {1}, 7},
      {" \t\r\n{ \"d1\" : [ 1 , -2 , 3e2 ] , \"d2\":[], \"d3\":[], \"unigram\":[], \"vocabulary_size\": -0 }\n ",
       {1, -2, 300},
       {},
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_params(smoothing_files::parse_kneser_ney(c.text), c.d1, c.d2, c.d3, c.unigram, c.v);
  }
  // By position the factor comes first, then the vocabulary size.
  const auto sb = smoothing_files::parse_stupid_backoff(R"([1,5])");
  EXPECT_EQ(sb.backoff_factor, 1.0);
  EXPECT_EQ(sb.vocabulary_size, 5u);
}

TEST(SmoothingFiles, RefusedFormsNameTheProblemAndItsPosition) {
  const std::string tail = R"("unigram":[],"vocabulary_size":0})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the last byte read when the problem is noticed. A missing field
  // is noticed at the closing brace (column 50 in the first case), a duplicate at the end of its
  // second key (13). A wrongly typed or negative number is noticed one byte late, since its end
  // shows only at the next byte: -1 fills columns 57 and 58 and is reported at 59. An overflowing
  // number is reported at its own last digit.
  const Case kn_cases[] = {
      {R"({"d1":[],"d2":[],)" + tail, "missing field `d3` at line 1 column 50"},
      {R"({"d1":[],"d1":[],"d2":[],"d3":[],)" + tail, "duplicate field `d1` at line 1 column 13"},
      {R"({"d1":[],"d2":[],"d3":[],"unigram":[],"vocabulary_size":-1})",
       "invalid value: integer `-1`, expected a non-negative integer at line 1 column 59"},
      {R"({"d1":[],"d2":[],"d3":[],"unigram":[],"vocabulary_size":1.0})",
       "invalid type: floating point `1.0`, expected a non-negative integer at line 1 column 60"},
      {R"({"d1":[],"d2":[],"d3":[],"unigram":[],"vocabulary_size":1e3})",
       "invalid type: floating point `1000.0`, expected a non-negative integer at line 1 column 60"},
      {R"({"d1":[],"d2":[],"d3":[],"unigram":[],"vocabulary_size":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected a non-negative integer that fits 64 bits at line 1 "
       "column 77"},
      {R"({"d1":[],"d2":[],"d3":[],"unigram":[],"vocabulary_size":"3"})",
       "invalid type: string \"3\", expected a non-negative integer at line 1 column 59"},
      {R"({"d1":[null],"d2":[],"d3":[],)" + tail, "invalid type: null, expected a number at line 1 column 11"},
      {R"({"d1":[[1]],"d2":[],"d3":[],)" + tail, "invalid type: array, expected a number at line 1 column 8"},
      {R"({"d1":1,"d2":[],"d3":[],)" + tail,
       "invalid type: integer `1`, expected an array of numbers at line 1 column 8"},
      {R"({"d1":[1e400],"d2":[],"d3":[],)" + tail, "number overflow parsing '1e400' at line 1 column 12"},
      {R"([[],[],[],[]])", "invalid length 4, expected an object or an array of 5 values at line 1 column 13"},
      {R"([[],[],[],[],0,0])", "invalid length 6, expected an object or an array of 5 values at line 1 column 17"},
      {R"({"d1":[],"d2":[],"d3":[],)" + tail + " x",
       "syntax error while parsing value - invalid literal; last read: '0} x'; expected end of input at line 1 column "
       "60"},
      {R"({"d1":[],"d2":[],"d3":[],)" + tail + "{}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 59"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {"3", "invalid type: integer `3`, expected an object or an array of 5 values at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 0"},
      {"{\n\"d1\":[],\n\"d2\":[]\n}", "missing field `d3` at line 4 column 1"},
  };
  // Catching JsonError by type checks the class as well as the text; an exception of another type
  // leaves the loop and fails the test.
  for (const auto& c : kn_cases) {
    SCOPED_TRACE(c.text);
    try {
      smoothing_files::parse_kneser_ney(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json_sax::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(error_text([] { smoothing_files::parse_stupid_backoff(R"({"vocabulary_size":3})"); }),
            "missing field `backoff_factor` at line 1 column 21");
  EXPECT_EQ(
      error_text([] { smoothing_files::parse_stupid_backoff(R"({"backoff_factor":[0.4],"vocabulary_size":3})"); }),
      "invalid type: array, expected a number at line 1 column 19");
}

// The three failures come from successive stages: opening the file, parsing it, and checking its
// encoding. The wording tells them apart, with "read" for file and encoding problems and "parse"
// for the document.
TEST(SmoothingFiles, FailedLoadLeavesTheInstanceUnchanged) {
  TempDir dir;
  const auto trie = fit({0, 1, 0, 2, 0, 1}, 3, 3);
  ModifiedBackoffKneserNey kn({.d1 = {0.5}, .vocabulary_size = 1});
  const auto id = kn.id();
  const std::string base = dir / "m";
  const std::string path = base + "_smoothing.json";

  EXPECT_EQ(error_text([&] { kn.load(base, *trie); }),
            "Unable to read file " + path + ": No such file or directory (os error 2)");
  write_bytes(path, R"({"d1":[1],"d2":[],"unigram":[],"vocabulary_size":0})");
  EXPECT_EQ(error_text([&] { kn.load(base, *trie); }),
            "Unable to parse file " + path + ": missing field `d3` at line 1 column 51");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The position is a byte
  // offset from 0, unlike the columns: nine bytes up to the first comma, four for "x": and one
  // quote put 0xC3 at 14.
  write_bytes(path, "{\"d1\":[],\"x\":\"\xC3\x28\"}");
  EXPECT_EQ(error_text([&] { kn.load(base, *trie); }),
            "Unable to read file " + path + ": stream did not contain valid UTF-8 (byte 14)");
  // Checked once after all three failures, as a change made by any of them would remain. The id
  // must stay too, so that it still stands for the same parameters.
  EXPECT_EQ(kn.d1(), (Vec{0.5}));
  EXPECT_EQ(kn.vocabulary_size(), 1u);
  EXPECT_EQ(kn.id(), id);

  // Each model reads only its own kind of file.
  write_bytes(path, kWorkedDocument);
  StupidBackoff sb(0.4, 3);
  EXPECT_EQ(error_text([&] { sb.load(base, *trie); }),
            "Unable to read file " + base + "_stupid_backoff.json: No such file or directory (os error 2)");
  EXPECT_EQ(sb.backoff_factor(), 0.4);

  // Saving does not create missing directories; the error names the full path including the
  // suffix.
  EXPECT_EQ(
      error_text([&] { sb.save(dir / "missing/m"); }),
      "Unable to write file " + (dir / "missing/m") + "_stupid_backoff.json: No such file or directory (os error 2)");
}

// Parameters that cannot serve the trie they are loaded for are refused, naming the file and the
// mismatch, and leave the instance as it was. The trie: n_gram_max_length 3, vocabulary size 3.
TEST(SmoothingFiles, LoadRefusesParametersThatDoNotFitTheTrie) {
  TempDir dir;
  const auto trie = fit({0, 1, 0, 2, 0, 1}, 3, 3);
  const std::string base = dir / "m";
  const std::string kn_path = base + "_smoothing.json";
  const std::string sb_path = base + "_stupid_backoff.json";
  // Discounts that fit the trie, for the cases where only the unigram or the vocabulary size is at
  // fault.
  const std::string d = R"("d1":[0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,0.3],)";
  struct Case {
    std::string document;
    std::string problem;
  };
  // Vector lengths must match the trie, d1 and unigram entries lie in [0, 1], and d2 and d3 have
  // upper bounds of 2 and 3 but a negative lower one. d1 cannot go below 0 in a fit: with n1 and
  // n2 nodes of count 1 and 2 it equals n1 / (n1 + 2 * n2), e.g. 10 / 20 = 0.5. In the last case
  // the size also differs from the trie's, yet the message is about the 65536 limit, so that limit
  // is tested first.
  const Case kn_cases[] = {
      {R"({"d1":[0.1,0.1,0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d1 has 5 entries but the trie's n_gram_max_length is 3"},
      {R"({"d1":[0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d3 has 2 entries but the trie's n_gram_max_length is 3"},
      {R"({"d1":[0.1,0.1,0.1],"d2":[0.2,1e300,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d2[1] is 1e300, outside [-17179869184, 2]"},
      {R"({"d1":[0.1,-0.5,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d1[1] is -0.5, outside [0, 1]"},
      {R"({"d1":[0.1,0.1,1.25],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d1[2] is 1.25, outside [0, 1]"},
      {R"({"d1":[0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[3.5,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d3[0] is 3.5, outside [-17179869184, 3]"},
      {R"({"d1":[0.1,0.1,0.1],"d2":[0.2,0.2,0.2],"d3":[0.3,0.3,-2e10],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})",
       "d3[2] is -20000000000.0, outside [-17179869184, 3]"},
      {"{" + d + R"("unigram":[0.5,0.25,0.25,0],"vocabulary_size":3})",
       "unigram has 4 entries but the trie's vocabulary size is 3"},
      {"{" + d + R"("unigram":[0.5,0.25,1.5],"vocabulary_size":3})", "unigram[2] is 1.5, outside [0, 1]"},
      {"{" + d + R"("unigram":[0.5,-0.25,0.75],"vocabulary_size":3})", "unigram[1] is -0.25, outside [0, 1]"},
      {"{" + d + R"("unigram":[0.5,0.25,0.25],"vocabulary_size":4})",
       "vocabulary_size 4 differs from the trie's vocabulary size 3"},
      {"{" + d + R"("unigram":[0.5,0.25,0.25],"vocabulary_size":67108864})", "vocabulary_size 67108864 is above 65536"},
  };
  ModifiedBackoffKneserNey kn({.d1 = {0.5}});
  const auto kn_id = kn.id();
  // One instance goes through every case, so a value leaking from a refused file would also upset
  // the cases after it.
  for (const auto& c : kn_cases) {
    SCOPED_TRACE(c.document);
    write_bytes(kn_path, c.document);
    EXPECT_EQ(error_text([&] { kn.load(base, *trie); }), "Unable to load file " + kn_path + ": " + c.problem);
    EXPECT_EQ(kn.d1(), (Vec{0.5}));
    EXPECT_EQ(kn.id(), kn_id);
  }

  // 1099511627776 is 2^40, whose low 32 bits are all zero: the limit has to be applied to the full
  // 64-bit value, before any narrowing.
  const Case sb_cases[] = {
      {R"({"backoff_factor":0.4,"vocabulary_size":67108864})", "vocabulary_size 67108864 is above 65536"},
      {R"({"backoff_factor":0.4,"vocabulary_size":1099511627776})", "vocabulary_size 1099511627776 is above 65536"},
      {R"({"backoff_factor":0.4,"vocabulary_size":2})", "vocabulary_size 2 differs from the trie's vocabulary size 3"},
  };
  StupidBackoff sb(0.9, 3);
  for (const auto& c : sb_cases) {
    SCOPED_TRACE(c.document);
    write_bytes(sb_path, c.document);
    EXPECT_EQ(error_text([&] { sb.load(base, *trie); }), "Unable to load file " + sb_path + ": " + c.problem);
    // The refused files hold 0.4, so 0.9 shows that the factor was not assigned before the
    // vocabulary size was checked.
    EXPECT_EQ(sb.backoff_factor(), 0.9);
  }

  // Negative d2 and d3 come from real fits (many counts of three or four against few of two) and
  // are kept, down to the largest magnitude a fit can give.
  write_bytes(
      kn_path,
      R"({"d1":[0.1,0.1,0.1],"d2":[-3.5,0.2,-17179869184],"d3":[0.3,0.3,0.3],"unigram":[0.5,0.25,0.25],"vocabulary_size":3})");
  // -17179869184 is exactly the lower bound, which is therefore inclusive. The instance that
  // refused the documents above still accepts a fitting one.
  kn.load(base, *trie);
  EXPECT_EQ(kn.d2(), (Vec{-3.5, 0.2, -17179869184.0}));
}

}  // namespace
}  // namespace corvela::testing
