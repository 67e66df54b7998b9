// save() and load() of both smoothing models, and their JSON documents (format in smoothing_files.hpp).
#include "smoothing/smoothing_files.hpp"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "smoothing/interpolated_kneser_ney.hpp"
#include "smoothing/registry.hpp"
#include "util/file_io.hpp"
#include "util/format.hpp"
#include "util/json_sax.hpp"
#include "util/log.hpp"

namespace corvela {

namespace smoothing_files {
namespace {

using json_sax::Scalar;

// ---------------------------------------------------------------------------------------------
// Writing

void append_array(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The comma goes before every element but the first, so an empty vector comes out as [] and no
    // trailing comma can appear.
    if (i > 0) out += ',';
    out += fmt::float_json(values[i]);
  }
  out += ']';
}

// ---------------------------------------------------------------------------------------------
// Reading

enum class FieldKind { float_array, float_value, unsigned_value };

// One expected member of a document and where its value goes. Only the pointer that matches kind
// is dereferenced, so the other two stay null. The targets belong to the caller and must outlive
// the parse.
struct Field {
  std::string_view name;
  FieldKind kind;
  std::vector<double>* floats = nullptr;
  double* number = nullptr;
  std::uint64_t* unsigned_value = nullptr;
};

// Reads one object (or array of the values in field order) into the fields' targets.
class ParameterReader final : public json_sax::JsonReader {
 public:
  // seen_ is sized from the member fields_, because the parameter has already been moved from.
  // This relies on fields_ being declared before seen_.
  explicit ParameterReader(std::vector<Field> fields) : fields_(std::move(fields)), seen_(fields_.size(), false) {}

  // Takes one scalar according to the current state. In the array form a scalar first claims the
  // next field and is then handled as if its key had just been read.
  bool value(const Scalar& v) override {
    switch (state_) {
      case State::root: return fail("invalid type: " + v.describe() + ", expected " + document_expectation());
      case State::top_array:
        if (!next_array_field()) return false;
        return field_value(v);
      case State::field: return field_value(v);
      case State::float_array:
        if (!v.is_number()) return fail("invalid type: " + v.describe() + ", expected a number");
        if (!finite(v)) return false;
        // Integers are accepted here as well, so [1, 0.5] is stored as 1.0 and 0.5.
        fields_[field_].floats->push_back(v.as_double());
        return true;
      case State::skip:
        // At depth 0 the scalar is the whole value of the unknown key, so normal reading resumes.
        // At a greater depth it lies inside a skipped container, and end() decides when the
        // skipping stops.
        if (skip_depth_ == 0) state_ = parent_;
        return true;
      case State::object:
      case State::done: break;
    }
    return fail("unexpected value");
  }

  // Handles an opening brace or bracket. The first one fixes the form of the document in parent_,
  // the state to which reading returns after each value.
  bool start(bool object) override {
    switch (state_) {
      case State::root:
        if (object) {
          state_ = parent_ = State::object;
        } else {
          state_ = parent_ = State::top_array;
        }
        return true;
      case State::top_array:
        if (!next_array_field()) return false;
        return field_start(object);
      case State::field: return field_start(object);
      case State::float_array:
        return fail(std::string("invalid type: ") + (object ? "object" : "array") + ", expected a number");
      // Depth counts the open containers of a skipped value. For an unknown key with the value
      // [1,{"a":2}] it goes 1, 2, 1, 0, and the last step returns to the object.
      case State::skip: ++skip_depth_; return true;
      case State::object:
      case State::done: break;
    }
    return fail("unexpected value");
  }

  bool key(std::string_view k) override {
    // Keys inside a skipped value must not be matched against the fields: in {"x":{"d1":[]}} the
    // inner d1 neither fills the field nor counts as seen.
    if (state_ == State::skip) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != k) continue;
      // Only known names are tracked, so a repeated unknown key is skipped each time, while a
      // repeated known key is refused before its second value can overwrite the first.
      if (seen_[i]) return fail("duplicate field `" + std::string(k) + "`");
      seen_[i] = true;
      field_ = i;
      state_ = State::field;
      return true;
    }
    state_ = State::skip;
    skip_depth_ = 0;
    return true;
  }

  bool end(bool object) override {
    switch (state_) {
      case State::skip:
        // Skipping ends with the container that started it, when the depth is back at 0. The
        // decrement cannot wrap, because each end seen in this state pairs with a start that
        // raised the depth.
        if (--skip_depth_ == 0) state_ = parent_;
        return true;
      case State::float_array: state_ = parent_; return true;
      case State::top_array:
        // Too few values are caught here and too many in next_array_field(). With two fields,
        // [0.4] ends at index 1 and is reported as invalid length 1.
        if (array_index_ < fields_.size()) {
          return fail("invalid length " + std::to_string(array_index_) + ", expected " + document_expectation());
        }
        state_ = State::done;
        return true;
      case State::object:
        // The object form may give its keys in any order, so completeness can only be judged at
        // the closing brace. The first missing field in field order is the one named.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (!seen_[i]) return fail("missing field `" + std::string(fields_[i].name) + "`");
        }
        state_ = State::done;
        return true;
      default: break;
    }
    (void)object;
    return fail("unexpected end of value");
  }

 private:
  // The object form goes from root to object, then through field or skip for each key and back,
  // and ends in done. The array form stays in top_array between values and does not pass through
  // field, since there are no keys. Both enter float_array while a list of numbers is open.
  enum class State { root, object, top_array, field, float_array, skip, done };

  std::string document_expectation() const {
    return "an object or an array of " + std::to_string(fields_.size()) + " values";
  }

  // Claims the field for the next element of the array form. Its position alone picks the field,
  // so the order of fields_ is part of the format. With five fields, a sixth value is refused as
  // invalid length 6.
  bool next_array_field() {
    if (array_index_ == fields_.size()) {
      return fail("invalid length " + std::to_string(array_index_ + 1) + ", expected " + document_expectation());
    }
    field_ = array_index_++;
    return true;
  }

  bool finite(const Scalar& v) {
    if (std::isfinite(v.as_double())) return true;
    return fail("invalid value: " + v.describe() + ", expected a finite number");
  }

  // Stores a scalar in the current field and returns to the enclosing object or array. On a
  // mismatch the target keeps its value and the state does not advance.
  bool field_value(const Scalar& v) {
    const Field& f = fields_[field_];
    switch (f.kind) {
      case FieldKind::float_array: return fail("invalid type: " + v.describe() + ", expected an array of numbers");
      case FieldKind::float_value:
        if (!v.is_number()) return fail("invalid type: " + v.describe() + ", expected a number");
        if (!finite(v)) return false;
        *f.number = v.as_double();
        break;
      case FieldKind::unsigned_value:
        // The target is an exact 64-bit integer, so the value is taken from the scalar's integer
        // member and not through a double, which would round values above 2^53.
        if (v.kind == Scalar::Kind::unsigned_integer) {
          *f.unsigned_value = v.unsigned_integer;
        } else if (v.kind == Scalar::Kind::integer && v.integer == 0) {  // "-0"
          *f.unsigned_value = 0;
        } else if (v.kind == Scalar::Kind::integer) {
          return fail("invalid value: " + v.describe() + ", expected a non-negative integer");
        } else if (v.kind == Scalar::Kind::floating && v.text.find_first_of(".eE") == std::string_view::npos) {
          // A floating scalar whose text has no point or exponent is an integer literal too large
          // for the integer kinds, such as 18446744073709551616 (2^64). It gets a range message,
          // while 3.0 and 3e2 fall to the type error below.
          return fail("invalid value: " + v.describe() + ", expected a non-negative integer that fits 64 bits");
        } else {
          return fail("invalid type: " + v.describe() + ", expected a non-negative integer");
        }
        break;
    }
    state_ = parent_;
    return true;
  }

  // Opens a container as the value of the current field. Only an array for a float_array field is
  // accepted; its elements then arrive through value() until end() closes it.
  bool field_start(bool object) {
    const Field& f = fields_[field_];
    if (f.kind == FieldKind::float_array && !object) {
      // The file's values replace whatever the target holds, so no earlier elements remain in
      // front of them.
      f.floats->clear();
      state_ = State::float_array;
      return true;
    }
    const char* expected = f.kind == FieldKind::float_array   ? "an array of numbers"
                           : f.kind == FieldKind::float_value ? "a number"
                                                              : "a non-negative integer";
    return fail(std::string("invalid type: ") + (object ? "object" : "array") + ", expected " + expected);
  }

  std::vector<Field> fields_;
  // Set by key() and checked when the object closes. The array form leaves it untouched and relies
  // on array_index_ instead.
  std::vector<bool> seen_;
  State state_ = State::root;
  State parent_ = State::root;  // object or top_array, once the document has started
  // Index in fields_ of the value being read, set by key() or next_array_field() before it is
  // used.
  std::size_t field_ = 0;
  // Number of fields claimed so far in the array form.
  std::size_t array_index_ = 0;
  std::size_t skip_depth_ = 0;
};

// Reads the whole file and checks its encoding before the parser sees it. Both failures become an
// Error that names the path, and a bad encoding also gives the byte position.
std::string read_document(const std::string& path) {
  std::string text;
  try {
    text = file_io::read_file(path);
  } catch (const file_io::FileError& e) {
    throw Error("Unable to read file " + path + ": " + e.what());
  }
  if (const auto bad = file_io::find_invalid_utf8(text)) {
    throw Error("Unable to read file " + path + ": stream did not contain valid UTF-8 (byte " + std::to_string(*bad) +
                ")");
  }
  return text;
}

// Hands the text to the caller's staged set and does not commit it, so that one commit can cover
// several files.
void write_document(file_io::StagedFiles& files, const std::string& path, const std::string& text) {
  try {
    files.write(path, text);
  } catch (const file_io::FileError& e) {
    throw Error("Unable to write file " + path + ": " + e.what());
  }
}

// Runs the given parser and adds the path to its JsonError, whose message already gives line and
// column. Other exceptions pass through unchanged, and the result type is the parser's own.
template <class Parse>
auto parse_document(const std::string& path, const std::string& text, Parse parse) {
  try {
    return parse(text);
  } catch (const json_sax::JsonError& e) {
    throw Error("Unable to parse file " + path + ": " + e.what());
  }
}

// The range of each discount a model may hold. A fit gives d1 = n1 / (n1 + 2 n2) in (0, 1) (0.1
// for an empty count class, 0 without tokens), d2 = 2 - 3 Y n3 / n2 <= 2 and d3 = 3 - 4 Y n4 / n3
// <= 3 with Y = n1 / (n1 + 2 n2) <= 1. The estimate is not clamped, so unusual counts of counts do
// give a negative d2 or d3 (down to 3 - 4 * 2^32 from one trie's 32-bit counts), and models saved
// with one must load again: those stay. Nothing below a d1 of 0 or above a discount's own count
// (d1 <= 1, d2 <= 2, d3 <= 3) comes from a fit; such a discount makes a context's discounted
// shares and gamma add up to more than 1 (probabilities above 1) or gamma negative (probabilities
// below 0), and is refused. The lower bound of d2 and d3, -2^34, keeps the weight given to the
// shorter context, (d1 n1 + d2 n2 + d3 n3+) / T with T >= n1 + n2 + n3+, at most 2^34 in
// magnitude, so a backoff step cannot overflow the way d2 = -1e300 does on the first step
// (infinities, then NaN after rescaling).
constexpr double kMaxDiscount = 17179869184.0;

struct DiscountRange {
  double lo, hi;
  const char* bounds;
};
constexpr DiscountRange kDiscountRanges[] = {
    {0.0, 1.0, "[0, 1]"}, {-kMaxDiscount, 2.0, "[-17179869184, 2]"}, {-kMaxDiscount, 3.0, "[-17179869184, 3]"}};
static_assert(kMaxDiscount == 17179869184.0, "the bounds' text names kMaxDiscount");

// Why parameters read from a file cannot serve `trie`, or an empty text when they can.
std::string vocabulary_problem(std::uint64_t vocabulary_size, const Corvela& trie) {
  // Tested before the comparison with the trie, so that a size beyond the range of token ids gets
  // its own message.
  if (vocabulary_size > kTokenIdCount) {
    return "vocabulary_size " + std::to_string(vocabulary_size) + " is above " + std::to_string(kTokenIdCount);
  }
  if (vocabulary_size != trie.vocabulary_size()) {
    return "vocabulary_size " + std::to_string(vocabulary_size) + " differs from the trie's vocabulary size " +
           std::to_string(trie.vocabulary_size());
  }
  return {};
}

// Compares a length and words the mismatch, for example: d1 has 3 entries but the trie's
// n_gram_max_length is 5. expected_name serves only the message.
std::string length_problem(std::string_view name, const std::vector<double>& values, std::uint64_t expected,
                           std::string_view expected_name) {
  if (values.size() == expected) return {};
  return std::string(name) + " has " + std::to_string(values.size()) + " entries but the trie's " +
         std::string(expected_name) + " is " + std::to_string(expected);
}

// A value as a message shows it (JSON has no spelling for NaN and the infinities).
std::string describe_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::float_json(v);
}

// The first entry outside [lo, hi], described; empty when there is none.
std::string range_problem(std::string_view name, const std::vector<double>& values, double lo, double hi,
                          std::string_view bounds) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The test asks whether the value is inside the range, not outside it. NaN fails both
    // comparisons, so it is reported; a test of v < lo || v > hi would let it pass.
    if (values[i] >= lo && values[i] <= hi) continue;
    return std::string(name) + "[" + std::to_string(i) + "] is " + describe_value(values[i]) + ", outside " +
           std::string(bounds);
  }
  return {};
}

// Turns the convention of the checks, where an empty text means no problem, into an exception that
// names the file.
void refuse_if(const std::string& path, const std::string& problem) {
  if (!problem.empty()) throw Error("Unable to load file " + path + ": " + problem);
}

// True for whatever stat can resolve, a directory included. A stat that fails for another reason,
// such as a directory that may not be searched, also counts as absent.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string parameter_problem(const KneserNeyParameters& p, const Corvela& trie) {
  const std::uint64_t n = trie.n_gram_max_length();
  const std::pair<const char*, const std::vector<double>*> discounts[] = {{"d1", &p.d1}, {"d2", &p.d2}, {"d3", &p.d3}};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& [name, values] = discounts[c];
    const DiscountRange& r = kDiscountRanges[c];
    if (auto problem = length_problem(name, *values, n, "n_gram_max_length"); !problem.empty()) return problem;
    if (auto problem = range_problem(name, *values, r.lo, r.hi, r.bounds); !problem.empty()) return problem;
  }
  if (auto problem = vocabulary_problem(p.vocabulary_size, trie); !problem.empty()) return problem;
  if (auto problem = length_problem("unigram", p.unigram, trie.vocabulary_size(), "vocabulary size");
      !problem.empty()) {
    return problem;
  }
  // The unigram a fit writes is a distribution: every entry in [0, 1].
  return range_problem("unigram", p.unigram, 0.0, 1.0, "[0, 1]");
}

std::string parameter_problem(const StupidBackoffParameters& p, const Corvela& trie) {
  if (auto problem = vocabulary_problem(p.vocabulary_size, trie); !problem.empty()) return problem;
  // A factor outside [0, 1] would score an unseen token above a seen one, or below zero.
  if (p.backoff_factor >= 0.0 && p.backoff_factor <= 1.0) return {};
  return "backoff_factor is " + describe_value(p.backoff_factor) + ", outside [0, 1]";
}

std::string to_json(const ModifiedBackoffKneserNey& model) { return to_json(model.parameters()); }

std::string to_json(const KneserNeyParameters& m) {
  std::string out;
  // An estimate that spares repeated growth, not a limit: 24 characters per number and 64 for keys
  // and punctuation. A unigram of 65536 entries reserves about 1.5 MB.
  out.reserve(64 + 24 * (m.d1.size() + m.d2.size() + m.d3.size() + m.unigram.size()));
  out += "{\"d1\":";
  append_array(out, m.d1);
  out += ",\"d2\":";
  append_array(out, m.d2);
  out += ",\"d3\":";
  append_array(out, m.d3);
  out += ",\"unigram\":";
  append_array(out, m.unigram);
  out += ",\"vocabulary_size\":";
  out += std::to_string(m.vocabulary_size);
  out += '}';
  return out;
}

// Gives, for example, {"backoff_factor":0.4,"vocabulary_size":1000}. The keys must stay the same
// as the names in parse_stupid_backoff(), or saved files could not be read back.
std::string to_json(const StupidBackoff& model) {
  const StupidBackoffParameters& m = model.parameters();
  return "{\"backoff_factor\":" + fmt::float_json(m.backoff_factor) +
         ",\"vocabulary_size\":" + std::to_string(m.vocabulary_size) + "}";
}

// Checks form only: whether the lengths and ranges suit a trie is left to parameter_problem(). The
// order of the fields below is the order of values in the array form, so changing it changes what
// such files mean.
KneserNeyParameters parse_kneser_ney(std::string_view text) {
  KneserNeyParameters p;
  ParameterReader reader({
      {"d1", FieldKind::float_array, &p.d1},
      {"d2", FieldKind::float_array, &p.d2},
      {"d3", FieldKind::float_array, &p.d3},
      {"unigram", FieldKind::float_array, &p.unigram},
      {"vocabulary_size", FieldKind::unsigned_value, nullptr, nullptr, &p.vocabulary_size},
  });
  // The reader writes straight into p through the pointers above. A failed parse throws, so a
  // partly filled p is not returned.
  json_sax::parse(text, reader);
  return p;
}

StupidBackoffParameters parse_stupid_backoff(std::string_view text) {
  StupidBackoffParameters p;
  // The pointers follow the order of Field's members: floats, number, unsigned_value. The nullptr
  // entries pass over the targets that do not apply.
  ParameterReader reader({
      {"backoff_factor", FieldKind::float_value, nullptr, &p.backoff_factor},
      {"vocabulary_size", FieldKind::unsigned_value, nullptr, nullptr, &p.vocabulary_size},
  });
  json_sax::parse(text, reader);
  return p;
}

std::unique_ptr<Smoothing> model_for_files(const std::string& filename, const Smoothing& installed) {
  const std::string_view own = installed.kind().file_suffix;
  // The installed model's own file wins, whatever other files lie beside it.
  if (file_exists(filename + std::string(own))) return nullptr;
  // The first kind of each other file that exists; exactly one such file picks its kind.
  const SmoothingKindRow* other = nullptr;
  for (const SmoothingKindRow& row : smoothing_kinds()) {
    // Kinds may share a file suffix. Rows with the installed suffix were ruled out above, and a
    // row with the suffix already found names the same file, so it must not count as a second one.
    if (row.file_suffix == own || (other && other->file_suffix == row.file_suffix)) continue;
    if (!file_exists(filename + std::string(row.file_suffix))) continue;
    // Two different files of other kinds leave the choice open, so neither is picked and the
    // installed model is kept.
    if (other) return nullptr;
    other = &row;
  }
  // The blank model holds no parameters from the file yet; the caller still has to call load() on
  // it.
  return other ? other->blank() : nullptr;
}

}  // namespace smoothing_files

void Smoothing::save(const std::string& filename) const {
  file_io::StagedFiles files;
  save(filename, files);
  // Commit comes last, so an exception from the overload above skips it.
  files.commit();
}

void ModifiedBackoffKneserNey::save(const std::string& filename, file_io::StagedFiles& files) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Saving smoothing to file"));
  // The suffix is spelled out here and again in load(); the two must stay equal for a saved model
  // to be found.
  smoothing_files::write_document(files, filename + "_smoothing.json", smoothing_files::to_json(*this));
}

// Reads, parses and checks into a local value first, so each failure leaves the model with its
// present parameters and id.
void ModifiedBackoffKneserNey::load(const std::string& filename, const Corvela& trie) {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Loading smoothing from file"));
  const std::string path = filename + "_smoothing.json";
  auto p =
      smoothing_files::parse_document(path, smoothing_files::read_document(path), smoothing_files::parse_kneser_ney);
  smoothing_files::refuse_if(path, smoothing_files::parameter_problem(p, trie));
  // Nothing below throws: the instance changes all at once or not at all.
  p_ = std::move(p);
  // The id must change together with the parameters, so that results stored under the old id are
  // not taken for results of the new ones.
  renew_id();
}

// Takes the suffix from the registered kind, the same source that load() and model_for_files()
// use, so the three agree on the file name.
void InterpolatedKneserNey::save(const std::string& filename, file_io::StagedFiles& files) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Saving smoothing to file"));
  smoothing_files::write_document(files, filename + std::string(kind().file_suffix),
                                  smoothing_files::to_json(parameters()));
}

// The layout is the one ModifiedBackoffKneserNey uses, and the same parser and checks apply. The
// document does not record the base, so the uniform base has to be supplied when the formulas are
// rebuilt.
void InterpolatedKneserNey::load(const std::string& filename, const Corvela& trie) {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Loading smoothing from file"));
  const std::string path = filename + std::string(kind().file_suffix);
  auto p =
      smoothing_files::parse_document(path, smoothing_files::read_document(path), smoothing_files::parse_kneser_ney);
  smoothing_files::refuse_if(path, smoothing_files::parameter_problem(p, trie));
  // Nothing below throws but the allocation of the new formulas, made before anything changes.
  auto formulas = std::make_unique<ModifiedBackoffKneserNey>(std::move(p), ModifiedBackoffKneserNey::Base::uniform);
  formulas_ = std::move(formulas);
  renew_id();
}

void StupidBackoff::save(const std::string& filename, file_io::StagedFiles& files) const {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Saving stupid backoff to file"));
  smoothing_files::write_document(files, filename + "_stupid_backoff.json", smoothing_files::to_json(*this));
}

// Follows the same order as the other loads: the file is read, parsed and checked before a member
// changes.
void StupidBackoff::load(const std::string& filename, const Corvela& trie) {
  CORVELA_LOG(info, log::kSmoothing, log::banner("Loading stupid backoff from file"));
  const std::string path = filename + "_stupid_backoff.json";
  const auto p = smoothing_files::parse_document(path, smoothing_files::read_document(path),
                                                 smoothing_files::parse_stupid_backoff);
  smoothing_files::refuse_if(path, smoothing_files::parameter_problem(p, trie));
  // Two plain numbers are copied, which cannot throw, so parameters and id change together.
  p_ = p;
  // reset_cache() stores the base distribution under id(), the trie's id and an empty context.
  // With a new id, entries computed from the old factor no longer match a lookup.
  renew_id();
}

}  // namespace corvela
