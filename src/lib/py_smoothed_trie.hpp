// The Python class PySmoothedTrie: a heap type around one SmoothedTrie.
#pragma once

#include "lib/py_ref.hpp"

namespace corvela::py {

// Per-module state: the class and the fatal error class (strong references).
struct ModuleState {
  PyObject* smoothed_trie_type;
  PyObject* fatal_error;
};

// Creates the class for `module` (whose state must already hold the fatal error class).
Ref create_smoothed_trie_type(PyObject* module);

}  // namespace corvela::py
