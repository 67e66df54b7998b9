// The module's fatal error and the translation of C++ exceptions at the Python boundary.
//
// Fatal errors raise one dedicated class, corvela.CorvelaError, a direct subclass of BaseException
// (so `except Exception` does not catch it). It is created at module initialisation and kept in
// the module state, not exposed as a module attribute. Its text is the engine's message.
#pragma once

#include "lib/py_ref.hpp"

namespace corvela::py {

// A new reference to a fresh fatal error class.
Ref create_fatal_error_class();

// Raises the exception being handled (call only inside a catch block) as a Python error and
// returns nullptr: PythonError keeps the indicator already set; corvela::Error and any other
// std::exception become `fatal_class` with what(); std::bad_alloc and unknown exceptions get a
// message of their own.
PyObject* raise_current_exception(PyObject* fatal_class);

// Runs `body` (returning a new reference or nullptr) and turns every C++ exception into a Python
// error, so nothing crosses into the interpreter as a crash.
template <class F>
PyObject* guarded(PyObject* fatal_class, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception(fatal_class);
  }
}

}  // namespace corvela::py
