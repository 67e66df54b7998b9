/*
 * Checks the text that fmt produces for durations, byte sizes, fixed decimals and floating-point
 * values. Tables pair inputs with the exact string expected, so a change in rounding, unit or sign
 * shows up as a text difference. Random doubles are also formatted and parsed back, which covers
 * magnitudes the tables leave out. The tests share no state and can run in any order.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fmt = corvela::fmt;

TEST(FormatDuration, PicksUnitFromUnroundedValueAndKeepsIt) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0.00ns"},
      {1ns, "1.00ns"},
      {999ns, "999.00ns"},
      {1000ns, "1.00\u00B5s"},
      {1'505ns, "1.51\u00B5s"},       // decimal tie rounds up
      {999'999ns, "1000.00\u00B5s"},  // rounds to 1 ms but stays in µs
      {1ms, "1.00ms"},
      {812'400us, "812.40ms"},
      {999'996us, "1000.00ms"},
      {999'999'999ns, "1000.00ms"},
      {1s, "1.00s"},
      {2'350ms, "2.35s"},
      {2'344'999'999ns, "2.34s"},
      {3600s, "3600.00s"},
      {-1'500ns, "-1.50\u00B5s"},
      {std::chrono::nanoseconds::min(), "-9223372036.85s"},
      {std::chrono::nanoseconds::max(), "9223372036.85s"},
  };
  // The unit follows the magnitude, so -1500 ns is shown in µs. 2344999999 ns gives 2.34 because
  // it is rounded once; going through 2.345 first would give 2.35. nanoseconds::min() has no
  // positive counterpart in 64 bits, so its row tests the sign handling.
  for (const auto& c : cases) EXPECT_EQ(fmt::duration(c.d), c.want) << c.d.count() << " ns";
}

TEST(FormatDuration, SinceMeasuresFromStart) {
  const std::string s = fmt::duration_since(std::chrono::steady_clock::now() - 2s);
  // At least 2 s have passed; the value is in seconds with two decimals.
  ASSERT_GE(s.size(), 5u) << s;
  EXPECT_EQ(s.back(), 's') << s;
  // A value in ms ends in s too, so the character before is checked as well.
  EXPECT_NE(s[s.size() - 2], 'm') << s;
  // strtod stops at the unit. There is no upper bound, since a busy machine may add delay.
  EXPECT_GE(std::strtod(s.c_str(), nullptr), 2.0) << s;
}

TEST(FormatMegabytes, TwoDecimalsOfMebibytes) {
  const struct {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0.00 MB"},
      {229'392, "0.22 MB"},
      {1'048'576, "1.00 MB"},
      {1'048'575, "1.00 MB"},
      {5'242, "0.00 MB"},
      {5'243, "0.01 MB"},  // 0.00500011 MB
      {3ull << 30, "3072.00 MB"},
      {UINT64_MAX, "17592186044416.00 MB"},
  };
  // Half of 0.01 MB is 5242.88 bytes, so 5242 rounds down and 5243 up. UINT64_MAX falls just short
  // of 2^44 MB and rounds up to it.
  for (const auto& c : cases) EXPECT_EQ(fmt::megabytes(c.bytes), c.want) << c.bytes;
}

TEST(FormatFixed, MatchesPrintfAndKeepsNegativeZero) {
  EXPECT_EQ(fmt::fixed(3.14159, 2), "3.14");
  EXPECT_EQ(fmt::fixed(2.5, 0), "2");  // round half to even, as printf
  EXPECT_EQ(fmt::fixed(1.0, 3), "1.000");
  EXPECT_EQ(fmt::fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(fmt::fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(fmt::fixed(-12.345, 1), "-12.3");
  // A negative precision acts as 0.
  EXPECT_EQ(fmt::fixed(7.25, -1), "7");
  // Longer than any fixed-size buffer.
  const std::string big = fmt::fixed(1e300, 2);
  // 1e300 has 301 digits before the point; the point and two decimals make 304.
  EXPECT_EQ(big.size(), 304u);
  EXPECT_EQ(big.substr(0, 2), "10");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
}

struct FloatCase {
  double v;
  const char* log;
  const char* json;
};

TEST(FormatFloat, LogAndJsonLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {2.0, "2.0", "2.0"},
      {-2.0, "-2.0", "-2.0"},
      {0.5, "0.5", "0.5"},
      {0.4, "0.4", "0.4"},
      {1.4, "1.4", "1.4"},
      {123.25, "123.25", "123.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456789.0, "123456789.0", "123456789.0"},
      // Small values: the log form switches below 1e-4, JSON below 1e-5 (k = -4 is still plain).
      {0.0001, "0.0001", "0.0001"},
      {0.00012, "0.00012", "0.00012"},
      {0.00001, "1e-5", "0.00001"},
      {2.5e-5, "2.5e-5", "0.000025"},
      {0.000099999, "9.9999e-5", "0.000099999"},
      {1e-6, "1e-6", "1e-6"},
      {2.5e-7, "2.5e-7", "2.5e-7"},
      {1e-7, "1e-7", "1e-7"},
      {-3.5e-9, "-3.5e-9", "-3.5e-9"},
      {5e-324, "5e-324", "5e-324"},
      // Large values: both switch at 1e16.
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "1e16"},
      {1.5e20, "1.5e20", "1.5e20"},
      {-1.5e300, "-1.5e300", "-1.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      // Non-finite values.
      {std::nan(""), "NaN", "null"},
      {inf, "inf", "null"},
      {-inf, "-inf", "null"},
  };
  // The finite rows differ between layouts only from 1e-5 up to, but not including, 1e-4.
  // Non-finite values become null because JSON has no number for them.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::float_log(c.v), c.log) << "log of " << c.log;
    EXPECT_EQ(fmt::float_json(c.v), c.json) << "json of " << c.json;
  }
}

// Both layouts must read back to the identical double for finite values of every magnitude.
TEST(FormatFloat, RoundTripsBitExactly) {
  std::mt19937_64 rng(12345);
  std::vector<double> values = {std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                0.1,
                                1.0 / 3.0,
                                4.35,
                                1e23};
  while (values.size() < 20'000) {
    // Random bits spread the values over all exponents. Patterns with every exponent bit set are
    // NaN or infinity and are skipped, so the loop runs until there are 20000 finite values, the
    // seven above included.
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (const double v : values) {
    for (const std::string& s : {fmt::float_log(v), fmt::float_json(v)}) {
      // Compares bits, because == would take 0.0 and -0.0 as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr)), std::bit_cast<std::uint64_t>(v)) << s;
      // Exponents carry no plus sign and no leading zero: 1e16, not 1e+16, and 1e-7, not 1e-07.
      ASSERT_EQ(s.find('+'), std::string::npos) << s;
      ASSERT_EQ(s.find("e0"), std::string::npos) << s;
      ASSERT_EQ(s.find("e-0"), std::string::npos) << s;
    }
  }
}

}  // namespace
