// Striped runs: the positions of a batch call in long ascending runs, each run with one memo.
//
// The contexts of position i + 1 are those of position i one token further, and a rule that ends
// in k dropped tokens asks at i + k exactly the context another rule asked at i: a memo that sees
// neighbouring positions in order answers those from what it already holds. Handing positions to
// threads in small interleaved pieces (as a plain parallel loop does) splits the neighbours over
// memos and loses that reuse, so here the range is cut into one stripe per pool thread, each
// stripe walked in order with its own memo (whichever thread runs it), and the calling thread
// regains control every ~50 ms for the checkpoint. A stripe that runs out of positions takes the
// back half of the stripe with the most left, so the threads end together.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/batch.hpp"
#include "analysis/point_model.hpp"
#include "util/polled.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {

// Runs body(i, memo, chain) once for every i in [0, n), ascending within each stripe; `checkpoint`
// is called on the calling thread between pieces with the number of positions done so far.
template <class Body>
void run_striped(std::uint64_t n, const Checkpoint& checkpoint, const Body& body) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPiece = std::chrono::milliseconds(50);
  // A stripe shorter than this is not split: its memo would start cold for little work.
  constexpr std::uint64_t kMinSplit = 16;
  struct Stripe {
    std::uint64_t next = 0, end = 0;
    PointModel::Memo memo;
    PointModel::Chain chain;
  };
  if (n == 0) return;
  const std::uint64_t count = std::clamp<std::uint64_t>(pool::concurrency(), 1, n);
  // Stripes live on the heap: a memo is large, and tasks hold references across pieces.
  std::vector<std::unique_ptr<Stripe>> stripes;
  for (std::uint64_t s = 0; s < count; ++s) {
    auto stripe = std::make_unique<Stripe>();
    stripe->next = n * s / count;
    stripe->end = n * (s + 1) / count;
    stripes.push_back(std::move(stripe));
  }
  std::uint64_t done = 0;
  while (done < n) {
    // Rebalance: an empty stripe takes the back half of the fullest one.
    for (auto& idle : stripes) {
      if (idle->next < idle->end) continue;
      Stripe* fullest = nullptr;
      for (auto& s : stripes) {
        if (!fullest || s->end - s->next > fullest->end - fullest->next) fullest = s.get();
      }
      const std::uint64_t left = fullest->end - fullest->next;
      if (left < kMinSplit) break;
      idle->end = fullest->end;
      fullest->end = fullest->next + left / 2;
      idle->next = fullest->end;
    }
    const auto deadline = Clock::now() + kPiece;
    std::vector<std::uint64_t> advanced(stripes.size(), 0);
    pool::run_polled(stripes.size(), [&](std::size_t s) {
      Stripe& stripe = *stripes[s];
      // At least one position per piece, so every piece makes progress.
      do {
        if (stripe.next >= stripe.end) break;
        interrupt::check();
        stripe.memo.clear_if_large();
        body(stripe.next, stripe.memo, stripe.chain);
        ++stripe.next;
        ++advanced[s];
      } while (Clock::now() < deadline);
    });
    for (const std::uint64_t a : advanced) done += a;
    if (checkpoint) checkpoint(done, n);
  }
}

}  // namespace corvela::analysis
