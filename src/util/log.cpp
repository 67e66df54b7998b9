/*
 * Hands log records to one process-wide sink, held in a function-local static so that it is
 * constructed before its first use.
 */
#include "util/log.hpp"

#include <utility>

namespace corvela::log {
namespace {
std::shared_ptr<Sink>& current() {
  static std::shared_ptr<Sink> s;
  return s;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> s) { current() = std::move(s); }
std::shared_ptr<Sink> sink() { return current(); }

bool enabled(Level level, std::string_view target) {
  const auto& s = current();
  return s && s->enabled(level, target);
}

// Does not consult enabled(). The record only views target and message, so a sink must copy what
// it keeps.
void write(Level level, std::string_view target, const char* file, unsigned line, std::string_view message) {
  const auto& s = current();
  if (!s) return;
  s->write(Record{level, target, file, line, message});
}

std::string banner(std::string_view text) {
  std::string out = "----- ";
  out += text;
  out += " -----";
  return out;
}

}  // namespace corvela::log
