// The methods of PySmoothedTrie that build and serve one shard of a model split by first token.
#pragma once

#include "lib/py_ref.hpp"

namespace corvela::py {

// These use CPython's fastcall-with-keywords form: args holds nargs positional values followed by
// the keyword values, and kwnames is a tuple naming the latter, or null when there are none. The
// method table casts the functions to PyCFunction, so the compiler will not notice a changed
// parameter list there; keep the four parameters as they are.
PyObject* fit_shard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* smoothing_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_smoothing_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* smoothing_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* follower_summaries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* adjusted_followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* left_extension_parts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* install_left_extensions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* score_levels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* combine_levels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Without extern, a const array at namespace scope would be private to its own source file, and
// the method table in py_smoothed_trie.cpp could not link to it.
extern const char kFitShardDoc[];
extern const char kSmoothingStatisticsDoc[];
extern const char kSetSmoothingStatisticsDoc[];
extern const char kSmoothingParametersDoc[];
extern const char kFollowersDoc[];
extern const char kFollowerSummariesDoc[];
extern const char kAdjustedFollowersDoc[];
extern const char kLeftExtensionPartsDoc[];
extern const char kInstallLeftExtensionsDoc[];
extern const char kScoreLevelsDoc[];
extern const char kCombineLevelsDoc[];

}  // namespace corvela::py
