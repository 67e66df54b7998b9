// The pool's once: an initializer that runs parallel work, asked for by many tasks at once.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/pool.hpp"

namespace corvela::testing {
namespace {

TEST(PoolOnce, InitializerWithParallelWorkAskedForByEveryTask) {
  // While the initializer waits for its own parallel work, its thread must not take another
  // iteration of the outer loop: that one would wait on the flag the thread itself holds. (The
  // pool is sized by its first user: run alone, as ctest runs each case, this test sizes it.)
  pool::configure(8);
  EXPECT_FALSE(pool::inside());
  for (int round = 0; round < 20; ++round) {
    std::once_flag flag;
    std::atomic<int> inner{0}, outer{0}, initialised{0};
    pool::run([&] {
      tbb::parallel_for(0, 512, [&](int) {
        pool::call_once(flag, [&] {
          initialised.fetch_add(1);
          // Parallel work as the library starts it, through the pool again.
          pool::run([&] {
            tbb::parallel_for(0, 64, [&](int) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              inner.fetch_add(pool::inside() ? 1 : 1000);
            });
          });
        });
        outer.fetch_add(1);
      });
    });
    ASSERT_EQ(initialised.load(), 1);
    ASSERT_EQ(inner.load(), 64);
    ASSERT_EQ(outer.load(), 512);
  }
  EXPECT_FALSE(pool::inside());
}

TEST(PoolRun, WorkStartedInsideALoopIsNotCutShortWhenTheLoopFails) {
  // Work started from a task, like an aggregate built once and kept, either finishes or throws:
  // the failure of another iteration of the enclosing loop must not make it return early with
  // part of its result.
  pool::configure(8);
  struct Failed {};
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> returned{-1};
    EXPECT_THROW(pool::run([&] {
                   tbb::parallel_for(0, 2, 1, [&](int i) {
                     if (i == 0) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       throw Failed{};
                     }
                     std::atomic<int> done{0};
                     pool::run([&] {
                       tbb::parallel_for(0, 200, 1, [&](int) {
                         std::this_thread::sleep_for(std::chrono::microseconds(300));
                         done.fetch_add(1);
                       });
                     });
                     returned.store(done.load());
                   }, tbb::simple_partitioner());
                 }),
                 Failed);
    // Whichever way the nested work went, what it returned was whole.
    if (returned.load() >= 0) {
      ASSERT_EQ(returned.load(), 200) << round;
    }
  }
  // Its own failure still reaches the caller, and a value comes back as it was made.
  EXPECT_THROW(pool::run([&] { tbb::parallel_for(0, 4, [&](int) { pool::run([]() -> int { throw Failed{}; }); }); }),
               Failed);
  EXPECT_EQ(pool::run([] { return pool::run([] { return std::vector<int>{1, 2, 3}; }); }), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace corvela::testing
