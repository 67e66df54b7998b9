// Argument binding and conversion for the methods of PySmoothedTrie.
//
// Binding follows the interpreter's wording for functions, naming the callable by its qualified
// name ("PySmoothedTrie.fit() missing 1 required positional argument: 'tokens'"). Conversions
// raise TypeError or OverflowError and throw PythonError; convert_argument() renames a TypeError
// to "argument '{name}': {text}" while an OverflowError passes unchanged.
//
// Integers: token ids and 32-bit values go through the interpreter's signed machine word (an int
// outside it raises the interpreter's OverflowError), then a range check that raises
// OverflowError "out of range integral type conversion attempted". Sizes are unsigned 64-bit.
// Lists: any sequence except str; list and tuple are read directly, other sequences through
// their iterator, and token lists from one-dimensional integer buffers (numpy arrays,
// array.array, bytes, memoryview) without a Python call per element, with the same results and
// errors as element by element.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/py_ref.hpp"
#include "trie/trienode/rule_context.hpp"
#include "util/types.hpp"

namespace corvela::py {

struct Signature {
  const char* qualname;                // e.g. "PySmoothedTrie.fit"
  std::span<const char* const> names;  // parameters, in order
  std::size_t required;                // leading parameters without a default
};

// Binds vectorcall-style arguments: out[i] is the borrowed argument of parameter i, or nullptr
// when omitted. `out` has names.size() entries.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a tuple of positional arguments and a dict of keywords (either may be null).
void bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

TokenId to_token_id(PyObject* o);
std::uint32_t to_u32(PyObject* o);
std::uint64_t to_size(PyObject* o);
std::string to_text(PyObject* o);
// A file name: text without NUL characters, which would cut the name short in every system call
// (ValueError "embedded null byte", as open() raises).
std::string to_path(PyObject* o);
std::vector<TokenId> to_token_list(PyObject* o);
RuleContext to_pattern(PyObject* o);  // elements: None (wildcard) or a token id
std::vector<std::string> to_text_list(PyObject* o);

// The tokens of a fit. A one-dimensional, contiguous, aligned buffer of native unsigned 16-bit
// integers (a numpy uint16 array, array('H'), a memoryview of one) is read in place: the view is
// held, which keeps the exporter alive and locks its size, until this object is destroyed.
// Anything else goes through to_token_list into an owned copy, with its results and errors.
class TokenInput {
 public:
  explicit TokenInput(PyObject* o);
  ~TokenInput();
  TokenInput(const TokenInput&) = delete;
  TokenInput& operator=(const TokenInput&) = delete;
  std::span<const TokenId> tokens() const { return tokens_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<TokenId> owned_;
  std::span<const TokenId> tokens_;
};

// Replaces a pending TypeError by TypeError("argument '{name}': {text}"), chained to it.
void rename_type_error(const char* name);

// Runs one conversion for parameter `name` with the renaming above.
template <class F>
auto convert_argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PythonError&) {
    rename_type_error(name);
    throw;
  }
}

// An omitted argument or None is absent; anything else goes through `convert`.
template <class F>
auto convert_optional(const char* name, PyObject* o, F&& convert) -> std::optional<decltype(convert(o))> {
  if (!o || o == Py_None) return std::nullopt;
  return convert_argument(name, [&] { return convert(o); });
}

// ---- choices the original methods make silently ------------------------------------------------
//
// An unknown smoothing name installs the default kind and a rule character other than '+', '*' and
// '-' reads as '+'. The methods callers have long relied on keep that choice and warn (UserWarning
// naming what is accepted); the newer methods refuse (ValueError). Both run before any work, so a
// warning raised as an error (warnings filter "error") leaves the model as it was: it throws
// PythonError with the warning set.
enum class Unknown { warn, refuse };

// `name` (the value of argument `argument`) against the smoothing kinds; absent passes.
void check_smoothing_name(const std::optional<std::string>& name, const char* argument, Unknown how);
// The characters of `rules` (the value of list argument `argument`), of one rule when `single`.
void check_rule_characters(std::span<const std::string> rules, const char* argument, Unknown how,
                           bool single = false);

}  // namespace corvela::py
