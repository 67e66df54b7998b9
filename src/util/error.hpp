// The engine's exception hierarchy. Every exception that leaves the core is one of these (or a
// std::bad_alloc); the Python binding turns each into the module's fatal error, whose text is what().
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvela {

// A failure that ends the current operation. what() is the full text shown to the caller.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is wrong with the bytes of a file (a model file's sections and the parts above that own
// their bytes); the caller adds the file's name.
class FormatError : public Error {
 public:
  using Error::Error;
};

// A per-token table was indexed past its end, e.g. a token id not below the vocabulary size.
class IndexError : public Error {
 public:
  IndexError(std::uint64_t len, std::uint64_t index)
      : Error("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index)) {
  }
};

}  // namespace corvela
