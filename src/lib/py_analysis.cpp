// The batch analysis methods: argument conversion, numpy results, the interpreter lock released
// while the pool works, and signal checks and progress between chunks.
#include "lib/py_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/batch.hpp"
#include "lib/gil.hpp"
#include "lib/numpy_arrays.hpp"
#include "lib/py_model.hpp"
#include "util/interrupt.hpp"
#include "util/progress.hpp"

namespace corvela::py {

const char kGetRuleSetDoc[] =
    "get_rule_set($self)\n--\n\nThe model's ruleset, in the order the queries use it.\n\n"
    "Returns:\nList[str]: the rules";
const char kDistributionsDoc[] =
    "distributions($self, history, rule_set=None, smoothed=True)\n--\n\n"
    "Next-token distributions of every rule for one history, as one array.\n\n"
    "Args:\nhistory (List[int] or array): token IDs seen so far (uint16)\n"
    "rule_set (Optional[List[str]]): rules, in the order of the rows (default: the model's ruleset)\n"
    "smoothed (bool): smoothed (rescaled to sum 1) or relative frequencies\n\n"
    "Returns:\nnumpy.ndarray: float64, shape (rules, V); the row of a rule longer than the history is NaN";
const char kScoreDoc[] =
    "score($self, tokens, rule_set=None, smoothed=True)\n--\n\n"
    "Probability of every token of a sequence after the tokens before it, per rule.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16), each below the vocabulary size\n"
    "rule_set (Optional[List[str]]): rules, in the order of the columns (default: the model's ruleset)\n"
    "smoothed (bool): smoothed (as the rescaled distributions give it) or relative frequencies\n\n"
    "Returns:\nnumpy.ndarray: float64, shape (len(tokens), rules); NaN where a rule is longer than the history";
const char kPerplexityDoc[] =
    "perplexity($self, tokens, rule, smoothed=True)\n--\n\n"
    "Perplexity of one rule over a token sequence: exp of the mean negative log probability.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16)\nrule (str): the rule\n"
    "smoothed (bool): smoothed or relative frequencies\n\n"
    "Returns:\nfloat: over the positions whose history is at least as long as the rule (NaN if none)";
const char kTopKDoc[] =
    "top_k($self, tokens, k, positions=None, rule_set=None, smoothed=True)\n--\n\n"
    "The k most probable next tokens per rule, at many positions of a sequence.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16)\nk (int): how many tokens per rule\n"
    "positions (Optional[array of int]): history lengths; position p predicts after tokens[:p] "
    "(default: 0 .. len(tokens) - 1)\n"
    "rule_set (Optional[List[str]]): rules (default: the model's ruleset)\n"
    "smoothed (bool): smoothed or relative frequencies\n\n"
    "Returns:\nTuple[numpy.ndarray, numpy.ndarray]: ids (int32) and probabilities (float64), shape "
    "(positions, rules, k), most probable first, ties by lower id; -1 and NaN where a rule is longer "
    "than the history or fewer than k tokens exist";
const char kRuleDistancesDoc[] =
    "rule_distances($self, tokens, positions, reference, rule_set=None, metric='tv', smoothed=True)\n--\n\n"
    "Distance of every rule's distribution to a reference distribution, at many positions.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16)\n"
    "positions (array of int): history lengths; position p uses the history tokens[:p]\n"
    "reference (array): float32 or float64, shape (positions, V), e.g. a neural model's softmax\n"
    "rule_set (Optional[List[str]]): rules (default: the model's ruleset)\n"
    "metric (str): 'tv' (total variation) or 'kl' (KL(reference || rule), nats)\n"
    "smoothed (bool): smoothed or relative frequencies\n\n"
    "Returns:\nnumpy.ndarray: float64, shape (positions, rules); NaN where a rule is longer than the "
    "history. argmin over axis 1 gives each position's closest rule";
const char kGetCountsDoc[] =
    "get_counts($self, patterns)\n--\n\nCounts of many n-gram patterns at once.\n\n"
    "Args:\npatterns (array or List[List[Optional[int]]]): a 2-D integer array with -1 as the "
    "wildcard, or a list of patterns as get_count takes them\n\n"
    "Returns:\nnumpy.ndarray: int64, one count per pattern";

namespace {

constexpr const char* kHistoryRulesParams[] = {"history", "rule_set", "smoothed"};
constexpr const char* kScoreParams[] = {"tokens", "rule_set", "smoothed"};
constexpr const char* kPerplexityParams[] = {"tokens", "rule", "smoothed"};
constexpr const char* kTopKParams[] = {"tokens", "k", "positions", "rule_set", "smoothed"};
constexpr const char* kDistanceParams[] = {"tokens", "positions", "reference", "rule_set", "metric", "smoothed"};
constexpr const char* kPatternsParams[] = {"patterns"};

bool to_flag(PyObject* o) {
  const int v = PyObject_IsTrue(o);
  check_status(v);
  return v != 0;
}

bool smoothed_flag(PyObject* o) {
  return !o || convert_argument("smoothed", [&] { return to_flag(o); });
}

std::vector<std::string> rules_of(const SmoothedTrie& m, PyObject* given) {
  auto rules = convert_optional("rule_set", given, to_text_list);
  return rules ? std::move(*rules) : m.rule_set();
}

// Signal checks and progress between chunks, on the calling thread. The bar appears once a call
// has run for a second, so short calls in a loop draw nothing.
class CallProgress {
 public:
  void operator()(std::uint64_t done, std::uint64_t total) {
    interrupt::check();
    if (!bar_ && std::chrono::steady_clock::now() - start_ > std::chrono::seconds(1)) {
      bar_ = std::make_unique<ProgressBar>(total);
    }
    if (bar_) bar_->set_position(done);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<ProgressBar> bar_;
};

// Runs `work` with the interpreter lock released and progress shown between chunks.
template <class Work>
void run_released(Work&& work) {
  CallProgress progress;
  const analysis::Checkpoint checkpoint = [&](std::uint64_t done, std::uint64_t total) { progress(done, total); };
  without_gil([&] { work(checkpoint); });
}

// Every target token (tokens[t] for t >= 1, and tokens[0] when a rule is empty) must have an entry.
void check_targets(const std::vector<TokenId>& tokens, const std::vector<std::string>& rules, std::uint64_t v) {
  const bool empty_rule = std::any_of(rules.begin(), rules.end(), [](const std::string& r) { return r.empty(); });
  for (std::size_t t = empty_rule ? 0 : 1; t < tokens.size(); ++t) {
    if (tokens[t] >= v) {
      PyErr_Format(PyExc_ValueError,
                   "token id %u at position %zu has no entry in the distributions: the vocabulary size is %llu",
                   static_cast<unsigned>(tokens[t]), t, static_cast<unsigned long long>(v));
      throw PythonError{};
    }
  }
}

[[noreturn]] void refuse_position(long long value, std::uint64_t limit) {
  PyErr_Format(PyExc_ValueError, "position %lld is outside 0 .. %llu (the length of tokens)", value,
               static_cast<unsigned long long>(limit));
  throw PythonError{};
}

[[noreturn]] void refuse_position_type(const char* type_name) {
  PyErr_Format(PyExc_TypeError, "positions must be integers, not %s", type_name);
  throw PythonError{};
}

// History lengths: integers from 0 to `limit`, read strictly. A list or tuple is read element by
// element: each must be an integer (__index__), not a bool, float or str. Anything else is taken as
// an array (numpy.asarray, no copy) of an integer type, read by its strides.
std::vector<std::uint64_t> to_positions(PyObject* o, std::uint64_t limit) {
  std::vector<std::uint64_t> out;
  auto keep = [&](long long value) {
    if (value < 0 || static_cast<unsigned long long>(value) > limit) refuse_position(value, limit);
    out.push_back(static_cast<std::uint64_t>(value));
  };
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const Ref items = Ref::steal(check(PySequence_Fast(o, "positions must be a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      if (PyBool_Check(item) || !PyIndex_Check(item)) refuse_position_type(Py_TYPE(item)->tp_name);
      const Ref index = Ref::steal(check(PyNumber_Index(item)));
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (value == -1 && PyErr_Occurred()) throw PythonError{};
      if (overflow != 0) {
        PyErr_Format(PyExc_ValueError, "position %R is outside 0 .. %llu (the length of tokens)", index.get(),
                     static_cast<unsigned long long>(limit));
        throw PythonError{};
      }
      keep(value);
    }
    return out;
  }
  const StridedArray array(o);
  if (array.kind() != StridedArray::Kind::signed_integer && array.kind() != StridedArray::Kind::unsigned_integer) {
    PyErr_Format(PyExc_TypeError, "positions must be integers, not an array of %s", array.dtype_name().c_str());
    throw PythonError{};
  }
  if (array.ndim() != 1) {
    PyErr_SetString(PyExc_ValueError, "positions must be one-dimensional");
    throw PythonError{};
  }
  out.reserve(array.shape(0));
  for (std::uint64_t i = 0; i < array.shape(0); ++i) {
    keep(array.integer_at(static_cast<std::int64_t>(i) * array.stride(0)));
  }
  return out;
}

std::vector<std::uint64_t> all_positions(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

}  // namespace

// Patterns from a 2-D integer array of any strides (-1: wildcard) or a sequence of patterns. A
// 2-D array of another element type (floats, bools) is refused rather than converted.
std::vector<RuleContext> to_patterns(PyObject* o) {
  std::vector<RuleContext> out;
  Py_buffer probe;
  if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &probe, PyBUF_RECORDS_RO) == 0) {
    const int ndim = probe.ndim;
    PyBuffer_Release(&probe);
    if (ndim == 2) {
      const StridedArray array(o);
      if (array.kind() != StridedArray::Kind::signed_integer &&
          array.kind() != StridedArray::Kind::unsigned_integer) {
        PyErr_Format(PyExc_TypeError, "patterns must be an array of integers (-1: wildcard), not of %s",
                     array.dtype_name().c_str());
        throw PythonError{};
      }
      const std::uint64_t rows = array.shape(0), cols = array.shape(1);
      out.resize(rows);
      for (std::uint64_t i = 0; i < rows; ++i) {
        out[i].reserve(cols);
        for (std::uint64_t j = 0; j < cols; ++j) {
          const std::int64_t x = array.integer_at(static_cast<std::int64_t>(i) * array.stride(0) +
                                                  static_cast<std::int64_t>(j) * array.stride(1));
          if (x < -1 || x > 0xFFFF) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw PythonError{};
          }
          out[i].push_back(x < 0 ? std::nullopt : std::optional<TokenId>(static_cast<TokenId>(x)));
        }
      }
      return out;
    }
  } else {
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list; pass a list, tuple or other sequence");
    throw PythonError{};
  }
  Ref items = Ref::steal(PySequence_Fast(o, "patterns must be a 2-D integer array or a sequence of patterns"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_pattern(PySequence_Fast_GET_ITEM(items.get(), i)));
  return out;
}

PyObject* get_rule_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_rule_set", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.rule_set().size())));
    for (std::size_t i = 0; i < m.rule_set().size(); ++i) {
      const std::string& r = m.rule_set()[i];
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "surrogateescape")));
    }
    return list.release();
  });
}

PyObject* distributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.distributions", kHistoryRulesParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> history = convert_argument("history", [&] { return to_token_list(a[0]); });
    const std::vector<std::string> rules = rules_of(m, a[1]);
    const bool smoothed = smoothed_flag(a[2]);
    const std::uint64_t v = m.trie()->vocabulary_size();
    check_result_fits(rules.size() * v * sizeof(double));
    NewArray out({rules.size(), v}, "float64");
    const std::span<double> data = out.data<double>();
    run_released(
        [&](const analysis::Checkpoint& cp) { analysis::distributions(m, history, rules, smoothed, data, cp); });
    return out.release();
  });
}

PyObject* score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.score", kScoreParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const std::vector<std::string> rules = rules_of(m, a[1]);
    const bool smoothed = smoothed_flag(a[2]);
    check_targets(tokens, rules, m.trie()->vocabulary_size());
    check_result_fits(tokens.size() * rules.size() * sizeof(double));
    NewArray out({tokens.size(), rules.size()}, "float64");
    const std::span<double> data = out.data<double>();
    run_released([&](const analysis::Checkpoint& cp) { analysis::score(m, tokens, rules, smoothed, data, cp); });
    return out.release();
  });
}

PyObject* perplexity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.perplexity", kPerplexityParams, 2};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const std::vector<std::string> rules{convert_argument("rule", [&] { return to_text(a[1]); })};
    const bool smoothed = smoothed_flag(a[2]);
    check_targets(tokens, rules, m.trie()->vocabulary_size());
    check_result_fits(tokens.size() * sizeof(double));
    std::vector<double> p(tokens.size());
    run_released([&](const analysis::Checkpoint& cp) { analysis::score(m, tokens, rules, smoothed, p, cp); });
    // Mean negative log probability over the answered positions, summed in position order.
    double sum = 0.0;
    std::uint64_t n = 0;
    for (const double x : p) {
      if (std::isnan(x)) continue;
      sum -= std::log(x);
      ++n;
    }
    return check(PyFloat_FromDouble(n == 0 ? std::nan("") : std::exp(sum / static_cast<double>(n))));
  });
}

PyObject* top_k(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.top_k", kTopKParams, 2};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const std::uint32_t k = convert_argument("k", [&] { return to_u32(a[1]); });
    if (k == 0) {
      PyErr_SetString(PyExc_ValueError, "k must be at least 1");
      throw PythonError{};
    }
    const std::vector<std::uint64_t> positions =
        a[2] && a[2] != Py_None ? to_positions(a[2], tokens.size()) : all_positions(tokens.size());
    const std::vector<std::string> rules = rules_of(m, a[3]);
    const bool smoothed = smoothed_flag(a[4]);
    const std::uint64_t cells = positions.size() * rules.size() * k;
    check_result_fits(cells * (sizeof(double) + sizeof(std::int32_t)));
    NewArray ids({positions.size(), rules.size(), k}, "int32");
    NewArray probs({positions.size(), rules.size(), k}, "float64");
    const std::span<std::int32_t> id_data = ids.data<std::int32_t>();
    const std::span<double> p_data = probs.data<double>();
    run_released([&](const analysis::Checkpoint& cp) {
      analysis::top_k(m, tokens, positions, rules, k, smoothed, id_data, p_data, cp);
    });
    return pair_of(ids, probs);
  });
}

PyObject* rule_distances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.rule_distances", kDistanceParams, 3};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const std::vector<std::uint64_t> positions = to_positions(a[1], tokens.size());
    // float32 and float64 are read in place by their strides (any order, no copy); anything else
    // is converted to float64.
    const StridedArray given(a[2]);
    const bool in_place = given.kind() == StridedArray::Kind::floating && given.ndim() == 2 &&
                          (given.itemsize() == 4 || given.itemsize() == 8);
    std::optional<ArrayView> converted;
    if (!in_place) converted.emplace(a[2], "float64");
    const std::vector<std::uint64_t> shape =
        in_place ? std::vector<std::uint64_t>{given.shape(0), given.shape(1)} : converted->shape();
    const std::uint64_t v = m.trie()->vocabulary_size();
    if (shape.size() != 2 || shape[0] != positions.size() || shape[1] != v) {
      PyErr_Format(PyExc_ValueError, "reference must have shape (%zu, %llu): one distribution per position",
                   positions.size(), static_cast<unsigned long long>(v));
      throw PythonError{};
    }
    const analysis::Reference ref =
        in_place ? analysis::Reference{given.base(), given.itemsize() == 4, given.stride(0), given.stride(1)}
                 : analysis::Reference{static_cast<const char*>(converted->data()), false,
                                       static_cast<std::int64_t>(v * sizeof(double)), sizeof(double)};
    const auto bad = without_gil([&] { return analysis::first_invalid_row(ref, positions.size(), v); });
    if (bad) {
      const double x = ref.value(bad->first, bad->second);
      PyErr_Format(PyExc_ValueError,
                   "reference row %llu holds %s at column %llu: each row must be a distribution of finite, "
                   "non-negative numbers",
                   static_cast<unsigned long long>(bad->first),
                   std::isnan(x) ? "NaN" : std::isinf(x) ? "an infinite value" : "a negative value",
                   static_cast<unsigned long long>(bad->second));
      throw PythonError{};
    }
    const std::vector<std::string> rules = rules_of(m, a[3]);
    analysis::Metric metric = analysis::Metric::total_variation;
    if (a[4] && a[4] != Py_None) {
      const std::string name = convert_argument("metric", [&] { return to_text(a[4]); });
      if (name == "kl") {
        metric = analysis::Metric::kl_divergence;
      } else if (name != "tv") {
        PyErr_Format(PyExc_ValueError, "metric must be 'tv' or 'kl', not '%s'", name.c_str());
        throw PythonError{};
      }
    }
    const bool smoothed = smoothed_flag(a[5]);
    check_result_fits(positions.size() * rules.size() * sizeof(double));
    NewArray out({positions.size(), rules.size()}, "float64");
    const std::span<double> data = out.data<double>();
    run_released([&](const analysis::Checkpoint& cp) {
      analysis::distances(m, tokens, positions, rules, ref, metric, smoothed, data, cp);
    });
    return out.release();
  });
}

PyObject* get_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_counts", kPatternsParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<RuleContext> patterns = convert_argument("patterns", [&] { return to_patterns(a[0]); });
    NewArray out({patterns.size()}, "int64");
    const std::span<std::int64_t> data = out.data<std::int64_t>();
    run_released([&](const analysis::Checkpoint& cp) { analysis::counts(m, patterns, data, cp); });
    return out.release();
  });
}

}  // namespace corvela::py
