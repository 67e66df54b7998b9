// Fuzzes the compact level reader: any input either fails view() with a CompactLevelError or gives
// a level whose every member stays inside the blob and agrees with the others: bulk and single
// decodes match, child ranges stay inside the next level (and follow the pointers when
// check_values() passes), searches answer inside their range.
// The next level's size is taken from the input's own header, so that deeper checks are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trie/trienode/compact_level.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvela;
  // The reader needs an 8-byte aligned blob; the copy is exactly as long as the input.
  std::vector<std::uint64_t> words((size + 7) / 8);
  if (size > 0) std::memcpy(words.data(), data, size);
  const auto blob = std::as_bytes(std::span(words)).first(size);
  std::uint64_t next = 0;
  if (size >= 32) std::memcpy(&next, data + 24, 8);
  CompactLevel c;
  try {
    c = CompactLevel::view(blob, static_cast<std::size_t>(next));
  } catch (const CompactLevelError&) {
    return 0;
  }
  const auto n = static_cast<std::uint32_t>(c.size());
  const NodeRange all{0, n};
  std::vector<TokenId> keys(n);
  std::vector<std::uint32_t> counts(n);
  c.keys(all, keys.data());
  c.counts(all, counts.data());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (c.key(i) != keys[i] || c.count(i) != counts[i]) std::abort();
    // Any range from i: searches answer inside it, and find agrees with key().
    const NodeRange r{i, std::min(n, i + 1 + (i % 7))};
    for (const TokenId k : {keys[i], static_cast<TokenId>(keys[i] + 1), TokenId{0}, TokenId{65535}}) {
      const std::uint32_t j = c.lower_bound(r, k);
      if (j < r.begin || j > r.end) std::abort();
      const auto f = c.find(r, k);
      if (f && (*f < r.begin || *f >= r.end || c.key(*f) != k)) std::abort();
    }
  }
  // Child ranges stay inside the next level whether or not the pointers are in order; they are
  // exactly the pointers when check_values() accepts them.
  bool values = true;
  try {
    c.check_values();
  } catch (const CompactLevelError&) {
    values = false;
  }
  if (c.has_children()) {
    if (c.first_child(0) != 0 || c.first_child(n) != next) std::abort();
    for (std::uint32_t i = 0; i < n; ++i) {
      const NodeRange ch = c.children(i);
      if (ch.begin != c.first_child(i) || ch.begin > ch.end || ch.end > next) std::abort();
      if (values && ch.end != c.first_child(i + 1)) std::abort();
      const NodeRange r{i, std::min(n, i + 1 + (i % 19))};
      const NodeRange span = c.children(r);
      if (span.begin != c.first_child(r.begin) || span.begin > span.end || span.end > next) std::abort();
    }
    if (c.children(all) != NodeRange{0, static_cast<std::uint32_t>(next)}) std::abort();
  }
  return 0;
}
