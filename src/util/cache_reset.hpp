// Clear hooks of the process-wide caches that layers above the model keep (per-thread tables of
// the batch engines, say): the model's reset_cache() runs every registered hook, so it need not
// know which caches exist above it.
#pragma once

namespace corvela::cache_reset {

// Adds `hook` to what run_hooks() calls. Safe to call from static initialisers (the list is made on
// first use) and from any thread. Returns true, so that a file can register at namespace scope:
//   const bool registered = cache_reset::add_hook(&forget);
bool add_hook(void (*hook)());

// Calls every registered hook, in the order they were added.
void run_hooks();

}  // namespace corvela::cache_reset
