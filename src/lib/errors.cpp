// The fatal error class and C++ exception translation.
#include "lib/errors.hpp"

#include <cstring>
#include <exception>
#include <new>

#include "util/interrupt.hpp"

namespace corvela::py {
namespace {

// Engine messages may quote file names that are not valid UTF-8; undecodable bytes are replaced
// so the error itself can always be raised.
void set_error_text(PyObject* cls, const char* text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (!msg) return;  // MemoryError is set
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

}  // namespace

Ref create_fatal_error_class() {
  return Ref::steal(PyErr_NewExceptionWithDoc(
      "corvela.CorvelaError",
      "A failure inside corvela that ends the current call (a file, JSON or internal error).\n\n"
      "Derives from BaseException, so `except Exception` does not catch it.",
      PyExc_BaseException, nullptr));
}

PyObject* raise_current_exception(PyObject* fatal_class) {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(fatal_class, "internal error: a Python error was reported but none is set");
  } catch (const interrupt::Interrupted&) {
    // The signal handler's exception is set, or a log handler's is kept for the caller to raise.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(fatal_class, "memory allocation failed: not enough memory for this operation");
  } catch (const std::exception& e) {
    set_error_text(fatal_class, e.what());
  } catch (...) {
    PyErr_SetString(fatal_class, "internal error: unknown exception");
  }
  return nullptr;
}

}  // namespace corvela::py
