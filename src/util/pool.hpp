// The process-wide worker pool: one oneTBB task arena shared by every parallel step.
//
// Parallel work is started from the calling thread with pool::run(...) and the caller blocks (and
// helps) until it is done. Pool threads only read tries and models and fill the caches; they never
// log and never touch Python objects.
#pragma once

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvela::pool {

// Number of CPUs this process may run on, or nullopt when the system cannot tell.
std::optional<unsigned> available_cpus();

// Creates the arena with `threads` threads (0: one per available CPU) and returns once every one
// of them has started. Returns false, changing nothing, when the arena already exists.
bool configure(unsigned threads);

// Whether the arena exists yet.
bool configured();

// Thread count of the arena, creating it with the default size when it does not exist yet.
unsigned concurrency();

// The arena, created with the default size on first use when configure() was never called.
tbb::task_arena& arena();

// Whether the calling thread takes part in the arena now: a pool thread, or a caller inside run().
bool inside();

// Runs f in the arena. A thread already in it runs f in place, since entering the arena again
// would let the thread's waits take any queued task, even where an enclosing isolation forbids
// that; and in a task group context of its own, as execute() would, so that an enclosing loop
// that fails and is cancelled cannot cut f's own loops short and have f return a partial result.
template <class F>
decltype(auto) run(F&& f) {
  using R = std::invoke_result_t<F&>;
  if (!inside()) return arena().execute(std::forward<F>(f));
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::task_group group(context);
  if constexpr (std::is_void_v<R>) {
    group.run_and_wait([&] { f(); });
  } else {
    std::optional<R> out;
    group.run_and_wait([&] { out.emplace(f()); });
    return R(std::move(*out));
  }
}

// std::call_once for an initializer that may start parallel work while pool tasks wait on the
// same flag. Waiting for its own parallel work, the initializing thread may take other queued
// tasks; one of those that asks for the same flag would wait on itself forever. Isolation lets it
// take only the initializer's own tasks. Other threads that ask meanwhile block until it is done.
template <class F>
void call_once(std::once_flag& flag, F&& f) {
  std::call_once(flag, [&] { tbb::this_task_arena::isolate([&] { std::forward<F>(f)(); }); });
}

}  // namespace corvela::pool
