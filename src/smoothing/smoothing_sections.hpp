// The smoothing section of a model file, one layout per kind: each kind owns its parameters'
// bytes (its registry row writes and reads them); the model file only frames the section. Every
// integer and float is in the machine's byte order, which the model file's header records.
//
//   modified Kneser-Ney (file ids 1, 3) and interpolated Kneser-Ney (4):
//     vocabulary_size u64, |d1| u64, |d2| u64, |d3| u64, |unigram| u64, then d1, d2, d3, unigram as f64
//   stupid backoff (2):
//     vocabulary_size u64, backoff_factor f64
#pragma once

#include <span>
#include <string>

#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/stupid_backoff.hpp"

namespace corvela::smoothing_sections {

// The section's bytes, and the parameters of a section (FormatError when the bytes do not hold them).
std::string kneser_ney(const KneserNeyParameters& p);
KneserNeyParameters read_kneser_ney(std::span<const unsigned char> s);
std::string stupid_backoff(const StupidBackoffParameters& p);
StupidBackoffParameters read_stupid_backoff(std::span<const unsigned char> s);

}  // namespace corvela::smoothing_sections
