#include "util/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace corvela::fmt {

namespace {

// "<int>.<two digits>" for `whole * 100 + hundredths` already rounded, with an optional sign.
std::string two_decimals(bool negative, std::uint64_t units, std::uint64_t hundredths) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "",
                              static_cast<unsigned long long>(units), static_cast<unsigned long long>(hundredths));
  return std::string(buf, static_cast<std::size_t>(n));
}

// value / unit rounded half-up to two decimals, in integers so that decimal ties (1.005 ms)
// round the same way on every platform. unit <= 2^30, so remainder * 100 cannot overflow.
std::string scaled_two_decimals(bool negative, std::uint64_t value, std::uint64_t unit) {
  std::uint64_t units = value / unit;
  std::uint64_t hundredths = ((value % unit) * 100 + unit / 2) / unit;
  if (hundredths == 100) {
    ++units;
    hundredths = 0;
  }
  return two_decimals(negative, units, hundredths);
}

// Shortest round-trip decimal digits of a finite, non-zero |v| and its scientific exponent E
// (|v| = d1.d2..dm x 10^E).
struct Digits {
  char digits[32];
  int count = 0;
  int exp10 = 0;
};

Digits shortest_digits(double v) {
  // Shortest scientific form, e.g. "2.5e-07" or "1.7976931348623157e+308".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // exponent sign
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp10 = neg_exp ? -e : e;
  // to_chars never emits trailing zeros in the shortest form, but keep the invariant explicit.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

void append_exponent_form(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out += std::to_string(d.exp10);
}

// Plain decimal with the point after `k` digits (value = 0.d1..dm x 10^k); integral values end
// in ".0".
void append_plain_form(std::string& out, const Digits& d) {
  const int k = d.exp10 + 1;
  if (k <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (k < d.count) {
    out.append(d.digits, static_cast<std::size_t>(k));
    out.push_back('.');
    out.append(d.digits + k, static_cast<std::size_t>(d.count - k));
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(k - d.count), '0');
    out += ".0";
  }
}

// Shared layout of float_log / float_json for finite values; plain when the scientific exponent
// lies in [min_exp, max_exp].
std::string layout_finite(double v, int min_exp, int max_exp) {
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0.0) {
    out += "0.0";
    return out;
  }
  const Digits d = shortest_digits(v);
  if (d.exp10 >= min_exp && d.exp10 <= max_exp) {
    append_plain_form(out, d);
  } else {
    append_exponent_form(out, d);
  }
  return out;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  const bool negative = ns < 0;
  // Magnitude without overflowing on the most negative count.
  const std::uint64_t mag =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (mag >= 1'000'000'000) return scaled_two_decimals(negative, mag, 1'000'000'000) + "s";
  if (mag >= 1'000'000) return scaled_two_decimals(negative, mag, 1'000'000) + "ms";
  if (mag >= 1'000)
    return scaled_two_decimals(negative, mag, 1'000) +
           "\xC2\xB5"
           "s";
  return two_decimals(negative, mag, 0) + "ns";
}

std::string duration_since(std::chrono::steady_clock::time_point start) {
  return duration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

std::string megabytes(std::uint64_t bytes) { return scaled_two_decimals(false, bytes, std::uint64_t{1} << 20) + " MB"; }

std::string fixed(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // Huge magnitudes or many decimals: format again into a buffer of the exact size.
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
  return out;
}

std::string float_log(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Plain for 1e-4 <= |v| < 1e16, i.e. scientific exponent in [-4, 15].
  return layout_finite(v, -4, 15);
}

std::string float_json(double v) {
  if (!std::isfinite(v)) return "null";
  // Plain for -5 < k <= 16 with k = exponent + 1, i.e. scientific exponent in [-5, 15].
  return layout_finite(v, -5, 15);
}

}  // namespace corvela::fmt
