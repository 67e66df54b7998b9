// Streaming JSON reading for the parameter and ruleset files, on top of nlohmann::json's SAX parser.
//
// A reader derives from JsonReader and sees four kinds of events: a scalar value, the start and end
// of an object or array, and an object key. It returns false after calling fail(), which records
// the message together with the position reached, as "<message> at line L column C" (lines from 1;
// the column counts the bytes of the line consumed so far). Errors of the JSON syntax itself use
// the library's message with the same suffix.
//
// The parser is iterative, so deeply nested input cannot overflow the stack; it accepts exactly one
// JSON value with optional surrounding white space and no byte order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvela::json_sax {

// A document that could not be read; what() is "<message> at line L column C".
class JsonError : public Error {
 public:
  using Error::Error;
};

struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  explicit Scalar(Kind k) : kind(k) {}

  Kind kind;
  bool boolean = false;
  std::int64_t integer = 0;            // negative integers (and -0)
  std::uint64_t unsigned_integer = 0;  // non-negative integers that fit 64 bits
  double floating = 0;                 // numbers with a fraction or exponent, or too large for 64 bits
  std::string_view text;               // the number's literal text, or the decoded string

  bool is_number() const { return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating; }
  double as_double() const;
  // "integer `-1`", "floating point `1.5`", "string \"x\"", "null", "boolean `true`".
  std::string describe() const;
};

class JsonReader {
 public:
  virtual ~JsonReader() = default;
  virtual bool value(const Scalar& v) = 0;
  virtual bool start(bool object) = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool end(bool object) = 0;

 protected:
  // Records `message` at the current position and returns false (to stop the parser).
  bool fail(const std::string& message);

 private:
  friend class Driver;
  std::string_view text_;
  const std::size_t* consumed_ = nullptr;
  std::string error_;
};

// "at line L column C" for the position after the first `offset` bytes of `text`.
std::string position(std::string_view text, std::size_t offset);

// Parses `text`, feeding `reader`. Throws JsonError.
void parse(std::string_view text, JsonReader& reader);

}  // namespace corvela::json_sax
