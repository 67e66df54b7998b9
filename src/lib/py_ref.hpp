// A thin RAII layer over CPython references, and the one C++ exception that stands for "the Python
// error indicator is set".
//
// Ownership is visible in the types: `Ref` owns one strong reference and releases it; a plain
// `PyObject*` is borrowed. Functions that fail with a Python error set throw `PythonError`; every
// entry point catches it (and every other C++ exception) once, at the boundary.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvela::py {

// Thrown after a Python exception has been set; carries nothing, the indicator holds the error.
struct PythonError {};

// Throws PythonError when `p` is null (a failed API call), otherwise returns it.
template <class T>
T* check(T* p) {
  if (!p) throw PythonError{};
  return p;
}

inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

// One owned strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (a result of the C API); null throws PythonError.
  static Ref steal(PyObject* p) { return Ref(check(p)); }
  // Takes over a new reference that may be null (no error implied).
  static Ref steal_or_null(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (e.g. as a function result or to a stealing API).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace corvela::py
