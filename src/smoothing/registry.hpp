// The registry of smoothing kinds: one row per kind says everything the rest of the program needs
// to know about it (its name, its id in the model file, how it is estimated, how its parameters
// are written and read, and what they are). Code outside this table never asks which concrete
// class a model is: it asks the model for its row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smoothing/smoothing.hpp"

namespace corvela {

struct KneserNeyStatistics;

inline constexpr std::string_view kKneserNeyName = "modified_kneser_ney";
inline constexpr std::string_view kKneserNeyUniformName = "modified_kneser_ney_uniform";
inline constexpr std::string_view kInterpolatedKneserNeyName = "interpolated_kneser_ney";
inline constexpr std::string_view kStupidBackoffName = "stupid_backoff";

// One named parameter: an array, or one number (`scalar`, values holding exactly one entry).
struct SmoothingParameter {
  std::string name;
  std::vector<double> values;
  bool scalar = false;
};

struct SmoothingKindRow {
  std::string_view name;
  std::uint32_t file_id;         // the model file header's smoothing kind
  std::string_view file_suffix;  // the parameter file a save writes next to its base name
  // The model estimated from a fitted trie.
  std::unique_ptr<Smoothing> (*estimate)(const std::shared_ptr<const Corvela>& trie);
  // The model estimated from figures summed over shards; null for a kind that needs none.
  std::unique_ptr<Smoothing> (*from_statistics)(const KneserNeyStatistics& stats);
  // A model of this kind for a load of its parameter file to fill.
  std::unique_ptr<Smoothing> (*blank)();
  // The model file's smoothing section of a model of this kind, and the model of such a section
  // (FormatError when the bytes do not hold one).
  std::string (*write_section)(const Smoothing& model);
  std::unique_ptr<Smoothing> (*read_section)(std::span<const unsigned char> bytes);
  // The parameters by name, in file order.
  std::vector<SmoothingParameter> (*parameters)(const Smoothing& model);
  // What is wrong with a model's parameters for `trie` (vector lengths, vocabulary size, values
  // out of range), or empty: the one check that loads of every source make.
  std::string (*parameter_problem)(const Smoothing& model, const Corvela& trie);
  // Whether the model reads the trie's left extensions: a model file of this kind stores them (a
  // shard's file its left-extension counts), so that opening it does not rebuild them.
  bool reads_left_extensions = false;
  // The figures from_statistics takes, as a trie (or a shard's) gives them; null for the raw
  // figures of Kneser-Ney (ModifiedBackoffKneserNey::statistics).
  KneserNeyStatistics (*statistics)(const Corvela& trie) = nullptr;
};

// Every kind, the default (modified Kneser-Ney) first.
std::span<const SmoothingKindRow> smoothing_kinds();
// The row of a name, compared byte by byte; a name not in the table, or none, gives the default.
const SmoothingKindRow& smoothing_kind(const std::optional<std::string>& name);
// The row with this model-file id, or nullptr.
const SmoothingKindRow* smoothing_kind_with_file_id(std::uint32_t id);

}  // namespace corvela
