// SmoothedTrie: saving to and loading from the three files of a base name, and the cache commands.
//
// Files: <base>.trie (the trie), the installed model's own parameter file (<base>_smoothing.json or
// <base>_stupid_backoff.json) and <base>_ruleset.json. Nothing is rolled back: a failed step leaves
// the steps before it done (see load()).
#include <exception>

#include "smoothed_trie/ruleset_file.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "trie/trie_caches.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"
#include "util/json_sax.hpp"
#include "util/log.hpp"

namespace corvela {

void SmoothedTrie::save(const std::string& filename) const {
  trie->save(filename);
  smoothing->save(filename);

  std::string text;
  try {
    text = ruleset_file::to_json(rule_set);
  } catch (const std::exception& e) {
    throw Error(std::string("Unable to serialize ruleset: ") + e.what());
  }
  try {
    file_io::write_file(filename + "_ruleset.json", text);
  } catch (const file_io::FileError& e) {
    throw Error(std::string("Unable to write ruleset file: ") + e.what());
  }
}

// In this order; a failure stops at its step and keeps what the steps before it did:
// 1-2. the trie (a failure here changes nothing), 3. the smoothing parameters, 4-6. the ruleset,
// in file order, 7-8. the caches.
void SmoothedTrie::load(const std::string& filename) {
  trie = Corvela::load(filename);
  model_path.reset();
  smoothing->load(filename);

  const std::string path = filename + "_ruleset.json";
  std::string text;
  try {
    text = file_io::read_file(path);
  } catch (const file_io::FileError& e) {
    throw Error(std::string("Unable to read ruleset file: ") + e.what());
  }
  if (const auto bad = file_io::find_invalid_utf8(text)) {
    throw Error("Unable to read ruleset file: stream did not contain valid UTF-8 (byte " + std::to_string(*bad) + ")");
  }
  std::vector<std::string> rules;
  try {
    rules = ruleset_file::parse(text);
  } catch (const json_sax::JsonError& e) {
    throw Error(std::string("Unable to parse ruleset: ") + e.what());
  }
  rule_set = std::move(rules);

  trie->reset_cache();
  smoothing->reset_cache(*trie);
}

void SmoothedTrie::reset_cache() const {
  trie->reset_cache();
  smoothing->reset_cache(*trie);
}

void SmoothedTrie::debug_cache_sizes() const {
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_S size: " + std::to_string(CACHE_S().size()));
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_C size: " + std::to_string(CACHE_C().size()));
  CORVELA_LOG(debug, log::kSmoothedTrie, "CACHE_N size: " + std::to_string(CACHE_N().size()));
}

}  // namespace corvela
