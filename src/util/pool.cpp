#include "util/pool.hpp"

#include <sched.h>
#include <tbb/parallel_for.h>
#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace corvela::pool {
namespace {

std::mutex g_mutex;
std::unique_ptr<tbb::task_arena> g_arena;
std::atomic<tbb::task_arena*> g_ready{nullptr};

// How many times the thread has entered the arena and not left it (a caller may nest entries).
thread_local int t_entries = 0;

// Counts the arena's threads in and out: workers as they join and leave, callers around execute().
class Membership final : public tbb::task_scheduler_observer {
 public:
  explicit Membership(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~Membership() override { observe(false); }
  void on_scheduler_entry(bool) override { ++t_entries; }
  void on_scheduler_exit(bool) override { --t_entries; }
};
std::unique_ptr<Membership> g_membership;

// Makes every arena thread join one task so that later calls do not pay for starting threads.
// Gives up after a second: the arena still works, it only starts lazily.
void warm_up(tbb::task_arena& a) {
  const int n = a.max_concurrency();
  std::atomic<int> arrived{0};
  a.execute([&] {
    // Grain size 1 with simple_partitioner makes n tasks of one index each. A thread waiting in
    // its task cannot take a second one, so arrived reaches n only when n threads have joined.
    tbb::parallel_for(
        0, n, 1,
        [&](int) {
          arrived.fetch_add(1);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}

tbb::task_arena& create_locked(unsigned threads) {
  g_arena =
      threads == 0 ? std::make_unique<tbb::task_arena>() : std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  g_arena->initialize();
  // Observing before any thread joins, so that every entry is counted.
  g_membership = std::make_unique<Membership>(*g_arena);
  warm_up(*g_arena);
  g_ready.store(g_arena.get(), std::memory_order_release);
  return *g_arena;
}

}  // namespace

std::optional<unsigned> available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

bool configure(unsigned threads) {
  std::lock_guard lock(g_mutex);
  if (g_arena) return false;
  create_locked(threads);
  return true;
}

bool configured() { return g_ready.load(std::memory_order_acquire) != nullptr; }

tbb::task_arena& arena() {
  if (auto* a = g_ready.load(std::memory_order_acquire)) return *a;
  std::lock_guard lock(g_mutex);
  // Another thread may have created the arena while this one waited for the lock.
  if (g_arena) return *g_arena;
  return create_locked(0);
}

bool inside() { return t_entries > 0; }

unsigned concurrency() { return static_cast<unsigned>(arena().max_concurrency()); }

}  // namespace corvela::pool
