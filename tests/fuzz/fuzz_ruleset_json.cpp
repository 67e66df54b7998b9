// Fuzzes the ruleset document both ways: any input either fails with a JsonError or gives rules
// that are written and read back unchanged; and the input cut at 0xFF bytes, taken as rules, is
// written into a document that reads back to the same rules whenever they are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smoothed_trie/ruleset_file.hpp"
#include "util/file_io.hpp"
#include "util/json_sax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvela;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto rules = ruleset_file::parse(text);
    if (ruleset_file::parse(ruleset_file::to_json(rules)) != rules) std::abort();
  } catch (const json_sax::JsonError&) {
  }

  std::vector<std::string> rules(1);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) == 0xFF) {
      rules.emplace_back();
    } else {
      rules.back() += c;
    }
  }
  const std::string doc = ruleset_file::to_json(rules);
  bool valid = true;
  for (const auto& r : rules) valid = valid && !file_io::find_invalid_utf8(r);
  if (valid && ruleset_file::parse(doc) != rules) std::abort();
  return 0;
}
