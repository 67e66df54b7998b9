// Batch analysis: the entry points. Positions run in parallel on the pool, in chunks that return
// to the caller (batch_steps.hpp); the distance calls value each position's row with DistanceRows
// (distance_rows.hpp), and closest_of() (closest_rule.cpp) picks a rule among them.
#include "analysis/batch.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "analysis/batch_steps.hpp"
#include "analysis/distances.hpp"
#include "analysis/distance_rows.hpp"
#include "analysis/point_model.hpp"
#include "analysis/reference_row.hpp"
#include "analysis/striped_runs.hpp"
#include "analysis/suffix_scores.hpp"
#include "smoothing/kernel.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/pool.hpp"

namespace corvela::analysis {

// Fills out row by row: the value of rule r for token t goes to slot t * rules.size() + r, so out
// needs tokens.size() * rules.size() entries. With 3 rules, token 2 under rule 1 lands in slot 7.
// A position is predicted from the tokens before it, so the first one has an empty history.
void score(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::string> rules,
           bool smoothed, std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  if (suffix_scores::serves(model, rules, smoothed, table)) {
    suffix_scores::score(model, tokens, rules, out, checkpoint);
    return;
  }
  const PointModel pm(model, smoothed, 0, table, true);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  // The rules' contexts as one tree of shared suffixes, where the follower-only recursion serves.
  std::optional<PointModel::RulePlan> plan;
  if (pm.plans_scores()) {
    plan.emplace(rules, depth);
    // Without a usable plan each position falls through to the rule-by-rule loop below.
    if (!plan->usable()) plan.reset();
  }
  run_striped(tokens.size(), checkpoint, [&](std::uint64_t t, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(t);
    // The memo is told the tokens about to be scored, starting with tokens[t]. The min keeps the
    // subspan inside the text near its end: with 10 tokens and t = 8, at most 2 are passed.
    memo.ask(tokens.subspan(t, std::min<std::size_t>(PointModel::kAsked, tokens.size() - t)));
    if (plan) {
      pm.probabilities(*plan, history, tokens[t], memo, chain, out.subspan(t * nr, nr));
      return;
    }
    for (std::size_t r = 0; r < nr; ++r) {
      interrupt::check();
      double& slot = out[t * nr + r];
      // Three outcomes stay distinct in the output: no context gives NaN, a context marked zero
      // gives 0.0 without consulting the model, and anything else is looked up.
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

// Each (position, rule) pair owns k consecutive cells of ids and probs, starting at (i * nr + r) *
// k. With 2 rules and k = 3, position 1 under rule 1 fills cells 9 to 11. A position may equal
// tokens.size(), which makes the whole text the history.
void top_k(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
           std::span<const std::string> rules, std::uint32_t k, bool smoothed, std::span<std::int32_t> ids,
           std::span<double> probs, const Checkpoint& checkpoint, const FollowerTable* table) {
  const PointModel pm(model, smoothed, k, table);
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  tbb::enumerable_thread_specific<std::vector<Ranked>> lists;
  run_striped(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    const std::span<const TokenId> history = tokens.first(positions[i]);
    std::vector<Ranked>& list = lists.local();
    for (std::size_t r = 0; r < nr; ++r) {
      interrupt::check();
      // The list is reused by the thread across rules and positions. It must be emptied here
      // because the zero branch appends to it and a rule without a context leaves it untouched.
      list.clear();
      const std::optional<RuleAt> at = rule_at(depth, history, rules[r], smoothed);
      if (at && at->zero) {
        // Tokens tied at probability 0 are listed by lowest id, and there may be fewer than k of
        // them. With k = 5 and a vocabulary of 3, the ids are 0, 1, 2, -1, -1.
        for (std::uint32_t w = 0; w < k && w < pm.vocabulary_size(); ++w)
          list.push_back({static_cast<TokenId>(w), 0.0});
      } else if (at) {
        pm.top_k(at->context, k, memo, chain, list);
      }
      const std::size_t base = (i * nr + r) * k;
      // Cells past the end of the list get id -1 and probability NaN, so a short or empty list
      // never leaves old values in the output.
      for (std::uint32_t j = 0; j < k; ++j) {
        ids[base + j] = j < list.size() ? list[j].token : -1;
        probs[base + j] = j < list.size() ? list[j].p : kNaN;
      }
    }
  });
}

namespace {

// How many of a call's distances were valued again because their rounding bound exceeded the
// tolerance (debug level: what the benchmarks report).
void log_rechecks(std::uint64_t rechecked, std::uint64_t cells) {
  CORVELA_LOG(debug, log::kSmoothedTrie,
              "distances valued again from their followers: " + std::to_string(rechecked) + " of " +
                  std::to_string(cells));
}

}  // namespace

// Writes one row of rules.size() distances per position, in the order of positions. The
// DistanceRows object is shared by the threads, and what changes while a row is valued lives in
// the scratch, memo and chain passed to it.
void distances(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
               std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
               std::span<double> out, const Checkpoint& checkpoint, const FollowerTable* table) {
  const DistanceRows rows(model, tokens, positions, rules, reference, metric, smoothed, table, 0);
  const std::size_t nr = rules.size();
  tbb::enumerable_thread_specific<DistanceRows::Scratch> scratch;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    rows.row(i, memo, chain, scratch.local(), out.subspan(i * nr, nr));
  });
  // Each thread counts in its own scratch, so the sum is taken only after the parallel run has
  // ended.
  std::uint64_t rechecked = 0;
  for (const DistanceRows::Scratch& s : scratch) rechecked += s.rechecked;
  log_rechecks(rechecked, positions.size() * nr);
}

// Values a row of distances per position as distances() does, but keeps only the chosen rule, its
// distance and, if ties is not empty, the tie count. agrees tells whether that rule's most
// probable token is also the reference row's.
void closest(const SmoothedTrie& model, std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
             std::span<const std::string> rules, const Reference& reference, Metric metric, bool smoothed,
             TieBreak tie_break, std::span<std::int64_t> index, std::span<double> distance,
             std::span<std::int64_t> ties, std::span<std::uint8_t> agrees, const Checkpoint& checkpoint,
             const FollowerTable* table) {
  const DistanceRows rows(model, tokens, positions, rules, reference, metric, smoothed, table, 1);
  const PointModel& pm = rows.point_model();
  const std::uint32_t depth = depth_of(model, table);
  const std::size_t nr = rules.size();
  struct Local {
    DistanceRows::Scratch scratch;
    std::vector<double> d;
    std::vector<Ranked> top;
  };
  tbb::enumerable_thread_specific<Local> locals;
  run_chunked(positions.size(), checkpoint, [&](std::uint64_t i, PointModel::Memo& memo, PointModel::Chain& chain) {
    Local& l = locals.local();
    l.d.resize(nr);
    rows.row(i, memo, chain, l.scratch, l.d);
    const Closest c = closest_of(l.d, rules, tie_break);
    const std::int64_t best = c.index;
    index[i] = best;
    distance[i] = c.distance;
    if (!ties.empty()) ties[i] = c.ties;
    agrees[i] = 0;
    // A negative index means no rule was chosen. It must not reach rules[best] below, and agrees
    // stays 0.
    if (best < 0 || pm.vocabulary_size() == 0) return;
    // The row's argmax, ties by lower id (the row as the scratch holds it: doubles, or in place).
    const DistanceRows::Scratch& rs = l.scratch;
    // This reads the reference row that rows.row() left in the scratch for this same position, so
    // it has to come after that call. The length is taken from q in both cases, even when the
    // values are read through q_float.
    const std::size_t wanted = rs.q_doubles ? reference_row::argmax(rs.q)
                                            : reference_row::argmax(std::span<const float>(rs.q_float, rs.q.size()));
    const std::optional<RuleAt> at =
        rule_at(depth, tokens.first(positions[i]), rules[static_cast<std::size_t>(best)], smoothed);
    TokenId top = 0;  // a context nothing can follow: every token 0, the lowest id first
    if (!at->zero) {
      pm.top_k(at->context, 1, memo, chain, l.top);
      top = l.top.empty() ? 0 : l.top.front().token;
    }
    agrees[i] = top == wanted;
  });
  std::uint64_t rechecked = 0;
  for (const Local& l : locals) rechecked += l.scratch.rechecked;
  log_rechecks(rechecked, positions.size() * nr);
}

// Returns the lowest row holding a negative, NaN or infinite entry, with the column of such an
// entry, or nullopt if there is none. Threads share the lowest row found so far and use it to skip
// work that cannot improve the answer.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_invalid_row(const Reference& reference,
                                                                         std::uint64_t rows, std::uint64_t v) {
  // A row whose bad entry is found; the smallest wins. Rows are scanned whole along the array's
  // inner dimension, so a column-major array is read column by column.
  std::atomic<std::uint64_t> first{rows};
  std::atomic<std::uint64_t> column{0};
  std::mutex found;
  // The lock keeps row and column a matching pair, and the comparison is repeated under it because
  // another thread may have lowered first since the caller looked.
  auto note = [&](std::uint64_t r, std::uint64_t c) {
    const std::lock_guard lock(found);
    if (r < first.load()) {
      first.store(r);
      column.store(c);
    } else if (r == first.load() && c < column.load()) {
      column.store(c);
    }
  };
  // Positive infinity passes x >= 0, hence the second test. Zero is valid, and so is -0.0.
  const auto bad = [](double x) { return !(x >= 0.0) || std::isinf(x); };  // NaN fails x >= 0
  // A contiguous row of float32 or float64 is first checked whole in one vectorised pass; only a
  // row that fails it is read entry by entry, for the column.
  const auto row_valid = [&](std::uint64_t r) {
    // Strides count bytes, and the signed product lets a negative stride step backwards through
    // memory.
    const char* p = reference.data + static_cast<std::int64_t>(r) * reference.row_stride;
    if (reference.itemsize == 4 && reference.column_stride == 4 && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0)
      return reference_row::all_valid(reinterpret_cast<const float*>(p), v);
    if (reference.itemsize == 8 && reference.column_stride == 8 && reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0)
      return reference_row::all_valid(reinterpret_cast<const double*>(p), v);
    // False means only that the row was not shown to be valid. Other item sizes, gaps between
    // columns and misaligned data end here too and are read entry by entry.
    return false;
  };
  // Rows that share their memory (a stride of 0, as numpy.broadcast_to makes) are one row.
  if (reference.row_stride == 0) rows = std::min<std::uint64_t>(rows, 1);
  // The dimension with the smaller stride becomes the inner loop. A row-major float32 array of
  // 1000 columns has strides 4 and 4000 and is read by rows; a column-major one of 50 rows has
  // column stride 200 and row stride 4 and is read by columns. A single row is read by rows
  // whatever its strides.
  const bool by_rows = std::abs(reference.column_stride) <= std::abs(reference.row_stride) || rows == 1;
  const std::uint64_t outer = by_rows ? rows : v, inner = by_rows ? v : rows;
  pool::run([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, outer, 64), [&](const tbb::blocked_range<std::uint64_t>& b) {
      for (std::uint64_t o = b.begin(); o < b.end(); ++o) {
        interrupt::check();
        // Rows ascend within a block, so the rest of it can be dropped. Relaxed order is enough:
        // first only ever decreases, so a stale value costs extra reading but loses no row.
        if (by_rows && o >= first.load(std::memory_order_relaxed)) return;
        if (by_rows && row_valid(o)) continue;
        for (std::uint64_t k = 0; k < inner; ++k) {
          const std::uint64_t r = by_rows ? o : k, c = by_rows ? k : o;
          // Only this column is finished here. The next one may still have a bad entry in a lower
          // row, so the block goes on.
          if (!by_rows && r >= first.load(std::memory_order_relaxed)) break;
          if (bad(reference.value(r, c))) {
            note(r, c);
            break;
          }
        }
      }
    });
  });
  // first began at the row count passed in, which is never below the possibly reduced rows. If
  // nothing was noted, the test therefore holds, also for zero rows.
  if (first.load() >= rows) return std::nullopt;
  return std::pair{first.load(), column.load()};
}

// Applies each rule to one shared history and writes a full vocabulary row per rule, so out needs
// rules.size() * v entries. A rule without a context gives a row of NaN, and one marked zero a row
// of zeros.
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

// Writes the count of patterns[i] to out[i]. The memo and chain that the runner supplies are not
// needed for plain counts.
void counts(const SmoothedTrie& model, std::span<const RuleContext> patterns, std::span<std::int64_t> out,
            const Checkpoint& checkpoint) {
  run_chunked(patterns.size(), checkpoint,
              [&](std::uint64_t i, PointModel::Memo&, PointModel::Chain&) { out[i] = model.get_count(patterns[i]); });
}

}  // namespace corvela::analysis

namespace corvela::analysis {

// Collects, without duplicates, the contexts that the given positions and rules will look up. If
// targets is given, it also receives (context index, following token) pairs. Runs on the calling
// thread.
ContextIndex needed_contexts(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                             std::span<const std::string> rules, bool smoothed, std::uint32_t depth,
                             std::vector<std::pair<std::uint32_t, TokenId>>* targets) {
  ContextIndex out;
  for (const std::uint64_t p : positions) {
    interrupt::check();
    const std::span<const TokenId> history = tokens.first(p);
    // A position at the end of the text has a history but no token after it, so it adds contexts
    // and no targets.
    const bool scored = targets && p < tokens.size();
    for (const std::string& rule : rules) {
      const std::optional<RuleAt> at = rule_at(depth, history, rule, smoothed);
      if (!at || at->zero) continue;
      const ContextIndex::View context(at->context);
      // Suffixes longest first (smoothed); once one is known, its shorter ones are too, unless
      // the tokens each one scores are being listed.
      for (std::size_t j = 0; j <= (smoothed ? context.size() : 0); ++j) {
        // Smoothing backs off down to the empty context, so a context of 3 tokens inserts suffixes
        // of length 3, 2, 1 and 0. Unsmoothed, the loop runs once, for the context itself.
        const auto [index, added] = out.insert(context.subspan(j));
        if (scored) targets->emplace_back(static_cast<std::uint32_t>(index), tokens[p]);
        // Stopping early relies on each earlier walk having continued to the empty context or to a
        // suffix already known. A scored position walks on regardless, because its token must be
        // paired with the shorter suffixes too.
        if (!added && !scored) break;
      }
    }
  }
  if (targets) {
    // The same token often follows the same context at several positions. Sorting brings equal
    // pairs together, as unique drops only neighbours, and leaves the list grouped by context:
    // (0,7), (2,5), (0,7) becomes (0,7), (2,5).
    std::sort(targets->begin(), targets->end());
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
  }
  return out;
}

}  // namespace corvela::analysis
