#include "util/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <exception>

namespace corvela {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr const char* kColourOn = "\x1b[37m";
constexpr const char* kColourOff = "\x1b[0m";
// Partial cells by eighths done: index 8 - e holds the glyph for e eighths (index 8: none).
constexpr const char* kBlocks[9] = {"\xE2\x96\x88", "\xE2\x96\x89", "\xE2\x96\x8A",
                                    "\xE2\x96\x8B", "\xE2\x96\x8C", "\xE2\x96\x8D",
                                    "\xE2\x96\x8E", "\xE2\x96\x8F", " "};

// floor(pos * scale / length) for pos < length, exact for any 64-bit inputs.
std::uint64_t scaled(std::uint64_t pos, std::uint64_t length, std::uint64_t scale) {
  return static_cast<std::uint64_t>(static_cast<u128>(pos) * scale / length);
}

// "MM:SS", truncated to whole seconds; minutes grow past 99 as needed.
std::string clock_time(double seconds) {
  std::uint64_t s = 0;
  if (seconds >= 1.8e19) {
    s = UINT64_MAX;
  } else if (seconds > 0) {
    s = static_cast<std::uint64_t>(seconds);
  }
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(s / 60),
                              static_cast<unsigned long long>(s % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

unsigned terminal_width(std::FILE* out) {
  winsize ws{};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long v = std::strtol(cols, &end, 10);
    if (end != cols && *end == '\0' && v > 0 && v <= 65535) return static_cast<unsigned>(v);
  }
  return 80;
}

}  // namespace

std::string ProgressBar::render(std::uint64_t pos, std::uint64_t length, double elapsed_s, unsigned width,
                                bool colour) {
  const bool done = pos >= length;  // also covers length 0, which counts as complete
  const std::uint64_t percent = done ? 100 : scaled(pos, length, 100);

  const double rate = elapsed_s > 0 && std::isfinite(elapsed_s) ? static_cast<double>(pos) / elapsed_s : 0.0;
  const std::uint64_t left = done ? 0 : length - pos;
  const double remaining_s = rate > 0 && std::isfinite(rate) ? static_cast<double>(left) / rate : 0.0;

  char head[16];
  const int head_len = std::snprintf(head, sizeof head, "%3llu%%|", static_cast<unsigned long long>(percent));
  char rate_buf[64];
  std::snprintf(rate_buf, sizeof rate_buf, "%.2f", rate);
  const std::string tail = "| " + std::to_string(pos) + "/" + std::to_string(length) + " [" + clock_time(elapsed_s) +
                           "<" + clock_time(remaining_s) + ", " + rate_buf + "it/s]";

  // Everything but the bar is ASCII, so its byte count is its column count.
  const std::uint64_t others = static_cast<std::uint64_t>(head_len) + tail.size();
  const std::uint64_t cells = width > others ? width - others : 1;

  const std::uint64_t eighths = done ? cells * 8 : scaled(pos, length, cells * 8);
  const std::uint64_t full = eighths / 8;

  std::string line;
  line.reserve(static_cast<std::size_t>(head_len) + tail.size() + cells * 3 + 16);
  line.append(head, static_cast<std::size_t>(head_len));
  if (colour) line += kColourOn;
  for (std::uint64_t i = 0; i < full; ++i) line += kBlocks[0];
  if (full < cells) {
    line += kBlocks[8 - eighths % 8];
    line.append(static_cast<std::size_t>(cells - full - 1), ' ');
  }
  if (colour) line += kColourOff;
  line += tail;
  return line;
}

ProgressBar::ProgressBar(std::uint64_t length, std::FILE* out)
    : length_(length),
      out_(out),
      tty_(isatty(fileno(out)) == 1),
      min_interval_(tty_ ? Clock::duration(std::chrono::milliseconds(100)) : Clock::duration(std::chrono::seconds(1))),
      start_(Clock::now()),
      last_draw_(start_),
      last_check_(start_),
      exceptions_at_start_(std::uncaught_exceptions()) {
  draw(start_);
}

ProgressBar::~ProgressBar() {
  try {
    if (std::uncaught_exceptions() > exceptions_at_start_) {
      stop();
    } else {
      finish();
    }
  } catch (...) {
    // Drawing is best effort; never let it escape a destructor.
  }
}

void ProgressBar::set_position(std::uint64_t pos) {
  pos_ = pos;
  // Unsigned wrap-around makes a backwards move count as a large step, so it re-reads the clock.
  if (pos - check_pos_ >= check_every_ && !finished_) check_clock();
}

void ProgressBar::check_clock() {
  const Clock::time_point now = Clock::now();
  // Aim for about 16 clock reads per redraw interval whatever the call rate. The step follows the
  // measured rate, growing at most 2x per read so a short burst cannot push the next read far out.
  const Clock::duration since_check = now - last_check_;
  if (pos_ > check_pos_) {
    const double steps = static_cast<double>(pos_ - check_pos_);
    const double target = std::chrono::duration<double>(min_interval_).count() / 16;
    const double seconds = std::chrono::duration<double>(since_check).count();
    const double wanted = seconds > 0 ? steps * target / seconds : 2.0 * static_cast<double>(check_every_);
    const double capped = std::fmin(std::fmin(wanted, 2.0 * static_cast<double>(check_every_)), 0x1p62);
    check_every_ = capped < 1 ? 1 : static_cast<std::uint64_t>(capped);
  }
  last_check_ = now;
  check_pos_ = pos_;
  if (now - last_draw_ >= min_interval_) draw(now);
}

void ProgressBar::draw(Clock::time_point now) {
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::string line = render(pos_, length_, elapsed, terminal_width(out_), tty_);
  std::fputc('\r', out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  pos_ = length_;
  draw(Clock::now());
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace corvela

namespace corvela {

void ProgressBar::stop() {
  if (finished_) return;
  finished_ = true;
  if (pos_ > length_) pos_ = length_;
  // Never drawn as complete: the work did not end.
  if (pos_ == length_ && length_ > 0) --pos_;
  draw(Clock::now());
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace corvela
