// Argument binding and conversion: arity errors, integers, text, lists and integer buffers.
#include "lib/arguments.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "smoothing/registry.hpp"

namespace corvela::py {
namespace {

[[noreturn]] void raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw PythonError{};
}

[[noreturn]] void raise_out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// ---- binding ---------------------------------------------------------------------------------

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Finds the parameter a keyword names, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* keyword) {
  for (std::size_t j = 0; j < sig.names.size(); ++j) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.names[j]) == 0) return static_cast<Py_ssize_t>(j);
  }
  return -1;
}

// Assigns one keyword argument; the checks run in the interpreter's order (keywords first, then
// surplus positionals, then missing arguments).
void assign_keyword(const Signature& sig, PyObject* keyword, PyObject* value, PyObject** out) {
  const Py_ssize_t j = parameter_index(sig, keyword);
  if (j < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.qualname, keyword);
    throw PythonError{};
  }
  if (out[j]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname,
                 sig.names[static_cast<std::size_t>(j)]);
    throw PythonError{};
  }
  out[j] = value;
}

void check_positional_count(const Signature& sig, std::size_t given) {
  const std::size_t n = sig.names.size();
  if (given <= n) return;
  std::string takes;
  bool plural;
  if (sig.required < n) {
    takes = "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    plural = true;
  } else {
    takes = std::to_string(n);
    plural = n != 1;
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", sig.qualname, takes.c_str(),
               plural ? "s" : "", static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
  throw PythonError{};
}

void check_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t j = 0; j < sig.required; ++j) {
    if (!out[j]) missing.push_back(sig.names[j]);
  }
  if (missing.empty()) return;
  PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", sig.qualname,
               static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", quoted_names(missing).c_str());
  throw PythonError{};
}

void bind_positional(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject** out) {
  for (std::size_t j = 0; j < sig.names.size(); ++j) out[j] = j < nargs ? args[j] : nullptr;
}

// ---- integers --------------------------------------------------------------------------------

// The int as a C long: __index__ for non-ints, the interpreter's OverflowError outside the word.
long as_long(PyObject* o) {
  if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
    return static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
  }
  const long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) throw PythonError{};
  return v;
}

TokenId checked_token(long v) {
  if (v < 0 || v > 0xFFFF) raise_out_of_range();
  return static_cast<TokenId>(v);
}

// ---- lists -----------------------------------------------------------------------------------

// Refuses str and non-sequences before any element is read.
void check_list_argument(PyObject* o) {
  if (PyUnicode_Check(o))
    raise(PyExc_TypeError, "a str cannot be taken as a list; pass a list, tuple or other sequence");
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", Py_TYPE(o)->tp_name);
    throw PythonError{};
  }
}

// Converts every element in order with `convert_item`, after refusing str and non-sequences.
// list and tuple are read in place (the size is read again each step, since a conversion may run
// Python code that changes a list); other sequences through their iterator.
template <class T, class F>
std::vector<T> convert_list(PyObject* o, F&& convert_item) {
  check_list_argument(o);
  std::vector<T> out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool list = PyList_CheckExact(o);
    out.reserve(static_cast<std::size_t>(list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      const Ref item = Ref::borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      out.push_back(convert_item(item.get()));
    }
    return out;
  }
  const Ref it = Ref::steal(PyObject_GetIter(o));
  // Only a capacity hint: a failing __len__ does not stop element-wise reading.
  const Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  while (const Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) out.push_back(convert_item(item.get()));
  if (PyErr_Occurred()) throw PythonError{};
  return out;
}

// ---- integer buffers -------------------------------------------------------------------------

class BufferView {
 public:
  // Requests a strided, formatted, read-only view; false (no error pending) when the object
  // cannot give one.
  bool acquire(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Items of a one-dimensional buffer converted as element-wise conversion would: signed values
// outside 0..65535 and unsigned values above 65535 raise "out of range ..."; unsigned 64-bit values
// beyond a C long raise the interpreter's own OverflowError, as their int would.
template <class T>
void read_buffer(const Py_buffer& v, std::vector<TokenId>& out) {
  const auto n = static_cast<std::size_t>(v.shape[0]);
  const Py_ssize_t stride = v.strides[0];
  const char* base = static_cast<const char*>(v.buf);
  out.resize(n);
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    if (stride == static_cast<Py_ssize_t>(sizeof(T))) {
      if (n) std::memcpy(out.data(), base, n * sizeof(T));
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, base + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
    if constexpr (std::is_signed_v<T>) {
      if (x < 0 || x > 0xFFFF) raise_out_of_range();
    } else {
      if constexpr (sizeof(T) >= sizeof(long)) {
        if (x > static_cast<T>(LONG_MAX)) raise(PyExc_OverflowError, "Python int too large to convert to C long");
      }
      if (x > 0xFFFF) raise_out_of_range();
    }
    out[i] = static_cast<TokenId>(x);
  }
}

// Reads a token list from an integer buffer. False (nothing read, no error) when the buffer is
// not one-dimensional, not of a native-order integer type, or not a buffer at all.
bool token_list_from_buffer(PyObject* o, std::vector<TokenId>& out) {
  BufferView buffer;
  if (!buffer.acquire(o)) return false;
  const Py_buffer& v = buffer.view();
  if (v.ndim != 1 || !v.format || !v.shape || !v.strides) return false;
  std::string_view format = v.format;
  bool native_order = true;
  if (!format.empty() && std::string_view("@=<>!").find(format.front()) != std::string_view::npos) {
    const char order = format.front();
    if (order == '>' || order == '!') native_order = std::endian::native == std::endian::big;
    if (order == '<') native_order = std::endian::native == std::endian::little;
    format.remove_prefix(1);
  }
  if (format.size() != 1 || std::string_view("bBhHiIlLqQnN").find(format.front()) == std::string_view::npos) {
    return false;
  }
  if (!native_order && v.itemsize > 1) return false;
  const bool is_signed = format.front() >= 'a';
  switch (v.itemsize) {
    case 1: is_signed ? read_buffer<std::int8_t>(v, out) : read_buffer<std::uint8_t>(v, out); return true;
    case 2: is_signed ? read_buffer<std::int16_t>(v, out) : read_buffer<std::uint16_t>(v, out); return true;
    case 4: is_signed ? read_buffer<std::int32_t>(v, out) : read_buffer<std::uint32_t>(v, out); return true;
    case 8: is_signed ? read_buffer<std::int64_t>(v, out) : read_buffer<std::uint64_t>(v, out); return true;
    default: return false;
  }
}

}  // namespace

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(static_cast<std::size_t>(nargs)));
  bind_positional(sig, args, given, out);
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      assign_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[static_cast<Py_ssize_t>(given) + k], out);
    }
  }
  check_positional_count(sig, given);
  check_missing(sig, out);
}

void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const auto given = static_cast<std::size_t>(args ? PyTuple_GET_SIZE(args) : 0);
  bind_positional(sig, args ? &PyTuple_GET_ITEM(args, 0) : nullptr, given, out);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(sig, key, value, out);
  }
  check_positional_count(sig, given);
  check_missing(sig, out);
}

TokenId to_token_id(PyObject* o) { return checked_token(as_long(o)); }

std::uint32_t to_u32(PyObject* o) {
  const long v = as_long(o);
  if (v < 0 || static_cast<unsigned long>(v) > 0xFFFFFFFFUL) raise_out_of_range();
  return static_cast<std::uint32_t>(v);
}

std::uint64_t to_size(PyObject* o) {
  const Ref index = Ref::steal(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return v;
}

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "must be str, not %s", Py_TYPE(o)->tp_name);
    throw PythonError{};
  }
  Py_ssize_t size = 0;
  const char* data = check(PyUnicode_AsUTF8AndSize(o, &size));
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_path(PyObject* o) {
  std::string path = to_text(o);
  if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return path;
}

std::vector<TokenId> to_token_list(PyObject* o) {
  std::vector<TokenId> out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // The hot path for token lists: small exact ints are read without touching reference counts;
    // anything else is held while its __index__ runs (which may change a list).
    const bool list = PyList_CheckExact(o);
    out.reserve(static_cast<std::size_t>(list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
      PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        out.push_back(
            checked_token(static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)))));
      } else {
        const Ref hold = Ref::borrow(item);
        out.push_back(to_token_id(item));
      }
    }
    return out;
  }
  if (PySequence_Check(o) && !PyUnicode_Check(o) && token_list_from_buffer(o, out)) {
    return out;
  }
  return convert_list<TokenId>(o, to_token_id);
}

TokenInput::TokenInput(PyObject* o) {
  if (!PyList_Check(o) && !PyTuple_Check(o) && PySequence_Check(o) && !PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0) {
      held_ = true;
      const std::string_view format = view_.format ? view_.format : "B";
      const bool native_u16 = format == "H" || format == "@H" || format == "=H" ||
                              (format == (std::endian::native == std::endian::little ? "<H" : ">H"));
      const bool usable = view_.ndim == 1 && view_.shape && view_.strides && view_.itemsize == 2 && native_u16 &&
                          (view_.shape[0] <= 1 || view_.strides[0] == 2) &&
                          reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(TokenId) == 0;
      if (usable) {
        tokens_ = {static_cast<const TokenId*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
        return;
      }
      PyBuffer_Release(&view_);
      held_ = false;
    } else {
      PyErr_Clear();
    }
  }
  owned_ = to_token_list(o);
  tokens_ = owned_;
}

TokenInput::~TokenInput() {
  if (held_) PyBuffer_Release(&view_);
}

RuleContext to_pattern(PyObject* o) {
  return convert_list<std::optional<TokenId>>(o, [](PyObject* item) -> std::optional<TokenId> {
    if (item == Py_None) return std::nullopt;
    return to_token_id(item);
  });
}

std::vector<std::string> to_text_list(PyObject* o) { return convert_list<std::string>(o, to_text); }

void rename_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* original = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(original);
  PyObject* renamed = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
  PyObject* exc = renamed ? PyObject_CallOneArg(PyExc_TypeError, renamed) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(renamed);
  if (!exc) {  // keep the original rather than raise an error about renaming it
    PyErr_Clear();
    PyErr_SetRaisedException(original);
    return;
  }
  PyException_SetCause(exc, original);  // steals `original`
  PyErr_SetRaisedException(exc);        // steals `exc`
}

// ---- choices the original methods make silently ------------------------------------------------

namespace {

[[noreturn]] void refuse_value(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonError{};
}

void warn(const std::string& text) {
  // Stack level 1: the warning names the caller's line.
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PythonError{};
}

// "'a', 'b', 'c' and 'd'" (or "or"): the smoothing kinds' names.
std::string kind_names(const char* last) {
  std::string out;
  const auto kinds = smoothing_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += i + 1 == kinds.size() ? std::string(" ") + last + " " : std::string(", ");
    out += '\'';
    out += kinds[i].name;
    out += '\'';
  }
  return out;
}

// One character of a rule as a message shows it: itself when printable ASCII, else its code point
// (U+XXXX) read from the UTF-8 sequence at `at`, or the byte when that sequence is malformed.
std::string describe_character(const std::string& rule, std::size_t at) {
  const auto c = static_cast<unsigned char>(rule[at]);
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
  bool valid = length > 1 || c < 0x80;
  for (std::size_t k = 1; k < length && valid; ++k) {
    const auto next = at + k < rule.size() ? static_cast<unsigned char>(rule[at + k]) : 0;
    valid = (next & 0xC0) == 0x80;
    code = code << 6 | (next & 0x3F);
  }
  char buffer[16];
  if (valid) {
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
  } else {
    std::snprintf(buffer, sizeof buffer, "byte 0x%02X", static_cast<unsigned>(c));
  }
  return buffer;
}

constexpr const char* kRuleCharacters =
    "a rule's characters are '+' (keep the token), '*' (any token) and '-' (drop the position)";

}  // namespace

void check_smoothing_name(const std::optional<std::string>& name, const char* argument, Unknown how) {
  if (!name) return;
  for (const SmoothingKindRow& row : smoothing_kinds()) {
    if (row.name == *name) return;
  }
  // The name itself may be any text: shown only when it is printable ASCII.
  const bool printable = std::all_of(name->begin(), name->end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  const std::string shown =
      printable ? "'" + *name + "'" : "a name of " + std::to_string(name->size()) + " bytes";
  if (how == Unknown::refuse) {
    refuse_value(std::string(argument) + " must be " + kind_names("or") + ", not " + shown);
  }
  warn(std::string("unknown ") + argument + " " + shown + ": '" + std::string(smoothing_kinds().front().name) +
       "' is used; the smoothing kinds are " + kind_names("and"));
}

void check_rule_characters(std::span<const std::string> rules, const char* argument, Unknown how, bool single) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string& rule = rules[i];
    for (std::size_t at = 0; at < rule.size(); ++at) {
      if (rule[at] == '+' || rule[at] == '*' || rule[at] == '-') continue;
      const std::string name = single ? std::string(argument) : std::string(argument) + "[" + std::to_string(i) + "]";
      const std::string where = name + " holds " + describe_character(rule, at) + " at byte " + std::to_string(at);
      if (how == Unknown::refuse) refuse_value(where + ": " + kRuleCharacters);
      warn(where + ", which reads as '+': " + kRuleCharacters);
      return;  // one warning a call
    }
  }
}

}  // namespace corvela::py
