// One parallel step of a batch call that a signal stops promptly, whichever thread is busy.
//
// A plain parallel loop leaves the calling thread, the only one that can ask the interpreter about
// signals, waiting inside the scheduler once its own share is done, while another thread may spend
// seconds on one position (a wide ruleset under a slow kind). Here the calling thread and the pool
// threads take the step's tasks from a shared counter; once none is left, the caller waits for the
// tasks still running, checking for a stop every few milliseconds. Every task follows a shared stop
// (interrupt::Follow): when the caller's check throws, or a task fails, each other task's next
// check() throws too. The batch loops check once per rule, so a stop takes effect within one rule's
// work on every thread. Pool threads that never arrive (a process whose parallelism is capped)
// leave their share to the caller: no task waits for a thread.
#pragma once

#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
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

// Runs task(t) once for every t in [0, count), on the calling thread and the pool; returns when all
// have ended and rethrows the first failure (a real one before the stop it raised elsewhere).
template <class Task>
void run_polled(std::size_t count, const Task& task) {
  if (count == 0) return;
  interrupt::Shared stop;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t started = 0, finished = 0;
  bool closed = false;  // the caller ran out of tasks: a helper arriving now has nothing to do
  std::exception_ptr failure;
  auto note = [&](std::exception_ptr e) {
    stop.raise();
    const std::lock_guard lock(mutex);
    if (!failure || (is_interrupt(failure) && !is_interrupt(e))) failure = e;
  };
  auto take_tasks = [&] {
    const interrupt::Follow follow(stop);
    try {
      for (std::size_t t = next.fetch_add(1); t < count && !stop.raised(); t = next.fetch_add(1)) task(t);
    } catch (...) {
      note(std::current_exception());
    }
  };
  const std::size_t helpers = std::min<std::size_t>(count, concurrency()) - 1;
  // Nested in a pool task, the caller waits inside the scheduler (it may have to run the helpers'
  // tasks itself); from outside, it polls.
  const bool nested = inside();
  run([&] {
    tbb::task_group group;
    for (std::size_t h = 0; h < helpers; ++h) {
      group.run([&] {
        {
          const std::lock_guard lock(mutex);
          if (closed) return;
          ++started;
        }
        take_tasks();
        const std::lock_guard lock(mutex);
        ++finished;
        ended.notify_one();
      });
    }
    take_tasks();
    if (!nested) {
      std::unique_lock lock(mutex);
      closed = true;
      while (finished < started) {
        ended.wait_for(lock, std::chrono::milliseconds(5));
        lock.unlock();
        try {
          interrupt::check();
        } catch (...) {
          note(std::current_exception());
        }
        lock.lock();
      }
    }
    group.wait();
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvela::pool
