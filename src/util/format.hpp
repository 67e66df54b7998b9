// Number formatting for log lines, progress output and the JSON files.
//
// g++ 12 has no <format>; these helpers are built on snprintf and std::to_chars and give
// locale-independent, byte-for-byte stable output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvela::fmt {

// Duration with exactly two decimals in the largest unit that fits the unrounded value:
// "s" from 1 s, else "ms" from 1 ms, else "µs" (UTF-8 U+00B5) from 1 µs, else "ns".
// Rounding never changes the unit: 999.996 ms -> "1000.00ms", 2.35 s -> "2.35s", 0 -> "0.00ns".
// Negative durations pick the unit by magnitude and keep the '-'.
std::string duration(std::chrono::nanoseconds d);

// duration(now - start) on the steady clock.
std::string duration_since(std::chrono::steady_clock::time_point start);

// bytes / 2^20 with exactly two decimals and " MB": 229392 -> "0.22 MB".
std::string megabytes(std::uint64_t bytes);

// printf "%.*f": fixed notation with `decimals` digits (negative counts as 0). Negative values
// that round to zero keep their sign ("-0.00").
std::string fixed(double v, int decimals);

// Shortest round-trip digits laid out for log lines: exponent form (1e-5, 2.5e-5, 1e16, 1.5e20;
// no '+', no leading exponent zeros) for 0 < |x| < 1e-4 and |x| >= 1e16, plain decimal otherwise
// with ".0" on integral values (0.0001, 2.0, 9999999999999998.0). 0 -> "0.0", -0 -> "-0.0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string float_log(double v);

// Shortest round-trip digits laid out for JSON. With digits d1..dm and value = 0.d1..dm x 10^k:
// plain when -5 < k <= 16 (2.0, 0.00001, 1000000000000000.0), exponent form otherwise (1e-6,
// 2.5e-7, 1e16, 1.5e300). Non-finite values give "null"; -0.0 gives "-0.0".
std::string float_json(double v);

}  // namespace corvela::fmt
