// A small rate-limited progress bar drawn on a stdio stream (standard error by default).
//
// Line layout: "<pct>%|<bar>| <pos>/<len> [<elapsed><<remaining>, <rate>it/s]", with the bar
// filling the terminal width. Not thread-safe: only the creating thread may touch a bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace corvela {

class ProgressBar {
 public:
  // length: number of steps. Draws on `out`; colour codes only when `out` is a terminal.
  explicit ProgressBar(std::uint64_t length, std::FILE* out = stderr);
  // Finishes the bar if finish() was not called, except while an exception unwinds the scope
  // that made it (an interrupted or failed step): then the line ends where the work stopped, so a
  // bar never shows 100% for work that was not done.
  ~ProgressBar();

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Cheap enough for millions of calls per second: the clock is read only every `check_every_`
  // steps, and the line is redrawn at most every 100 ms on a terminal, every 1 s otherwise.
  void set_position(std::uint64_t pos);
  void inc(std::uint64_t delta = 1) { set_position(pos_ + delta); }

  // Draws the full bar (position = length) and ends the line. Idempotent.
  void finish();
  // Draws the bar at its current position and ends the line (work cut short). Idempotent, and a
  // no-op after finish().
  void stop();

  // One line of the bar without '\r' or '\n'. elapsed_s in seconds; width = terminal columns.
  static std::string render(std::uint64_t pos, std::uint64_t length, double elapsed_s, unsigned width, bool colour);

 private:
  using Clock = std::chrono::steady_clock;

  void check_clock();
  void draw(Clock::time_point now);

  std::uint64_t length_;
  std::FILE* out_;
  bool tty_;
  bool finished_ = false;
  Clock::duration min_interval_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  Clock::time_point last_check_;
  std::uint64_t pos_ = 0;
  std::uint64_t check_pos_ = 0;    // position at the last clock read
  std::uint64_t check_every_ = 1;  // steps between clock reads, adapted to the call rate
  int exceptions_at_start_ = 0;    // std::uncaught_exceptions() when made
};

}  // namespace corvela
