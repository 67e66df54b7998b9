// The table of smoothing kinds. The only place that names the concrete model classes together.
#include "smoothing/registry.hpp"

#include <array>

#include "smoothing/interpolated_kneser_ney.hpp"
#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/smoothing_files.hpp"
#include "smoothing/smoothing_sections.hpp"
#include "smoothing/stupid_backoff.hpp"

namespace corvela {
namespace {

using Base = ModifiedBackoffKneserNey::Base;

// The cast is unchecked, so m must really be a ModifiedBackoffKneserNey; any other model is
// undefined behaviour. Reaching these functions through the row that the model's own kind()
// returns keeps that true. Both the continuation and the uniform rows use it, since they share one
// class.
const ModifiedBackoffKneserNey& as_kneser_ney(const Smoothing& m) {
  return static_cast<const ModifiedBackoffKneserNey&>(m);
}
const InterpolatedKneserNey& as_interpolated(const Smoothing& m) {
  return static_cast<const InterpolatedKneserNey&>(m);
}
const StupidBackoff& as_stupid_backoff(const Smoothing& m) { return static_cast<const StupidBackoff&>(m); }

// The arrays are copied into the result, so it stays valid after the model is dropped or loads new
// parameters. vocabulary_size is not listed.
std::vector<SmoothingParameter> kneser_ney_parameters(const Smoothing& m) {
  const KneserNeyParameters& p = as_kneser_ney(m).parameters();
  return {{"d1", p.d1}, {"d2", p.d2}, {"d3", p.d3}, {"unigram", p.unigram}};
}

std::vector<SmoothingParameter> interpolated_parameters(const Smoothing& m) {
  const KneserNeyParameters& p = as_interpolated(m).parameters();
  return {{"d1", p.d1}, {"d2", p.d2}, {"d3", p.d3}, {"unigram", p.unigram}};
}

// An empty text means the parameters fit the trie; otherwise the first problem found is returned.
// With n_gram_max_length 3 and two entries in d1, the text is "d1 has 2 entries but the trie's
// n_gram_max_length is 3".
std::string kneser_ney_problem(const Smoothing& m, const Corvela& trie) {
  return smoothing_files::parameter_problem(as_kneser_ney(m).parameters(), trie);
}

// The parameters read from the section carry no Base, so the row supplies it. It is a template
// argument because read_section is a plain function pointer, which cannot carry a captured value.
template <Base B>
std::unique_ptr<Smoothing> kneser_ney_section(std::span<const unsigned char> bytes) {
  return std::make_unique<ModifiedBackoffKneserNey>(smoothing_sections::read_kneser_ney(bytes), B);
}

// File ids are written into model files' headers: a kind keeps its id for good.
const std::array<SmoothingKindRow, 4> kRows{{
    {kKneserNeyName, 1, "_smoothing.json",
     [](const std::shared_ptr<const Corvela>& trie) -> std::unique_ptr<Smoothing> {
       return ModifiedBackoffKneserNey::new_(trie, Base::continuation);
     },
     [](const KneserNeyStatistics& stats) -> std::unique_ptr<Smoothing> {
       return ModifiedBackoffKneserNey::from_statistics(stats, Base::continuation);
     },
     []() -> std::unique_ptr<Smoothing> { return std::make_unique<ModifiedBackoffKneserNey>(); },
     [](const Smoothing& m) { return smoothing_sections::kneser_ney(as_kneser_ney(m).parameters()); },
     &kneser_ney_section<Base::continuation>, &kneser_ney_parameters, &kneser_ney_problem},
    {kKneserNeyUniformName, 3,
     "_smoothing.json",
     [](const std::shared_ptr<const Corvela>& trie) -> std::unique_ptr<Smoothing> {
       return ModifiedBackoffKneserNey::new_(trie, Base::uniform);
     },
     [](const KneserNeyStatistics& stats) -> std::unique_ptr<Smoothing> {
       return ModifiedBackoffKneserNey::from_statistics(stats, Base::uniform);
     },
     []() -> std::unique_ptr<Smoothing> {
       // load() replaces the parameters but leaves the base as constructed, so the uniform base
       // has to be set here; a default-constructed model would stay on continuation.
       return std::make_unique<ModifiedBackoffKneserNey>(KneserNeyParameters{}, Base::uniform);
     },
     [](const Smoothing& m) { return smoothing_sections::kneser_ney(as_kneser_ney(m).parameters()); },
     &kneser_ney_section<Base::uniform>, &kneser_ney_parameters, &kneser_ney_problem},
    {kInterpolatedKneserNeyName, 4,
     "_interpolated_kneser_ney.json",
     [](const std::shared_ptr<const Corvela>& trie) -> std::unique_ptr<Smoothing> {
       return InterpolatedKneserNey::new_(trie);
     },
     [](const KneserNeyStatistics& stats) -> std::unique_ptr<Smoothing> {
       return InterpolatedKneserNey::from_statistics(stats);
     },
     []() -> std::unique_ptr<Smoothing> { return std::make_unique<InterpolatedKneserNey>(); },
     [](const Smoothing& m) { return smoothing_sections::kneser_ney(as_interpolated(m).parameters()); },
     [](std::span<const unsigned char> bytes) -> std::unique_ptr<Smoothing> {
       return std::make_unique<InterpolatedKneserNey>(smoothing_sections::read_kneser_ney(bytes));
     },
     &interpolated_parameters,
     [](const Smoothing& m, const Corvela& trie) {
       // The parameters have the same type as those of the modified kinds and pass the same
       // checks; only the cast differs.
       return smoothing_files::parameter_problem(as_interpolated(m).parameters(), trie);
     },
     true, &InterpolatedKneserNey::statistics},
    {kStupidBackoffName, 2,
     "_stupid_backoff.json",
     [](const std::shared_ptr<const Corvela>& trie) -> std::unique_ptr<Smoothing> {
       // No counts are read: the factor is a constant and only the vocabulary size comes from the
       // trie. The from_statistics entry that follows is therefore null, and callers must test it
       // before calling.
       return std::make_unique<StupidBackoff>(StupidBackoff::kDefaultBackoffFactor, trie->vocabulary_size());
     },
     nullptr,
     []() -> std::unique_ptr<Smoothing> {
       // The vocabulary size of 0 only holds until load() replaces both parameters with the
       // file's.
       return std::make_unique<StupidBackoff>(StupidBackoff::kDefaultBackoffFactor, 0);
     },
     [](const Smoothing& m) { return smoothing_sections::stupid_backoff(as_stupid_backoff(m).parameters()); },
     [](std::span<const unsigned char> bytes) -> std::unique_ptr<Smoothing> {
       const StupidBackoffParameters p = smoothing_sections::read_stupid_backoff(bytes);
       return std::make_unique<StupidBackoff>(p.backoff_factor, p.vocabulary_size);
     },
     [](const Smoothing& m) -> std::vector<SmoothingParameter> {
       return {{"backoff_factor", {as_stupid_backoff(m).backoff_factor()}, true}};
     },
     [](const Smoothing& m, const Corvela& trie) {
       return smoothing_files::parameter_problem(as_stupid_backoff(m).parameters(), trie);
     }},
}};

}  // namespace

// Row order matters to callers: model_for_files takes the first row of a shared suffix, so a lone
// "_smoothing.json" found while stupid backoff is installed gives the continuation kind, not the
// uniform one.
std::span<const SmoothingKindRow> smoothing_kinds() { return kRows; }

// A misspelt name is not reported: "kneser_ney" equals no row's name and yields
// "modified_kneser_ney". A caller that must refuse unknown names has to compare the returned row's
// name with its own.
const SmoothingKindRow& smoothing_kind(const std::optional<std::string>& name) {
  if (name) {
    for (const SmoothingKindRow& row : kRows) {
      if (row.name == *name) return row;
    }
  }
  return kRows[0];
}

// Ids are not positions: in table order they run 1, 3, 4, 2, so id 2 finds the last row.
const SmoothingKindRow* smoothing_kind_with_file_id(std::uint32_t id) {
  for (const SmoothingKindRow& row : kRows) {
    if (row.file_id == id) return &row;
  }
  // Unlike an unknown name, an unknown id gets no default, because another kind's reader would
  // misinterpret the section's bytes.
  return nullptr;
}

}  // namespace corvela
