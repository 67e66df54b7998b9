// Steps every batch call shares: positions in chunks on the pool, and a rule's context at a history.
//
// Invariants: run_chunked() calls its body once for each i in [0, n), each thread with its own
// memo and chain; rule_at() is nullopt exactly where the rule is longer than the history.
#pragma once

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "analysis/batch.hpp"
#include "analysis/point_model.hpp"
#include "util/interrupt.hpp"
#include "util/polled.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs body(i, memo, chain) for i in [0, n) on every pool thread, each taking runs of neighbouring
// positions from a shared counter, and calls `checkpoint` on the calling thread about every 50 ms
// (run_polled: a stop reaches every thread within its current rule).
template <class Body>
void run_chunked(std::uint64_t n, const Checkpoint& checkpoint, const Body& body) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kCheckpoint = std::chrono::milliseconds(50);
  if (n == 0) return;
  struct Scratch {
    PointModel::Memo memo;
    PointModel::Chain chain;
  };
  tbb::enumerable_thread_specific<Scratch> scratch;
  const std::uint64_t threads = std::clamp<std::uint64_t>(pool::concurrency(), 1, n);
  // Small enough that the threads end together, large enough that a memo sees neighbours.
  const std::uint64_t run = std::clamp<std::uint64_t>(n / (threads * 16), 1, 64);
  std::atomic<std::uint64_t> next{0}, done{0};
  auto last = Clock::now();
  const std::thread::id caller = std::this_thread::get_id();
  pool::run_polled(static_cast<std::size_t>(threads), [&](std::size_t) {
    const bool on_caller = std::this_thread::get_id() == caller;
    Scratch& s = scratch.local();
    for (;;) {
      const std::uint64_t from = next.fetch_add(run, std::memory_order_relaxed);
      if (from >= n) return;
      const std::uint64_t to = std::min(n, from + run);
      for (std::uint64_t i = from; i < to; ++i) {
        interrupt::check();
        s.memo.clear_if_large();
        body(i, s.memo, s.chain);
        const std::uint64_t now_done = done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (on_caller && checkpoint && Clock::now() - last >= kCheckpoint) {
          checkpoint(now_done, n);
          last = Clock::now();
        }
      }
    }
  });
  if (checkpoint) checkpoint(n, n);
}

// The context of rule r at a history, for the chosen kind of query; nullopt when the rule is longer
// than the history. `zero` is set when nothing can follow the context (unsmoothed: all zeros).
struct RuleAt {
  RuleContext context;
  bool zero = false;
};

// Levels below the root where a context's followers lie: the trie's, or the table's n.
inline std::uint32_t depth_of(const SmoothedTrie& model, const FollowerTable* table) {
  return table ? table->depth() : model.trie()->depth();
}

inline std::optional<RuleAt> rule_at(std::uint32_t depth, std::span<const TokenId> history, const std::string& rule,
                                     bool smoothed) {
  if (rule.size() > history.size()) return std::nullopt;
  RuleAt at;
  if (smoothed) {
    at.context = SmoothedTrie::smoothed_context(history, rule, depth);
  } else {
    at.context = _preprocess_rule_context(history, rule);
    at.zero = at.context.size() >= depth;
  }
  return at;
}

}  // namespace corvela::analysis
