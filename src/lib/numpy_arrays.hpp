// numpy arrays made and read through numpy's Python interface and the buffer protocol, so the
// extension needs no numpy headers at build time; numpy is imported on first use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <span>
#include <vector>

#include "lib/py_ref.hpp"

namespace corvela::py {

// A new C-contiguous array of `shape` and `dtype` ("float64", "int32", "int64") with its buffer
// held writable for as long as the object lives.
class NewArray {
 public:
  NewArray(std::initializer_list<std::uint64_t> shape, const char* dtype);
  ~NewArray();
  NewArray(const NewArray&) = delete;
  NewArray& operator=(const NewArray&) = delete;

  template <class T>
  std::span<T> data() {
    return std::span<T>(static_cast<T*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(T));
  }
  // The array (a new reference); the buffer is released first.
  PyObject* release();

 private:
  Ref array_;
  Py_buffer view_{};
  bool held_ = false;
};

// The tuple (first, second) of two filled arrays (their buffers released first).
PyObject* pair_of(NewArray& first, NewArray& second);

// A C-contiguous view of `o` as numpy would convert it: numpy.ascontiguousarray(o, dtype).
// `dtype` null keeps o's dtype. The view is held while the object lives.
class ArrayView {
 public:
  ArrayView(PyObject* o, const char* dtype);
  ~ArrayView();
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;

  const std::vector<std::uint64_t>& shape() const { return shape_; }
  char format() const { return format_; }  // 'd', 'f', 'q', ...
  const void* data() const { return view_.buf; }

 private:
  Ref array_;
  Py_buffer view_{};
  bool held_ = false;
  std::vector<std::uint64_t> shape_;
  char format_ = 0;
};

// A read-only view of `o` as an array of any strides, without a copy: numpy.asarray(o) (an array
// or any object with the buffer protocol is taken as it is) seen through the buffer protocol. The
// view is held while the object lives. Elements are read at byte offsets from the strides.
class StridedArray {
 public:
  enum class Kind { signed_integer, unsigned_integer, floating, boolean, other };

  explicit StridedArray(PyObject* o);
  ~StridedArray();
  StridedArray(const StridedArray&) = delete;
  StridedArray& operator=(const StridedArray&) = delete;

  int ndim() const { return view_.ndim; }
  std::uint64_t shape(int d) const { return static_cast<std::uint64_t>(view_.shape[d]); }
  std::int64_t stride(int d) const { return view_.strides[d]; }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  // The element type by kind; `other` for non-native byte orders, objects, text and the like.
  Kind kind() const { return kind_; }
  const char* base() const { return static_cast<const char*>(view_.buf); }
  // numpy's name of the element type ("float64", "<U3", ...), for messages.
  std::string dtype_name() const;

  // The integer at byte offset `at` from base(), as a signed 64-bit value; unsigned values above
  // its range come back as INT64_MAX. Precondition: an integer kind.
  std::int64_t integer_at(std::int64_t at) const;

 private:
  Ref array_;
  Py_buffer view_{};
  bool held_ = false;
  Kind kind_ = Kind::other;
};

// Refuses, with MemoryError naming the size, a result of `bytes` that the system cannot hold.
void check_result_fits(std::uint64_t bytes);

}  // namespace corvela::py
