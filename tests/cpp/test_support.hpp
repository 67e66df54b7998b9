// Helpers shared by the C++ tests: a log sink that records, and small trie builders.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trie/corvela.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace corvela::testing {

struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs itself as the process-wide sink for its lifetime; records everything at every level.
class CapturingSink : public log::Sink {
 public:
  static std::shared_ptr<CapturingSink> install() {
    auto s = std::make_shared<CapturingSink>();
    log::set_sink(s);
    return s;
  }
  ~CapturingSink() override = default;
  bool enabled(log::Level level, std::string_view) override { return level <= max_level; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  log::Level max_level = log::Level::debug;
  std::vector<LoggedRecord> records;

 private:
  std::mutex mutex_;
};

// The what() of the E that f throws, or "no error".
template <class E = Error, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

inline std::shared_ptr<const Corvela> fit(const std::vector<TokenId>& tokens, std::uint32_t n,
                                          std::uint64_t root_capacity,
                                          std::optional<std::uint64_t> max_tokens = std::nullopt) {
  return Corvela::fit(tokens, n, root_capacity, max_tokens);
}

inline RuleContext ctx(std::initializer_list<int> elements) {
  RuleContext out;
  for (int e : elements) {
    if (e < 0) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(static_cast<TokenId>(e));
    }
  }
  return out;
}
inline constexpr int W = -1;  // wildcard in ctx({...})

}  // namespace corvela::testing
