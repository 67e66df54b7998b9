// Passes over one V-sized reference row that the distance calls make once per position: reading it
// into doubles with its total, and listing the entries above a threshold. Written as plain loops
// over contiguous arrays with independent partial sums, so that the compiler vectorises them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "util/types.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvela::analysis::reference_row {

// out[w] = row[w] as doubles; returns the row's sum. The sum runs in four interleaved lanes (not
// in index order), which differs from a sequential sum in the last bits only.
template <class T>
double read(const T* row, std::span<double> out) {
  const std::size_t v = out.size();
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t w = 0;
  for (; w + 4 <= v; w += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = static_cast<double>(row[w + k]);
      out[w + k] = x;
      lane[k] += x;
    }
  }
  for (; w < v; ++w) {
    out[w] = static_cast<double>(row[w]);
    lane[0] += out[w];
  }
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The sum of a row of v entries, in the lanes of read(), without converting it.
template <class T>
double sum(const T* row, std::size_t v) {
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t w = 0;
  for (; w + 4 <= v; w += 4) {
    for (std::size_t k = 0; k < 4; ++k) lane[k] += static_cast<double>(row[w + k]);
  }
  for (; w < v; ++w) lane[0] += static_cast<double>(row[w]);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The sum of `q`, in the lanes of read().
inline double total(std::span<const double> q) {
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t w = 0;
  for (; w + 4 <= q.size(); w += 4) {
    for (std::size_t k = 0; k < 4; ++k) lane[k] += q[w + k];
  }
  for (; w < q.size(); ++w) lane[0] += q[w];
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The ids w with q[w] > threshold, ascending, at the front of `out`; returns how many. Branch-free:
// every id is written and the end moves only past the ones that pass, so a row whose entries pass
// at random costs no mispredicted jumps. `out` only grows (to q.size()), so that it is not cleared
// at every row.
inline std::size_t above(std::span<const double> q, double threshold, std::vector<TokenId>& out) {
  if (out.size() < q.size()) out.resize(q.size());
  TokenId* o = out.data();
  std::size_t n = 0;
  for (std::size_t w = 0; w < q.size(); ++w) {
    o[n] = static_cast<TokenId>(w);
    n += static_cast<std::size_t>(q[w] > threshold);
  }
  return n;
}

// The same over the v entries of q with a threshold per entry, scale * floor[w]; with `total`, also
// the sum of q there, in the lanes of read() (so a row read in place needs no other pass).
template <class T, class F>
std::size_t above(const T* q, std::size_t v, double scale, const F* floor, std::vector<TokenId>& out,
                  double* total = nullptr) {
  if (out.size() < v) out.resize(v);
  TokenId* o = out.data();
  std::size_t n = 0;
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t w = 0;
  if (total) {
    for (; w + 4 <= v; w += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        const auto x = static_cast<double>(q[w + k]);
        lane[k] += x;
        o[n] = static_cast<TokenId>(w + k);
        n += static_cast<std::size_t>(x > scale * static_cast<double>(floor[w + k]));
      }
    }
  }
  for (; w < v; ++w) {
    const auto x = static_cast<double>(q[w]);
    lane[0] += x;
    o[n] = static_cast<TokenId>(w);
    n += static_cast<std::size_t>(x > scale * static_cast<double>(floor[w]));
  }
  if (total) *total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  return n;
}

// Bit w of `bits` ((v + 63) / 64 words, every one written) set for the entries of a float32 row
// that may be above scale * floor[w], and *total the row's sum in four lanes, entry w in lane
// w mod 4 (read() adds its last v mod 4 entries to lane 0 instead, so for such v the two totals
// may differ in the last bits; each is within the distances' rounding bound). A superset of the
// entries with q[w] > scale * floor[w] (as doubles): the compare runs in floats against
// s * floor[w], s the float below scale (1 - 2^-20): that product in reals lies below the double
// threshold by far more than its rounding, so every float above the threshold is at least the
// float nearest the product (subnormal products included). Four entries a step, the compares
// packed into bits by their signs, so nothing is written per entry.
inline void above_bits(const float* q, std::size_t v, double scale, const float* floor, std::uint64_t* bits,
                       double* total) {
  float s = static_cast<float>(scale * (1.0 - 0x1p-20));
  if (static_cast<double>(s) > scale * (1.0 - 0x1p-20)) s = std::nextafter(s, 0.0f);
  const std::size_t words = (v + 63) / 64;
#if defined(__SSE2__)
  const __m128 sv = _mm_set1_ps(s);
  __m128d lane01 = _mm_setzero_pd(), lane23 = _mm_setzero_pd();
  for (std::size_t i = 0; i < words; ++i) {
    const std::size_t from = i * 64;
    std::uint64_t word = 0;
    if (from + 64 <= v) {
      for (std::size_t k = 0; k < 64; k += 4) {
        const __m128 x = _mm_loadu_ps(q + from + k);
        const __m128 t = _mm_mul_ps(sv, _mm_loadu_ps(floor + from + k));
        word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(x, t)))) << k;
        lane01 = _mm_add_pd(lane01, _mm_cvtps_pd(x));
        lane23 = _mm_add_pd(lane23, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
      }
    } else {
      // The last, partial word: entry by entry, each in its lane (w mod 4).
      double tail[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t w = from; w < v; ++w) {
        word |= static_cast<std::uint64_t>(q[w] >= s * floor[w]) << (w - from);
        tail[w & 3] += static_cast<double>(q[w]);
      }
      lane01 = _mm_add_pd(lane01, _mm_set_pd(tail[1], tail[0]));
      lane23 = _mm_add_pd(lane23, _mm_set_pd(tail[3], tail[2]));
    }
    bits[i] = word;
  }
  double lane[4];
  _mm_storeu_pd(lane, lane01);
  _mm_storeu_pd(lane + 2, lane23);
#else
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word = 0;
    for (std::size_t w = i * 64; w < std::min(v, i * 64 + 64); ++w) {
      word |= static_cast<std::uint64_t>(q[w] >= s * floor[w]) << (w - i * 64);
      lane[w & 3] += static_cast<double>(q[w]);
    }
    bits[i] = word;
  }
#endif
  if (total) *total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The ids of the set bits of `bits` (`words` words), ascending, into `out` (room for all of them);
// returns how many.
inline std::size_t ids_of(const std::uint64_t* bits, std::size_t words, TokenId* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < words; ++i) {
    for (std::uint64_t x = bits[i]; x != 0; x &= x - 1) {
      out[n++] = static_cast<TokenId>(i * 64 + static_cast<std::size_t>(std::countr_zero(x)));
    }
  }
  return n;
}

// The first id holding the row's largest entry (0 for an empty row): a max reduction in lanes,
// then a search for its first place, both without branches that depend on the data.
template <class T>
std::size_t argmax_of(std::span<const T> q) {
  if (q.empty()) return 0;
  T lane[4] = {q[0], q[0], q[0], q[0]};
  std::size_t w = 0;
  for (; w + 4 <= q.size(); w += 4) {
    for (std::size_t k = 0; k < 4; ++k) lane[k] = q[w + k] > lane[k] ? q[w + k] : lane[k];
  }
  for (; w < q.size(); ++w) lane[0] = q[w] > lane[0] ? q[w] : lane[0];
  const T most = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
  std::size_t at = 0;
  while (q[at] != most) ++at;
  return at;
}
// For a row of doubles and a float32 row read in place.
inline std::size_t argmax(std::span<const double> q) { return argmax_of(q); }
inline std::size_t argmax(std::span<const float> q) { return argmax_of(q); }

// Whether every entry of a contiguous row is a finite, non-negative number (-0 included). The whole
// row is read without an early exit, so that the loop vectorises; the caller finds the first bad
// entry of a bad row separately.
template <class T>
bool all_valid(const T* row, std::size_t v) {
  constexpr T kMax = std::numeric_limits<T>::max();
  unsigned bad = 0;
  for (std::size_t w = 0; w < v; ++w) {
    const T x = row[w];
    bad |= static_cast<unsigned>(!(x >= T{0}) | (x > kMax));  // NaN fails x >= 0
  }
  return bad == 0;
}

}  // namespace corvela::analysis::reference_row
