// The closest rule of a position among its rules' distances: the least, with ties within the
// tolerance of the least broken by the rule's length or by its order.
#include <cmath>
#include <limits>

#include "analysis/batch.hpp"
#include "analysis/distances.hpp"

namespace corvela::analysis {

Closest closest_of(std::span<const double> distances, std::span<const std::string> rules, TieBreak tie_break) {
  Closest c;
  double least = std::numeric_limits<double>::infinity();
  bool any = false;
  for (const double d : distances) {
    if (std::isnan(d)) continue;
    any = true;
    least = std::min(least, d);
  }
  if (!any) return c;
  const double tolerance = kernel::distance_tolerance(least);
  for (std::size_t r = 0; r < distances.size(); ++r) {
    const double d = distances[r];
    if (std::isnan(d) || !(d == least || d - least <= tolerance)) continue;
    ++c.ties;
    if (c.index >= 0) {
      const std::size_t now = rules[static_cast<std::size_t>(c.index)].size(), here = rules[r].size();
      if (!((tie_break == TieBreak::longest && here > now) || (tie_break == TieBreak::shortest && here < now))) {
        continue;
      }
    }
    c.index = static_cast<std::int64_t>(r);
  }
  c.distance = distances[static_cast<std::size_t>(c.index)];
  return c;
}

}  // namespace corvela::analysis
