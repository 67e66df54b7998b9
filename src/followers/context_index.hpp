// ContextIndex: distinct contexts in flat storage, numbered in insertion order and looked up by a
// view of their elements without building a RuleContext (open addressing over their hashes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trie/trienode/rule_context.hpp"

namespace corvela {

class ContextIndex {
 public:
  using View = std::span<const std::optional<TokenId>>;
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  std::size_t size() const { return starts_.size() - 1; }
  View at(std::size_t i) const { return View(elements_).subspan(starts_[i], starts_[i + 1] - starts_[i]); }

  // The number of `c`, or npos.
  std::size_t find(View c) const {
    if (slots_.empty()) return npos;
    const std::uint64_t h = RuleContextHash{}(c);
    for (std::size_t s = h & (slots_.size() - 1);; s = (s + 1) & (slots_.size() - 1)) {
      const std::uint32_t e = slots_[s];
      if (e == 0) return npos;
      if (hashes_[e - 1] == h && std::ranges::equal(at(e - 1), c)) return e - 1;
    }
  }

  // The number of `c`, added when new; second: whether it was added.
  std::pair<std::size_t, bool> insert(View c) {
    if (2 * (size() + 1) > slots_.size()) grow();
    const std::uint64_t h = RuleContextHash{}(c);
    std::size_t s = h & (slots_.size() - 1);
    for (;; s = (s + 1) & (slots_.size() - 1)) {
      const std::uint32_t e = slots_[s];
      if (e == 0) break;
      if (hashes_[e - 1] == h && std::ranges::equal(at(e - 1), c)) return {e - 1, false};
    }
    elements_.insert(elements_.end(), c.begin(), c.end());
    starts_.push_back(elements_.size());
    hashes_.push_back(h);
    slots_[s] = static_cast<std::uint32_t>(size());
    return {size() - 1, true};
  }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    for (std::size_t i = 0; i < size(); ++i) {
      std::size_t s = hashes_[i] & (slots.size() - 1);
      while (slots[s] != 0) s = (s + 1) & (slots.size() - 1);
      slots[s] = static_cast<std::uint32_t>(i + 1);
    }
    slots_ = std::move(slots);
  }

  std::vector<std::optional<TokenId>> elements_;
  std::vector<std::size_t> starts_{0};
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // 0: empty, else the entry's number + 1
};

}  // namespace corvela
