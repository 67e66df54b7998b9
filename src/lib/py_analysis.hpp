// The batch analysis methods of PySmoothedTrie: numpy results over many positions at once, computed
// on the pool with the interpreter lock released.
#pragma once

#include <vector>

#include "lib/py_ref.hpp"
#include "trie/trienode/rule_context.hpp"

namespace corvela::py {

PyObject* get_rule_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* distributions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* score(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* perplexity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* top_k(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rule_distances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* closest_rules(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A class method (static in use): closest_of(distances, rule_set, tie_break) over rule_distances' result.
PyObject* closest_of(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* get_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* backoff_contexts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_followers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Patterns from a 2-D integer array (-1: wildcard) or a sequence of patterns as get_count takes them.
std::vector<RuleContext> to_patterns(PyObject* o);

extern const char kGetRuleSetDoc[];
extern const char kDistributionsDoc[];
extern const char kScoreDoc[];
extern const char kPerplexityDoc[];
extern const char kTopKDoc[];
extern const char kRuleDistancesDoc[];
extern const char kClosestRulesDoc[];
extern const char kClosestOfDoc[];
extern const char kGetCountsDoc[];
extern const char kBackoffContextsDoc[];
extern const char kFromFollowersDoc[];

}  // namespace corvela::py
