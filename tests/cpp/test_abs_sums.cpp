// Sums of |t x - q| at many t's, and the passes over a reference row: each against a plain loop.
#include "analysis/piecewise_abs.hpp"
#include "analysis/reference_row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace {

using corvela::TokenId;
namespace analysis = corvela::analysis;
namespace reference_row = corvela::analysis::reference_row;

double brute(double t, const std::vector<double>& xs, const std::vector<double>& qs) {
  double s = 0.0;
  for (std::size_t k = 0; k < xs.size(); ++k) s += std::abs(t * xs[k] - qs[k]);
  return s;
}

// Both routes agree with the plain sum at every t, for t counts on either side of the route
// changes (a counted bucket, a searched one, the direct pass), with entries exactly at a t
// (q = t x, exact in binary), zeros in x and in q, and ratios below and above every t.
TEST(AbsSums, BucketedAndDirectEqualThePlainSum) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{17},
                                  analysis::kDirectAbsSums, analysis::kDirectAbsSums + 1, std::size_t{200}}) {
    std::vector<double> ts;
    for (std::size_t c = 0; c < count; ++c) ts.push_back(std::ldexp(1.0, -static_cast<int>(count)) * double(c + 1));
    std::vector<double> xs = {0.0, 0.5, 0.25, 1.0, 0.0, 1e-300};
    std::vector<double> qs = {0.3, ts.front() * 0.5, ts.back() * 0.25, 0.0, 0.0, 0.5};  // two ties at a t
    for (int k = 0; k < 300; ++k) {
      xs.push_back(unit(rng));
      qs.push_back(xs.back() * ts[static_cast<std::size_t>(k) % count] * 2.0 * unit(rng));
    }
    std::vector<double> direct, bucketed;
    analysis::abs_sums_direct(ts, xs.data(), qs.data(), xs.size(), direct);
    analysis::PiecewiseAbs buckets;
    buckets.start(ts);
    for (std::size_t k = 0; k < xs.size(); ++k) buckets.add(xs[k], xs[k] > 0.0 ? 1.0 / xs[k] : 0.0, qs[k]);
    buckets.finish(bucketed);
    ASSERT_EQ(direct.size(), count);
    ASSERT_EQ(bucketed.size(), count);
    for (std::size_t c = 0; c < count; ++c) {
      const double want = brute(ts[c], xs, qs);
      EXPECT_NEAR(direct[c], want, 1e-12 * want) << count << " t's, t " << c;
      EXPECT_NEAR(bucketed[c], want, 1e-12 * want) << count << " t's, t " << c;
    }
  }
}

TEST(ReferenceRow, ReadsSumsAndListsEntriesAboveAThreshold) {
  const std::vector<float> row = {0.5f, 0.0f, 0.125f, 0.25f, 0.0f, 0.125f, 1e-30f};
  std::vector<double> q(row.size());
  EXPECT_DOUBLE_EQ(reference_row::read(row.data(), q), 1.0);
  EXPECT_EQ(q[6], static_cast<double>(1e-30f));
  EXPECT_DOUBLE_EQ(reference_row::total(q), 1.0);
  std::vector<TokenId> above(2, 99);  // grown as needed, never shrunk
  ASSERT_EQ(reference_row::above(q, 0.0, above), 5u);
  EXPECT_EQ(std::vector<TokenId>(above.begin(), above.begin() + 5), (std::vector<TokenId>{0, 2, 3, 5, 6}));
  ASSERT_EQ(reference_row::above(q, 0.125, above), 2u);  // strictly above
  EXPECT_EQ(above[0], 0);
  EXPECT_EQ(above[1], 3);
  EXPECT_EQ(above.size(), row.size());
}

TEST(ReferenceRow, ArgmaxIsTheFirstLargestEntry) {
  const struct {
    std::vector<double> row;
    std::size_t want;
  } cases[] = {
      {{0.5}, 0},
      {{0.0, 0.0, 0.0}, 0},
      {{0.1, 0.3, 0.2, 0.3, 0.1}, 1},         // ties by lower id
      {{0.1, 0.1, 0.1, 0.1, 0.1, 0.4}, 5},    // in the tail after the lanes
      {{0.0, 0.0, 0.0, 0.0, 0.2, 0.2}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(reference_row::argmax(c.row), c.want);
}

TEST(ReferenceRow, ValidRowsAreFiniteAndNotNegative) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> row;
    bool valid;
  } cases[] = {
      {{0.25, 0.75}, true},
      {{-0.0, 1.0}, true},  // negative zero is zero
      {{}, true},
      {{0.5, -1e-30}, false},
      {{std::nan(""), 1.0}, false},
      {{inf, 0.0}, false},
      {{0.0, std::numeric_limits<double>::max()}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_row::all_valid(c.row.data(), c.row.size()), c.valid);
    std::vector<float> as_float(c.row.begin(), c.row.end());
    if (c.row.size() == 2 && c.row[1] == std::numeric_limits<double>::max()) continue;  // not a float
    EXPECT_EQ(reference_row::all_valid(as_float.data(), as_float.size()), c.valid);
  }
}

}  // namespace
