// The parameter files of the smoothing models: one compact JSON document each.
//
//   <base>_smoothing.json       {"d1":[..],"d2":[..],"d3":[..],"unigram":[..],"vocabulary_size":N}
//   <base>_interpolated_kneser_ney.json   the same layout as _smoothing.json (interpolated Kneser-Ney)
//   <base>_stupid_backoff.json  {"backoff_factor":x,"vocabulary_size":N}
//
// Written without spaces or a final line break; floats in shortest round-trip form with ".0" on
// integral values (fmt::float_json). Read more leniently: the object's keys in any order, unknown
// keys skipped with their values, or an array of exactly the values in key order; integers where
// floats are expected. Every key must appear exactly once, "vocabulary_size" must be a
// non-negative integer that fits 64 bits, float values must be finite, and nothing but white space
// may follow the document.
//
// The model's save()/load() (defined here too) add the file names, banners and error wording.
// Loading also checks the parameters against the trie they are to serve: discount vectors of
// n_gram_max_length entries each, a vocabulary size equal to the trie's (so at most 65536), a
// unigram of that many entries in [0, 1], and discounts in the ranges a fit gives (d1 in [0, 1],
// d2 in [-2^34, 2], d3 in [-2^34, 3]; the reason is with the bounds); a stupid-backoff factor in
// [0, 1].
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/stupid_backoff.hpp"

namespace corvela::smoothing_files {

using corvela::KneserNeyParameters;
using corvela::StupidBackoffParameters;

std::string to_json(const ModifiedBackoffKneserNey& model);
std::string to_json(const KneserNeyParameters& parameters);
std::string to_json(const StupidBackoff& model);

// Parse a document; throw json_sax::JsonError with "<message> at line L column C".
KneserNeyParameters parse_kneser_ney(std::string_view text);
StupidBackoffParameters parse_stupid_backoff(std::string_view text);

// Why parameters cannot serve `trie`, described, or an empty text when they can: the one check
// of parameters that enter from outside a fit (the parameter files, the model file, an estimate
// from statistics summed over shards). Kneser-Ney: discount vectors of n_gram_max_length entries
// (d1 in [0, 1], d2 in [-2^34, 2], d3 in [-2^34, 3]), a vocabulary size equal to the trie's, a
// unigram of that many entries in [0, 1]. Stupid backoff: the trie's vocabulary size and a
// factor in [0, 1]. NaN is outside every range.
std::string parameter_problem(const KneserNeyParameters& p, const Corvela& trie);
std::string parameter_problem(const StupidBackoffParameters& p, const Corvela& trie);

// The model a load of base name `filename` reads into: a fresh model of the other kind when only
// that kind's file exists, otherwise nullptr (the installed model reads its own kind of file,
// also when both or neither exist).
std::unique_ptr<Smoothing> model_for_files(const std::string& filename, const Smoothing& installed);

}  // namespace corvela::smoothing_files
