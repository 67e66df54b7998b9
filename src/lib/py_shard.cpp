// PySmoothedTrie's shard methods: fit one shard, exchange the figures global smoothing is
// estimated from, and answer count maps with the per-token classes that combine across shards.
#include "lib/py_shard.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/gil.hpp"
#include "lib/numpy_arrays.hpp"
#include "lib/py_analysis.hpp"
#include "lib/py_model.hpp"
#include "followers/adjusted_followers.hpp"
#include "smoothed_trie/shard.hpp"
#include "smoothed_trie/shard_scores.hpp"
#include "smoothing/modified_kneser_ney.hpp"
#include "smoothing/registry.hpp"
#include "trie/shard_extensions.hpp"
#include "util/error.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::py {

// Binds Python calls to the engine work of one shard: each method goes through call_method,
// converts its arguments to C++ values or views while the interpreter lock is held, and packs
// results into NumPy arrays. The heavy work runs inside without_gil, so what it reads and writes
// must be set up before and stay alive until it returns. Methods that change the model take
// exclusive access, the others shared. Shards never call each other: a caller fits them, passes
// left-extension parts and summed statistics between them, then joins their follower lists or
// level terms.
const char kFitShardDoc[] =
    "_fit_shard($self, tokens, n_gram_max_length, first_tokens, root_tokens, max_tokens=None, smoothing_name=None)"
    "\n--\n\n"
    "Fit one shard: only the windows whose first token is in first_tokens are counted.\n\nArgs:\n"
    "tokens (List[int]): List of token IDs (must be uint16); a uint16 array is read in place\n"
    "n_gram_max_length (int): Maximum length of n-grams to store\n"
    "first_tokens (List[int]): The first tokens this shard owns\n"
    "root_tokens (List[int]): Ids the root holds a child for (count 0 unless owned), the same in every shard\n"
    "max_tokens (Optional[int]): Maximum number of tokens to use\n"
    "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')";
// CPython takes the text before the "--" line as the method's text signature, which help() and
// inspect show. Parameter names and defaults written there are not checked against the parameter
// tables below, so a change to one needs the same change to the other.
const char kSmoothingStatisticsDoc[] =
    "_smoothing_statistics($self)\n--\n\n"
    "The figures the installed kind of Kneser-Ney is estimated from; they add up over shards (for "
    "interpolated Kneser-Ney once a shard's left-extension counts are installed; its first row, which "
    "does not add up, is 0 for a shard and computed from the predecessors by _set_smoothing_statistics).\n\n"
    "Returns:\ntuple: counts of counts (int64, (n, 4): per context length, the counts 1..4 that order "
    "reads: the nodes' counts, or their left-extension counts below the top order of interpolated "
    "Kneser-Ney) and the continuation predecessors (int64, V: distinct w1 before each w2)";
const char kSetSmoothingStatisticsDoc[] =
    "_set_smoothing_statistics($self, counts_of_counts, predecessors)\n--\n\n"
    "Install the model of the installed kind estimated from the given figures (summed over shards); "
    "stupid backoff, which does not depend on them, stays as it is.\n\n"
    "Args:\ncounts_of_counts (array): int64, (n, 4)\npredecessors (array): int64, V";
const char kSmoothingParametersDoc[] =
    "smoothing_parameters($self)\n--\n\n"
    "The installed smoothing model's parameters: a dict with 'name' and, for modified Kneser-Ney "
    "(with either base), 'd1', 'd2', 'd3' and 'unigram' (float64 arrays), for stupid backoff 'backoff_factor'.";
const char kFollowersDoc[] =
    "_followers($self, patterns)\n--\n\n"
    "The tokens that follow each of many patterns, with their counts and classes.\n\n"
    "Args:\npatterns (array or List[List[Optional[int]]]): a 2-D integer array with -1 as the "
    "wildcard, or a list of patterns as get_count takes them\n\n"
    "Returns:\ntuple: offsets (int64, patterns + 1: pattern i's followers are entries offsets[i] to "
    "offsets[i + 1]), tokens (uint16, ascending per pattern), counts (uint32) and classes (uint8: bit 1 "
    "when the token follows a matched node with count 1, bit 2 with count 2, bit 4 with any other count)";

const char kFollowerSummariesDoc[] =
    "_follower_summaries($self, patterns, target_offsets, targets)\n--\n\n"
    "What a score reads of the followers of contexts this shard holds whole (a concrete first token it "
    "owns), without the followers themselves.\n\nArgs:\n"
    "patterns (array or List[List[Optional[int]]]): the contexts, as _followers takes them\n"
    "target_offsets (array): int64, patterns + 1: pattern i's targets are entries target_offsets[i] to "
    "target_offsets[i + 1] of targets\n"
    "targets (array): token ids whose counts are wanted\n\n"
    "Returns:\ntuple: statistics (int64, (patterns, 4): total, and the distinct followers seen with count 1, "
    "2 and other), kept (float64: the sum of the discounted shares of all the followers at the pattern's "
    "length; NaN for a model that is not interpolated) and the targets' counts (uint32)";

const char kLeftExtensionPartsDoc[] =
    "_left_extension_parts($self, owners, shards)\n--\n\n"
    "What this shard sends to every shard so that each can sum the left-extension counts a(v) of the "
    "paths it answers for (the number of distinct tokens before v), which interpolated Kneser-Ney reads.\n\nArgs:\n"
    "owners (array): int64, the shard of every token id (an id past its end goes to shard 0)\n"
    "shards (int): the number of shards\n\n"
    "Returns:\nList[List[Tuple[numpy.ndarray, numpy.ndarray]]]: per destination shard, per depth d = 2 .. n - 1 "
    "and shift s = 1 .. n - d (in that order), the paths v of depth d that a node (x1 .. xs, v) of this shard "
    "has (uint16, (m, d), ascending), whose first token the destination owns, and the number of such nodes "
    "(uint32, m)";
const char kInstallLeftExtensionsDoc[] =
    "_install_left_extensions($self, parts)\n--\n\n"
    "Sum the parts every shard sent this one (_left_extension_parts) into the left-extension counts of "
    "the paths it answers for, and keep them with the shard (save_model stores them). The smoothing "
    "stays as it is until fit_smoothing or _set_smoothing_statistics.\n\nArgs:\n"
    "parts (List[List[Tuple[array, array]]]): per sending shard, what _left_extension_parts gave for this one";
const char kAdjustedFollowersDoc[] =
    "_adjusted_followers($self, patterns)\n--\n\n"
    "This shard's part of the left-extension counts a(P, w) after each of many patterns: the number of "
    "nodes (x, P, w) of non-zero count. A pattern of leading wildcards and then tokens is read from the counts "
    "_install_left_extensions kept (whole in the shard its first token routes to, nothing in the others); any "
    "other pattern counts this shard's own nodes. Summed over the shards, a(P, w); on a model of one token "
    "sequence, a(P, w) itself.\n\n"
    "Args:\npatterns (array or List[List[Optional[int]]]): as _followers takes them\n\n"
    "Returns:\ntuple: offsets (int64, patterns + 1), tokens (uint16, ascending per pattern), counts (uint32) "
    "and classes (uint8: bit 1, 2 or 4 for a count of 1, 2 or more)";

namespace {

// The position of a name is its index in the array the body receives: a[0] is tokens, a[5] is
// smoothing_name. The number at the end of a Signature says how many leading parameters are
// required, here 4, so the last two may be left out. A table may not outgrow kMaxParams, the size
// of that array.
constexpr const char* kFitShardParams[] = {"tokens",      "n_gram_max_length", "first_tokens",
                                           "root_tokens", "max_tokens",        "smoothing_name"};
constexpr const char* kStatisticsParams[] = {"counts_of_counts", "predecessors"};
constexpr const char* kPatternsParams[] = {"patterns"};
constexpr const char* kSummariesParams[] = {"patterns", "target_offsets", "targets"};
constexpr const char* kPartsParams[] = {"owners", "shards"};
constexpr const char* kInstallParams[] = {"parts"};

// The follower arrays of many patterns as a tuple (offsets, keys, counts, classes).
PyObject* follower_tuple(const std::vector<std::int64_t>& offsets, const std::vector<TokenId>& keys,
                         const std::vector<std::uint32_t>& counts, const std::vector<std::uint8_t>& classes) {
  // Allocating arrays needs the interpreter lock, so follower_parts calls this only after its
  // without_gil block has ended. The vectors are copied, and the arrays do not depend on them
  // afterwards.
  NewArray o({offsets.size()}, "int64");
  NewArray k({keys.size()}, "uint16");
  NewArray c({counts.size()}, "uint32");
  NewArray b({classes.size()}, "uint8");
  std::copy(offsets.begin(), offsets.end(), o.data<std::int64_t>().begin());
  std::copy(keys.begin(), keys.end(), k.data<TokenId>().begin());
  std::copy(counts.begin(), counts.end(), c.data<std::uint32_t>().begin());
  std::copy(classes.begin(), classes.end(), b.data<std::uint8_t>().begin());
  // PyTuple_Pack adds its own reference to each item instead of stealing one. The Refs therefore
  // keep theirs until the end of the scope, which leaves the tuple as the owner, and they also
  // free the arrays if packing fails.
  Ref r0 = Ref::steal(o.release()), r1 = Ref::steal(k.release()), r2 = Ref::steal(c.release()),
      r3 = Ref::steal(b.release());
  return check(PyTuple_Pack(4, r0.get(), r1.get(), r2.get(), r3.get()));
}

// The parts one shard sent to a trie of depth n, read from (paths, counts) pairs per slot.
std::vector<ShardExtensions::Paths> to_parts(PyObject* o, std::uint32_t n) {
  // The slot list gives the (depth, shift) each position stands for. In the order
  // _left_extension_parts documents, n = 4 gives (2, 1), (2, 2), (3, 1). Nothing in the arrays
  // themselves names the shift, so position is the only link.
  const auto slots = ShardExtensions::slots(n);
  // A list or tuple comes back as itself, any other iterable as a new list. The items read from it
  // below are borrowed, so seq has to outlive the loop.
  Ref seq = Ref::steal(check(PySequence_Fast(o, "parts: every shard's part must be a list of (paths, counts)")));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.get());
  // A missing or extra array would shift the later ones onto the wrong depth and shift, so the
  // length must match exactly.
  if (static_cast<std::size_t>(size) != slots.size()) {
    PyErr_Format(PyExc_ValueError, "parts: every shard's part must hold %zu arrays, not %zd", slots.size(), size);
    throw PythonError{};
  }
  std::vector<ShardExtensions::Paths> out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Only a real tuple of two passes, since PyTuple_GET_ITEM below does no checking of its own; a
    // two-item list raises TypeError.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "parts: each depth's part must be a tuple (paths, counts)");
      throw PythonError{};
    }
    const ArrayView paths(PyTuple_GET_ITEM(pair, 0), "uint16");
    const ArrayView counts(PyTuple_GET_ITEM(pair, 1), "uint32");
    const auto [depth, shift] = slots[static_cast<std::size_t>(i)];
    // The number of dimensions is tested before an extent is read, and the || stops at the first
    // failure, so shape()[1] is not touched on a one-dimensional array. For depth 3, paths of
    // shape (5, 3) need exactly 5 counts.
    if (paths.shape().size() != 2 || paths.shape()[1] != depth || counts.shape().size() != 1 ||
        counts.shape()[0] != paths.shape()[0]) {
      PyErr_Format(PyExc_ValueError, "parts: array %zd must be paths of shape (m, %u) and m counts", i, depth);
      throw PythonError{};
    }
    ShardExtensions::Paths p;
    p.depth = depth;
    p.shift = shift;
    // Both arrays are copied, so the parts no longer depend on Python memory when the engine reads
    // them with the lock released. Paths are stored flat, row after row: 5 paths of depth 3 make
    // 15 tokens, and path j starts at 3 * j.
    const auto* pp = static_cast<const TokenId*>(paths.data());
    const auto* cp = static_cast<const std::uint32_t*>(counts.data());
    p.paths.assign(pp, pp + paths.shape()[0] * depth);
    p.counts.assign(cp, cp + counts.shape()[0]);
    out.push_back(std::move(p));
  }
  return out;
}

// Returns a new reference, which the caller must take over; smoothing_parameters does so through
// its `set` helper.
PyObject* float_array(const std::vector<double>& values) {
  NewArray out({values.size()}, "float64");
  std::copy(values.begin(), values.end(), out.data<double>().begin());
  return out.release();
}

// An int64 array of the given shape, as a vector of non-negative values.
std::vector<std::uint64_t> to_counts(PyObject* o, std::size_t ndim, std::uint64_t columns, const char* name) {
  // The result is flat and in row order, so a caller with two dimensions has to index it as
  // columns * row + column.
  const ArrayView view(o, "int64");
  // `columns` counts only when ndim is 2; callers that want a one-dimensional array pass 0 for it.
  if (view.shape().size() != ndim || (ndim == 2 && view.shape()[1] != columns)) {
    PyErr_Format(PyExc_ValueError, "%s has the wrong shape", name);
    throw PythonError{};
  }
  std::uint64_t size = 1;
  // The product starts at 1 and takes in each dimension: shape (3, 4) gives 12 values, and a
  // dimension of 0 gives an empty vector, which is accepted.
  for (const std::uint64_t d : view.shape()) size *= d;
  const auto* p = static_cast<const std::int64_t*>(view.data());
  std::vector<std::uint64_t> out(size);
  for (std::uint64_t i = 0; i < size; ++i) {
    // Refused before the cast, because -1 as an unsigned 64-bit value would become 2^64 - 1 and
    // pass for a huge count.
    if (p[i] < 0) {
      PyErr_Format(PyExc_ValueError, "%s holds a negative count", name);
      throw PythonError{};
    }
    out[i] = static_cast<std::uint64_t>(p[i]);
  }
  return out;
}

}  // namespace

// Takes exclusive access, so a call that reaches the same object during the fit raises
// RuntimeError instead of seeing a half-built model. The borrow is given back even when the fit
// throws, since BorrowGuard's destructor does it.
PyObject* fit_shard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._fit_shard", kFitShardParams, 4};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The TokenInput object stays in this frame for the whole fit because tokens->tokens() may
    // refer to memory it holds, such as a uint16 array read in place.
    const auto tokens = convert_argument("tokens", [&] { return std::make_unique<TokenInput>(a[0]); });
    const std::uint32_t n = convert_argument("n_gram_max_length", [&] { return to_u32(a[1]); });
    const std::vector<TokenId> first = convert_argument("first_tokens", [&] { return to_token_list(a[2]); });
    const std::vector<TokenId> root = convert_argument("root_tokens", [&] { return to_token_list(a[3]); });
    const auto max_tokens = convert_optional("max_tokens", a[4], to_size);
    const auto smoothing_name = convert_optional("smoothing_name", a[5], to_text);
    // Checked ahead of the fit, so a refused name raises while the model is still untouched.
    check_smoothing_name(smoothing_name, "smoothing_name", Unknown::refuse);
    without_gil([&] { m.fit_shard(tokens->tokens(), n, first, root, max_tokens, smoothing_name); });
    return Py_NewRef(Py_None);
  });
}

PyObject* smoothing_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._smoothing_statistics", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    // A kind without its own statistics function falls back to that of ModifiedBackoffKneserNey,
    // so the call also returns figures for a kind that is not estimated from any.
    const SmoothingKindRow& kind = m.smoothing().kind();
    const KneserNeyStatistics stats = without_gil([&] {
      return kind.statistics ? kind.statistics(*m.trie()) : ModifiedBackoffKneserNey::statistics(*m.trie());
    });
    // Shape and type match what _set_smoothing_statistics takes back, so a caller can add these
    // arrays over the shards and pass the sums on without converting them. Row z, column i lands
    // at 4 * z + i; row 2, column 3 is entry 11.
    NewArray coc({stats.counts_of_counts.size(), 4}, "int64");
    const std::span<std::int64_t> c = coc.data<std::int64_t>();
    for (std::size_t z = 0; z < stats.counts_of_counts.size(); ++z) {
      for (std::size_t i = 0; i < 4; ++i) c[4 * z + i] = static_cast<std::int64_t>(stats.counts_of_counts[z][i]);
    }
    NewArray pred({stats.predecessors.size()}, "int64");
    const std::span<std::int64_t> p = pred.data<std::int64_t>();
    for (std::size_t w = 0; w < stats.predecessors.size(); ++w) p[w] = static_cast<std::int64_t>(stats.predecessors[w]);
    return pair_of(coc, pred);
  });
}

PyObject* set_smoothing_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._set_smoothing_statistics", kStatisticsParams, 2};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    KneserNeyStatistics stats;
    const std::vector<std::uint64_t> coc = to_counts(a[0], 2, 4, "counts_of_counts");
    // to_counts has already insisted on 4 columns, so the division is exact: 12 values make 3
    // rows, and row 1 is read from entries 4 to 7.
    stats.counts_of_counts.resize(coc.size() / 4);
    for (std::size_t z = 0; z < stats.counts_of_counts.size(); ++z) {
      for (std::size_t i = 0; i < 4; ++i) stats.counts_of_counts[z][i] = coc[4 * z + i];
    }
    stats.predecessors = to_counts(a[1], 1, 0, "predecessors");
    // Both inputs have been converted and checked by now, so a bad array raises before the
    // installed model changes. stats holds plain C++ copies, which can be read without the
    // interpreter lock.
    without_gil([&] { m.set_smoothing_statistics(stats); });
    return Py_NewRef(Py_None);
  });
}

PyObject* smoothing_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie.smoothing_parameters", {}, 0};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject**) {
    Ref out = Ref::steal(check(PyDict_New()));
    // Takes over the new reference in `value`. PyDict_SetItemString adds a reference of its own,
    // so v drops the first one on return. A null value, meaning a failed conversion, becomes
    // PythonError here, which lets the callers below pass API results straight in.
    auto set = [&](const char* key, PyObject* value) {
      Ref v = Ref::steal(check(value));
      check_status(PyDict_SetItemString(out.get(), key, v.get()));
    };
    const SmoothingKindRow& kind = m.smoothing().kind();
    set("name", PyUnicode_FromStringAndSize(kind.name.data(), static_cast<Py_ssize_t>(kind.name.size())));
    // The kind itself names its parameters, so a new kind needs no change here. A scalar becomes a
    // Python float from its first value, and at(0) throws on an empty vector instead of reading
    // past it; the others become float64 arrays.
    for (const SmoothingParameter& p : kind.parameters(m.smoothing())) {
      set(p.name.c_str(), p.scalar ? PyFloat_FromDouble(p.values.at(0)) : float_array(p.values));
    }
    return out.release();
  });
}

// Per pattern, the followers `part` lists (appending keys and counts); the tuple the
// coordinator reads: offsets into the concatenated keys, counts and class bits.
template <class Part>
PyObject* follower_parts(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Part part) {
  // `part` must append the same number of entries to keys, counts and classes, because the offsets
  // are taken from keys alone and then serve all three arrays. It runs without the interpreter
  // lock, so it may not touch Python objects.
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [&](SmoothedTrie& m, PyObject** a) {
    const std::vector<RuleContext> patterns = convert_argument("patterns", [&] { return to_patterns(a[0]); });
    // The leading 0 makes one entry more than there are patterns, so pattern i always has an end
    // at i + 1. Patterns with 2, 0 and 3 followers give 0, 2, 2, 5; equal neighbours mark a
    // pattern that nothing follows.
    std::vector<std::int64_t> offsets{0};
    std::vector<TokenId> keys;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint8_t> classes;
    without_gil([&] {
      for (const RuleContext& p : patterns) {
        // Polled once per pattern, so Ctrl-C can end a long list of patterns. The interrupt
        // unwinds through without_gil, which takes the lock back, and the partial vectors are
        // dropped.
        interrupt::check();
        part(*m.trie(), p, keys, counts, classes);
        offsets.push_back(static_cast<std::int64_t>(keys.size()));
      }
    });
    return follower_tuple(offsets, keys, counts, classes);
  });
}

PyObject* followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._followers", kPatternsParams, 1};
  // classed_followers fills the classes itself, from the counts of the matched nodes. They cannot
  // be worked out from the summed count: two nodes of count 1 give a token a count of 2 but still
  // the class bit for 1.
  return follower_parts(self, sig, args, nargs, kwnames, classed_followers);
}

PyObject* adjusted_followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._adjusted_followers", kPatternsParams, 1};
  // Classed by the adjusted count itself: the coordinator sums parts and classes the sums.
  return follower_parts(self, sig, args, nargs, kwnames,
                        [](const Corvela& trie, const RuleContext& p, std::vector<TokenId>& keys,
                           std::vector<std::uint32_t>& counts, std::vector<std::uint8_t>& classes) {
                          // The vectors grow over all patterns, so only the entries added for this
                          // one may get a class. With 5 counts already there and 3 added, the loop
                          // runs from 5 to 7 and classes again has 8 entries, level with counts.
                          const std::size_t from = counts.size();
                          followers::adjusted_part(trie, p, keys, counts);
                          for (std::size_t i = from; i < counts.size(); ++i)
                            classes.push_back(kernel::count_class(counts[i]));
                        });
}

PyObject* left_extension_parts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._left_extension_parts", kPartsParams, 2};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    // The span o below points into this view's memory, so the view has to stay in scope until the
    // engine call has returned.
    const ArrayView owners(a[0], "int64");
    if (owners.shape().size() != 1) {
      PyErr_SetString(PyExc_ValueError, "owners must be one-dimensional");
      throw PythonError{};
    }
    const std::uint32_t shards = convert_argument("shards", [&] { return to_u32(a[1]); });
    const std::span<const std::int64_t> o(static_cast<const std::int64_t*>(owners.data()), owners.shape()[0]);
    const auto parts = without_gil([&] { return ShardExtensions::parts(*m.trie(), o, shards); });
    // PyList_New fills the list with null slots, and PyList_SET_ITEM steals the reference it
    // stores. If a later step throws, the Refs can free a partly filled list, as null slots are
    // allowed there.
    Ref out = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(parts.size()))));
    for (std::size_t s = 0; s < parts.size(); ++s) {
      Ref depths = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(parts[s].size()))));
      for (std::size_t i = 0; i < parts[s].size(); ++i) {
        const ShardExtensions::Paths& p = parts[s][i];
        // p.paths is flat with p.size() * p.depth tokens, so the copy fills the rows in order. A
        // slot with no paths still yields a pair, of shapes (0, d) and (0), because to_parts
        // expects an entry for every slot.
        NewArray paths({p.size(), p.depth}, "uint16");
        NewArray counts({p.size()}, "uint32");
        std::copy(p.paths.begin(), p.paths.end(), paths.data<TokenId>().begin());
        std::copy(p.counts.begin(), p.counts.end(), counts.data<std::uint32_t>().begin());
        PyList_SET_ITEM(depths.get(), static_cast<Py_ssize_t>(i), pair_of(paths, counts));
        // Checked after the store: a null result leaves the slot as PyList_New made it, and the
        // throw then releases both lists.
        if (!PyList_GET_ITEM(depths.get(), static_cast<Py_ssize_t>(i))) throw PythonError{};
      }
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(s), depths.release());
    }
    return out.release();
  });
}

PyObject* install_left_extensions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._install_left_extensions", kInstallParams, 1};
  return call_method(self, sig, Access::exclusive, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    Ref seq = Ref::steal(check(PySequence_Fast(a[0], "parts must be a list with one part per shard")));
    std::vector<std::vector<ShardExtensions::Paths>> parts;
    // Every part is converted and checked before the engine sees any of them, so one malformed
    // part raises with the model unchanged. The trie's own depth decides which slots are expected,
    // so the shard must already be fitted or loaded.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      parts.push_back(to_parts(PySequence_Fast_GET_ITEM(seq.get(), i), m.trie()->depth()));
    }
    without_gil([&] { m.install_shard_extensions(parts); });
    return Py_NewRef(Py_None);
  });
}

PyObject* follower_summaries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._follower_summaries", kSummariesParams, 3};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<RuleContext> patterns = convert_argument("patterns", [&] { return to_patterns(a[0]); });
    const std::vector<std::uint64_t> offsets = to_counts(a[1], 1, 0, "target_offsets");
    const std::vector<TokenId> targets = convert_argument("targets", [&] { return to_token_list(a[2]); });
    // The size test comes first, which makes front() and back() valid. Starting at 0, never
    // falling and ending at targets.size() together keep every slice inside targets, so the
    // workers can cut subspans without further checks. For 2 patterns and 5 targets, 0, 2, 5
    // passes and 0, 6, 5 does not.
    if (offsets.size() != patterns.size() + 1 || offsets.front() != 0 || offsets.back() != targets.size() ||
        !std::is_sorted(offsets.begin(), offsets.end())) {
      PyErr_SetString(PyExc_ValueError,
                      "target_offsets must rise from 0 to the number of targets, one entry more than the patterns");
      throw PythonError{};
    }
    // The result arrays are made while the lock is held; the workers then write through plain
    // spans and need no Python call.
    NewArray stats({patterns.size(), 4}, "int64");
    NewArray kept({patterns.size()}, "float64");
    NewArray counts({targets.size()}, "uint32");
    const std::span<std::int64_t> st = stats.data<std::int64_t>();
    const std::span<double> kp = kept.data<double>();
    const std::span<std::uint32_t> c = counts.data<std::uint32_t>();
    // Every pattern writes only its own slots, so the patterns run in parallel on the pool.
    without_gil([&] {
      pool::run([&] {
        // The grain of 256 keeps small inputs in one piece, as a range of 256 patterns or fewer is
        // not split. The interrupt check below runs once per piece, not once per pattern.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, patterns.size(), 256),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            interrupt::check();
                            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                              const std::uint64_t b = offsets[i], e = offsets[i + 1];
                              // The targets and the count output are cut with the same bounds, so
                              // each count lands at the index of its target. An empty slice is
                              // fine: the pattern then yields only its statistics and kept sum.
                              const FollowerSummary s =
                                  summarise_followers(*m.trie(), m.smoothing(), patterns[i],
                                                      std::span(targets).subspan(b, e - b), c.subspan(b, e - b));
                              // Row i takes entries 4 * i to 4 * i + 3, so pattern 2 writes 8 to
                              // 11 and no two patterns share an entry.
                              st[4 * i] = static_cast<std::int64_t>(s.stats.total);
                              st[4 * i + 1] = static_cast<std::int64_t>(s.stats.n_once);
                              st[4 * i + 2] = static_cast<std::int64_t>(s.stats.n_twice);
                              st[4 * i + 3] = static_cast<std::int64_t>(s.stats.n_three_plus);
                              kp[i] = s.kept;
                            }
                          });
      });
    });
    Ref r0 = Ref::steal(stats.release()), r1 = Ref::steal(kept.release()), r2 = Ref::steal(counts.release());
    return check(PyTuple_Pack(3, r0.get(), r1.get(), r2.get()));
  });
}

// ---- scores of rules without wildcards, level by level (shard_scores.hpp) ----------------------

const char kScoreLevelsDoc[] =
    "_score_levels($self, tokens, rule_set=None)\n--\n\n"
    "The terms this shard gives the scores of tokens under rules without wildcards: per position and "
    "backoff level whose context has a first token this shard counts windows of, (gamma, kept, share) "
    "of that context (1, 0, 0 where nothing follows it), for _combine_levels.\n\nArgs:\n"
    "tokens (List[int] or array): token IDs (uint16)\n"
    "rule_set (Optional[List[str]]): rules without '*' (default: the model's ruleset)\n\n"
    "Returns:\nnumpy.ndarray: float64, (entries, 3), positions ascending and per position the levels in "
    "the order _combine_levels reads them";
const char kCombineLevelsDoc[] =
    "_combine_levels($self, tokens, rule_set, owner, parts)\n--\n\n"
    "score(tokens, rule_set) of a model split by first token, from every shard's _score_levels; this "
    "model gives the discounts and the base.\n\nArgs:\n"
    "tokens (List[int] or array): token IDs (uint16)\n"
    "rule_set (Optional[List[str]]): rules without '*' (default: the model's ruleset)\n"
    "owner (array): int64, per token id the shard that counts windows of it as a first token, -1 for none\n"
    "parts (List[array]): per shard, what its _score_levels gave\n\n"
    "Returns:\nnumpy.ndarray: float64, (len(tokens), rules), as score gives it";

namespace {

constexpr const char* kScoreLevelsParams[] = {"tokens", "rule_set"};
// All four are required here, so the caller has to pass rule_set even when it means the default,
// as None.
constexpr const char* kCombineLevelsParams[] = {"tokens", "rule_set", "owner", "parts"};

// The discounts and base of a model whose scores chain level terms: modified Kneser-Ney with either
// base, its vectors covering the model.
Interpolation level_discounts(const SmoothedTrie& m) {
  const std::optional<Interpolation> kn = m.smoothing().interpolation();
  const std::uint32_t depth = m.trie()->n_gram_max_length();
  // The missing model is tested first, since the later tests read through kn. The base needs
  // exactly one entry per vocabulary id, while the discount vectors may be longer than the n-gram
  // length but not shorter.
  if (!kn || kn->base.size() != m.trie()->vocabulary_size() || kn->d1.size() < depth || kn->d2.size() < depth ||
      kn->d3.size() < depth) {
    PyErr_SetString(PyExc_ValueError, "level terms serve only modified Kneser-Ney whose vectors fit the model");
    throw PythonError{};
  }
  return *kn;
}

// score_levels and combine_levels both build their plan here. The rows exchanged carry no position
// or level, so the two calls have to use the same tokens and the same rules, or the terms would be
// read against the wrong levels.
ShardScorePlan level_plan(const SmoothedTrie& m, PyObject* rule_set) {
  auto given = convert_optional("rule_set", rule_set, to_text_list);
  if (given) check_rule_characters(*given, "rule_set", Unknown::refuse);
  // Falls back to the model's own rules only when none were given; an empty list that was given
  // stays empty.
  const std::vector<std::string> rules = given ? std::move(*given) : m.rule_set();
  ShardScorePlan plan(rules, m.trie()->n_gram_max_length());
  if (!plan.usable()) {
    PyErr_SetString(PyExc_ValueError, "level terms serve only rules whose contexts hold no wildcard");
    throw PythonError{};
  }
  return plan;
}

}  // namespace

PyObject* score_levels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._score_levels", kScoreLevelsParams, 1};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const ShardScorePlan plan = level_plan(m, a[1]);
    const Interpolation kn = level_discounts(m);
    const std::vector<LevelTerms> terms =
        without_gil([&] { return shard_level_terms(m.trie(), kn, tokens, plan, [] { interrupt::check(); }); });
    NewArray out({terms.size(), 3}, "float64");
    const std::span<double> o = out.data<double>();
    // combine_levels reads these rows back as LevelTerms by a pointer cast, so the column order
    // must stay that of the struct's fields. Entry 2 fills 6, 7 and 8.
    for (std::size_t i = 0; i < terms.size(); ++i) {
      o[3 * i] = terms[i].gamma;
      o[3 * i + 1] = terms[i].kept;
      o[3 * i + 2] = terms[i].share;
    }
    return out.release();
  });
}

PyObject* combine_levels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"PySmoothedTrie._combine_levels", kCombineLevelsParams, 4};
  return call_method(self, sig, Access::shared, args, nargs, kwnames, [](SmoothedTrie& m, PyObject** a) {
    const std::vector<TokenId> tokens = convert_argument("tokens", [&] { return to_token_list(a[0]); });
    const ShardScorePlan plan = level_plan(m, a[1]);
    const Interpolation kn = level_discounts(m);
    const ArrayView owner(a[2], "int64");
    if (owner.shape().size() != 1) {
      PyErr_SetString(PyExc_ValueError, "owner must be one-dimensional");
      throw PythonError{};
    }
    // Tokens a rule reads must have an entry in the distributions, as score requires.
    const std::uint64_t v = m.trie()->vocabulary_size();
    // A negative node id marks a rule with an empty context. Only such a rule scores the token at
    // position 0, which has nothing before it, so without one the check starts at position 1. With
    // a vocabulary of 100, tokens 100, 5 then pass, but raise as soon as one rule has an empty
    // context.
    const bool empty_context = std::any_of(plan.rule_nodes().begin(), plan.rule_nodes().end(),
                                           [](std::int32_t id) { return id < 0; });
    for (std::size_t t = empty_context ? 0 : 1; t < tokens.size(); ++t) {
      if (tokens[t] >= v) {
        PyErr_Format(PyExc_ValueError,
                     "token id %u at position %zu has no entry in the distributions: the vocabulary size is %llu",
                     static_cast<unsigned>(tokens[t]), t, static_cast<unsigned long long>(v));
        throw PythonError{};
      }
    }
    Ref seq = Ref::steal(check(PySequence_Fast(a[3], "parts must be a list with one array per shard")));
    // Each view is kept alive next to the span that points into its data. They are held by pointer
    // so that a growing vector moves only the pointers and not the views.
    std::vector<std::unique_ptr<ArrayView>> views;
    std::vector<std::span<const LevelTerms>> parts;
    // Guards the cast below: a row of three float64 values must be exactly as large as one
    // LevelTerms, so that an array of shape (k, 3) can be read as k terms without a copy.
    static_assert(sizeof(LevelTerms) == 3 * sizeof(double));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      auto view = std::make_unique<ArrayView>(PySequence_Fast_GET_ITEM(seq.get(), i), "float64");
      if (view->shape().size() != 2 || view->shape()[1] != 3) {
        PyErr_SetString(PyExc_ValueError, "every part must be a float64 array of shape (entries, 3)");
        throw PythonError{};
      }
      parts.emplace_back(static_cast<const LevelTerms*>(view->data()), view->shape()[0]);
      views.push_back(std::move(view));
    }
    const std::span<const std::int64_t> o(static_cast<const std::int64_t*>(owner.data()), owner.shape()[0]);
    const std::size_t rules = plan.rule_nodes().size();
    // One row per token and one column per rule. An empty token list gives an array with 0 rows,
    // not an error.
    NewArray out({tokens.size(), rules}, "float64");
    const std::span<double> data = out.data<double>();
    // owner, the parts and the output are all read or written in place here, so their holders have
    // to stay in this frame until the call returns.
    without_gil([&] { combine_level_terms(kn, tokens, plan, o, parts, data); });
    return out.release();
  });
}

}  // namespace corvela::py
