// One parallel step of a batch call that a signal stops promptly, whichever thread is busy.
//
// A plain parallel loop leaves the calling thread, the only one that can ask the interpreter about
// signals, waiting inside the scheduler once its own share is done, while another thread may spend
// seconds on one position (a wide ruleset under a slow kind). Here the calling thread runs task 0,
// the pool runs the others, and the caller then waits for them checking for a stop every few
// milliseconds; every task follows a shared stop (interrupt::Follow), so when the caller's check
// throws, or a task fails, every other task's next check() throws too. The batch loops check once
// per rule, so a stop takes effect within one rule's work on every thread.
#pragma once

#include <tbb/task_group.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::pool {

inline bool is_interrupt(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const interrupt::Interrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs task(t) for t in [0, count): task 0 on the calling thread, the others on the pool; returns
// when all have ended and rethrows the first failure (the caller's own first).
template <class Task>
void run_polled(std::size_t count, const Task& task) {
  if (count == 0) return;
  interrupt::Shared stop;
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t finished = 0;
  auto followed = [&](std::size_t t) {
    const interrupt::Follow follow(stop);
    try {
      task(t);
    } catch (...) {
      stop.raise();
      throw;
    }
  };
  // Nested in a pool task, the caller must help the others run (the pool may have no idle thread),
  // so it waits inside the scheduler; from outside, it polls.
  const bool nested = inside();
  run([&] {
    tbb::task_group group;
    for (std::size_t t = 1; t < count; ++t) {
      group.run([&, t] {
        struct Ended {
          std::mutex& mutex;
          std::condition_variable& ended;
          std::size_t& finished;
          ~Ended() {
            const std::lock_guard lock(mutex);
            ++finished;
            ended.notify_one();
          }
        } on_end{mutex, ended, finished};
        followed(t);
      });
    }
    std::exception_ptr failure;
    try {
      followed(0);
      if (!nested) {
        std::unique_lock lock(mutex);
        while (finished + 1 < count) {
          ended.wait_for(lock, std::chrono::milliseconds(5));
          lock.unlock();
          interrupt::check();
          lock.lock();
        }
      }
    } catch (...) {
      failure = std::current_exception();
      stop.raise();
    }
    std::exception_ptr other;
    try {
      group.wait();
    } catch (...) {
      other = std::current_exception();
    }
    // The caller's failure, unless it is only the stop that another task's failure raised.
    if (failure && other && is_interrupt(failure) && !is_interrupt(other)) failure = other;
    if (!failure) failure = other;
    if (failure) std::rethrow_exception(failure);
  });
}

}  // namespace corvela::pool
