// NewArray and ArrayView over numpy's Python interface.
#include "lib/numpy_arrays.hpp"

#include <string>

#include "util/memory.hpp"

namespace corvela::py {
namespace {

// numpy, imported once and kept for the process.
PyObject* numpy() {
  static PyObject* module = nullptr;
  if (!module) module = check(PyImport_ImportModule("numpy"));
  return module;
}

Ref call_numpy(const char* function, PyObject* arg, const char* dtype) {
  Ref f = Ref::steal(PyObject_GetAttrString(numpy(), function));
  Ref kwargs = Ref::steal(PyDict_New());
  if (dtype) check_status(PyDict_SetItemString(kwargs.get(), "dtype", Ref::steal(PyUnicode_FromString(dtype)).get()));
  Ref args = Ref::steal(PyTuple_Pack(1, arg));
  return Ref::steal(PyObject_Call(f.get(), args.get(), kwargs.get()));
}

}  // namespace

NewArray::NewArray(std::initializer_list<std::uint64_t> shape, const char* dtype) {
  Ref dims = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  Py_ssize_t i = 0;
  for (const std::uint64_t d : shape) PyTuple_SET_ITEM(dims.get(), i++, check(PyLong_FromUnsignedLongLong(d)));
  array_ = call_numpy("empty", dims.get(), dtype);
  check_status(PyObject_GetBuffer(array_.get(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  held_ = true;
}

NewArray::~NewArray() {
  if (held_) PyBuffer_Release(&view_);
}

PyObject* NewArray::release() {
  if (held_) PyBuffer_Release(&view_);
  held_ = false;
  return array_.release();
}

PyObject* pair_of(NewArray& first, NewArray& second) {
  const Ref a = Ref::steal(first.release());
  const Ref b = Ref::steal(second.release());
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

ArrayView::ArrayView(PyObject* o, const char* dtype) {
  array_ = call_numpy("ascontiguousarray", o, dtype);
  check_status(PyObject_GetBuffer(array_.get(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
  held_ = true;
  for (int d = 0; d < view_.ndim; ++d) shape_.push_back(static_cast<std::uint64_t>(view_.shape[d]));
  const char* f = view_.format ? view_.format : "B";
  while (*f == '<' || *f == '=' || *f == '@' || *f == '!' || *f == '>') ++f;
  format_ = *f;
}

ArrayView::~ArrayView() {
  if (held_) PyBuffer_Release(&view_);
}

void check_result_fits(std::uint64_t bytes) {
  const auto available = memory::available();
  if (available && bytes > *available) {
    PyErr_Format(PyExc_MemoryError, "the result needs %llu bytes, more than the %llu bytes of memory available",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(*available));
    throw PythonError{};
  }
}

}  // namespace corvela::py
