// The object layout of PySmoothedTrie and the common shape of its methods: bind the arguments,
// take the object's borrow state, run the body. Shared by the files that define its methods.
#pragma once

#include <array>
#include <cstddef>

#include "lib/arguments.hpp"
#include "lib/errors.hpp"
#include "lib/gil.hpp"
#include "lib/log_bridge.hpp"
#include "lib/py_smoothed_trie.hpp"
#include "smoothed_trie/smoothed_trie.hpp"
#include "util/interrupt.hpp"

namespace corvela::py {

constexpr std::size_t kMaxParams = 12;

// ---- the object and its access rules ---------------------------------------------------------

struct PyModel {
  PyObject_HEAD SmoothedTrie* model;  // owned; set by tp_new before the object is returned
  // 0: free; > 0: that many shared calls running; -1: one exclusive call running.
  Py_ssize_t borrow;
};

inline PyModel* as_model(PyObject* self) { return reinterpret_cast<PyModel*>(self); }

inline PyObject* fatal_error_of(PyTypeObject* type) {
  return static_cast<ModuleState*>(PyType_GetModuleState(type))->fatal_error;
}

enum class Access { shared, exclusive };

// Holds the object's borrow state for one call. A conflict can only come from a call that
// re-enters the object while another of its calls runs (e.g. from a logging handler).
class BorrowGuard {
 public:
  BorrowGuard(PyModel* self, Access access) : self_(self), access_(access) {
    if (access == Access::exclusive) {
      if (self->borrow != 0) fail("Already borrowed");
      self->borrow = -1;
    } else {
      if (self->borrow < 0) fail("Already mutably borrowed");
      ++self->borrow;
    }
  }
  ~BorrowGuard() {
    if (access_ == Access::exclusive) {
      self_->borrow = 0;
    } else {
      --self_->borrow;
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  [[noreturn]] static void fail(const char* text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    throw PythonError{};
  }
  PyModel* self_;
  Access access_;
};

// The end of every call: when a log handler raised KeyboardInterrupt or SystemExit meanwhile, that
// exception is raised instead of the result.
inline PyObject* finish_call(PyObject* result) {
  if (Ref stop = take_stop_exception()) {
    Py_XDECREF(result);
    PyErr_SetRaisedException(stop.release());
    return nullptr;
  }
  return result;
}

// The common shape of every method: bind, borrow, then `body(model, arguments)`.
template <class Body>
PyObject* call_method(PyObject* self, const Signature& sig, Access access, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body&& body) {
  return finish_call(guarded(fatal_error_of(Py_TYPE(self)), [&]() -> PyObject* {
    std::array<PyObject*, kMaxParams> a{};
    bind_arguments(sig, args, nargs, kwnames, a.data());
    const BorrowGuard guard(as_model(self), access);
    return body(*as_model(self)->model, a.data());
  }));
}

// Runs engine work `f` with the interpreter lock released and an interrupt scope whose poll runs
// the interpreter's signal handlers; a handler's exception stops the work and stays set.
template <class F>
decltype(auto) without_gil(F&& f) {
  const ReleasedGil released;
  const interrupt::Scope scope([] { return ReleasedGil::reacquire([] { return PyErr_CheckSignals() < 0; }); });
  return f();
}

}  // namespace corvela::py
