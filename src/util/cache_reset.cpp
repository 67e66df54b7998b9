/*
 * Appends function pointers to one mutex-guarded list and calls them from a snapshot of it.
 */
#include "util/cache_reset.hpp"

#include <mutex>
#include <vector>

namespace corvela::cache_reset {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<void (*)()> list;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

bool add_hook(void (*hook)()) {
  Hooks& h = hooks();
  const std::lock_guard<std::mutex> lock(h.mutex);
  h.list.push_back(hook);
  return true;
}

void run_hooks() {
  Hooks& h = hooks();
  std::vector<void (*)()> list;
  {
    const std::lock_guard<std::mutex> lock(h.mutex);
    // Copied so that hooks run unlocked: one may call add_hook() without deadlock, its addition
    // waiting for the next run.
    list = h.list;
  }
  for (void (*hook)() : list) hook();
}

}  // namespace corvela::cache_reset
