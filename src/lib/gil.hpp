// Releasing the interpreter lock around native work, and taking it back briefly from the same
// thread (for log records, signal checks and progress) while it is released.
//
// Only the thread that released the lock may take it back through these functions; pool threads
// never do. While a ReleasedGil is alive on a thread, `reacquire` runs Python work on that thread.
#pragma once

#include "lib/py_ref.hpp"

namespace corvela::py {

class ReleasedGil {
 public:
  ReleasedGil();
  ~ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

  // Runs f() holding the lock and releases it again, also when f throws.
  template <class F>
  static decltype(auto) reacquire(F&& f) {
    struct Hold {
      Hold() { take(); }
      ~Hold() { give(); }
    } hold;
    return f();
  }

  // Whether this thread released the lock through a ReleasedGil that is still alive.
  static bool released_here();

 private:
  static void take();
  static void give();
  PyThreadState* outer_;
};

}  // namespace corvela::py
