/*
 * Turns JSON text into calls on a JsonReader, and failures into a JsonError that carries a
 * position. parse() hands over to Driver::run, which feeds the library's parser through an
 * iterator that counts bytes; Driver passes each event on as a Scalar, a key or a start or end
 * call. A callback that returns false stops the parse, and run() then throws the message left in
 * error_. The reader holds the text and a pointer to the counter so that fail() can work out its
 * position.
 */
#include "util/json_sax.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "util/format.hpp"

namespace corvela::json_sax {

namespace {

using Json = nlohmann::json;

// A byte iterator that publishes how far the parser has read, so that readers can report positions
// for errors of their own (the SAX interface passes no position with its events).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // Copies of the iterator share one counter through the pointer; storing the distance from
    // base_ keeps it an absolute offset whichever copy moves.
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* consumed_;
};

// The library's exception text without its "[json.exception.x.n] " tag and "parse error at line
// L, column C: " prefix; the position is added back in our own form.
std::string library_message(const std::string& what) {
  std::string_view m = what;
  if (m.starts_with("[json.exception.")) {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  if (m.starts_with("parse error")) {
    const auto colon = m.find(": ");
    if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  return std::string(m);
}

}  // namespace

// Adapts nlohmann's SAX callbacks to a JsonReader.
class Driver {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Driver(JsonReader& r) : r_(r) {}

  bool null() { return r_.value(Scalar(Scalar::Kind::null)); }
  bool boolean(bool b) {
    Scalar s(Scalar::Kind::boolean);
    s.boolean = b;
    return r_.value(s);
  }
  bool number_integer(number_integer_t v) {
    Scalar s(Scalar::Kind::integer);
    s.integer = v;
    return r_.value(s);
  }
  bool number_unsigned(number_unsigned_t v) {
    Scalar s(Scalar::Kind::unsigned_integer);
    s.unsigned_integer = v;
    return r_.value(s);
  }
  bool number_float(number_float_t v, const string_t& text) {
    Scalar s(Scalar::Kind::floating);
    s.floating = v;
    // A view, not a copy: it is good only while the callback runs, so a reader must copy text it
    // wants to keep. The same goes for strings and keys below.
    s.text = text;
    return r_.value(s);
  }
  bool string(string_t& v) {
    Scalar s(Scalar::Kind::string);
    s.text = v;
    return r_.value(s);
  }
  // JSON text has no binary values, but the SAX interface requires the method.
  bool binary(binary_t&) { return r_.fail("unexpected binary value"); }
  // The element count is ignored because JSON text does not announce it.
  bool start_object(std::size_t) { return r_.start(true); }
  bool key(string_t& k) { return r_.key(k); }
  bool end_object() { return r_.end(true); }
  bool start_array(std::size_t) { return r_.start(false); }
  bool end_array() { return r_.end(false); }
  bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
    // Syntax errors arrive here and not through fail(), so the offset is the library's own instead
    // of consumed_.
    r_.error_ = library_message(ex.what()) + " " + position(r_.text_, offset);
    return false;
  }

  static void run(std::string_view text, JsonReader& reader) {
    std::size_t consumed = 0;
    reader.text_ = text;
    reader.consumed_ = &consumed;
    reader.error_.clear();
    // The library would skip a byte order mark silently; the files are plain JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) throw JsonError("expected value " + position(text, 0));
    Driver driver(reader);
    const char* b = text.data();
    const bool ok = Json::sax_parse(CountingIterator(b, b, &consumed), CountingIterator(b + text.size(), b, &consumed),
                                    &driver, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    reader.consumed_ = nullptr;
    // error_ is empty when a reader returned false without calling fail(); the position then comes
    // from the bytes consumed.
    if (!ok) throw JsonError(reader.error_.empty() ? "invalid document " + position(text, consumed) : reader.error_);
  }

 private:
  JsonReader& r_;
};

// Integers beyond 2^53 may be rounded. Null, booleans and strings give 0, which looks like a real
// zero unless the caller tests is_number().
double Scalar::as_double() const {
  switch (kind) {
    case Kind::integer: return static_cast<double>(integer);
    case Kind::unsigned_integer: return static_cast<double>(unsigned_integer);
    case Kind::floating: return floating;
    default: return 0;
  }
}

std::string Scalar::describe() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return "integer `" + std::to_string(integer) + "`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(unsigned_integer) + "`";
    case Kind::floating:
      // An integer literal too large for 64 bits arrives as a float; name it by its text.
      if (text.find_first_of(".eE") == std::string_view::npos) return "integer `" + std::string(text) + "`";
      return "floating point `" + fmt::float_log(floating) + "`";
    // Strings over 64 bytes are cut to 64, with "..." before the closing quote.
    case Kind::string: return "string \"" + std::string(text.substr(0, 64)) + (text.size() > 64 ? "...\"" : "\"");
  }
  return "value";
}

bool JsonReader::fail(const std::string& message) {
  error_ = message + " " + position(text_, consumed_ ? *consumed_ : 0);
  return false;
}

std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

void parse(std::string_view text, JsonReader& reader) { Driver::run(text, reader); }

}  // namespace corvela::json_sax
