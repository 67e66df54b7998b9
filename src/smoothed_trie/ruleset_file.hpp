// The ruleset file <base>_ruleset.json: one JSON array of strings, the rules in stored order.
//
// Written compactly: ["-","+","+-"] with no spaces and no final line break. Escapes: \" and \\;
// \b \t \n \f \r for U+0008, U+0009, U+000A, U+000C, U+000D; \u00xx (lower-case hex) for the other
// characters below U+0020; every other byte as it is (U+007F and non-ASCII included).
// Read leniently: any JSON array of strings, with white space anywhere between tokens and every
// JSON escape decoded (surrogate pairs included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvela::ruleset_file {

// The compact document for `rules`.
std::string to_json(const std::vector<std::string>& rules);

// The rules of a document, in document order. Throws json_sax::JsonError for another JSON value,
// an element that is not a string, or anything but white space after the array.
std::vector<std::string> parse(std::string_view text);

}  // namespace corvela::ruleset_file
