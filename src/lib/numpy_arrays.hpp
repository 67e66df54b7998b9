// numpy arrays made and read through numpy's Python interface and the buffer protocol, so the
// extension needs no numpy headers at build time; numpy is imported on first use.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// Refuses, with MemoryError naming the size, a result of `bytes` that the system cannot hold.
void check_result_fits(std::uint64_t bytes);

}  // namespace corvela::py
