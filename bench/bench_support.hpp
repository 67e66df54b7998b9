// What the C++ benchmarks share: wall-clock timing and reading a raw little-endian uint16 token file.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/types.hpp"

namespace corvela::bench {

// Wall-clock seconds that f() takes.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every token of a raw little-endian uint16 file.
inline std::vector<TokenId> read_tokens(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<TokenId> tokens(bytes.size() / 2);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    tokens[i] = static_cast<TokenId>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return tokens;
}

}  // namespace corvela::bench
