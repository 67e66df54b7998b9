// Sums of |t * x_w - q_w| over a set of entries at many values of t, in one pass over the entries.
//
// For x_w > 0, t * x_w - q_w >= 0 exactly when t >= q_w / x_w. With the t's sorted, every entry
// falls in the bucket of its ratio (the number of t's below it), and for t_c the entries of
// buckets <= c give t_c * X - Q, the others Q - t_c * X, from bucket sums of x and q. Entries with
// x_w = 0 add q_w at every t. One pass costs O(entries * log(t's)) instead of one pass per t.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvela::analysis {

class PiecewiseAbs {
 public:
  // Starts a pass over the distinct t's `ts`, ascending (kept by reference until finish()).
  void start(const std::vector<double>& ts) {
    ts_ = &ts;
    x_.assign(ts.size() + 1, 0.0);
    q_.assign(ts.size() + 1, 0.0);
    unbased_ = 0.0;
  }
  // Adds one entry (x >= 0; `inverse_x` is 1 / x, or anything when x is 0).
  void add(double x, double inverse_x, double q) {
    if (!(x > 0.0)) {
      unbased_ += q;
      return;
    }
    const double ratio = q * inverse_x;
    const std::vector<double>& a = *ts_;
    // Bucket: the number of t's below the ratio (a branch-free lower bound).
    const double* f = a.data();
    std::size_t len = a.size();
    while (len > 1) {
      const std::size_t half = len / 2;
      f += f[half - 1] < ratio ? half : 0;
      len -= half;
    }
    const std::size_t bucket = static_cast<std::size_t>(f - a.data()) + (!a.empty() && *f < ratio ? 1 : 0);
    x_[bucket] += x;
    q_[bucket] += q;
  }
  // sums[c] = sum over the entries of |ts[c] * x - q|.
  void finish(std::vector<double>& sums) const {
    const std::vector<double>& a = *ts_;
    double x_all = 0.0, q_all = 0.0;
    for (std::size_t c = 0; c <= a.size(); ++c) {
      x_all += x_[c];
      q_all += q_[c];
    }
    sums.resize(a.size());
    double x_low = 0.0, q_low = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c) {
      x_low += x_[c];
      q_low += q_[c];
      sums[c] = (a[c] * x_low - q_low) + ((q_all - q_low) - a[c] * (x_all - x_low)) + unbased_;
    }
  }

 private:
  const std::vector<double>* ts_ = nullptr;
  std::vector<double> x_, q_;
  double unbased_ = 0.0;
};

}  // namespace corvela::analysis
