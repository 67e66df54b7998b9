// The ruleset document: compact writing with its exact escapes, and lenient reading.
#include <gtest/gtest.h>

#include "smoothed_trie/ruleset_file.hpp"
#include "util/json_sax.hpp"

namespace corvela::testing {
namespace {

using Rules = std::vector<std::string>;

// An empty list and a list holding one empty rule must stay distinct in the text: the first is
// written as [] and the second as [""].
TEST(RulesetFile, CompactDocument) {
  EXPECT_EQ(ruleset_file::to_json({"-", "+", "+-"}), R"(["-","+","+-"])");
  EXPECT_EQ(ruleset_file::to_json({}), "[]");
  EXPECT_EQ(ruleset_file::to_json({""}), R"([""])");
}

TEST(RulesetFile, Escapes) {
  struct Case {
    std::string rule;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // é and U+1F600 as their own bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(ruleset_file::to_json({c.rule}), "[" + c.written + "]");
    // Reading the expected text back must restore the exact bytes, so each row pins both
    // directions.
    EXPECT_EQ(ruleset_file::parse("[" + c.written + "]"), Rules{c.rule});
  }
}

TEST(RulesetFile, ReadsAnyArrayOfStrings) {
  struct Case {
    std::string text;
    Rules rules;
  };
  const Case cases[] = {
      {R"([ "++" , "+" ])", {"++", "+"}},  // file order, not sorted
      {"[]", {}},
      {" \t\r\n[\n\"*\"\t]\r\n ", {"*"}},
      {R"(["\u00e9\/\ud83d\ude00\u002B"])", {"\xC3\xA9/\xF0\x9F\x98\x80+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ruleset_file::parse(c.text), c.rules);
  }
}

TEST(RulesetFile, RefusesOtherDocuments) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the last character read, so a number is reported one past
  // itself: in ["+",1] the 1 is at column 6, but only the ] at column 7 ends it. Empty input has
  // read nothing and gives column 0.
  const Case cases[] = {
      {R"(["+"] x)",
       "syntax error while parsing value - invalid literal; last read: '\"+\"] x'; expected end of input at line 1 "
       "column 7"},
      {R"(["+"]])", "syntax error while parsing value - unexpected ']'; expected end of input at line 1 column 6"},
      {R"(["+",1])", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"(["+",["-"]])", "invalid type: array, expected a string at line 1 column 6"},
      {R"({"a":"+"})", "invalid type: object, expected an array of strings at line 1 column 1"},
      {R"("+")", "invalid type: string \"+\", expected an array of strings at line 1 column 3"},
      {R"(["\ud800"])",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 9"},
      {"[\"+\"", "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 4"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ruleset_file::parse(c.text);
      // Reached only if parse returns; the failure is not fatal, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const json_sax::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace corvela::testing
