// Sums of |t * x_w - q_w| over a set of entries at many values of t, in one pass over the entries.
//
// For x_w > 0, t * x_w - q_w >= 0 exactly when t >= q_w / x_w. With the t's sorted, every entry
// falls in the bucket of its ratio (the number of t's below it), and for t_c the entries of
// buckets <= c give t_c * X - Q, the others Q - t_c * X, from bucket sums of x and q. Entries with
// x_w = 0 add q_w at every t. One pass costs O(entries * log(t's)) instead of one pass per t.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace corvela::analysis {

// sums[c] = sum_k |ts[c] * xs[k] - qs[k]| directly, one pass over the entries per t: no search and
// no scattered adds, so it vectorises; the cheaper route while the t's are few.
inline void abs_sums_direct(const std::vector<double>& ts, const double* xs, const double* qs, std::size_t n,
                            std::vector<double>& sums) {
  sums.resize(ts.size());
  for (std::size_t c = 0; c < ts.size(); ++c) {
    const double t = ts[c];
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      for (std::size_t l = 0; l < 4; ++l) lane[l] += std::fabs(t * xs[k + l] - qs[k + l]);
    }
    for (; k < n; ++k) lane[0] += std::fabs(t * xs[k] - qs[k]);
    sums[c] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  }
}

// At most this many t's go the direct route.
inline constexpr std::size_t kDirectAbsSums = 24;

class PiecewiseAbs {
 public:
  // Starts a pass over the distinct t's `ts`, ascending and not empty (kept by reference until
  // finish()).
  void start(const std::vector<double>& ts) {
    ts_ = &ts;
    buckets_ = ts.size() + 1;
    x_.assign(kLanes * buckets_, 0.0);
    q_.assign(kLanes * buckets_, 0.0);
    unbased_ = 0.0;
    added_ = 0;
  }
  // Adds one entry (x >= 0; `inverse_x` is 1 / x, or anything when x is 0).
  void add(double x, double inverse_x, double q) {
    if (!(x > 0.0)) {
      unbased_ += q;
      return;
    }
    const double ratio = q * inverse_x;
    const double* a = ts_->data();
    // Bucket: the number of t's below the ratio. Most entries of a wide row hold a small part of
    // its mass, below every t: they take the first test. The others search without branches, so
    // that the searches of successive entries overlap instead of waiting on mispredicted jumps.
    std::size_t bucket = 0;
    if (ts_->size() <= kCounted) {
      // A few t's: counting them all is a handful of independent compares.
      for (std::size_t c = 0; c < ts_->size(); ++c) bucket += static_cast<std::size_t>(a[c] < ratio);
    } else if (ratio > a[0]) {
      std::size_t lo = 0, len = ts_->size();
      while (len > 1) {
        const std::size_t half = len / 2;
        lo += half & (std::size_t{0} - static_cast<std::size_t>(a[lo + half - 1] < ratio));
        len -= half;
      }
      bucket = lo + static_cast<std::size_t>(a[lo] < ratio);
    }
    // Successive entries go to different lanes, so that adding to one bucket does not wait on
    // the previous entry's sum.
    const std::size_t at = (added_++ % kLanes) * buckets_ + bucket;
    x_[at] += x;
    q_[at] += q;
  }
  // sums[c] = sum over the entries of |ts[c] * x - q|.
  void finish(std::vector<double>& sums) const {
    const std::vector<double>& a = *ts_;
    std::vector<double> x(buckets_, 0.0), q(buckets_, 0.0);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      for (std::size_t c = 0; c < buckets_; ++c) {
        x[c] += x_[lane * buckets_ + c];
        q[c] += q_[lane * buckets_ + c];
      }
    }
    double x_all = 0.0, q_all = 0.0;
    for (std::size_t c = 0; c < buckets_; ++c) {
      x_all += x[c];
      q_all += q[c];
    }
    sums.resize(a.size());
    double x_low = 0.0, q_low = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c) {
      x_low += x[c];
      q_low += q[c];
      sums[c] = (a[c] * x_low - q_low) + ((q_all - q_low) - a[c] * (x_all - x_low)) + unbased_;
    }
  }

 private:
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kCounted = 16;
  const std::vector<double>* ts_ = nullptr;
  std::size_t buckets_ = 0, added_ = 0;
  std::vector<double> x_, q_;  // [lane * buckets_ + bucket]
  double unbased_ = 0.0;
};

}  // namespace corvela::analysis
