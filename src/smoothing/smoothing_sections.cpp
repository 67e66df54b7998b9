// Writer and reader of the smoothing sections (layouts in smoothing_sections.hpp).
#include "smoothing/smoothing_sections.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/error.hpp"

namespace corvela::smoothing_sections {
namespace {

// Copies the object's raw bytes, so callers name T to fix the width written, and T must be
// trivially copyable.
template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Here i counts 8-byte words, not bytes. memcpy is used because the span may start at any
// alignment; the caller must already have checked the size.
std::uint64_t u64_at(std::span<const unsigned char> s, std::size_t i) {
  std::uint64_t v;
  std::memcpy(&v, s.data() + 8 * i, 8);
  return v;
}

}  // namespace

std::string kneser_ney(const KneserNeyParameters& kn) {
  std::string out;
  append<std::uint64_t>(out, kn.vocabulary_size);
  // All four lengths precede the arrays, so the reader can check them before it allocates.
  for (const auto* v : {&kn.d1, &kn.d2, &kn.d3, &kn.unigram}) append<std::uint64_t>(out, v->size());
  for (const auto* v : {&kn.d1, &kn.d2, &kn.d3, &kn.unigram}) {
    out.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(double));
  }
  return out;
}

std::string stupid_backoff(const StupidBackoffParameters& p) {
  std::string out;
  append<std::uint64_t>(out, p.vocabulary_size);
  append<double>(out, p.backoff_factor);
  return out;
}

StupidBackoffParameters read_stupid_backoff(std::span<const unsigned char> s) {
  if (s.size() != 16) throw FormatError("stupid backoff section holds " + std::to_string(s.size()) + " bytes, not 16");
  StupidBackoffParameters p;
  // The section puts the factor second, at byte 8, though the struct declares it first.
  std::memcpy(&p.backoff_factor, s.data() + 8, 8);
  p.vocabulary_size = u64_at(s, 0);
  return p;
}

KneserNeyParameters read_kneser_ney(std::span<const unsigned char> s) {
  if (s.size() < 40)
    throw FormatError("Kneser-Ney section holds " + std::to_string(s.size()) + " bytes, fewer than 40");
  // Whole doubles after the 40-byte header; the division drops a remainder, which the exact size
  // check below rejects.
  const std::uint64_t room = (s.size() - 40) / 8;
  std::uint64_t lengths[4];
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    lengths[k] = u64_at(s, 1 + k);
    // Since total never exceeds room, the subtraction cannot wrap, nor can 8 * total later. With
    // 72 bytes, room is 4: lengths 1, 1, 1, 2 fail at the last, as 2 > 4 - 3.
    if (lengths[k] > room - total) throw FormatError("Kneser-Ney section is shorter than its arrays");
    total += lengths[k];
  }
  if (40 + 8 * total != s.size()) throw FormatError("Kneser-Ney section is longer than its arrays");
  KneserNeyParameters p;
  p.vocabulary_size = u64_at(s, 0);
  std::size_t at = 40;
  for (int k = 0; k < 4; ++k) {
    std::vector<double>& v = k == 0 ? p.d1 : k == 1 ? p.d2 : k == 2 ? p.d3 : p.unigram;
    v.resize(static_cast<std::size_t>(lengths[k]));
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!v.empty()) std::memcpy(v.data(), s.data() + at, v.size() * sizeof(double));
    at += v.size() * sizeof(double);
  }
  return p;
}

}  // namespace corvela::smoothing_sections
