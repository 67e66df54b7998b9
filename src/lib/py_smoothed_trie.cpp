// PySmoothedTrie: the heap type, its access rules and its methods.
//
// Every method binds its arguments (interpreter wording on failure), then takes the object's
// borrow state (shared or exclusive), then converts its arguments in parameter order, calls one
// model operation and builds the result. The borrow is released on every exit path; every C++
// exception becomes a Python error at the method boundary.
#include "lib/py_smoothed_trie.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/errors.hpp"
#include "lib/numpy_arrays.hpp"
#include "lib/py_analysis.hpp"
#include "lib/py_model.hpp"
#include "lib/py_shard.hpp"
#include "analysis/suffix_scores.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "smoothing/registry.hpp"
#include "smoothing/smoothing.hpp"
#include "trie/trie_caches.hpp"
#include "trie/trienode/key_index.hpp"
#include "util/memory.hpp"

namespace corvela::py {
namespace {

// ---- doc strings (text-signature form: the signature, "--", an empty line, the text) ----------

constexpr const char kClassDoc[] =
    "PySmoothedTrie(n_gram_max_length, root_capacity)\n--\n\n"
    "A high-performance n-gram language model implementation using a trie-based data structure.\n\n"
    "Supports various smoothing techniques and efficient storage/retrieval of n-grams.";

// In this form the interpreter splits the text at the "--" line: what stands before it becomes
// __text_signature__, the rest __doc__. That works only while the text starts with the method's
// own name, so rename both together. The defaults shown are display text; what may be left out is
// decided by the required count in the method's Signature.
constexpr const char kSaveDoc[] =
    "save($self, filename)\n--\n\nSave the model to a file.\n\nArgs:\n"
    "filename (str): Path where to save the model. Example: 'model' -> model.trie & model.smoothing";
constexpr const char kLoadDoc[] =
    "load($self, filename)\n--\n\nLoad a model from a file.\n\nArgs:\n"
    "filename (str): Path to the saved model. Example: 'model' -> model.trie & model.smoothing";
constexpr const char kMemoryUsageDoc[] =
    "memory_usage($self)\n--\n\nBytes of memory the model holds or the process keeps for it, by part.\n\n"
    "Returns:\nDict[str, int]: 'trie_levels' (its levels, on the heap or mapped from the file), "
    "'key_indexes' (the levels' key indexes, built on first use and kept), 'left_extensions' (the "
    "left-extension aggregate, 0 until built or mapped), 'node_cache', 'count_cache' and "
    "'smoothing_cache' (the process-wide caches of node lists, count maps and distributions, shared "
    "by the process's models; a batch call leaves each at most 64 MiB, reset_cache() empties them), "
    "'thread_scratch' (the pool threads' kept tables, at most 2 MiB a thread), 'heap_free' (memory "
    "the allocator holds freed but not given back) and 'total' (their sum)";
constexpr const char kResetCacheDoc[] =
    "reset_cache($self)\n--\n\nReset internal caches to free memory or if the model is changed";
constexpr const char kFitDoc[] =
    "fit($self, tokens, n_gram_max_length, root_capacity, max_tokens=None, smoothing_name=None)\n--\n\n"
    "Fit the trie model with the given tokens.\n\nArgs:\n"
    "tokens (List[int]): List of token IDs (must be uint16)\n"
    "n_gram_max_length (int): Maximum length of n-grams to store\n"
    "root_capacity (int): Initial capacity (tokenizer size) for optimization\n"
    "max_tokens (Optional[int]): Maximum number of tokens to use\n"
    "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')\n\n"
    "Example:\n>>> trie.fit([1, 2, 3, 4, 5], n_gram_max_length=3, root_capacity=2**14)";
constexpr const char kSetRuleSetDoc[] =
    "set_rule_set($self, rule_set)\n--\n\nSet custom rules.\n\nArgs:\n"
    "rule_set (List[str]): List of smoothing rules. Example: ['+', '++', '+*-']";
constexpr const char kSetAllDoc[] =
    "set_all_ruleset_by_length($self, rule_length)\n--\n\nSet all: +, *, - ruleset by n-gram length.\n\nArgs:\n"
    "rule_length (int): Length of ruleset to set";
constexpr const char kSetSuffixDoc[] =
    "set_suffix_ruleset_by_length($self, rule_length)\n--\n\nSet suffix: + ruleset by n-gram length.\n\nArgs:\n"
    "rule_length (int): Length of ruleset to set";
constexpr const char kSetSubgramDoc[] =
    "set_subgram_ruleset_by_length($self, rule_length)\n--\n\nSet subgram: +, - ruleset by n-gram length.\n\nArgs:\n"
    "rule_length (int): Length of ruleset to set";
constexpr const char kGetCountDoc[] =
    "get_count($self, rule)\n--\n\nGet count for a specific n-gram pattern.\n\nArgs:\n"
    "rule (List[Optional[int]]): List of token IDs (must be uint16). Example: [None, 1, 2]";
constexpr const char kFitSmoothingDoc[] =
    "fit_smoothing($self, smoothing_name=None)\n--\n\nFit the smoothing model with the given smoothing name.\n\nArgs:\n"
    "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')";
constexpr const char kDebugCacheSizesDoc[] =
    "debug_cache_sizes($self)\n--\n\nWrites cache sizes to the log (Debug level)";
constexpr const char kSmoothedDoc[] =
    "get_smoothed_probabilities($self, history, rule_set=None)\n--\n\nGet smoothed probabilities for a given "
    "history.\n\n"
    "Args:\nhistory (List[int]): List of token IDs (must be uint16)\n"
    "rule_set (List[str]): List of smoothing rules. Example: ['+', '++', '+*-']";
constexpr const char kUnsmoothedDoc[] =
    "get_unsmoothed_probabilities($self, history)\n--\n\nGet unsmoothed probabilities for a given history.\n\n"
    "Args:\nhistory (List[int]): List of token IDs (must be uint16)";
constexpr const char kCountNodesDoc[] = "count_nodes($self)\n--\n\nGet number of nodes at each level";
constexpr const char kSaveModelDoc[] =
    "save_model($self, path, encoding='plain')\n--\n\nSave the whole model (trie, smoothing, ruleset) to one model "
    "file.\n\nArgs:\n"
    "path (str): Path of the model file. Example: 'model.cvm'\n"
    "encoding (str): How the levels are written: 'plain' (arrays, the fastest to query) or 'compact'\n"
    "(coded, about a third of the bytes); a model file of either kind opens with open()";
constexpr const char kEncodingDoc[] =
    "encoding($self)\n--\n\nHow the model's levels are held: 'compact' for a model opened from a compact "
    "model file,\nelse 'plain'.";
// $type marks the class that a class method is bound to, as $self marks the instance elsewhere;
// inspect.signature leaves it out for the bound method.
constexpr const char kOpenDoc[] =
    "open($type, path, verify=False, identity=None)\n--\n\nOpen a model file written by save_model: the file is "
    "mapped read-only and\n"
    "shared between processes, not read or copied. The model pickles as its path and the file's identity\n"
    "while unchanged. Opening checks the header, the section table, the smoothing and the ruleset (with\n"
    "their checksums); verify=True also checks every level, as verify() does.\n\nArgs:\n"
    "path (str): Path of the model file. Example: 'model.cvm'\n"
    "verify (bool): Also read and check every level section before returning\n"
    "identity (Optional[Tuple[int, int]]): (size, checksum) the file must have; pickling passes it so that\n"
    "a model is never unpickled from a file replaced since";
constexpr const char kVerifyDoc[] =
    "verify($self)\n--\n\nCheck what opening leaves out: the checksum of every level section of the model "
    "file\n"
    "the model was opened from, and that every depth's counts add up to the root count (a model built\n"
    "in memory: its counts only). Raises an error naming the file and the first damage found.";
constexpr const char kFitToFileDoc[] =
    "fit_to_file($type, path, tokens, n_gram_max_length, root_capacity, memory_budget, max_tokens=None, "
    "smoothing_name=None, encoding='plain', metadata=None)\n--\n\n"
    "Fit a model straight into a model file within a memory budget, then open it.\n\n"
    "Windows are grouped by first token into groups whose build fits the budget; each group is built\n"
    "and written in turn (scratch files go next to path). The model equals fit() then save_model(path, encoding).\n"
    "A compact file is coded one level at a time, which holds one level's codes besides the budget.\n"
    "The budget bounds the anonymous memory of the levels' build. The scratch and model files are mapped:\n"
    "their pages are the page cache's, shared and dropped under pressure, and show as resident memory\n"
    "besides. The left extensions stored with the model are built after the levels, in memory, outside\n"
    "the budget (their peak is logged first: about 7 bytes a node at n = 5).\n\nArgs:\n"
    "path (str): Path of the model file to write\n"
    "tokens (List[int]): List of token IDs (must be uint16); a uint16 numpy array or numpy.memmap is read in place\n"
    "n_gram_max_length (int): Maximum length of n-grams to store\n"
    "root_capacity (int): Initial capacity (tokenizer size) for optimization\n"
    "memory_budget (int): Bytes of anonymous memory the levels' build may use beyond the tokens\n"
    "max_tokens (Optional[int]): Maximum number of tokens to use\n"
    "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')\n"
    "encoding (str): How the levels are written: 'plain' or 'compact', as for save_model\n"
    "metadata (Optional[dict]): What the tokens are, as set_metadata takes it";
constexpr const char kSetMetadataDoc[] =
    "set_metadata($self, metadata)\n--\n\nSet what the model's tokens are (the tokenizer's name, its vocabulary "
    "size, the separator):\n"
    "a dict of str keys and str or int values (at most 64 KiB as JSON), kept by save_model and open.\n"
    "None or {} clears it; fit and load clear it too. Example: {'tokenizer': 'openai-community/gpt2'}";
constexpr const char kMetadataDoc[] =
    "metadata($self)\n--\n\nWhat the model's tokens are, as set_metadata or the model file gave it: a new dict "
    "({} when unset).";
constexpr const char kSmoothingKindsDoc[] =
    "smoothing_kinds()\n--\n\nThe smoothing names that fit, fit_smoothing, fit_to_file and _fit_shard accept, as a "
    "tuple of str,\nthe default ('modified_kneser_ney') first. Example: choices=PySmoothedTrie.smoothing_kinds()";
constexpr const char kReduceDoc[] =
    "__reduce__($self)\n--\n\nPickle support: a model opened from a model file pickles as its path and the "
    "file's identity.";

// ---- parameter lists -------------------------------------------------------------------------

constexpr const char* kNewParams[] = {"n_gram_max_length", "root_capacity"};
// A name's position in its list is the index at which the method reads that argument, so
// reordering a list means changing the indexes in every method that uses it. Several methods share
// one list, as save and load do here.
constexpr const char* kFilenameParams[] = {"filename"};
// The first three are required, as the count in fit's Signature says, and the last two may be left
// out. Optional names have to stay at the end, because that count covers a leading run of the
// list.
constexpr const char* kFitParams[] = {"tokens", "n_gram_max_length", "root_capacity", "max_tokens", "smoothing_name"};
constexpr const char* kRuleSetParams[] = {"rule_set"};
constexpr const char* kRuleLengthParams[] = {"rule_length"};
constexpr const char* kRuleParams[] = {"rule"};
constexpr const char* kSmoothingNameParams[] = {"smoothing_name"};
constexpr const char* kSmoothedParams[] = {"history", "rule_set"};
constexpr const char* kHistoryParams[] = {"history"};
constexpr const char* kPathParams[] = {"path"};
constexpr const char* kSaveModelParams[] = {"path", "encoding"};
constexpr const char* kOpenParams[] = {"path", "verify", "identity"};
// The longest list here, with nine names, the first five required. Its values land in an array of
// kMaxParams entries, so that constant must not fall below the length of this list.
constexpr const char* kFitToFileParams[] = {"path",          "tokens",     "n_gram_max_length", "root_capacity",
                                            "memory_budget", "max_tokens", "smoothing_name", "encoding",
                                            "metadata"};
constexpr const char* kMetadataParams[] = {"metadata"};

// ---- results ---------------------------------------------------------------------------------

PyObject* none() { return Py_NewRef(Py_None); }

// Float objects for the values of one result. A distribution over the vocabulary holds few
// distinct values (zeros, backed-off masses of unseen tokens), so equal values share one immutable
// float object instead of allocating one per entry, which would dominate a warm query. Values are
// matched by bit pattern, so -0.0 and NaN payloads stay as they are. Direct-mapped: a colliding
// value simply replaces the slot.
class FloatCache {
 public:
  // Allocates all 4096 slots at once, 64 KiB where a slot takes 16 bytes. distributions_to_python
  // pays this once for a whole result, not once for a rule.
  FloatCache() : slots_(kSlots) {}
  // Drops the cache's own references. Floats that were placed in a list live on through the list's
  // reference. It touches reference counts, so the cache must be destroyed with the GIL held.
  ~FloatCache() {
    for (const Slot& s : slots_) Py_XDECREF(s.object);
  }
  // A copy would hold the same raw pointers without having counted them, and both destructors
  // would then release the same references.
  FloatCache(const FloatCache&) = delete;
  FloatCache& operator=(const FloatCache&) = delete;

  // A new reference to a float equal to `v`.
  PyObject* get(double v) {
    std::uint64_t bits;
    // memcpy is the well-defined way to read a double's bits as an integer; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&bits, &v, sizeof bits);
    // The product wraps modulo 2^64 and its top 12 bits give an index from 0 to 4095, so no bounds
    // test is needed. Simple values have mostly zero low bits, and the multiplication mixes the
    // high ones: 0.0 goes to slot 0, 1.0 (0x3FF0000000000000) to slot 2027 and 0.5
    // (0x3FE0000000000000) to slot 3030.
    Slot& s = slots_[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
    // The null test has to come first: an empty slot has bits 0, which is also the pattern of 0.0,
    // so without it the first lookup of 0.0 would match an empty slot and take a reference to a
    // null object.
    if (s.object && s.bits == bits) return Py_NewRef(s.object);
    // Created before the slot is changed, so a failed allocation leaves the slot with its old,
    // consistent pair.
    PyObject* object = check(PyFloat_FromDouble(v));
    Py_XDECREF(s.object);
    // Two references exist from here on: the one from PyFloat_FromDouble goes to the caller, the
    // extra one belongs to the slot.
    s = Slot{bits, Py_NewRef(object)};
    return object;
  }

 private:
  // The hash shift in get and the slot count both derive from this number, so changing it alone
  // keeps the index within the vector.
  static constexpr unsigned kSlotBits = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  struct Slot {
    // Has meaning only while object is set; a null object marks the slot as empty.
    std::uint64_t bits = 0;
    PyObject* object = nullptr;
  };
  std::vector<Slot> slots_;
};

// Builds one Python list from one distribution. The caller passes the cache in, so that several
// lists can share float objects.
Ref float_list(const std::vector<double>& values, FloatCache& floats) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SET_ITEM takes over the new reference that get returns, so nothing is released here. If get
    // throws part way, the Ref frees the list, and the entries not yet filled are null, which list
    // deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), floats.get(values[i]));
  }
  return list;
}

// [(rule, [p, ...]), ...] in the order given.
PyObject* distributions_to_python(const RuleDistributions& pairs) {
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  // One cache for all the rules, since a value such as 0.0 tends to recur in one distribution
  // after another.
  FloatCache floats;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [rule, dist] = pairs[i];
    // Bytes that are not valid UTF-8 become lone surrogates instead of raising, so an odd rule
    // string does not lose the whole result: the byte 0xFF comes back as U+DCFF.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(rule.data(), static_cast<Py_ssize_t>(rule.size()), "surrogateescape"));
    Ref values = float_list(dist, floats);
    // Made after both of its parts, while these are still held by Refs. If the tuple cannot be
    // allocated the Refs clean up; once it exists, the remaining steps only hand over references
    // and cannot fail, so the bare pointer needs no guard.
    PyObject* pair = check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair, 0, text.release());
    PyTuple_SET_ITEM(pair, 1, values.release());
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return out.release();
}

// A list result holds one float per entry in the engine and one list slot per entry in Python
// (equal values share float objects); refuse what the system cannot hold before computing it.
void check_list_result_fits(const SmoothedTrie& m, std::size_t history_length, const std::vector<std::string>& rules) {
  // Counts the rules that are no longer than the history; a longer one adds nothing to the
  // estimate. With a history of 2 tokens and the rules '+', '++' and '+++', the count is 2.
  std::uint64_t answered = 0;
  for (const std::string& r : rules) answered += r.size() <= history_length;
  // With 2 rules counted, a vocabulary of 50000 and 8-byte doubles and pointers, this asks for 2 *
  // 50000 * 16 = 1600000 bytes. The float objects are left out of the sum. The 64-bit counter
  // stands first in the product, so the arithmetic is done in 64 bits.
  check_result_fits(answered * m.trie()->vocabulary_size() * (sizeof(double) + sizeof(PyObject*)));
}

// ---- methods ---------------------------------------------------------------------------------

// A new instance of `type` that owns `model`.
PyObject* new_object(PyTypeObject* type, std::unique_ptr<SmoothedTrie> model) {
  // Allocated while the unique_ptr still owns the model, so a failure here frees the model. For a
  // heap type tp_alloc also takes a reference to the type, which py_dealloc gives back.
  PyObject* self = check(type->tp_alloc(type, 0));
  // From here the Python object owns the model through a raw pointer, and py_dealloc deletes it.
  as_model(self)->model = model.release();
  // Zero means that no call holds the object, neither shared nor exclusive.
  as_model(self)->borrow = 0;
  return self;
}

// There is no object to borrow yet, so this binds its arguments and guards against exceptions
// itself instead of going through call_method. It receives a tuple and a dict, not the fastcall
// array. The model is complete before the Python object is allocated, so Python code cannot see an
// instance without a model.
PyObject* py_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature sig{"PySmoothedTrie.__new__", kNewParams, 2};
  return guarded(fatal_error_of(type), [&]() -> PyObject* {
    // Value-initialized, so every entry starts as null; a null entry later stands for an argument
    // that was left out.
    std::array<PyObject*, kMaxParams> a{};
    bind_arguments(sig, args, kwargs, a.data());
    const std::uint32_t n = convert_argument("n_gram_max_length", [&] { return to_u32(a[0]); });
    const std::uint64_t root_capacity = convert_argument("root_capacity", [&] { return to_size(a[1]); });
    auto model = std::make_unique<SmoothedTrie>(SmoothedTrie::new_(Corvela::new_(n, root_capacity), std::nullopt));
    return new_object(type, std::move(model));
  });
}

void py_dealloc(PyObject* self) {
  // Read first, because self is gone after tp_free. The type's reference is released last: an
  // instance of a heap type keeps its type alive, and tp_free is still read from the type one line
  // earlier.
  PyTypeObject* type = Py_TYPE(self);
  delete as_model(self)->model;
  type->tp_free(self);
  Py_DECREF(type);
}

// The pattern most methods follow: convert with the GIL held, run the model operation inside
// without_gil on C++ values alone, then build the result with the GIL back. No Python object may
// be touched inside without_gil. While it runs, other threads can call into this same object,
// which is why the borrow is held across the operation.
PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.save", kFilenameParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::string filename = convert_argument("filename", [&] { return to_path(a[0]); });
    without_gil([&] { m.save(filename); });
    return none();
  });
}

// Exclusive, unlike save: the model's content is replaced with the GIL released, and another
// thread reading it meanwhile would see it half changed.
PyObject* load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.load", kFilenameParams, 1};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::string filename = convert_argument("filename", [&] { return to_path(a[0]); });
    without_gil([&] { m.load(filename); });
    return none();
  });
}

// Shared access is enough because the caches are process-wide: memory_usage reaches them through
// CACHE_N, CACHE_C and CACHE_S without naming a model. An exclusive borrow of this one object
// would not keep calls on other models away from them.
PyObject* reset_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.reset_cache", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    without_gil([&] { m.reset_cache(); });
    return none();
  });
}

PyObject* memory_usage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.memory_usage", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    const Corvela& trie = *m.trie();
    // Every part is measured once, into this array, and both the entries and the total are taken
    // from it. The total therefore equals the sum of the reported parts even if other threads grow
    // a cache in the meantime. The array order is also the key order of the dict.
    const std::pair<const char*, std::uint64_t> parts[] = {
        {"trie_levels", trie.bytes()},
        {"key_indexes", key_index_bytes(trie)},
        {"left_extensions", trie.left_extension_bytes()},
        {"node_cache", CACHE_N().bytes()},
        {"count_cache", CACHE_C().bytes()},
        {"smoothing_cache", CACHE_S().bytes()},
        {"thread_scratch", analysis::suffix_scores::thread_scratch_bytes()},
        {"heap_free", memory::heap_free()},
    };
    Ref out = Ref::steal(check(PyDict_New()));
    std::uint64_t total = 0;
    auto put = [&](const char* name, std::uint64_t bytes) {
      // PyDict_SetItemString takes its own reference instead of stealing one, so the Ref has to
      // release ours.
      const Ref value = Ref::steal(check(PyLong_FromUnsignedLongLong(bytes)));
      check_status(PyDict_SetItemString(out.get(), name, value.get()));
    };
    for (const auto& [name, bytes] : parts) {
      put(name, bytes);
      total += bytes;
    }
    // Added after the loop, so it is the last key and is not counted in itself.
    put("total", total);
    return out.release();
  });
}

// Exclusive because the model is rebuilt in place. The arguments are all converted and checked
// before the model is touched, so a bad one leaves the old model as it was.
PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.fit", kFitParams, 3};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // Held until the fit returns: a uint16 array is read in place, not copied.
    const auto tokens = convert_argument("tokens", [&] { return std::make_unique<TokenInput>(a[0]); });
    const std::uint32_t n = convert_argument("n_gram_max_length", [&] { return to_u32(a[1]); });
    const std::uint64_t root_capacity = convert_argument("root_capacity", [&] { return to_size(a[2]); });
    // An optional argument that was left out becomes an empty optional and is passed on like that,
    // so the model applies its own default.
    const auto max_tokens = convert_optional("max_tokens", a[3], to_size);
    const auto smoothing_name = convert_optional("smoothing_name", a[4], to_text);
    // Has to run before the GIL is released, since reporting a name goes through the interpreter.
    // The policy here is warn, while fit_to_file uses refuse for the same check.
    check_smoothing_name(smoothing_name, "smoothing_name", Unknown::warn);
    without_gil([&] { m.fit(tokens->tokens(), n, root_capacity, max_tokens, smoothing_name); });
    return none();
  });
}

PyObject* set_rule_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.set_rule_set", kRuleSetParams, 1};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    std::vector<std::string> rules = convert_argument("rule_set", [&] { return to_text_list(a[0]); });
    // Must come before the next statement, which moves the rules away and leaves the vector
    // without its content.
    check_rule_characters(rules, "rule_set", Unknown::warn);
    m.set_rule_set(std::move(rules));
    return none();
  });
}

// The three generated-ruleset commands: length passed unchanged, then set_rule_set.
template <const std::vector<std::string>& Alphabet>
PyObject* set_ruleset_by_length(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // The alphabet is a template argument that refers to a global, so each instantiation is bound to
  // its own and the lambda can use it without a capture. The signature comes from the wrapper, so
  // that argument errors name the method the caller used.
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::uint32_t length = convert_argument("rule_length", [&] { return to_u32(a[0]); });
    // Replaces the whole rule set, as set_rule_set does. The characters are not checked, because
    // the rules are generated from the alphabet and not taken from the caller.
    m.set_rule_set(_calculate_ruleset(length, Alphabet));
    return none();
  });
}

// The method table takes one function per Python name, so each of the three commands needs a thin
// wrapper of its own, which supplies its signature and its alphabet.
PyObject* set_all_ruleset_by_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.set_all_ruleset_by_length", kRuleLengthParams, 1};
  return set_ruleset_by_length<kFullAlphabet>(sig, self, args, nargs, kwnames);
}

PyObject* set_suffix_ruleset_by_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.set_suffix_ruleset_by_length", kRuleLengthParams, 1};
  return set_ruleset_by_length<kSuffixAlphabet>(sig, self, args, nargs, kwnames);
}

PyObject* set_subgram_ruleset_by_length(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.set_subgram_ruleset_by_length", kRuleLengthParams, 1};
  return set_ruleset_by_length<kSubgramAlphabet>(sig, self, args, nargs, kwnames);
}

PyObject* get_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_count", kRuleParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // A pattern may contain None, as in the documented [None, 1, 2], so it goes through to_pattern
    // and not through the plain token conversion that the history arguments use.
    const RuleContext rule = convert_argument("rule", [&] { return to_pattern(a[0]); });
    const std::uint32_t count = without_gil([&] { return m.get_count(rule); });
    return check(PyLong_FromUnsignedLong(count));
  });
}

PyObject* fit_smoothing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // No argument is required: a call without a name gives an empty optional, and the model chooses
  // the smoothing.
  static constexpr Signature sig{"PySmoothedTrie.fit_smoothing", kSmoothingNameParams, 0};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const auto smoothing_name = convert_optional("smoothing_name", a[0], to_text);
    check_smoothing_name(smoothing_name, "smoothing_name", Unknown::warn);
    without_gil([&] { m.fit_smoothing(smoothing_name); });
    return none();
  });
}

PyObject* debug_cache_sizes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.debug_cache_sizes", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    m.debug_cache_sizes();
    return none();
  });
}

PyObject* get_smoothed_probabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_smoothed_probabilities", kSmoothedParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> history = convert_argument("history", [&] { return to_token_list(a[0]); });
    // Not const, because the rules are moved into the model call below. Left out, they stay an
    // empty optional, and the size check then falls back to the rule set stored in the model.
    auto rule_set = convert_optional("rule_set", a[1], to_text_list);
    if (rule_set) check_rule_characters(*rule_set, "rule_set", Unknown::warn);
    // Has to stand before the query: it reads the rules that the query moves away, and it is meant
    // to fail before any distribution is computed.
    check_list_result_fits(m, history.size(), rule_set ? *rule_set : m.rule_set());
    // The GIL is released for the computation alone. The result is plain C++ data, turned into
    // Python objects on the next line once the GIL is held again.
    RuleDistributions result = without_gil([&] { return m.get_smoothed_probabilities(history, std::move(rule_set)); });
    return distributions_to_python(result);
  });
}

PyObject* get_unsmoothed_probabilities(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_unsmoothed_probabilities", kHistoryParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> history = convert_argument("history", [&] { return to_token_list(a[0]); });
    // There is no rule_set parameter here, so the model's own rules are what the estimate is based
    // on.
    check_list_result_fits(m, history.size(), m.rule_set());
    RuleDistributions result = without_gil([&] { return m.get_unsmoothed_probabilities(history); });
    return distributions_to_python(result);
  });
}

PyObject* count_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.count_nodes", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    const std::vector<std::uint64_t> counts = m.count_nodes();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // The list takes over each new integer. If one cannot be created, check throws and the Ref
      // frees the partly filled list.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(counts[i])));
    }
    return list.release();
  });
}

// A level encoding by name; an omitted argument is plain. Another name raises ValueError listing
// the accepted ones.
model_file::Encoding to_encoding(PyObject* o) {
  // A null pointer is how an argument that was left out arrives. An explicit None is not null and
  // goes on to the text conversion like any other object.
  if (!o) return model_file::Encoding::plain;
  const std::string name = convert_argument("encoding", [&] { return to_text(o); });
  if (const auto e = model_file::encoding_named(name)) return *e;
  PyErr_Format(PyExc_ValueError, "unknown encoding %R: the accepted ones are 'plain' and 'compact'", o);
  // Carries no message: the Python error was set on the line before, and the throw merely unwinds
  // to the method boundary, which returns with that error still set. Throwing it without a Python
  // error set would break this convention.
  throw PythonError{};
}

PyObject* save_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.save_model", kSaveModelParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::string path = convert_argument("path", [&] { return to_path(a[0]); });
    // Resolved before the GIL is released and before the model is asked to write, so an unknown
    // encoding name does not touch the file at path.
    const model_file::Encoding encoding = to_encoding(a[1]);
    without_gil([&] { m.save_model(path, encoding); });
    return none();
  });
}

PyObject* encoding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.encoding", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    const std::string_view name = m.trie()->encoding();
    // A string_view need not end in a zero byte, so the size is passed along with the pointer.
    return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}

// (size, checksum): two integers, as __reduce__ gives them.
model_file::Identity to_identity(PyObject* o) {
  // A list of two numbers is refused as well; reduce writes a tuple, and pickling brings it back
  // as one.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_SetString(PyExc_TypeError, "identity must be a tuple (size, checksum)");
    throw PythonError{};
  }
  // Braces evaluate from left to right, so a bad size is reported before a bad checksum. The tuple
  // items are borrowed references, which the caller's tuple keeps alive.
  return {to_size(PyTuple_GET_ITEM(o, 0)), to_size(PyTuple_GET_ITEM(o, 1))};
}

// A class method: the first argument is the type, and there is no instance whose borrow could be
// taken. It therefore binds and guards by itself, as py_new does, but with the fastcall argument
// form.
PyObject* open_model(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.open", kOpenParams, 1};
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return finish_call(guarded(fatal_error_of(type), [&]() -> PyObject* {
    std::array<PyObject*, kMaxParams> a{};
    bind_arguments(sig, args, nargs, kwnames, a.data());
    const std::string path = convert_argument("path", [&] { return to_path(a[0]); });
    // Left out means false. Any object with a truth value is accepted, not just a bool, and since
    // its __bool__ may raise, the -1 that PyObject_IsTrue returns then goes through check_status
    // before it is compared with 0.
    const bool verify = a[1] && convert_argument("verify", [&] {
                          const int v = PyObject_IsTrue(a[1]);
                          check_status(v);
                          return v != 0;
                        });
    // Converted here but compared with the file inside SmoothedTrie::open. Without an identity the
    // optional is empty.
    const auto identity = convert_optional("identity", a[2], to_identity);
    auto model =
        without_gil([&] { return std::make_unique<SmoothedTrie>(SmoothedTrie::open(path, verify, identity)); });
    return new_object(type, std::move(model));
  }));
}

// Shared access, so other reading calls can go on during the check, which for a model opened from
// a file reads every level section and can take long. That is also why the GIL is released.
PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.verify", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    without_gil([&] { m.verify(); });
    return none();
  });
}

// The JSON text of a metadata dict: str keys, str or int values (bool refused, ints within
// 64 bits), sorted keys so that equal dicts give equal files. None or {} give "" (no metadata).
std::string metadata_text(PyObject* o) {
  // Null arrives from fit_to_file when its optional metadata is left out; set_metadata requires
  // its argument, so there None or {} is the way to clear.
  if (!o || o == Py_None) return {};
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "metadata must be a dict of str to str or int, not %.100s", Py_TYPE(o)->tp_name);
    throw PythonError{};
  }
  if (PyDict_GET_SIZE(o) == 0) return {};
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  // PyDict_Next hands out borrowed references and needs the dict to stay unchanged during the
  // loop. The loop checks every key and value before json sees them, because json.dumps would also
  // accept floats, lists, nested dicts and non-string keys.
  while (PyDict_Next(o, &at, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "metadata keys must be str, not %.100s", Py_TYPE(key)->tp_name);
      throw PythonError{};
    }
    // bool is a subclass of int in Python, so it has to be excluded by name. True then falls to
    // the next branch, is not a str either, and gets the TypeError that names bool.
    if (PyLong_Check(value) && !PyBool_Check(value)) {
      int overflow = 0;
      // Called for its overflow flag alone; the number is thrown away, since json writes the value
      // from the original object. 2**63 - 1 passes, 2**63 sets the flag and is refused, and so is
      // -2**63 - 1.
      PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow) {
        PyErr_Format(PyExc_ValueError, "metadata value of %R is outside 64-bit integers", key);
        throw PythonError{};
      }
    } else if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "metadata value of %R must be str or int, not %.100s", key,
                   Py_TYPE(value)->tp_name);
      throw PythonError{};
    }
  }
  Ref json = Ref::steal(check(PyImport_ImportModule("json")));
  Ref dumps = Ref::steal(check(PyObject_GetAttrString(json.get(), "dumps")));
  Ref call_args = Ref::steal(check(PyTuple_Pack(1, o)));
  // With ensure_ascii off, an é takes its 2 UTF-8 bytes instead of the 6 of an escape. The
  // separators leave out the spaces: {'b': 1, 'a': 'x'} becomes {"a":"x","b":1}, 15 bytes. Sorting
  // cannot fail on mixed key types, as the loop above let through str keys only.
  Ref kwargs = Ref::steal(check(Py_BuildValue("{s:O,s:O,s:(ss)}", "ensure_ascii", Py_False, "sort_keys", Py_True,
                                              "separators", ",", ":")));
  Ref text = Ref::steal(check(PyObject_Call(dumps.get(), call_args.get(), kwargs.get())));
  Py_ssize_t size = 0;
  // The buffer belongs to the text object and lives as long as it does; the return below copies it
  // into a string before the Ref lets go. A lone surrogate has no UTF-8 form, so it fails here
  // with a Python error.
  const char* utf8 = check(PyUnicode_AsUTF8AndSize(text.get(), &size));
  // The limit is on encoded bytes, not characters, and a text of exactly the limit is accepted.
  if (static_cast<std::size_t>(size) > model_file::kMaxMetadataBytes) {
    PyErr_Format(PyExc_ValueError, "metadata takes %zd bytes as JSON, more than %zu", size,
                 model_file::kMaxMetadataBytes);
    throw PythonError{};
  }
  return {utf8, static_cast<std::size_t>(size)};
}

PyObject* set_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.set_metadata", kMetadataParams, 1};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The dict is turned into text completely before the model changes, so a refused dict leaves
    // the earlier metadata in place.
    std::string text = convert_argument("metadata", [&] { return metadata_text(a[0]); });
    m.set_metadata(std::move(text));
    return none();
  });
}

PyObject* metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.metadata", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) -> PyObject* {
    // An empty text means that no metadata is set. It is not valid JSON, so json.loads would raise
    // on it; hence the separate branch.
    if (m.metadata().empty()) return check(PyDict_New());
    Ref json = Ref::steal(check(PyImport_ImportModule("json")));
    Ref text = Ref::steal(check(PyUnicode_DecodeUTF8(m.metadata().data(),
                                                     static_cast<Py_ssize_t>(m.metadata().size()), "strict")));
    // Parsed anew on each call, so a caller who changes the returned dict does not change the
    // model.
    return check(PyObject_CallMethod(json.get(), "loads", "O", text.get()));
  });
}

// Also a class method, with no borrow to take: it makes a new model and returns it as an instance
// of the class.
PyObject* fit_to_file(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.fit_to_file", kFitToFileParams, 5};
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return finish_call(guarded(fatal_error_of(type), [&]() -> PyObject* {
    std::array<PyObject*, kMaxParams> a{};
    bind_arguments(sig, args, nargs, kwnames, a.data());
    const std::string path = convert_argument("path", [&] { return to_path(a[0]); });
    // Held in this scope, so the tokens stay valid through the whole build below, including when
    // they are read in place from an array.
    const auto tokens = convert_argument("tokens", [&] { return std::make_unique<TokenInput>(a[1]); });
    const std::uint32_t n = convert_argument("n_gram_max_length", [&] { return to_u32(a[2]); });
    const std::uint64_t root_capacity = convert_argument("root_capacity", [&] { return to_size(a[3]); });
    const std::uint64_t budget = convert_argument("memory_budget", [&] { return to_size(a[4]); });
    const auto max_tokens = convert_optional("max_tokens", a[5], to_size);
    const auto smoothing_name = convert_optional("smoothing_name", a[6], to_text);
    // Unlike fit, an unknown name is refused, and that happens before the build starts and the
    // output is written.
    check_smoothing_name(smoothing_name, "smoothing_name", Unknown::refuse);
    const model_file::Encoding encoding = to_encoding(a[7]);
    // Validated up front for the same reason: a bad dict should fail at once and not after a long
    // fit.
    const std::string metadata = convert_argument("metadata", [&] { return metadata_text(a[8]); });
    auto model = without_gil([&] {
      // The engine's order differs from the Python one: the budget comes after max_tokens and
      // smoothing_name here, while memory_budget stands before them in the parameter list. Take
      // care when adding an argument.
      return std::make_unique<SmoothedTrie>(SmoothedTrie::fit_to_file(
          path, tokens->tokens(), n, root_capacity, max_tokens, smoothing_name, budget, encoding, metadata));
    });
    return new_object(type, std::move(model));
  }));
}

// The names of the smoothing registry, in its order: callers that offer the choice (the command
// line) read it here instead of restating it. A static method, so no model and no borrow.
PyObject* list_smoothing_kinds(PyObject* /*static: no self*/, PyObject* /*no arguments*/) {
  // No guarded call surrounds this function, so it must not throw PythonError: failures are
  // handled in plain C style, by releasing what was built and returning null with the Python error
  // set.
  const std::span<const SmoothingKindRow> rows = corvela::smoothing_kinds();
  PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(rows.size()));
  if (!names) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* name = PyUnicode_FromStringAndSize(rows[i].name.data(), static_cast<Py_ssize_t>(rows[i].name.size()));
    if (!name) {
      // Releases the names already stored too; the entries still empty are null, which tuple
      // deallocation accepts.
      Py_DECREF(names);
      return nullptr;
    }
    PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);  // steals
  }
  return names;
}

// (PySmoothedTrie.open, (path, False, (size, checksum))) for a model opened from a file and unchanged
// since: the identity makes the unpickled model refuse a file replaced meanwhile. A model that lives
// only in memory has no form another process could rebuild cheaply, so it is refused.
PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.__reduce__", {}, 0};
  // Captures self because the lambda is given only the model, while the class lookup below needs
  // the Python object.
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [self](SmoothedTrie& m, PyObject**) {
    // This test also protects the use of m.source() further down, which is dereferenced without a
    // check of its own.
    if (!m.model_path()) {
      PyErr_SetString(PyExc_TypeError,
                      "cannot pickle a PySmoothedTrie that lives only in memory: save it first with "
                      "save_model(path), then pickle PySmoothedTrie.open(path)");
      throw PythonError{};
    }
    // Looked up on the type, so it comes already bound to the class, and the argument tuple starts
    // with the path.
    Ref open = Ref::steal(check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "open")));
    // Decoded with the filesystem encoding and not as strict UTF-8, because a path may hold bytes
    // that are not valid UTF-8.
    Ref path = Ref::steal(check(
        PyUnicode_DecodeFSDefaultAndSize(m.model_path()->data(), static_cast<Py_ssize_t>(m.model_path()->size()))));
    const model_file::Identity& id = m.source()->identity;
    // Gives (open, (path, False, (size, checksum))), in the order of open's parameters, so that
    // order is part of the pickle format. K writes unsigned 64-bit values, which to_identity must
    // be able to read back in full. O takes its own references, so the Refs can release theirs.
    return check(Py_BuildValue("(O(OO(KK)))", open.get(), path.get(), Py_False,
                               static_cast<unsigned long long>(id.size), static_cast<unsigned long long>(id.checksum)));
  });
}

// ---- the type --------------------------------------------------------------------------------

template <auto F>
PyMethodDef method(const char* name, const char* doc) {
  // The step through void (*)() avoids the compiler's warning about casting between unlike
  // function types, but it also switches off type checking. The flags are what tells the
  // interpreter the real parameters, so F must have the four-parameter fastcall form.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// The type's method descriptors point into this array, so it has to be static and must outlive the
// type. The interpreter reads up to the null entry, so new rows go before it. Class and static
// methods are spelled out because the method helper sets instance-method flags. A row whose
// function does not fit its flags still compiles and fails when called.
PyMethodDef g_methods[] = {
    method<save>("save", kSaveDoc),
    method<load>("load", kLoadDoc),
    method<reset_cache>("reset_cache", kResetCacheDoc),
    method<fit>("fit", kFitDoc),
    method<set_rule_set>("set_rule_set", kSetRuleSetDoc),
    method<set_all_ruleset_by_length>("set_all_ruleset_by_length", kSetAllDoc),
    method<set_suffix_ruleset_by_length>("set_suffix_ruleset_by_length", kSetSuffixDoc),
    method<set_subgram_ruleset_by_length>("set_subgram_ruleset_by_length", kSetSubgramDoc),
    method<get_count>("get_count", kGetCountDoc),
    method<fit_smoothing>("fit_smoothing", kFitSmoothingDoc),
    method<debug_cache_sizes>("debug_cache_sizes", kDebugCacheSizesDoc),
    method<get_smoothed_probabilities>("get_smoothed_probabilities", kSmoothedDoc),
    method<get_unsmoothed_probabilities>("get_unsmoothed_probabilities", kUnsmoothedDoc),
    method<count_nodes>("count_nodes", kCountNodesDoc),
    method<save_model>("save_model", kSaveModelDoc),
    PyMethodDef{"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_model)),
                METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kOpenDoc},
    method<reduce>("__reduce__", kReduceDoc),
    PyMethodDef{"fit_to_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_to_file)),
                METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFitToFileDoc},
    PyMethodDef{"smoothing_kinds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(list_smoothing_kinds)),
                METH_NOARGS | METH_STATIC, kSmoothingKindsDoc},
    method<py::get_rule_set>("get_rule_set", kGetRuleSetDoc),
    method<py::distributions>("distributions", kDistributionsDoc),
    method<py::score>("score", kScoreDoc),
    method<py::perplexity>("perplexity", kPerplexityDoc),
    method<py::top_k>("top_k", kTopKDoc),
    method<py::rule_distances>("rule_distances", kRuleDistancesDoc),
    method<py::closest_rules>("closest_rules", kClosestRulesDoc),
    PyMethodDef{"closest_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::closest_of)),
                METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kClosestOfDoc},
    method<py::get_counts>("get_counts", kGetCountsDoc),
    method<py::fit_shard>("_fit_shard", kFitShardDoc),
    method<py::smoothing_statistics>("_smoothing_statistics", kSmoothingStatisticsDoc),
    method<py::set_smoothing_statistics>("_set_smoothing_statistics", kSetSmoothingStatisticsDoc),
    method<py::smoothing_parameters>("smoothing_parameters", kSmoothingParametersDoc),
    method<py::followers>("_followers", kFollowersDoc),
    method<py::follower_summaries>("_follower_summaries", kFollowerSummariesDoc),
    method<py::adjusted_followers>("_adjusted_followers", kAdjustedFollowersDoc),
    method<py::left_extension_parts>("_left_extension_parts", kLeftExtensionPartsDoc),
    method<py::install_left_extensions>("_install_left_extensions", kInstallLeftExtensionsDoc),
    method<py::score_levels>("_score_levels", kScoreLevelsDoc),
    method<py::combine_levels>("_combine_levels", kCombineLevelsDoc),
    method<py::backoff_contexts>("_backoff_contexts", kBackoffContextsDoc),
    method<py::from_followers>("_from_followers", kFromFollowersDoc),
    method<verify>("verify", kVerifyDoc),
    method<encoding>("encoding", kEncodingDoc),
    method<memory_usage>("memory_usage", kMemoryUsageDoc),
    method<set_metadata>("set_metadata", kSetMetadataDoc),
    method<metadata>("metadata", kMetadataDoc),
    PyMethodDef{nullptr, nullptr, 0, nullptr},
};

// A zero slot ends the list. With neither a traverse slot nor the GC flag, the cyclic collector
// does not track instances, so PyModel must not come to hold references to Python objects that
// could form a cycle.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(py_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE (not subclassable), no dict or weak-reference slot, no tp_init.
PyType_Spec g_spec = {
    .name = "corvela.PySmoothedTrie",
    .basicsize = sizeof(PyModel),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = g_slots,
};

}  // namespace

// Each call makes a new type object, tied to the given module, with object as its base since no
// bases are passed. The Ref takes over the new reference.
Ref create_smoothed_trie_type(PyObject* module) {
  return Ref::steal(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
}

}  // namespace corvela::py
