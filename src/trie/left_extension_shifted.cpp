// LeftExtensions: the shifted extension counts a_s (s >= 2) and the adjusted followers of contexts
// that start with wildcards.
//
// a_s(v) counts the nodes of non-zero count s levels below v whose path ends in path(v). Each such
// node u reaches v through the suffix links of u's (s - 1)-fold suffix, so with the nodes one
// level below v whose suffix is v called w:  a_s(v) = sum over w of a_{s-1}(w). One pass from the
// bottom scatters every node's counts, one shift further, onto its suffix (tail nodes included:
// a path through the end of the sequence is a tail node on the way).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "trie/left_extension.hpp"

namespace corvela {
namespace {

constexpr std::uint16_t kCapped = 0xFFFF;
constexpr std::size_t kGrain = 4096;
constexpr std::size_t kAhead = 16;

}  // namespace

std::uint32_t LeftExtensions::ShiftedCounts::get(std::uint32_t i) const {
  const std::uint16_t e = capped[i];
  if (e != kCapped) return e;
  const auto it = std::lower_bound(large.begin(), large.end(), std::pair<std::uint32_t, std::uint32_t>{i, 0});
  return it != large.end() && it->first == i ? it->second : e;
}

void LeftExtensions::shift_extension_counts(const std::vector<std::vector<std::uint32_t>>& links,
                                            const std::function<void(std::uint32_t)>& level_done) {
  const std::uint32_t depth = depth_;
  // Counts kept per node of depth d: a_s for s = 2 .. max_shift(d).
  const auto width = [&](std::uint32_t d) -> std::uint32_t { return d >= 1 && max_shift(d) >= 2 ? max_shift(d) - 1 : 0; };
  const auto size = [&](std::uint32_t d) { return static_cast<std::uint32_t>(trie_->level_size(d)); };
  for (std::uint32_t d = 1; d <= depth; ++d) {
    for (TailNode& t : tail_nodes_[d - 1]) t.shifted.assign(width(d), 0);
  }
  // acc[d]: node i's a_s at [i * width(d) + s - 2], filled while the level below is scattered.
  std::vector<std::vector<std::uint32_t>> acc(depth + 1);
  const auto pack = [&](std::uint32_t d) {
    const std::uint32_t w = width(d);
    auto& out = levels_[d - 1].shifted;
    out.resize(w);
    const std::size_t n = size(d);
    for (std::uint32_t k = 0; k < w; ++k) {
      std::vector<std::uint16_t> capped(n);
      if (!acc[d].empty()) {
        const std::vector<std::uint32_t>& from = acc[d];
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i < range.end(); ++i) {
            capped[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(from[i * w + k], kCapped));
          }
        });
        for (std::size_t i = 0; i < n; ++i) {
          if (capped[i] == kCapped) out[k].large.emplace_back(static_cast<std::uint32_t>(i), from[i * w + k]);
        }
      }
      owned_extensions_.push_back(std::move(capped));  // a moved vector keeps its buffer
      out[k].capped = owned_extensions_.back();
    }
    std::vector<std::uint32_t>().swap(acc[d]);
  };
  // Level d scatters onto level d - 1: a_1 of each node to slot s = 2 of its suffix, a_s to s + 1.
  for (std::uint32_t d = depth > 0 ? depth - 1 : 0; d >= 2; --d) {
    const std::uint32_t up = d - 1, wu = width(up), wd = width(d), up_size = size(up);
    if (wu == 0) {
      level_done(d);
      continue;
    }
    acc[up].assign(std::size_t{up_size} * wu, 0);
    auto& tails_up = tail_nodes_[up - 1];
    const auto add = [&](std::uint32_t v, std::uint32_t k, std::uint32_t a) {
      if (a == 0) return;
      std::uint32_t& slot = v < up_size ? acc[up][std::size_t{v} * wu + k] : tails_up[v - up_size].shifted[k];
      std::atomic_ref<std::uint32_t>(slot).fetch_add(a, std::memory_order_relaxed);
    };
    const auto& level_links = links[d - 2];
    const std::vector<std::uint32_t>& own = acc[d];
    const LevelAggregate& here = levels_[d - 1];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size(d), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i < range.end(); ++i) {
                          // The suffixes are scattered over the level above: fetched a few nodes ahead.
                          if (i + kAhead < range.end()) {
                            if (const std::uint32_t q = level_links[i + kAhead]; q < up_size) {
                              __builtin_prefetch(&acc[up][std::size_t{q} * wu], 1);
                            }
                          }
                          const std::uint32_t v = level_links[i];
                          std::uint32_t a = here.extensions[i];
                          if (a == kCapped) a = extension_count(NodeRef{d, static_cast<std::uint32_t>(i)});
                          add(v, 0, a);
                          for (std::uint32_t k = 0; k < wd && k + 1 < wu; ++k) add(v, k + 1, own[i * wd + k]);
                        }
                      });
    for (const TailNode& t : tail_nodes_[d - 1]) {
      add(t.suffix.index, 0, t.extensions);
      for (std::uint32_t k = 0; k < wd && k + 1 < wu; ++k) add(t.suffix.index, k + 1, t.shifted[k]);
    }
    pack(d);
    level_done(d);
  }
  if (depth >= 2) pack(1);
}

std::uint32_t LeftExtensions::extension_count(NodeRef v, std::uint32_t shift) const {
  if (shift <= 1) return shift == 1 ? extension_count(v) : 0;
  if (v.depth == 0 || shift > max_shift(v.depth)) return 0;
  if (const TailNode* t = tail_node(v)) return t->shifted[shift - 2];
  return levels_[v.depth - 1].shifted[shift - 2].get(v.index);
}

bool LeftExtensions::has_tail_child(NodeRef v) const {
  if (v.depth >= depth_) return false;
  const auto& list = tail_nodes_[v.depth];
  return std::any_of(list.begin(), list.end(), [&](const TailNode& t) { return t.parent == v; });
}

bool LeftExtensions::extension_followers(std::uint32_t shift, std::span<const TokenId> r, Followers& out) const {
  if (shift == 0) {
    extension_followers(r, out);
    return true;
  }
  if (shift + 1 > kMaxShift) return false;
  out = Followers{};
  const auto d = static_cast<std::uint32_t>(r.size() + 1);  // depth of (r, w)
  if (std::uint64_t{shift} + r.size() + 2 > depth_) return true;
  const auto v = find(r);
  if (!v) return true;
  const auto add = [&](TokenId key, std::uint32_t a) {
    if (a != 0) out.append(key, a, count_class(a));
  };
  const ShiftedCounts& counts = levels_[d - 1].shifted[shift - 1];
  if (!tail_node(*v)) {
    trie_->visit([&](const auto& t) {
      const auto [b, e] = t.children(v->depth, v->index);
      const auto& below = t.level(d);
      for (std::uint32_t j = b; j < e; ++j) add(below.key(j), counts.get(j));
    });
  }
  // Tail children have keys of their own, none a node's: merged in key order.
  const std::size_t from_nodes = out.keys.size();
  for (const TailNode& t : tail_nodes_[d - 1]) {
    if (t.parent == *v) add(t.key, t.shifted[shift - 1]);
  }
  out.merge_tail(from_nodes);
  return true;
}

}  // namespace corvela
