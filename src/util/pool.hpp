// The process-wide worker pool: one oneTBB task arena shared by every parallel step.
//
// Parallel work is started from the calling thread with pool::run(...) and the caller blocks (and
// helps) until it is done. Pool threads only read tries and models and fill the caches; they never
// log and never touch Python objects.
#pragma once

#include <tbb/task_arena.h>

#include <optional>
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

template <class F>
decltype(auto) run(F&& f) {
  return arena().execute(std::forward<F>(f));
}

}  // namespace corvela::pool
