// NewArray and ArrayView over numpy's Python interface.
#include "lib/numpy_arrays.hpp"

#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "util/memory.hpp"
#include "util/pages.hpp"

namespace corvela::py {
namespace {

constexpr Py_ssize_t kHugePage = Py_ssize_t{2} << 20;

// numpy, imported once and kept for the process.
PyObject* numpy() {
  static PyObject* module = nullptr;
  // A failed import leaves `module` null, so the next call tries again. The strong reference is
  // never dropped, so callers can borrow the pointer.
  if (!module) module = check(PyImport_ImportModule("numpy"));
  return module;
}

Ref call_numpy(const char* function, PyObject* arg, const char* dtype) {
  Ref f = Ref::steal(PyObject_GetAttrString(numpy(), function));
  Ref kwargs = Ref::steal(PyDict_New());
  // The dict takes its own reference to the dtype text, so the temporary Ref may let go at the end
  // of this statement. With `dtype` null the dict stays empty.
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
  // numpy asks for huge pages on large arrays; the batch calls fill theirs from the pool's threads,
  // stripe by stripe, where a huge page's fault (2 MiB zeroed, memory compacted first when it is
  // fragmented) can stall a thread for longer than many positions take (a 610-rule top_k, whose
  // output is 36 KiB per position, spent a tenth of its time there). Arrays smaller than a huge
  // page hold none anyway.
  if (view_.len >= kHugePage) pages::small_pages(view_.buf, static_cast<std::size_t>(view_.len));
}

NewArray::~NewArray() {
  if (held_) PyBuffer_Release(&view_);
}

PyObject* NewArray::release() {
  if (held_) PyBuffer_Release(&view_);
  // Clearing the flag keeps the destructor from releasing the same buffer a second time.
  held_ = false;
  return array_.release();
}

PyObject* pair_of(NewArray& first, NewArray& second) {
  const Ref a = Ref::steal(first.release());
  const Ref b = Ref::steal(second.release());
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

ArrayView::ArrayView(PyObject* o, const char* dtype) {
  // numpy.ascontiguousarray returns at least one dimension, so a bare number arrives here with
  // shape (1).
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

StridedArray::StridedArray(PyObject* o) {
  array_ = call_numpy("asarray", o, nullptr);
  check_status(PyObject_GetBuffer(array_.get(), &view_, PyBUF_RECORDS_RO));
  held_ = true;
  std::string_view format = view_.format ? view_.format : "B";
  bool native = true;
  if (!format.empty() && std::string_view("@=<>!").find(format.front()) != std::string_view::npos) {
    if (format.front() == '>' || format.front() == '!') native = std::endian::native == std::endian::big;
    if (format.front() == '<') native = std::endian::native == std::endian::little;
    format.remove_prefix(1);
  }
  // Only single-letter formats go on to be classified; the rest stay `other`, for example "Zd"
  // (complex). On a little-endian machine ">i" also stops here, because its four bytes would be
  // read in the wrong order, while a one-byte element has no order to get wrong.
  if (format.size() != 1 || (!native && view_.itemsize > 1)) return;
  const char f = format.front();
  if (std::string_view("bhilqn").find(f) != std::string_view::npos) kind_ = Kind::signed_integer;
  if (std::string_view("BHILQN").find(f) != std::string_view::npos) kind_ = Kind::unsigned_integer;
  if (std::string_view("efdg").find(f) != std::string_view::npos) kind_ = Kind::floating;
  if (f == '?') kind_ = Kind::boolean;
}

StridedArray::~StridedArray() {
  if (held_) PyBuffer_Release(&view_);
}

std::string StridedArray::dtype_name() const {
  Ref dtype = Ref::steal(PyObject_GetAttrString(array_.get(), "dtype"));
  Ref text = Ref::steal(dtype ? PyObject_Str(dtype.get()) : nullptr);
  const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  return name;
}

std::int64_t StridedArray::integer_at(std::int64_t at) const {
  const char* p = base() + at;
  // Each read widens to int64 on its own (a conditional of int32 and uint32 would be uint32).
  auto read = [p]<class T>(T) -> std::int64_t {
    T x;
    // With arbitrary strides an element may lie at an unaligned address, so it is copied out
    // rather than read through a typed pointer.
    std::memcpy(&x, p, sizeof x);
    return static_cast<std::int64_t>(x);
  };
  const bool is_signed = kind_ == Kind::signed_integer;
  switch (view_.itemsize) {
    case 1: return is_signed ? read(std::int8_t{}) : read(std::uint8_t{});
    case 2: return is_signed ? read(std::int16_t{}) : read(std::uint16_t{});
    case 4: return is_signed ? read(std::int32_t{}) : read(std::uint32_t{});
    default: {
      if (is_signed) return read(std::int64_t{});
      std::uint64_t u;
      std::memcpy(&u, p, sizeof u);
      // Saturating keeps a huge unsigned value from turning negative: 2^63 comes back as
      // INT64_MAX, which the range checks on positions and patterns then refuse, whereas a plain
      // cast could yield -1, the wildcard.
      return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
  }
}

void check_result_fits(std::uint64_t bytes) {
  const auto available = memory::available();
  // When the available memory is unknown the check passes, and the allocation itself has to fail.
  if (available && bytes > *available) {
    PyErr_Format(PyExc_MemoryError, "the result needs %llu bytes, more than the %llu bytes of memory available",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(*available));
    throw PythonError{};
  }
}

}  // namespace corvela::py
