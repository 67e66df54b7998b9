// SmoothedTrie: saving to and loading from the three files of a base name, and the cache commands.
//
// Files: <base>.trie (the trie_), the smoothing model's own parameter file (<base>_smoothing.json or
// <base>_stupid_backoff.json) and <base>_ruleset.json. A save writes all three under temporary
// names and renames them over the old files only once all three are complete, so a failed save
// leaves the previous model as it was. A load is not rolled back: a failed step leaves the steps
// before it done (see load()).
#include <exception>

#include "smoothed_trie/ruleset_file.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/smoothing_files.hpp"
#include "trie/trie_caches.hpp"
#include "util/cache_reset.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/interrupt.hpp"
#include "util/json_sax.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"

namespace corvela {

void SmoothedTrie::save(const std::string& filename) const {
  // Saves of one base name follow each other, so the three files are always of one model.
  const file_io::TargetLock lock(filename + ".trie");
  file_io::StagedFiles files;  // removes whatever is staged if a step below throws
  trie_->save(filename, files);
  smoothing_->save(filename, files);

  std::string text;
  try {
    text = ruleset_file::to_json(rule_set_);
  } catch (const std::exception& e) {
    throw Error(std::string("Unable to serialize ruleset: ") + e.what());
  }
  try {
    files.write(filename + "_ruleset.json", text);
  } catch (const file_io::FileError& e) {
    throw Error(std::string("Unable to write ruleset file: ") + e.what());
  }
  // A stop asked for while the files were written removes them and keeps the old ones.
  interrupt::check();
  files.commit();
}

// In this order; a failure stops at its step and keeps what the steps before it did:
// 1-2. the trie (a failure here changes nothing), 3. the smoothing parameters, checked against
// the new trie_, into the installed model or, when only the other kind's file exists, into a new
// model of that kind that replaces it, 4-6. the ruleset, in file order, 7-8. the caches.
void SmoothedTrie::load(const std::string& filename) {
  std::shared_ptr<const Corvela> loaded = Corvela::load(filename);
  // A stop asked for while the trie was read leaves the model as it was.
  interrupt::check();
  trie_ = Corvela::owned(std::move(loaded));
  source_.reset();
  model_path_.reset();
  if (std::unique_ptr<Smoothing> other = smoothing_files::model_for_files(filename, *smoothing_)) {
    other->load(filename, *trie_);
    smoothing_ = std::move(other);
  } else {
    smoothing_->load(filename, *trie_);
  }

  const std::string path = filename + "_ruleset.json";
  std::string text;
  try {
    text = file_io::read_file(path);
  } catch (const file_io::FileError& e) {
    throw Error("Unable to read ruleset file: " + path + ": " + e.what());
  }
  if (const auto bad = file_io::find_invalid_utf8(text)) {
    throw Error("Unable to read ruleset file: " + path + ": stream did not contain valid UTF-8 (byte " +
                std::to_string(*bad) + ")");
  }
  std::vector<std::string> rules;
  try {
    rules = ruleset_file::parse(text);
  } catch (const json_sax::JsonError& e) {
    throw Error(std::string("Unable to parse ruleset: ") + e.what());
  }
  rule_set_ = std::move(rules);

  reset_cache();
}

void SmoothedTrie::reset_cache() const {
  trie_->reset_cache();
  smoothing_->reset_cache(*trie_);
  cache_reset::run_hooks();
  // The caches may have held gigabytes in many mid-sized blocks that free() keeps for reuse; hand
  // the free pages back to the system so that a reset lowers the process's memory.
  memory::trim();
}

void SmoothedTrie::debug_cache_sizes() const {
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_S size: " + std::to_string(CACHE_S().size()));
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_C size: " + std::to_string(CACHE_C().size()));
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_N size: " + std::to_string(CACHE_N().size()));
}

}  // namespace corvela
