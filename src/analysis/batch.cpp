// Batch analysis: positions in parallel on the pool, in chunks that return to the caller.
#include "analysis/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cmath>
#include <limits>

#include "analysis/point_model.hpp"
#include "smoothing/kernel.hpp"
#include "util/interrupt.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs body(i, memo, chain) for i in [0, n) on the pool, in chunks sized to take about 50 ms, and calls
// `checkpoint` on the calling thread after each chunk.
template <class Body>
void run_chunked(std::uint64_t n, const Checkpoint& checkpoint, const Body& body) {
  using Clock = std::chrono::steady_clock;
  constexpr double kChunkSeconds = 0.05;
  struct Scratch {
    PointModel::Memo memo;
    PointModel::Chain chain;
  };
  tbb::enumerable_thread_specific<Scratch> scratch;
  std::uint64_t done = 0;
  std::uint64_t chunk = 16;
  while (done < n) {
    const std::uint64_t end = std::min(n, done + chunk);
    const auto start = Clock::now();
    pool::run([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(done, end, std::max<std::uint64_t>(1, (end - done) / 64)),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          Scratch& s = scratch.local();
                          for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                            interrupt::check();
                            s.memo.clear_if_large();
                            body(i, s.memo, s.chain);
                          }
                        });
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Grow or shrink towards the target, at most 4x per step.
    const double factor = seconds <= 0.0 ? 4.0 : std::clamp(kChunkSeconds / seconds, 0.25, 4.0);
    chunk = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(end - done) * factor));
    done = end;
    if (checkpoint) checkpoint(done, n);
  }
}

// The context of rule r at a history, for the chosen kind of query; nullopt when the rule is longer
// than the history. `zero` is set when nothing can follow the context (unsmoothed: all zeros).
struct RuleAt {
  RuleContext context;
  bool zero = false;
};

// Levels below the root where a context's followers lie: the trie's, or the table's n.
std::uint32_t depth_of(const SmoothedTrie& model, const FollowerTable* table) {
  return table ? table->depth() : model.trie()->depth();
}

std::optional<RuleAt> rule_at(std::uint32_t depth, std::span<const TokenId> history, const std::string& rule,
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

}  // namespace

void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, 0, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  run_chunked(tokens.size(), checkpoint, [&](std::uint64_t t, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(t);
    for (std::size_t r = 0; r < nr; ++r) {
      double& slot = out[t * nr + r];
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (!at) {
        slot = kNaN;
      } else if (at->zero) {
        slot = 0.0;
      } else {
        slot = pm.probability(at->context, tokens[t], memo, chain);
      }
    }
  });
}

void top_k(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
           std::span<const std::string> rules, std::uint32_t k, bool smoothed, std::span<std::int32_t> ids,
           std::span<double> probs, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, k, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  tbb::enumerable_thread_specific<std::vector<Ranked>> lists;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(positions[i]);
    std::vector<Ranked>& list = lists.local();
    for (std::size_t r = 0; r < nr; ++r) {
      list.clear();
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (at && at->zero) {
        for (std::uint32_t w = 0; w < k && w < pm.vocabulary_size(); ++w)
          list.push_back({static_cast<TokenId>(w), 0.0});
      } else if (at) {
        pm.top_k(at->context, k, memo, chain, list);
      }
      const std::size_t base = (i * nr + r) * k;
      for (std::uint32_t j = 0; j < k; ++j) {
        ids[base + j] = j < list.size() ? list[j].token : -1;
        probs[base + j] = j < list.size() ? list[j].p : kNaN;
      }
    }
  });
}

void distances(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, 0, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  const std::size_t v = pm.vocabulary_size();
  tbb::enumerable_thread_specific<std::vector<double>> rows([v] { return std::vector<double>(v); });
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo&, PointModel::Chain&) {
    const std::span<const TokenId> history = tokens.first(positions[i]);
    std::vector<double>& p = rows.local();
    for (std::size_t r = 0; r < nr; ++r) {
      double& slot = out[i * nr + r];
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (!at) {
        slot = kNaN;
        continue;
      }
      if (at->zero) {
        std::fill(p.begin(), p.end(), 0.0);
      } else {
        pm.distribution(at->context, p);
      }
      const auto q = [&](std::size_t j) { return reference.value(i, j); };
      slot = metric == Metric::total_variation ? kernel::total_variation(p, q) : kernel::kl_divergence(p, q);
    }
  });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> first_invalid_row(const Reference& reference,
                                                                         std::uint64_t rows, std::uint64_t v) {
  // A row whose bad entry is found; the smallest wins. Rows are scanned whole along the array's
  // inner dimension, so a column-major array is read column by column.
  std::atomic<std::uint64_t> first{rows};
  std::atomic<std::uint64_t> column{0};
  std::mutex found;
  auto note = [&](std::uint64_t r, std::uint64_t c) {
    const std::lock_guard lock(found);
    if (r < first.load()) {
      first.store(r);
      column.store(c);
    } else if (r == first.load() && c < column.load()) {
      column.store(c);
    }
  };
  const auto bad = [](double x) { return !(x >= 0.0) || std::isinf(x); };  // NaN fails x >= 0
  const bool by_rows = std::abs(reference.column_stride) <= std::abs(reference.row_stride);
  const std::uint64_t outer = by_rows ? rows : v, inner = by_rows ? v : rows;
  pool::run([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, outer, 64), [&](const tbb::blocked_range<std::uint64_t>& b) {
      for (std::uint64_t o = b.begin(); o < b.end(); ++o) {
        interrupt::check();
        if (by_rows && o >= first.load(std::memory_order_relaxed)) return;
        for (std::uint64_t k = 0; k < inner; ++k) {
          const std::uint64_t r = by_rows ? o : k, c = by_rows ? k : o;
          if (!by_rows && r >= first.load(std::memory_order_relaxed)) break;
          if (bad(reference.value(r, c))) {
            note(r, c);
            break;
          }
        }
      }
    });
  });
  if (first.load() == rows) return std::nullopt;
  return std::pair{first.load(), column.load()};
}

void distributions(const SmoothedTrie& model, std::span<const TokenId> history, std::span<const std::string> rules,
                   bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, 0, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t v = pm.vocabulary_size();
  // One rule per step, in chunks like the positions of the other calls.
  run_chunked(rules.size(), checkpoint, [&](std::uint64_t r, PointModel::Memo&, PointModel::Chain&) {
    const std::span<double> row = out.subspan(r * v, v);
    const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
    if (!at) {
      std::fill(row.begin(), row.end(), kNaN);
    } else if (at->zero) {
      std::fill(row.begin(), row.end(), 0.0);
    } else {
      pm.distribution(at->context, row);
    }
  });
}

void counts(const SmoothedTrie& model, std::span<const RuleContext> patterns, std::span<std::int64_t> out,
            const Checkpoint& checkpoint) {
  run_chunked(patterns.size(), checkpoint,
              [&](std::uint64_t i, PointModel::Memo&, PointModel::Chain&) { out[i] = model.get_count(patterns[i]); });
}

}  // namespace corvela::analysis

namespace corvela::analysis {

ContextIndex needed_contexts(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                             std::span<const std::string> rules, bool smoothed, std::uint32_t depth,
                             std::vector<std::pair<std::uint32_t, TokenId>>* targets) {
  ContextIndex out;
  for (const std::uint64_t p : positions) {
    interrupt::check();
    const std::span<const TokenId> history = tokens.first(p);
    const bool scored = targets && p < tokens.size();
    for (const std::string& rule : rules) {
      const std::optional<RuleAt> at = rule_at(depth, history, rule, smoothed);
      if (!at || at->zero) continue;
      const ContextIndex::View context(at->context);
      // Suffixes longest first (smoothed); once one is known, its shorter ones are too, unless
      // the tokens each one scores are being listed.
      for (std::size_t j = 0; j <= (smoothed ? context.size() : 0); ++j) {
        const auto [index, added] = out.insert(context.subspan(j));
        if (scored) targets->emplace_back(static_cast<std::uint32_t>(index), tokens[p]);
        if (!added && !scored) break;
      }
    }
  }
  if (targets) {
    std::sort(targets->begin(), targets->end());
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
  }
  return out;
}

}  // namespace corvela::analysis
