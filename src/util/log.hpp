// Logging front end. Records have a level, a target naming the source module ("corvela::trie",
// "corvela::smoothing", "corvela::smoothed_trie"), the source file and line, and a message.
//
// Records are produced only on the thread that called into corvela (never on pool threads); the
// installed sink decides where they go. The Python module installs a sink that forwards to Python's
// `logging`; tests install one that records. Without a sink, records are dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvela::log {

// Ordered from least to most verbose; debug is the most verbose level ever produced.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4 };

inline constexpr std::string_view kTrie = "corvela::trie";
inline constexpr std::string_view kSmoothing = "corvela::smoothing";
inline constexpr std::string_view kSmoothedTrie = "corvela::smoothed_trie";

struct Record {
  Level level;
  std::string_view target;
  const char* file;  // source file of the logging statement, or nullptr
  unsigned line;     // 0 when unknown
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level and target would be kept; lets callers skip expensive messages.
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink (nullptr drops every record). Not thread-safe: install before use.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, unsigned line, std::string_view message);

// "----- {text} -----", the banner that opens each long step.
std::string banner(std::string_view text);

}  // namespace corvela::log

#define CORVELA_LOG(level, target, message) \
  ::corvela::log::write(::corvela::log::Level::level, (target), __FILE__, __LINE__, (message))
