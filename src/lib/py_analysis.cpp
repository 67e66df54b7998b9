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
#include "analysis/distances.hpp"
#include "analysis/point_model.hpp"
#include "followers/followers.hpp"
#include "lib/gil.hpp"
#include "lib/numpy_arrays.hpp"
#include "lib/py_model.hpp"
#include "smoothing/kernel.hpp"
#include "trie/trie_caches.hpp"
#include "smoothing/smoothing.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"
#include "util/progress.hpp"

namespace corvela::py {

// CPython reads the text before the "--" line as the method's signature: it goes to
// __text_signature__, where help() and inspect.signature find it, and the rest becomes __doc__.
// Each of these strings therefore has to keep the name, the bracketed parameters and the exact
// "\n--\n\n" marker, or the signature line turns into ordinary doc text. Names, order and defaults
// are written by hand and have to follow the parameter arrays and the defaults applied in the
// method bodies below.
const char kGetRuleSetDoc[] =
    "get_rule_set($self)\n--\n\nThe model's ruleset, in the order the queries use it.\n\n"
    "Returns:\nList[str]: the rules";
// The row order promised here comes from `rules_of`: the rules are handed on in the order given,
// and row i of the result belongs to rule i, duplicates included.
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
    "Returns:\nfloat: over the positions whose history is at least as long as the rule (NaN if none); "
    "infinite, with a RuntimeWarning naming how many positions, where the rule gives a token probability 0";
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
// Three defaults stated here are applied in `parse_distance_call` and in the initial values of
// `DistanceCall`: 'tv', smoothed and renormalize. A change to one of them has to be made in both
// places.
const char kRuleDistancesDoc[] =
    "rule_distances($self, tokens, positions, reference, rule_set=None, metric='tv', smoothed=True, "
    "renormalize=True)\n--\n\n"
    "Distance of every rule's distribution to a reference distribution, at many positions.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16)\n"
    "positions (array of int): history lengths; position p uses the history tokens[:p]\n"
    "reference (array): float16, float32 or float64, shape (positions, V), e.g. a neural model's softmax\n"
    "rule_set (Optional[List[str]]): rules (default: the model's ruleset)\n"
    "metric (str): 'tv' (total variation) or 'kl' (KL(reference || rule), nats)\n"
    "smoothed (bool): smoothed or relative frequencies\n"
    "renormalize (bool): a row whose sum differs from 1 by more than 1e-6 (float16 rows: up to 4e-4) is "
    "compared as the row divided by its sum; False compares every row as given\n\n"
    "Returns:\nnumpy.ndarray: float64, shape (positions, rules); NaN where a rule is longer than the "
    "history. Each equals the distance computed from distributions() within max(1e-9 relative, 1e-10); "
    "closest_of() picks each position's closest rule with the tolerance closest_rules uses";
const char kClosestRulesDoc[] =
    "closest_rules($self, tokens, positions, reference, rule_set=None, metric='tv', smoothed=True, "
    "tie_break='first', return_ties=False, renormalize=True)\n--\n\n"
    "The rule closest to a reference distribution at each position, and whether it predicts the same "
    "token.\n\n"
    "Args:\ntokens (List[int] or array): token IDs (uint16)\n"
    "positions (array of int): history lengths; position p uses the history tokens[:p]\n"
    "reference (array): float16, float32 or float64, shape (positions, V), e.g. a neural model's softmax\n"
    "rule_set (Optional[List[str]]): rules (default: the model's ruleset)\n"
    "metric (str): 'tv' (total variation) or 'kl' (KL(reference || rule), nats)\n"
    "smoothed (bool): smoothed or relative frequencies\n"
    "tie_break (str): which of the rules within the tolerance of the minimum distance (max(1e-9 "
    "relative, 1e-10)) wins: 'first' in ruleset order, 'longest' or 'shortest' rule (then the first)\n"
    "return_ties (bool): also return, per position, how many rules are within that tolerance\n"
    "renormalize (bool): as for rule_distances\n\n"
    "Returns:\nTuple[numpy.ndarray, ...]: per position the index of the chosen rule in the rule set (int64; "
    "-1 where no rule is answered), its distance (float64; NaN there) and whether that rule's most probable "
    "token equals the reference row's argmax (bool; ties by lower id in both); with return_ties, a fourth "
    "array (int64): the number of tied rules (0 where no rule is answered)";
// The first parameter is $type rather than $self because the method receives the class: it needs
// no fitted model, only the distances and the rules of their columns.
const char kClosestOfDoc[] =
    "closest_of($type, distances, rule_set, tie_break='first')\n--\n\n"
    "Static: each position's closest rule from rule_distances' result, as closest_rules picks it.\n\n"
    "Args:\ndistances (array): float64, shape (positions, rules): rule_distances' result (NaN: not answered)\n"
    "rule_set (List[str]): the rules of its columns, in order (their lengths break ties)\n"
    "tie_break (str): 'first', 'longest' or 'shortest', as for closest_rules\n\n"
    "Returns:\nTuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]: per position the index of the chosen rule "
    "(int64; -1 where none is answered), its distance (float64; NaN there) and the number of rules within "
    "max(1e-9 relative, 1e-10) of the minimum (int64; 0 there)";
const char kBackoffContextsDoc[] =
    "_backoff_contexts($self, tokens, positions=None, rule_set=None, smoothed=True, targets=False)\n--\n\n"
    "The distinct contexts whose followers the queries of these positions read: every rule's context "
    "and, smoothed, each of its shorter contexts down to the empty one (for _from_followers).\n\nArgs:\n"
    "tokens (List[int] or array): token IDs (uint16)\n"
    "positions (Optional[array of int]): history lengths (default: 0 .. len(tokens) - 1, as score uses)\n"
    "rule_set (Optional[List[str]]): rules (default: the model's ruleset)\n"
    "smoothed (bool): smoothed or relative frequencies\n"
    "targets (bool): also the tokens a score reads of each context's followers\n\n"
    "Returns:\nTuple[numpy.ndarray, numpy.ndarray]: patterns (int64, (contexts, width), -1 for a wildcard "
    "and after the context's end) and lengths (int64); with targets, also target offsets (int64, contexts + 1) "
    "and the target tokens (uint16, ascending per context), or None and None where follower summaries "
    "cannot serve this model's scores";
// The positional meaning of several arguments shifts with `operation`: 'distributions' reads its
// history from `tokens`, and 'perplexity' takes its single rule from `rule_set`. `from_followers`
// does this mapping when it calls the shared bodies.
const char kFromFollowersDoc[] =
    "_from_followers($self, followers, operation, tokens, positions=None, rule_set=None, smoothed=True, k=None, "
    "reference=None, metric=None, renormalize=True)\n--\n\n"
    "A query answered with the followers of its contexts given rather than read from the trie (the "
    "followers of a sharded model, merged over its shards); this model gives the smoothing and V.\n\nArgs:\n"
    "followers (tuple): (patterns, lengths, offsets, keys, counts, classes): the contexts as "
    "_backoff_contexts gives them; context i's followers are entries offsets[i] to offsets[i + 1] of keys "
    "(ascending token ids), counts (summed counts) and classes (bits as _followers gives them); for "
    "'score' and 'perplexity' also (statistics, kept) as _follower_summaries gives them, a context's "
    "statistics row starting with -1 where its followers are given whole\n"
    "operation (str): 'score', 'perplexity', 'top_k', 'rule_distances' or 'distributions'; the other "
    "arguments are those of that method (tokens is the history for 'distributions', rule_set holds the one "
    "rule of 'perplexity')\n\n"
    "Returns:\nwhat the named method returns";
const char kGetCountsDoc[] =
    "get_counts($self, patterns)\n--\n\nCounts of many n-gram patterns at once.\n\n"
    "Args:\npatterns (array or List[List[Optional[int]]]): a 2-D integer array with -1 as the "
    "wildcard, or a list of patterns as get_count takes them\n\n"
    "Returns:\nnumpy.ndarray: int64, one count per pattern";

namespace {

// The position of a name in these arrays is the index its value has in the argument array `a` of
// the method bodies: here a[0] is the history, a[1] the rule set and a[2] the smoothed flag.
// Inserting or moving a name means renumbering every a[i] that reads it. The number at the end of
// each `Signature` is how many leading parameters must be given.
constexpr const char* kHistoryRulesParams[] = {"history", "rule_set", "smoothed"};
constexpr const char* kScoreParams[] = {"tokens", "rule_set", "smoothed"};
constexpr const char* kPerplexityParams[] = {"tokens", "rule", "smoothed"};
constexpr const char* kTopKParams[] = {"tokens", "k", "positions", "rule_set", "smoothed"};
constexpr const char* kDistanceParams[] = {"tokens", "positions", "reference", "rule_set", "metric", "smoothed",
                                           "renormalize"};
// The first six slots match those of `kDistanceParams`, but tie_break and return_ties come before
// renormalize, which is therefore a[8] here and a[6] there.
constexpr const char* kClosestParams[] = {"tokens", "positions", "reference", "rule_set", "metric", "smoothed",
                                          "tie_break", "return_ties", "renormalize"};
constexpr const char* kClosestOfParams[] = {"distances", "rule_set", "tie_break"};
constexpr const char* kPatternsParams[] = {"patterns"};
constexpr const char* kBackoffContextsParams[] = {"tokens", "positions", "rule_set", "smoothed", "targets"};
// The union of the parameters of all operations. Slots 6 to 9 (k, reference, metric, renormalize)
// are read only by the operations that use them, so a call for 'score' may leave them out.
constexpr const char* kFromFollowersParams[] = {"followers", "operation", "tokens", "positions", "rule_set",
                                                "smoothed", "k", "reference", "metric", "renormalize"};

bool to_flag(PyObject* o) {
  // Truth testing can run Python code and fail, as it does for a numpy array of several elements;
  // the result is then -1. The status is checked before the comparison, since -1 != 0 would
  // otherwise count as true with an exception still set.
  const int v = PyObject_IsTrue(o);
  check_status(v);
  return v != 0;
}

bool smoothed_flag(PyObject* o) {
  // A null pointer means the argument was not passed and gives true. A passed value goes by its
  // truth, so an explicit None means relative frequencies here, unlike `renormalize`, where None
  // means the default.
  return !o || convert_argument("smoothed", [&] { return to_flag(o); });
}

// The rules of a call. Rules with a wildcard read the trie's left extensions: made here, on the
// calling thread, when the model has none yet (a model fitted in memory, or a file written
// without them), so that the build's log lines reach Python (a pool thread logs nothing) and it
// runs once, in parallel, before the call's own work, with the interpreter lock released.
std::vector<std::string> rules_of(const SmoothedTrie& m, PyObject* given) {
  // An empty optional stands for "use the model's ruleset". Only rules that the caller gave go
  // through the character check.
  auto rules = convert_optional("rule_set", given, to_text_list);
  if (rules) check_rule_characters(*rules, "rule_set", Unknown::refuse);
  std::vector<std::string> out = rules ? std::move(*rules) : m.rule_set();
  // One rule with '*' anywhere is enough to need the left extensions; a set without wildcards
  // skips the build and its cost.
  if (std::any_of(out.begin(), out.end(), [](const std::string& r) { return r.find('*') != std::string::npos; })) {
    // The returned value is dropped because the call is made for its side effect: the trie has its
    // extensions ready before the pool's threads ask for them.
    without_gil([&] { static_cast<void>(m.trie()->left_extensions()); });
  }
  return out;
}

// Signal checks and progress between chunks, on the calling thread. The bar appears once a call
// has run for a second, so short calls in a loop draw nothing.
class CallProgress {
 public:
  // Runs as the checkpoint of a batch call. The interrupt check comes first, so a call that is to
  // stop throws from here before anything is drawn. The bar is made at most once, at the first
  // checkpoint more than a second after the start, with the total given at that moment; from then
  // on each checkpoint moves it to `done`.
  void operator()(std::uint64_t done, std::uint64_t total) {
    interrupt::check();
    if (!bar_ && std::chrono::steady_clock::now() - start_ > std::chrono::seconds(1)) {
      bar_ = std::make_unique<ProgressBar>(total);
    }
    if (bar_) bar_->set_position(done);
  }

 private:
  // Taken when the object is built, which `run_released` does just before the work starts, so
  // argument conversion does not count towards the one second. The steady clock keeps a change of
  // the system time from affecting it.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<ProgressBar> bar_;
};

// What the process-wide caches keep after a batch call, each: a later call's share of what this one
// made (the count maps and node lists of wildcard contexts, whole rows), while the memory a call
// leaves behind stays bounded (3 x 64 MiB) whatever the caches' own bounds (1 GiB each).
constexpr std::size_t kKeptCacheBytes = std::size_t{64} << 20;

// The freed heap a call may leave with the allocator: more is given back to the system. Less is
// kept for the next call, which would otherwise fault in and zero the same pages again (a tenth
// of a wide distance call's time).
constexpr std::uint64_t kKeptFreeHeap = std::uint64_t{256} << 20;

// After a call that ran long enough to have filled them: the caches trimmed to what is kept and,
// when the allocator then holds more than kKeptFreeHeap freed (gigabytes after a wide call), the
// freed heap given back to the system.
void release_call_memory(std::chrono::steady_clock::duration took) {
  // Calls under 100 ms leave the caches and the heap alone, so a loop of small queries does not
  // pay for trimming each time and keeps its cached entries.
  if (took < std::chrono::milliseconds(100)) return;
  CACHE_N().trim(kKeptCacheBytes);
  CACHE_C().trim(kKeptCacheBytes);
  CACHE_S().trim(kKeptCacheBytes);
  // The free heap is measured after the three trims because the entries they drop add to it. With
  // 300 MiB freed the heap is trimmed, with 200 MiB it stays with the allocator for the next call.
  if (memory::heap_free() > kKeptFreeHeap) memory::trim();
}

// Runs `work` with the interpreter lock released and progress shown between chunks.
template <class Work>
void run_released(Work&& work) {
  // Lives on the stack of the calling thread and is captured by reference in the checkpoint, which
  // is valid because `work` has to be finished when `without_gil` returns.
  CallProgress progress;
  const analysis::Checkpoint checkpoint = [&](std::uint64_t done, std::uint64_t total) { progress(done, total); };
  const auto start = std::chrono::steady_clock::now();
  // A destructor does the clean-up so that it also happens when the work throws, for instance on
  // an interrupt: a stopped call may have filled the caches as much as a completed one. It is
  // declared after `progress` and so runs before the progress bar is destroyed.
  struct Release {
    std::chrono::steady_clock::time_point start;
    ~Release() { release_call_memory(std::chrono::steady_clock::now() - start); }
  } release{start};
  // Whatever runs inside must not touch Python objects, since the interpreter lock is not held.
  // The callers therefore convert all arguments to C++ values and take plain spans of their result
  // arrays before they come here.
  without_gil([&] { work(checkpoint); });
}

// Every target token (tokens[t] for t >= 1, and tokens[0] when a rule is empty) must have an entry.
void check_targets(const std::vector<TokenId>& tokens, const std::vector<std::string>& rules, std::uint64_t v) {
  // At position 0 the history is empty, so only an empty rule is answered there. With v = 5 and
  // tokens {9, 2}, a set of one-character rules starts at t = 1 and accepts the call, as nothing
  // reads an entry for 9; add the empty rule and t starts at 0, where 9 is refused.
  const bool empty_rule = std::any_of(rules.begin(), rules.end(), [](const std::string& r) { return r.empty(); });
  for (std::size_t t = empty_rule ? 0 : 1; t < tokens.size(); ++t) {
    // Valid ids are 0 .. v - 1, so an id equal to v is refused too. Without this check a score
    // would ask for the probability of a token that has no place in the distribution.
    if (tokens[t] >= v) {
      PyErr_Format(PyExc_ValueError,
                   "token id %u at position %zu has no entry in the distributions: the vocabulary size is %llu",
                   static_cast<unsigned>(tokens[t]), t, static_cast<unsigned long long>(v));
      throw PythonError{};
    }
  }
}

// Reached from `keep` with values that fit in 64 bits; larger Python integers are reported
// separately in `to_positions`. Marked noreturn because it leaves by throwing in every case, so
// callers need no code after it.
[[noreturn]] void refuse_position(long long value, std::uint64_t limit) {
  PyErr_Format(PyExc_ValueError, "position %lld is outside 0 .. %llu (the length of tokens)", value,
               static_cast<unsigned long long>(limit));
  throw PythonError{};
}

// Serves the list and tuple path, where the type of the single offending element can be named; the
// array path reports its element type as a whole instead.
[[noreturn]] void refuse_position_type(const char* type_name) {
  PyErr_Format(PyExc_TypeError, "positions must be integers, not %s", type_name);
  throw PythonError{};
}

// History lengths: integers from 0 to `limit`, read strictly. A list or tuple is read element by
// element: each must be an integer (__index__), not a bool, float or str. Anything else is taken as
// an array (numpy.asarray, no copy) of an integer type, read by its strides.
std::vector<std::uint64_t> to_positions(PyObject* o, std::uint64_t limit) {
  std::vector<std::uint64_t> out;
  // The negative test comes first so that the cast to unsigned only sees values it preserves. The
  // limit itself is allowed, since a position is a length and not an index: with three tokens, 0
  // to 3 are accepted (3 uses the whole sequence as history) and 4 is refused.
  auto keep = [&](long long value) {
    if (value < 0 || static_cast<unsigned long long>(value) > limit) refuse_position(value, limit);
    out.push_back(static_cast<std::uint64_t>(value));
  };
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // For a list or tuple this returns the same object with one more reference, so nothing is
    // copied.
    const Ref items = Ref::steal(check(PySequence_Fast(o, "positions must be a sequence")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      // bool is a subclass of int and does have __index__, so it needs its own test. Floats and
      // strings have no __index__ and fail the second test, while numpy's integer scalars pass.
      if (PyBool_Check(item) || !PyIndex_Check(item)) refuse_position_type(Py_TYPE(item)->tp_name);
      const Ref index = Ref::steal(check(PyNumber_Index(item)));
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // -1 is ambiguous: it is returned for a real -1, for an error and for an overflow. Only the
      // error sets an exception and is passed on here; the overflow is handled next, and a real -1
      // goes to `keep`, which refuses it as out of range.
      if (value == -1 && PyErr_Occurred()) throw PythonError{};
      // A value such as 2**70 does not fit in `value`, which then holds -1. The message therefore
      // prints the Python integer itself with %R, so the user sees the number that was passed.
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
  // The element type is judged even when the array is empty: an empty float array is refused,
  // whereas an empty list took the branch above and gave no positions.
  if (array.kind() != StridedArray::Kind::signed_integer && array.kind() != StridedArray::Kind::unsigned_integer) {
    PyErr_Format(PyExc_TypeError, "positions must be integers, not an array of %s", array.dtype_name().c_str());
    throw PythonError{};
  }
  // Has to precede shape(0) and stride(0): an array of zero dimensions has no such entries.
  if (array.ndim() != 1) {
    PyErr_SetString(PyExc_ValueError, "positions must be one-dimensional");
    throw PythonError{};
  }
  out.reserve(array.shape(0));
  for (std::uint64_t i = 0; i < array.shape(0); ++i) {
    // The offset is in bytes from the first element and the stride may be negative. For a reversed
    // int64 array the stride is -8, and element 2 is read at -16. Unsigned values beyond the
    // signed range arrive as INT64_MAX, which `keep` refuses as larger than any sequence length.
    keep(array.integer_at(static_cast<std::int64_t>(i) * array.stride(0)));
  }
  return out;
}

// The default positions 0 .. n - 1, one for each token to be predicted from those before it.
// Position n, which would predict after the last token, has to be asked for explicitly; an empty
// sequence gives no positions.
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
  // The first view is opened only to learn the number of dimensions and is released at once;
  // `StridedArray` then opens its own. Buffers that are not two-dimensional, such as a 1-D array,
  // fall through and are tried as a sequence of patterns.
  if (PyObject_CheckBuffer(o) && PyObject_GetBuffer(o, &probe, PyBUF_RECORDS_RO) == 0) {
    const int ndim = probe.ndim;
    PyBuffer_Release(&probe);
    if (ndim == 2) {
      const StridedArray array(o);
      // Floats are not truncated to ids, and bools are not taken as 0 and 1: both would give
      // plausible counts for patterns the caller did not mean.
      if (array.kind() != StridedArray::Kind::signed_integer &&
          array.kind() != StridedArray::Kind::unsigned_integer) {
        PyErr_Format(PyExc_TypeError, "patterns must be an array of integers (-1: wildcard), not of %s",
                     array.dtype_name().c_str());
        throw PythonError{};
      }
      // Each row becomes one pattern of exactly `cols` elements, because -1 is a wildcard here and
      // not padding. Shorter patterns can be mixed with longer ones only by passing a sequence.
      const std::uint64_t rows = array.shape(0), cols = array.shape(1);
      out.resize(rows);
      for (std::uint64_t i = 0; i < rows; ++i) {
        out[i].reserve(cols);
        for (std::uint64_t j = 0; j < cols; ++j) {
          // Both offsets are in bytes, so transposed, sliced and reversed arrays are read
          // correctly without a contiguous copy.
          const std::int64_t x = array.integer_at(static_cast<std::int64_t>(i) * array.stride(0) +
                                                  static_cast<std::int64_t>(j) * array.stride(1));
          // Checked before the cast to a 16-bit id, where 65536 would wrap to 0 and silently count
          // another token. Unsigned 64-bit values above the signed range come back as INT64_MAX
          // and are refused here as well.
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
    // A failed buffer request leaves an exception set. It is dropped because the object may still
    // be a valid sequence, and returning a result with an exception pending is an error in
    // CPython.
    PyErr_Clear();
  }
  // A str is itself a sequence, of its characters, so PySequence_Fast would accept it and the
  // complaint would come later, about a single character.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list; pass a list, tuple or other sequence");
    throw PythonError{};
  }
  Ref items = Ref::steal(PySequence_Fast(o, "patterns must be a 2-D integer array or a sequence of patterns"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  // `out` is still empty here, as the array branch either returned or threw. The items are
  // borrowed from `items`, which keeps them alive during the loop; patterns may differ in length.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_pattern(PySequence_Fast_GET_ITEM(items.get(), i)));
  return out;
}

PyObject* get_rule_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_rule_set", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    // The list is created at its final length with empty slots, and PyList_SET_ITEM hands each new
    // string over to it. If a decode fails midway, the list is released with some slots still
    // null, which CPython's lists allow.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.rule_set().size())));
    for (std::size_t i = 0; i < m.rule_set().size(); ++i) {
      const std::string& r = m.rule_set()[i];
      // surrogateescape maps bytes that are not valid UTF-8 to lone surrogates instead of failing,
      // so a ruleset with such bytes can still be returned.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "surrogateescape")));
    }
    return list.release();
  });
}

namespace {

// The bodies of the query methods, shared by the model's own methods (followers from its trie)
// and from_followers (followers from a table handed in).

PyObject* distributions_of(SmoothedTrie& m, PyObject* history_arg, PyObject* rule_set, PyObject* smoothed_arg,
                           const FollowerTable* table) {
  // All the query bodies keep this order: convert and check the arguments with the interpreter
  // lock held, check the size of the result, allocate it, then compute with the lock released. Bad
  // arguments thus fail before memory is taken or the pool starts.
  const std::vector<TokenId> history = convert_argument("history", [&] { return to_token_list(history_arg); });
  const std::vector<std::string> rules = rules_of(m, rule_set);
  const bool smoothed = smoothed_flag(smoothed_arg);
  const std::uint64_t v = m.trie()->vocabulary_size();
  // Ten rules over a vocabulary of 50257 need 10 * 50257 * 8 = 4020560 bytes. The check stands
  // before the allocation because numpy.empty can succeed for memory the system cannot back, and
  // the failure would then come while the threads write to it.
  check_result_fits(rules.size() * v * sizeof(double));
  NewArray out({rules.size(), v}, "float64");
  // The span points straight into the numpy array, so the threads fill the result in place and
  // nothing is copied at the end. It is valid until `out.release()` gives the buffer back, which
  // has to come after the work.
  const std::span<double> data = out.data<double>();
  run_released([&](const analysis::Checkpoint& cp) {
    // `table` is null when called for the model's own method; the followers are then read from its
    // trie.
    analysis::distributions(m, history, rules, smoothed, data, cp, table);
  });
  return out.release();
}

PyObject* score_of(SmoothedTrie& m, PyObject* tokens_arg, PyObject* rule_set, PyObject* smoothed_arg,
                   const FollowerTable* table) {
  const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(tokens_arg); });
  const std::vector<std::string> rules = rules_of(m, rule_set);
  const bool smoothed = smoothed_flag(smoothed_arg);
  // Needed here and not in `distributions_of`, because a score looks up the entry of the observed
  // token. Done before the allocation so that a bad id costs nothing.
  check_targets(tokens, rules, m.trie()->vocabulary_size());
  check_result_fits(tokens.size() * rules.size() * sizeof(double));
  // One row per token and one column per rule: the transpose of the layout used for a single
  // history, where the rules are the rows.
  NewArray out({tokens.size(), rules.size()}, "float64");
  const std::span<double> data = out.data<double>();
  run_released(
      [&](const analysis::Checkpoint& cp) { analysis::score(m, tokens, rules, smoothed, data, cp, table); });
  return out.release();
}

PyObject* perplexity_of(SmoothedTrie& m, PyObject* tokens_arg, std::string rule, PyObject* smoothed_arg,
                        const FollowerTable* table) {
  const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(tokens_arg); });
  // The rule is wrapped in a list of one so that the same scoring routine serves; its result then
  // has a single column, one value per token.
  const std::vector<std::string> rules{std::move(rule)};
  const bool smoothed = smoothed_flag(smoothed_arg);
  check_targets(tokens, rules, m.trie()->vocabulary_size());
  check_result_fits(tokens.size() * sizeof(double));
  // The probabilities stay in a plain vector and not in a numpy array, as the caller receives only
  // the final number.
  std::vector<double> p(tokens.size());
  run_released([&](const analysis::Checkpoint& cp) { analysis::score(m, tokens, rules, smoothed, p, cp, table); });
  // Accumulated in a serial loop over the finished scores, after the parallel work. Positions
  // where the rule is longer than the history hold NaN in `p`.
  kernel::Perplexity perplexity;
  for (const double x : p) perplexity.add(x);
  if (perplexity.zeros > 0) {
    // Issued after `run_released`, when the interpreter lock is held again. A warning filter may
    // turn the warning into an exception; the call then reports failure, and the status check
    // raises it in place of returning infinity.
    check_status(PyErr_WarnFormat(
        PyExc_RuntimeWarning, 1,
        "perplexity is infinite: rule '%s' gives probability 0 at %llu of the %llu positions it answers; "
        "a model fitted with smoothing_name='modified_kneser_ney_uniform' gives every token mass",
        rules[0].c_str(), static_cast<unsigned long long>(perplexity.zeros),
        static_cast<unsigned long long>(perplexity.answered)));
  }
  return check(PyFloat_FromDouble(perplexity.value()));
}

PyObject* top_k_of(SmoothedTrie& m, PyObject* tokens_arg, PyObject* k_arg, PyObject* positions_arg,
                   PyObject* rule_set, PyObject* smoothed_arg, const FollowerTable* table) {
  const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(tokens_arg); });
  const std::uint32_t k = convert_argument("k", [&] { return to_u32(k_arg); });
  // Zero converts to an unsigned number without complaint and would give arrays with an empty last
  // axis, so it is refused explicitly. A k larger than the vocabulary is accepted; the surplus
  // places are filled with -1 and NaN.
  if (k == 0) {
    PyErr_SetString(PyExc_ValueError, "k must be at least 1");
    throw PythonError{};
  }
  // Not passed and None both select the default. The limit is the number of tokens, inclusive, so
  // the position after the last token can be requested.
  const std::vector<std::uint64_t> positions = positions_arg && positions_arg != Py_None
                                                   ? to_positions(positions_arg, tokens.size())
                                                   : all_positions(tokens.size());
  const std::vector<std::string> rules = rules_of(m, rule_set);
  const bool smoothed = smoothed_flag(smoothed_arg);
  // Each cell takes 12 bytes over the two arrays, 8 for the probability and 4 for the id: 100
  // positions, 5 rules and k = 10 give 5000 cells and 60000 bytes. The sum is checked at once,
  // since either array alone might fit while both do not.
  const std::uint64_t cells = positions.size() * rules.size() * k;
  check_result_fits(cells * (sizeof(double) + sizeof(std::int32_t)));
  // Signed 32-bit ids rather than the 16-bit token type: all 65536 values of that type can be real
  // ids, so -1 for "no token" needs a wider one.
  NewArray ids({positions.size(), rules.size(), k}, "int32");
  NewArray probs({positions.size(), rules.size(), k}, "float64");
  const std::span<std::int32_t> id_data = ids.data<std::int32_t>();
  const std::span<double> p_data = probs.data<double>();
  run_released([&](const analysis::Checkpoint& cp) {
    analysis::top_k(m, tokens, positions, rules, k, smoothed, id_data, p_data, cp, table);
  });
  return pair_of(ids, probs);
}

// The arguments shared by rule_distances and closest_rules, checked.
struct DistanceCall {
  // The struct is filled in place by `parse_distance_call` and stays in the caller's frame until
  // the work is done, because `reference` points into memory that `given` or `converted` holds.
  std::vector<TokenId> tokens;
  std::vector<std::uint64_t> positions;
  // The reference as numpy.asarray gave it: for a list, a tuple or any non-array that is a new
  // array only this view owns, so it lives here, for the whole call, not in the parsing function.
  std::optional<StridedArray> given;
  // Empty when the reference is read in place. When set, it owns a contiguous float64 array, and
  // `reference` points into this one instead of `given`.
  std::optional<ArrayView> converted;  // a reference of another element type, as float64
  // A bare address with row and column strides in bytes; it owns nothing and must not be used
  // after this struct is gone.
  analysis::Reference reference{};
  std::vector<std::string> rules;
  analysis::Metric metric = analysis::Metric::total_variation;
  bool smoothed = true;
};

// tie_break: "first" (None too), "longest" or "shortest".
analysis::TieBreak to_tie_break(PyObject* o) {
  // Names are matched exactly, so 'First' or an empty string is refused instead of falling back to
  // the default.
  if (!o || o == Py_None) return analysis::TieBreak::first;
  const std::string name = convert_argument("tie_break", [&] { return to_text(o); });
  if (name == "first") return analysis::TieBreak::first;
  if (name == "longest") return analysis::TieBreak::longest;
  if (name == "shortest") return analysis::TieBreak::shortest;
  PyErr_Format(PyExc_ValueError, "tie_break must be 'first', 'longest' or 'shortest', not '%s'", name.c_str());
  throw PythonError{};
}

// `cell_bytes`: the bytes of the result per (position, rule), checked against the memory available
// before the reference is read (validating millions of rows takes minutes).
void parse_distance_call(SmoothedTrie& m, PyObject* tokens_arg, PyObject* positions_arg, PyObject* reference_arg,
                         PyObject* rule_set, PyObject* metric_arg, PyObject* smoothed_arg, PyObject* renormalize_arg,
                         DistanceCall& call, std::uint64_t cell_bytes, std::uint64_t position_bytes) {
  call.tokens = convert_argument("tokens", [&] { return to_token_list(tokens_arg); });
  // `rule_distances` and `closest_rules` list positions as a required argument, but
  // `from_followers` passes an optional slot that may be null, and None can be passed to any of
  // them.
  if (!positions_arg || positions_arg == Py_None) {
    PyErr_SetString(PyExc_ValueError, "positions must be given");
    throw PythonError{};
  }
  call.positions = to_positions(positions_arg, call.tokens.size());
  call.rules = rules_of(m, rule_set);
  // Only 'kl' changes the metric; 'tv' is accepted and leaves the default of the struct in place.
  if (metric_arg && metric_arg != Py_None) {
    const std::string name = convert_argument("metric", [&] { return to_text(metric_arg); });
    if (name == "kl") {
      call.metric = analysis::Metric::kl_divergence;
    } else if (name != "tv") {
      PyErr_Format(PyExc_ValueError, "metric must be 'tv' or 'kl', not '%s'", name.c_str());
      throw PythonError{};
    }
  }
  call.smoothed = smoothed_flag(smoothed_arg);
  const bool renormalize =
      !renormalize_arg || renormalize_arg == Py_None || convert_argument("renormalize", [&] { return to_flag(renormalize_arg); });
  // The two sizes cover both callers. For 1000 positions and 20 rules, `rule_distances_of` passes
  // 8 and 0, which gives 1000 * (20 * 8 + 0) = 160000 bytes; `closest_rules_of` passes 0 and 25,
  // which gives 25000, whatever the number of rules.
  check_result_fits(call.positions.size() * (call.rules.size() * cell_bytes + position_bytes));
  if (!reference_arg || reference_arg == Py_None) {
    PyErr_SetString(PyExc_ValueError, "reference must be given");
    throw PythonError{};
  }
  // float16, float32 and float64 are read in place by their strides (any order, no copy);
  // anything else is converted to float64.
  const StridedArray& given = call.given.emplace(reference_arg);
  // Integers, bools and non-native byte orders are excluded by the kind, and wider floating types
  // such as a 16-byte long double by the item size. The dimension test belongs here as well, since
  // the in-place path reads shape and stride of axes 0 and 1.
  const bool in_place = given.kind() == StridedArray::Kind::floating && given.ndim() == 2 &&
                        (given.itemsize() == 2 || given.itemsize() == 4 || given.itemsize() == 8);
  // An array with the wrong number of dimensions also comes this way. It is converted, and then
  // refused by the shape check below.
  if (!in_place) call.converted.emplace(reference_arg, "float64");
  const std::vector<std::uint64_t> shape =
      in_place ? std::vector<std::uint64_t>{given.shape(0), given.shape(1)} : call.converted->shape();
  const std::uint64_t v = m.trie()->vocabulary_size();
  const std::size_t np = call.positions.size();
  // The number of dimensions is tested first, so the two entries are read only when they exist.
  // Each row belongs to the position with the same index, and each column to a token id below V.
  if (shape.size() != 2 || shape[0] != np || shape[1] != v) {
    PyErr_Format(PyExc_ValueError, "reference must have shape (%zu, %llu): one distribution per position", np,
                 static_cast<unsigned long long>(v));
    throw PythonError{};
  }
  // In place, the strides are those of the caller's array, so a transposed or sliced reference
  // works. The converted copy is contiguous: with V = 50257 its rows are 50257 * 8 = 402056 bytes
  // apart and its columns 8.
  call.reference =
      in_place ? analysis::Reference{given.base(), static_cast<std::uint8_t>(given.itemsize()), given.stride(0),
                                     given.stride(1)}
               : analysis::Reference{static_cast<const char*>(call.converted->data()), 8,
                                     static_cast<std::int64_t>(v * sizeof(double)), sizeof(double)};
  // Set after the choice above, as it applies in the same way to a reference read in place and to
  // a converted one.
  call.reference.renormalize = renormalize;
  const analysis::Reference& ref = call.reference;
  // The whole reference is scanned before any distance is computed, so a bad value in the last row
  // is reported before the main work is spent. The scan reads raw memory only, which is why the
  // lock can be released; the error is built once it is held again.
  const auto bad = without_gil([&] { return analysis::first_invalid_row(ref, np, v); });
  if (bad) {
    // Read again through the same accessor so that the message can say what is wrong. What is
    // neither NaN nor infinite must be negative; negative infinity is reported as infinite.
    const double x = ref.value(bad->first, bad->second);
    PyErr_Format(PyExc_ValueError,
                 "reference row %llu holds %s at column %llu: each row must be a distribution of finite, "
                 "non-negative numbers",
                 static_cast<unsigned long long>(bad->first),
                 std::isnan(x) ? "NaN" : std::isinf(x) ? "an infinite value" : "a negative value",
                 static_cast<unsigned long long>(bad->second));
    throw PythonError{};
  }
}

PyObject* rule_distances_of(SmoothedTrie& m, PyObject* tokens_arg, PyObject* positions_arg, PyObject* reference_arg,
                            PyObject* rule_set, PyObject* metric_arg, PyObject* smoothed_arg, PyObject* renormalize_arg,
                            const FollowerTable* table) {
  // Declared in this frame, not returned by the parser, so the reference stays readable until the
  // distances are finished.
  DistanceCall c;
  parse_distance_call(m, tokens_arg, positions_arg, reference_arg, rule_set, metric_arg, smoothed_arg, renormalize_arg,
                      c, sizeof(double), 0);
  NewArray out({c.positions.size(), c.rules.size()}, "float64");
  const std::span<double> data = out.data<double>();
  run_released([&](const analysis::Checkpoint& cp) {
    analysis::distances(m, c.tokens, c.positions, c.rules, c.reference, c.metric, c.smoothed, data, cp, table);
  });
  return out.release();
}

PyObject* closest_rules_of(SmoothedTrie& m, PyObject** a) {
  // No follower table is taken: this query always reads the followers from the model's trie, and
  // `from_followers` does not offer it. A sharded caller can use 'rule_distances' and then
  // `closest_of`.
  DistanceCall c;
  // The matrix of distances is not part of the result, so the size per rule is 0. Per position it
  // is 25 bytes: two int64 (index and ties), one float64 and one byte for the bool. The ties are
  // counted even when they are not requested.
  parse_distance_call(m, a[0], a[1], a[2], a[3], a[4], a[5], a[8], c, 0,
                      2 * sizeof(std::int64_t) + sizeof(double) + 1);
  const analysis::TieBreak tie_break = to_tie_break(a[6]);
  const bool return_ties = a[7] && a[7] != Py_None && convert_argument("return_ties", [&] { return to_flag(a[7]); });
  const std::size_t np = c.positions.size();
  NewArray index({np}, "int64");
  NewArray distance({np}, "float64");
  // numpy's bool takes one byte per element, which is why the data is filled through a span of
  // bytes below.
  NewArray agrees({np}, "bool");
  // Without return_ties this has length 0, and the search receives an empty span for the ties.
  NewArray ties({return_ties ? np : 0}, "int64");
  const std::span<std::int64_t> index_data = index.data<std::int64_t>();
  const std::span<double> distance_data = distance.data<double>();
  const std::span<std::uint8_t> agrees_data = agrees.data<std::uint8_t>();
  const std::span<std::int64_t> ties_data = ties.data<std::int64_t>();
  run_released([&](const analysis::Checkpoint& cp) {
    analysis::closest(m, c.tokens, c.positions, c.rules, c.reference, c.metric, c.smoothed, tie_break, index_data,
                      distance_data, ties_data, agrees_data, cp);
  });
  // Each array is released into a reference of its own before the tuple is packed. PyTuple_Pack
  // adds its own references, so these drop theirs on return, and the unrequested `fourth` is freed
  // there, as are all four if packing fails.
  const Ref first = Ref::steal(index.release());
  const Ref second = Ref::steal(distance.release());
  const Ref third = Ref::steal(agrees.release());
  const Ref fourth = Ref::steal(ties.release());
  if (!return_ties) return check(PyTuple_Pack(3, first.get(), second.get(), third.get()));
  return check(PyTuple_Pack(4, first.get(), second.get(), third.get(), fourth.get()));
}

// One integer array of any integer dtype, one-dimensional, as int64 values.
std::vector<std::int64_t> int_array(PyObject* o, const char* name) {
  // The conversion gives one fixed layout, whatever the width or strides of the input. The values
  // are copied out because the view, and with it the memory, goes away on return.
  const ArrayView view(o, "int64");
  if (view.shape().size() != 1) {
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional", name);
    throw PythonError{};
  }
  const auto* p = static_cast<const std::int64_t*>(view.data());
  return std::vector<std::int64_t>(p, p + view.shape()[0]);
}

// A one-dimensional array as a vector of T: copied as it is when its elements are of that type
// (`format`), otherwise read as int64 with every value checked against 0 .. max.
template <class T>
std::vector<T> typed_array(PyObject* o, char format, std::int64_t max, const char* problem) {
  {
    // The inner scope ends this view before the conversion below opens another one. The null dtype
    // keeps the element type of the input, so that the fast path can recognise it.
    const ArrayView view(o, nullptr);
    if (view.format() == format && view.shape().size() == 1) {
      const auto* p = static_cast<const T*>(view.data());
      return std::vector<T>(p, p + view.shape()[0]);
    }
  }
  const std::vector<std::int64_t> values = int_array(o, "followers: keys, counts and classes");
  std::vector<T> out(values.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The bound has to be checked while the value is still 64 bits wide: after the cast a class of
    // 300 would have become 44 and looked like any other byte.
    if (values[i] < 0 || values[i] > max) {
      PyErr_Format(PyExc_ValueError, "followers: %s", problem);
      throw PythonError{};
    }
    out[i] = static_cast<T>(values[i]);
  }
  return out;
}

// The follower table of from_followers: (patterns, lengths, offsets, keys, counts, classes).
std::unique_ptr<FollowerTable> to_follower_table(PyObject* o, const SmoothedTrie& m) {
  // Seven items are refused, because statistics and kept only make sense together.
  if (!PyTuple_Check(o) || (PyTuple_GET_SIZE(o) != 6 && PyTuple_GET_SIZE(o) != 8)) {
    PyErr_SetString(PyExc_TypeError,
                    "followers must be a tuple (patterns, lengths, offsets, keys, counts, classes) with, "
                    "optionally, (statistics, kept) of summaries");
    throw PythonError{};
  }
  auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(o, i); };
  // The view is held until the function returns, since the contexts are read from its memory
  // further down. The tuple's items are borrowed and stay alive with the caller's tuple.
  const ArrayView patterns(item(0), "int64");
  if (patterns.shape().size() != 2) {
    PyErr_SetString(PyExc_ValueError, "followers: patterns must be a 2-D integer array");
    throw PythonError{};
  }
  const std::uint64_t rows = patterns.shape()[0], cols = patterns.shape()[1];
  const std::vector<std::int64_t> lengths = int_array(item(1), "followers: lengths");
  const std::vector<std::int64_t> offsets = int_array(item(2), "followers: offsets");
  // Checked before the loop below, which reads lengths[i] for every row.
  if (lengths.size() != rows) {
    PyErr_SetString(PyExc_ValueError, "followers: one length per pattern");
    throw PythonError{};
  }
  auto refuse = [](const char* what) {
    PyErr_Format(PyExc_ValueError, "followers: %s", what);
    throw PythonError{};
  };
  // The rows lie one after another, `cols` values each. Only the first lengths[i] values of row i
  // belong to the context: the row (5, -1, -1) with length 2 is token 5 followed by a wildcard,
  // and the last -1 is padding. The lengths are thus the only thing that tells a wildcard from the
  // filling.
  const auto* p = static_cast<const std::int64_t*>(patterns.data());
  std::vector<RuleContext> contexts(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Ensures that the inner loop stays within its row. A length of 0 is valid and gives the empty
    // context.
    if (lengths[i] < 0 || static_cast<std::uint64_t>(lengths[i]) > cols) refuse("a length exceeds the patterns' width");
    for (std::int64_t j = 0; j < lengths[i]; ++j) {
      const std::int64_t x = p[i * cols + static_cast<std::uint64_t>(j)];
      if (x < -1 || x > 0xFFFF) refuse("a pattern element is neither -1 (wildcard) nor a token id");
      contexts[i].push_back(x < 0 ? std::nullopt : std::optional<TokenId>(static_cast<TokenId>(x)));
    }
  }
  std::vector<std::uint64_t> off(offsets.size());
  for (std::size_t i = 0; i < off.size(); ++i) {
    // A negative offset would become a huge unsigned number in the next line.
    if (offsets[i] < 0) refuse("an offset is negative");
    off[i] = static_cast<std::uint64_t>(offsets[i]);
  }
  // Arrays of the table's own types are taken as they are; others are read as int64 and checked.
  auto k = typed_array<TokenId>(item(3), 'H', 0xFFFF, "a key is not a token id");
  // Counts are summed in 64 bits across shards; the model's counts are 32-bit.
  auto c = typed_array<std::uint32_t>(item(4), 'I', 0xFFFFFFFFLL, "a count is outside 0 .. 2^32 - 1");
  // The largest class is 1 + 2 + 4 = 7, all three bits set; 5, for example, is bits 1 and 4.
  auto b = typed_array<std::uint8_t>(item(5), 'B', 7, "a class is not a combination of bits 1, 2 and 4");
  // Everything the table needs has been copied out of Python objects by now, so it can be built
  // without the lock. The vectors are moved in and are empty afterwards. The vocabulary size and
  // the maximum length come from this model, not from the tuple.
  std::unique_ptr<FollowerTable> table = without_gil([&] {
    return std::make_unique<FollowerTable>(std::move(contexts), std::move(off), std::move(k), std::move(c),
                                           std::move(b), m.trie()->vocabulary_size(),
                                           m.trie()->n_gram_max_length());
  });
  // The summaries are added to the finished table, row by row, because each one refers to a
  // context by its index.
  if (PyTuple_GET_SIZE(o) == 8) {
    // Summaries: statistics (total, n1, n2, n3; total -1 for a context given whole) and kept.
    const ArrayView stats(item(6), "int64");
    const ArrayView kept(item(7), "float64");
    if (stats.shape().size() != 2 || stats.shape()[0] != rows || stats.shape()[1] != 4 ||
        kept.shape().size() != 1 || kept.shape()[0] != rows) {
      refuse("statistics must have shape (patterns, 4) and kept (patterns,)");
    }
    const auto* st = static_cast<const std::int64_t*>(stats.data());
    const auto* kp = static_cast<const double*>(kept.data());
    for (std::uint64_t i = 0; i < rows; ++i) {
      // A negative total marks a context whose followers were given whole. It is skipped before
      // its other three statistics are looked at, so those may hold anything.
      if (st[4 * i] < 0) continue;
      // Checked because the fields below are unsigned, where -1 would turn into an enormous count.
      if (st[4 * i + 1] < 0 || st[4 * i + 2] < 0 || st[4 * i + 3] < 0) refuse("a statistic is negative");
      kernel::ContextStats s;
      s.total = static_cast<std::uint64_t>(st[4 * i]);
      s.n_once = static_cast<std::uint64_t>(st[4 * i + 1]);
      s.n_twice = static_cast<std::uint64_t>(st[4 * i + 2]);
      s.n_three_plus = static_cast<std::uint64_t>(st[4 * i + 3]);
      // A row (10, 3, 2, 1) is stored as total 10, once 3, twice 2, three or more 1, together with
      // the matching entry of `kept`.
      table->summarise(i, s, kp[i]);
    }
  }
  return table;
}

}  // namespace

PyObject* distributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The final 1 makes only the history required. Optional arguments that were not passed arrive as
  // null pointers, which the shared body turns into defaults.
  static constexpr Signature sig{"PySmoothedTrie.distributions", kHistoryRulesParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The null table selects the model's own trie; `from_followers` calls the same body with a
    // table. Keeping both on one body is what makes their argument checks and result shapes agree.
    return distributions_of(m, a[0], a[1], a[2], nullptr);
  });
}

PyObject* score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.score", kScoreParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames,
                     [](SmoothedTrie& m, PyObject** a) { return score_of(m, a[0], a[1], a[2], nullptr); });
}

PyObject* perplexity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.perplexity", kPerplexityParams, 2};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    std::string rule = convert_argument("rule", [&] { return to_text(a[1]); });
    // The single rule is viewed as a span of one element so that the list check can be used. It
    // does not pass through `rules_of`, which only takes a list or None.
    check_rule_characters({&rule, 1}, "rule", Unknown::refuse, true);
    return perplexity_of(m, a[0], std::move(rule), a[2], nullptr);
  });
}

PyObject* top_k(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.top_k", kTopKParams, 2};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    return top_k_of(m, a[0], a[1], a[2], a[3], a[4], nullptr);
  });
}

PyObject* rule_distances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.rule_distances", kDistanceParams, 3};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The slots map one to one onto the body's parameters, in the order of `kDistanceParams`.
    return rule_distances_of(m, a[0], a[1], a[2], a[3], a[4], a[5], a[6], nullptr);
  });
}

PyObject* closest_rules(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.closest_rules", kClosestParams, 3};
  return call_method(self, sig, Access::shared, args, nargs, kwnames,
                     [](SmoothedTrie& m, PyObject** a) { return closest_rules_of(m, a); });
}

PyObject* closest_of(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.closest_of", kClosestOfParams, 2};
  // There is no instance here, so `call_method`, which hands its body a model, does not apply. The
  // guard is set up directly, and the fatal error class is looked up through the type passed as
  // `cls`.
  return finish_call(guarded(fatal_error_of(reinterpret_cast<PyTypeObject*>(cls)), [&]() -> PyObject* {
    // Zero-initialised so that an optional argument which was not given stays null; `to_tie_break`
    // relies on this for its default.
    std::array<PyObject*, kMaxParams> a{};
    bind_arguments(sig, args, nargs, kwnames, a.data());
    // Held until the loop below is done.
    const ArrayView distances(a[0], "float64");
    const std::vector<std::string> rules = convert_argument("rule_set", [&] { return to_text_list(a[1]); });
    const analysis::TieBreak tie_break = to_tie_break(a[2]);
    // The column count has to match because each row is cut out of the flat data by the number of
    // rules, and the tie break looks up a rule by its column.
    if (distances.shape().size() != 2 || distances.shape()[1] != rules.size()) {
      PyErr_Format(PyExc_ValueError, "distances must have shape (positions, %zu): one column per rule of rule_set",
                   rules.size());
      throw PythonError{};
    }
    const std::uint64_t np = distances.shape()[0], nr = rules.size();
    NewArray index({np}, "int64");
    NewArray distance({np}, "float64");
    NewArray ties({np}, "int64");
    const std::span<std::int64_t> index_data = index.data<std::int64_t>();
    const std::span<double> distance_data = distance.data<double>();
    const std::span<std::int64_t> ties_data = ties.data<std::int64_t>();
    // The view is contiguous and row by row, so row i occupies the nr values from i * nr: with 3
    // rules, row 2 is entries 6 to 8.
    const std::span<const double> d(static_cast<const double*>(distances.data()), np * nr);
    // A plain serial loop on the calling thread, without the pool. The data and the results are
    // reached only through spans, so no lock is needed.
    without_gil([&] {
      for (std::uint64_t i = 0; i < np; ++i) {
        // True for rows 0, 1024, 2048 and so on: often enough for a long call to stop promptly,
        // without paying for a check at every row.
        if ((i & 1023) == 0) interrupt::check();
        const analysis::Closest c = analysis::closest_of(d.subspan(i * nr, nr), rules, tie_break);
        index_data[i] = c.index;
        distance_data[i] = c.distance;
        ties_data[i] = c.ties;
      }
    });
    const Ref first = Ref::steal(index.release());
    const Ref second = Ref::steal(distance.release());
    const Ref third = Ref::steal(ties.release());
    return check(PyTuple_Pack(3, first.get(), second.get(), third.get()));
  }));
}

PyObject* backoff_contexts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._backoff_contexts", kBackoffContextsParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    // The same default as in `top_k_of`. It matches the histories that `score` uses, so the
    // contexts listed by default are those a score of the same tokens will need.
    const std::vector<std::uint64_t> positions =
        a[1] && a[1] != Py_None ? to_positions(a[1], tokens.size()) : all_positions(tokens.size());
    const std::vector<std::string> rules = rules_of(m, a[2]);
    const bool smoothed = smoothed_flag(a[3]);
    // Not passed means no targets, and the result is then a pair instead of four items.
    const bool with_targets = a[4] && convert_argument("targets", [&] { return to_flag(a[4]); });
    const std::uint32_t depth = m.trie()->n_gram_max_length();
    // Targets only where summaries can serve the score.
    const bool summaries = with_targets && analysis::PointModel::table_follower_only(m, smoothed, depth);
    std::vector<std::pair<std::uint32_t, TokenId>> pairs;
    ContextIndex contexts;
    without_gil([&] {
      // The target pairs are gathered only when a non-null pointer is passed, which saves the work
      // and the memory otherwise.
      contexts = analysis::needed_contexts(tokens, positions, rules, smoothed, depth, summaries ? &pairs : nullptr);
    });
    std::size_t width = 0;
    // The longest context sets the width of the array. It stays 0 when there are no contexts or
    // only the empty one, and the patterns then have no columns.
    for (std::size_t i = 0; i < contexts.size(); ++i) width = std::max(width, contexts.at(i).size());
    NewArray patterns({contexts.size(), width}, "int64");
    NewArray lengths({contexts.size()}, "int64");
    const std::span<std::int64_t> p = patterns.data<std::int64_t>();
    const std::span<std::int64_t> l = lengths.data<std::int64_t>();
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      const ContextIndex::View c = contexts.at(i);
      l[i] = static_cast<std::int64_t>(c.size());
      // An element is written only if it exists and is a token; wildcards and places past the end
      // both become -1. With width 2, the context of token 7 and a wildcard gives (7, -1), length
      // 2, and the empty context gives (-1, -1), length 0. `to_follower_table` uses the lengths to
      // undo this.
      for (std::size_t j = 0; j < width; ++j) p[i * width + j] = j < c.size() && c[j] ? *c[j] : -1;
    }
    if (!with_targets) return pair_of(patterns, lengths);
    Ref r0 = Ref::steal(patterns.release()), r1 = Ref::steal(lengths.release());
    // Still four items, so that the caller can unpack the result in the same way whether or not
    // summaries are possible.
    if (!summaries) return check(PyTuple_Pack(4, r0.get(), r1.get(), Py_None, Py_None));
    // One more entry than contexts, so that the targets of context i always run from offsets[i] to
    // offsets[i + 1], the last context included.
    NewArray offsets({contexts.size() + 1}, "int64");
    NewArray targets({pairs.size()}, "uint16");
    const std::span<std::int64_t> o = offsets.data<std::int64_t>();
    const std::span<TokenId> t = targets.data<TokenId>();
    // A single pass over the pairs, which have to be grouped by ascending context index: `at`
    // moves on only while the next pair belongs to context i. The pairs (0, 4), (0, 9), (2, 1)
    // with three contexts give the offsets 0, 2, 2, 3 and the targets 4, 9, 1; context 1 has none.
    std::size_t at = 0;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      o[i] = static_cast<std::int64_t>(at);
      while (at < pairs.size() && pairs[at].first == i) t[at] = pairs[at].second, ++at;
    }
    // Closes the range of the last context. With no contexts at all this is the only entry, 0.
    o[contexts.size()] = static_cast<std::int64_t>(at);
    Ref r2 = Ref::steal(offsets.release()), r3 = Ref::steal(targets.release());
    return check(PyTuple_Pack(4, r0.get(), r1.get(), r2.get(), r3.get()));
  });
}

PyObject* from_followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._from_followers", kFromFollowersParams, 3};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::string operation = convert_argument("operation", [&] { return to_text(a[1]); });
    // Built for every operation, before its name is compared, so an error in the table is reported
    // ahead of an unknown operation. It is owned here and outlives the query, which only borrows
    // the pointer.
    const std::unique_ptr<FollowerTable> table = to_follower_table(a[0], m);
    PyObject* tokens = a[2];
    PyObject* positions = a[3];
    PyObject* rule_set = a[4];
    PyObject* smoothed = a[5];
    // The position of an argument in this call differs from the method's own, so each branch picks
    // its slots explicitly. `positions` is not used for a score, which covers all tokens.
    if (operation == "score") return score_of(m, tokens, rule_set, smoothed, table.get());
    if (operation == "distributions") return distributions_of(m, tokens, rule_set, smoothed, table.get());
    if (operation == "top_k") return top_k_of(m, tokens, a[6], positions, rule_set, smoothed, table.get());
    if (operation == "rule_distances") {
      // Slots 7, 8 and 9 hold reference, metric and renormalize. Positions and reference may be
      // null here; the parser refuses that with a message naming the argument.
      return rule_distances_of(m, tokens, positions, a[7], rule_set, a[8], smoothed, a[9], table.get());
    }
    if (operation == "perplexity") {
      // If rule_set is left out, the model's whole ruleset is taken, so the call is then refused
      // unless that ruleset holds exactly one rule.
      const std::vector<std::string> rules = rules_of(m, rule_set);
      if (rules.size() != 1) {
        PyErr_SetString(PyExc_ValueError, "perplexity takes exactly one rule in rule_set");
        throw PythonError{};
      }
      return perplexity_of(m, tokens, rules[0], smoothed, table.get());
    }
    PyErr_Format(PyExc_ValueError,
                 "operation must be 'score', 'perplexity', 'top_k', 'rule_distances' or 'distributions', not '%s'",
                 operation.c_str());
    throw PythonError{};
  });
}

PyObject* get_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.get_counts", kPatternsParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The conversion copies the patterns into C++ values, so the caller's array or lists are not
    // read once the lock is released.
    const std::vector<RuleContext> patterns = convert_argument("patterns", [&] { return to_patterns(a[0]); });
    NewArray out({patterns.size()}, "int64");
    // 64-bit results, in the order of the patterns: entry i is the count of pattern i, and
    // repeated patterns each have their own entry. No patterns give an empty array.
    const std::span<std::int64_t> data = out.data<std::int64_t>();
    run_released([&](const analysis::Checkpoint& cp) { analysis::counts(m, patterns, data, cp); });
    return out.release();
  });
}

}  // namespace corvela::py
