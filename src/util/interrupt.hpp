// Stopping a long operation from the thread that started it.
//
// The binding opens a Scope on the calling thread for one call, with a poll that asks the
// interpreter whether a signal handler (Ctrl-C, SIGTERM) raised. Long loops call check() often:
// on the scope's thread it runs the poll at most every kPollInterval and throws Interrupted when
// the poll (or an earlier request_stop()) says so; on any other thread, and with no scope open,
// it does nothing. Pool threads stop because the calling thread takes part in every parallel loop
// it starts: its exception cancels the loop.
//
// An operation stopped this way has not changed the model: every check() sits before the step
// that installs a result.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>

namespace corvela::interrupt {

inline constexpr std::chrono::milliseconds kPollInterval{50};

struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

class Scope {
 public:
  // `poll` returns true when the call must stop; it runs on this thread only.
  explicit Scope(std::function<bool()> poll);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend void check();
  friend void request_stop();
  friend bool stop_requested();
  std::function<bool()> poll_;
  std::chrono::steady_clock::time_point next_poll_;
  bool stop_ = false;
  Scope* outer_;
};

// A stop shared by the threads of one parallel step. The step's threads follow it (Follow): once
// it is raised (by the calling thread when its poll says stop, or by a thread that failed),
// check() on each of them throws, so a long position on a pool thread ends at its next check
// instead of when it is done.
class Shared {
 public:
  void raise() { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

// While it lives, check() on this thread also throws once `shared` is raised.
class Follow {
 public:
  explicit Follow(const Shared& shared);
  ~Follow();
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;

 private:
  const Shared* outer_;
};

void check();
// Makes the next check() on this thread throw (the log bridge calls it when a handler raised
// KeyboardInterrupt or SystemExit). No effect without a scope.
void request_stop();
// Whether this thread's scope has been asked to stop.
bool stop_requested();

}  // namespace corvela::interrupt
