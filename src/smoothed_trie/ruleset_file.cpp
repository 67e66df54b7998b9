/*
 * Turns a list of rules into JSON text and back. Writing appends each rule, quoted and escaped, to
 * one growing string; reading lets the SAX parser's callbacks fill a local vector, so a document
 * that throws midway yields no partial list.
 */
#include "smoothed_trie/ruleset_file.hpp"

#include "util/json_sax.hpp"

namespace corvela::ruleset_file {

namespace {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    // Where char is signed, a non-ASCII byte would be negative and pass the c < 0x20 test; as
    // unsigned it is at least 128 and is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class RulesetReader final : public json_sax::JsonReader {
 public:
  explicit RulesetReader(std::vector<std::string>& rules) : rules_(rules) {}

  bool value(const json_sax::Scalar& v) override {
    if (state_ == State::array && v.kind == json_sax::Scalar::Kind::string) {
      rules_.emplace_back(v.text);
      return true;
    }
    return fail("invalid type: " + v.describe() + ", expected " + expectation());
  }
  // Only the outermost array is accepted; once state_ is array, a nested one is refused just as an
  // object is.
  bool start(bool object) override {
    if (state_ == State::root && !object) {
      state_ = State::array;
      return true;
    }
    return fail(std::string("invalid type: ") + (object ? "object" : "array") + ", expected " + expectation());
  }
  bool key(std::string_view) override { return fail("unexpected key"); }
  bool end(bool) override {
    state_ = State::done;
    return true;
  }

 private:
  enum class State { root, array, done };
  const char* expectation() const { return state_ == State::root ? "an array of strings" : "a string"; }

  // Refers to the caller's vector, which must outlive the reader.
  std::vector<std::string>& rules_;
  State state_ = State::root;
};

}  // namespace

std::string to_json(const std::vector<std::string>& rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // No comma before the first rule, so an empty list gives [].
    if (i > 0) out += ',';
    append_string(out, rules[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> parse(std::string_view text) {
  std::vector<std::string> rules;
  RulesetReader reader(rules);
  json_sax::parse(text, reader);
  return rules;
}

}  // namespace corvela::ruleset_file
