// Fuzzes the smoothing parameter documents: any input either fails with a JsonError or gives
// parameters whose written document reads back to the same bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "smoothing/smoothing_files.hpp"
#include "util/json_sax.hpp"

namespace {

// Compares bit patterns rather than values: 0.0 and -0.0 count as different here although == holds
// for them, and a NaN matches a NaN with the same bits.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // The size test comes first so that memcmp stays within b; the empty test keeps it from getting
  // the null pointer data() may return for an empty vector.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvela;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto p = smoothing_files::parse_kneser_ney(text);
    // The document is written from the model, not from p, so the round trip also covers what the
    // constructor keeps.
    const ModifiedBackoffKneserNey m(p);
    const auto q = smoothing_files::parse_kneser_ney(smoothing_files::to_json(m));
    if (!same_bits(p.d1, q.d1) || !same_bits(p.d2, q.d2) || !same_bits(p.d3, q.d3) ||
        !same_bits(p.unigram, q.unigram) || p.vocabulary_size != q.vocabulary_size) {
      std::abort();
    }
  } catch (const json_sax::JsonError&) {
  }
  // A separate try block, so input the first parser rejects still reaches this one.
  try {
    const auto p = smoothing_files::parse_stupid_backoff(text);
    StupidBackoff m(p.backoff_factor, p.vocabulary_size);
    const auto q = smoothing_files::parse_stupid_backoff(smoothing_files::to_json(m));
    if (std::memcmp(&p.backoff_factor, &q.backoff_factor, sizeof(double)) != 0 ||
        p.vocabulary_size != q.vocabulary_size) {
      std::abort();
    }
  } catch (const json_sax::JsonError&) {
  }
  return 0;
}
