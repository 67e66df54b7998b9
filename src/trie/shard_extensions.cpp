// ShardExtensions: the parts every shard sends, their sum on the receiving shard, queries and the
// stored form.
#include "trie/shard_extensions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <optional>
#include <queue>
#include <string>

#include "trie/trienode/node_ops.hpp"
#include "util/error.hpp"

namespace corvela {
namespace {

// Rounds up to a multiple of 8 and leaves multiples alone: 13 gives 16, 16 stays 16.
std::uint64_t pad8(std::uint64_t b) { return (b + 7) & ~std::uint64_t{7}; }

// The node with path `path` at depth path.size(), if the trie has it.
std::optional<std::uint32_t> find_path(const Levels& trie, std::span<const TokenId> path) {
  // The root is never reported: an empty path gives nullopt, as does one deeper than the trie.
  if (path.empty() || path.size() > trie.depth()) return std::nullopt;
  return trie.visit([&](const auto& t) -> std::optional<std::uint32_t> {
    // The search starts among the root's children; each further round looks only among the
    // children of the node just found, so the first missing token ends it.
    NodeRange range = t.children(0, 0);
    std::optional<std::uint32_t> at;
    for (std::uint32_t d = 1; d <= path.size(); ++d) {
      if (d > 1) range = t.children(d - 1, *at);
      at = t.level(d).find(range, path[d - 1]);
      if (!at) return std::nullopt;
    }
    return at;
  });
}

// Orders rows of d tokens lexicographically. The sort in parts, the order check in install and its
// merge heap share this order, so a change here must suit all three.
bool row_less(const TokenId* a, const TokenId* b, std::size_t d) {
  return std::lexicographical_compare(a, a + d, b, b + d);
}

}  // namespace

// The pairs (depth, shift) with depth >= 2, shift >= 1 and depth + shift <= n. For n = 5: (2,1),
// (2,2), (2,3), (3,1), (3,2), (4,1); below n = 3 there are none. The parts, the count arrays and
// the stored form all follow this order, and slot() computes positions in it.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ShardExtensions::slots(std::uint32_t n) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t d = 2; d + 1 <= n; ++d) {
    for (std::uint32_t s = 1; s + d <= n; ++s) out.emplace_back(d, s);
  }
  return out;
}

// Position of (d, s) in the order of slots(n_). With n_ = 5, (3, 2) skips the three shifts of
// depth 2 and lands at 3 + 2 - 1 = 4. The pair is not checked, so callers must pass one that
// slots() lists.
std::size_t ShardExtensions::slot(std::uint32_t d, std::uint32_t s) const {
  // Slots of depth 2 .. d - 1 come first: n - 2, n - 3, ..., n - d + 1 of them.
  std::size_t at = 0;
  for (std::uint32_t e = 2; e < d; ++e) at += n_ - e;
  return at + s - 1;
}

// Counts, for each path v and shift s, this trie's nodes of non-zero count that end in v after s
// more tokens. The result is indexed by receiving shard, then by slot; a path goes to the shard
// that owns its first token.
std::vector<std::vector<ShardExtensions::Paths>> ShardExtensions::parts(const Levels& trie,
                                                                       std::span<const std::int64_t> owners,
                                                                       std::uint32_t shards) {
  if (shards == 0) throw Error("left-extension parts need at least one shard");
  for (const std::int64_t o : owners) {
    if (o < 0 || o >= shards) {
      throw Error("left-extension parts: owner " + std::to_string(o) + " is not one of " + std::to_string(shards) +
                  " shards");
    }
  }
  const std::uint32_t depth = trie.depth();
  const auto kept = slots(depth);
  // Depth and shift are set even for parts that stay empty, because install compares them with the
  // slot it expects.
  std::vector<std::vector<Paths>> out(shards, std::vector<Paths>(kept.size()));
  for (auto& per : out) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      per[i].depth = kept[i].first;
      per[i].shift = kept[i].second;
    }
  }
  // A trie of depth below 3 has no slots, and leaving here also keeps level 1 of an empty trie
  // from being read.
  if (kept.empty()) return out;
  const auto slot_of = [&](std::uint32_t d, std::uint32_t s) {
    return static_cast<std::size_t>(std::find(kept.begin(), kept.end(), std::make_pair(d, s)) - kept.begin());
  };
  // Tokens beyond the owners table go to shard 0, which exists because shards is at least 1.
  const auto owner_of = [&](TokenId x) -> std::size_t {
    return x < owners.size() ? static_cast<std::size_t>(owners[x]) : 0;
  };
  trie.visit([&](const auto& t) {
    // Paths of the nodes one level up, e tokens per node: built level by level from the parent's.
    std::vector<TokenId> above(t.level(1).size());
    for (std::uint32_t i = 0; i < above.size(); ++i) above[i] = t.level(1).key(i);
    std::vector<TokenId> here;
    std::vector<std::uint32_t> order;
    for (std::uint32_t e = 2; e <= depth; ++e) {
      const auto& level = t.level(e);
      const std::size_t size = level.size();
      // One row of e tokens per node, node j's path starting at j * e.
      here.assign(size * e, 0);
      const std::size_t parents = t.level(e - 1).size();
      for (std::uint32_t p = 0; p < parents; ++p) {
        const NodeRange r = t.children(e - 1, p);
        for (std::uint32_t j = r.begin; j < r.end; ++j) {
          // A child's path is its parent's e - 1 tokens followed by its own key, so only the
          // previous level's rows are needed.
          std::copy_n(above.data() + std::size_t{p} * (e - 1), e - 1, here.data() + std::size_t{j} * e);
          here[std::size_t{j} * e + e - 1] = level.key(j);
        }
      }
      // Node u of depth e gives, for each shift s, v = u without its first s tokens, of depth
      // d = e - s >= 2; nodes of count 0 precede nothing.
      for (std::uint32_t s = 1; s + 2 <= e; ++s) {
        const std::uint32_t d = e - s;
        order.clear();
        for (std::uint32_t j = 0; j < size; ++j) {
          if (level.count(j) != 0) order.push_back(j);
        }
        // The suffix v is read in place: skipping s tokens of the row leaves exactly d = e - s up
        // to its end.
        const auto v_of = [&](std::uint32_t j) { return here.data() + std::size_t{j} * e + s; };
        // Sorting brings equal suffixes together and leaves the paths of each owner ascending, as
        // install demands. Equal suffixes share their first token and so their owner, which means
        // a run never spans two shards.
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
          const std::size_t oa = owner_of(*v_of(a)), ob = owner_of(*v_of(b));
          if (oa != ob) return oa < ob;
          return row_less(v_of(a), v_of(b), d);
        });
        const std::size_t at = slot_of(d, s);
        // Each run of equal suffixes becomes one row whose count is the number of nodes in it, not
        // their occurrences. Nodes (1,2,5,6) and (3,4,5,6) at shift 2 give the path (5,6) with
        // count 2.
        for (std::size_t i = 0; i < order.size();) {
          std::size_t k = i + 1;
          while (k < order.size() && std::equal(v_of(order[i]), v_of(order[i]) + d, v_of(order[k]))) ++k;
          Paths& part = out[owner_of(*v_of(order[i]))][at];
          part.paths.insert(part.paths.end(), v_of(order[i]), v_of(order[i]) + d);
          part.counts.push_back(static_cast<std::uint32_t>(k - i));
          i = k;
        }
      }
      // This level's rows become the parents of the next; the old buffer is reused, since assign
      // resizes and clears it.
      above.swap(here);
    }
  });
  return out;
}

// Sums the parts of all shards, given as parts[shard][slot]. Counts of paths that are nodes of
// this trie go into one array per slot, indexed by node; the others go to the side list extras_. A
// malformed part throws before anything is returned.
std::shared_ptr<const ShardExtensions> ShardExtensions::install(const Levels& trie,
                                                                const std::vector<std::vector<Paths>>& parts) {
  auto x = std::shared_ptr<ShardExtensions>(new ShardExtensions());
  x->n_ = trie.depth();
  const auto kept = slots(x->n_);
  for (std::size_t s = 0; s < parts.size(); ++s) {
    if (parts[s].size() != kept.size()) {
      throw Error("left-extension part of shard " + std::to_string(s) + " holds " + std::to_string(parts[s].size()) +
                  " arrays, not " + std::to_string(kept.size()));
    }
  }
  for (std::size_t at = 0; at < kept.size(); ++at) {
    const auto [d, shift] = kept[at];
    std::vector<std::uint32_t>& a = x->owned_.emplace_back(trie.level_size(d), 0);
    for (std::size_t s = 0; s < parts.size(); ++s) {
      const Paths& p = parts[s][at];
      const std::string where = "left-extension part of shard " + std::to_string(s) + " at depth " +
                                std::to_string(d) + ", shift " + std::to_string(shift);
      if (p.depth != d || p.shift != shift || p.paths.size() != p.size() * std::size_t{d}) {
        throw Error(where + " is not paths of that depth");
      }
      // Equal neighbours fail this test too, so a path occurs at most once per part. The merge
      // depends on both the order and the uniqueness.
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!row_less(p.paths.data() + (i - 1) * d, p.paths.data() + i * d, d)) {
          throw Error(where + " is not in ascending path order");
        }
      }
    }
    // One merge of the parts, each ascending: equal paths from several shards come out together
    // and are summed. The heap holds one cursor (part, row) per part that has rows left.
    using Cursor = std::pair<std::size_t, std::size_t>;
    const auto row = [&](const Cursor& c) { return parts[c.first][at].paths.data() + c.second * d; };
    // priority_queue keeps its greatest element on top, so the comparison is reversed to bring up
    // the smallest path.
    const auto later = [&](const Cursor& l, const Cursor& r) { return row_less(row(r), row(l), d); };
    std::priority_queue<Cursor, std::vector<Cursor>, decltype(later)> heap(later);
    for (std::size_t s = 0; s < parts.size(); ++s) {
      if (parts[s][at].size() > 0) heap.push({s, 0});
    }
    while (!heap.empty()) {
      const Cursor head = heap.top();
      // The span points into the part's own paths, not into the heap, so it stays valid while
      // cursors are popped and pushed below.
      const std::span<const TokenId> path(row(head), d);
      std::uint64_t sum = 0;
      // Takes the matching row of every part that has this path and moves those cursors on. If two
      // shards send (5,6) with counts 2 and 3, the sum is 5.
      while (!heap.empty() && std::equal(path.begin(), path.end(), row(heap.top()))) {
        Cursor c = heap.top();
        heap.pop();
        sum += parts[c.first][at].counts[c.second];
        if (++c.second < parts[c.first][at].size()) heap.push(c);
      }
      // At most one node per window start ends in the path: the sum fits 32 bits.
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
      // Another shard may have seen a path that this trie lacks; its count is kept with the full
      // path, as there is no node index to store it under.
      if (const auto found = find_path(trie, path)) {
        a[*found] = count;
      } else {
        x->extras_.push_back({{path.begin(), path.end()}, shift, count});
      }
    }
  }
  // The spans are taken once all the arrays are filled; owned_ keeps the memory they point at.
  for (const auto& a : x->owned_) x->levels_.emplace_back(a);
  return x;
}

// Appends the tokens w that follow r behind the given number of wildcards, with the counts of (r,
// w) at shift wildcards + 1. Entries already in keys and counts are left alone. With n_ = 5, one
// wildcard and two tokens in r, it reads depth 3, shift 2.
void ShardExtensions::followers(const Levels& trie, std::uint32_t wildcards, std::span<const TokenId> r,
                                std::vector<TokenId>& keys, std::vector<std::uint32_t>& counts) const {
  const std::size_t k = wildcards + r.size();
  // Depth plus shift is k + 2, so this bound guarantees that the slot exists; a non-empty r makes
  // the depth at least 2.
  if (r.empty() || k + 2 > n_) return;
  const std::size_t first = keys.size();
  const auto d = static_cast<std::uint32_t>(r.size() + 1);
  const std::uint32_t shift = wildcards + 1;
  const std::span<const std::uint32_t> a = levels_[slot(d, shift)];
  // Even when r has no node here, the side list may still hold followers for it, so the search
  // goes on below.
  if (const auto at = find_path(trie, r)) {
    trie.visit([&](const auto& t) {
      const NodeRange children = t.children(d - 1, *at);
      const auto& below = t.level(d);
      for (std::uint32_t j = children.begin; j < children.end; ++j) {
        if (a[j] == 0) continue;
        keys.push_back(below.key(j));
        counts.push_back(a[j]);
      }
    });
  }
  // Paths (r, w) of no node: their w is no child of r, so the keys stay distinct.
  bool extra = false;
  for (const Extra& e : extras_) {
    if (e.shift != shift || e.path.size() != d || !std::equal(r.begin(), r.end(), e.path.begin())) continue;
    keys.push_back(e.path.back());
    counts.push_back(e.count);
    extra = true;
  }
  // Side-list keys are appended after the children's, so the new entries are sorted by key: 4, 9
  // and then 6 become 4, 6, 9. Without extras the children's order stands.
  if (extra) {
    // The order holds absolute indices starting at first, so that keys and counts, two separate
    // arrays, are permuted alike and earlier entries do not move.
    std::vector<std::size_t> order(keys.size() - first);
    std::iota(order.begin(), order.end(), first);
    std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t m) { return keys[l] < keys[m]; });
    std::vector<TokenId> k2;
    std::vector<std::uint32_t> c2;
    for (const std::size_t i : order) {
      k2.push_back(keys[i]);
      c2.push_back(counts[i]);
    }
    std::copy(k2.begin(), k2.end(), keys.begin() + static_cast<std::ptrdiff_t>(first));
    std::copy(c2.begin(), c2.end(), counts.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

// How many paths of depth d have a shift-1 count of exactly 1, 2, 3 and 4, in that order. Counts
// 0, 1, 1, 3, 7 give {2, 0, 1, 0}. Side-list paths are included, and a depth without a shift-1
// slot gives zeros.
std::array<std::uint64_t, 4> ShardExtensions::counts_of_counts(std::uint32_t d) const {
  std::array<std::uint64_t, 4> out{0, 0, 0, 0};
  const auto add = [&](std::uint32_t a) {
    if (a >= 1 && a <= 4) ++out[a - 1];
  };
  if (d < 2 || d + 1 > n_) return out;
  for (const std::uint32_t a : levels_[slot(d, 1)]) add(a);
  for (const Extra& e : extras_) {
    if (e.shift == 1 && e.path.size() == d) add(e.count);
  }
  return out;
}

// Memory held by the object itself. After map() the count arrays lie in the caller's storage and
// owned_ is empty, so only the side list is counted.
std::uint64_t ShardExtensions::bytes() const {
  std::uint64_t b = 0;
  for (const auto& a : owned_) b += a.size() * sizeof(std::uint32_t);
  for (const Extra& e : extras_) b += sizeof(Extra) + e.path.size() * sizeof(TokenId);
  return b;
}

// Must match what write() emits: a 16-byte header, the padded arrays, then the padded side-list
// entries. A path of 3 tokens takes 16 + 6 = 22 bytes, padded to 24.
std::uint64_t ShardExtensions::stored_bytes() const {
  std::uint64_t b = 16;
  for (const auto& a : levels_) b += pad8(a.size() * 4);
  for (const Extra& e : extras_) b += pad8(16 + e.path.size() * 2);
  return b;
}

// Emits the header (marker, n, side-list length, zero), the arrays in slot order and the side
// list. Array lengths are not stored: map() derives them from the trie, so the form can be read
// only with a trie of the same level sizes.
void ShardExtensions::write(const std::function<void(const void*, std::size_t)>& emit) const {
  static const unsigned char kZeros[8] = {};
  const std::uint32_t head[4] = {kMarker, n_, static_cast<std::uint32_t>(extras_.size()), 0};
  emit(head, sizeof head);
  for (const auto& a : levels_) {
    emit(a.data(), a.size_bytes());
    // At most 7 zeros are needed, and none when the size is already a multiple of 8: three counts
    // take 12 bytes and get 4.
    emit(kZeros, pad8(a.size_bytes()) - a.size_bytes());
  }
  for (const Extra& e : extras_) {
    const std::uint32_t h[4] = {static_cast<std::uint32_t>(e.path.size()), e.shift, e.count, 0};
    emit(h, sizeof h);
    const std::size_t p = e.path.size() * sizeof(TokenId);
    emit(e.path.data(), p);
    emit(kZeros, pad8(16 + p) - 16 - p);
  }
}

// Looks only at the first four bytes, copied out so that the data may have any alignment; map()
// checks the rest of the header.
bool ShardExtensions::is_stored_form(std::span<const unsigned char> bytes) {
  std::uint32_t marker = 0;
  if (bytes.size() < sizeof marker) return false;
  std::memcpy(&marker, bytes.data(), sizeof marker);
  return marker == kMarker;
}

// Reads the form that write() produces. The count arrays are used in place, as spans into bytes,
// while the side list is copied; any mismatch throws.
std::shared_ptr<const ShardExtensions> ShardExtensions::map(const Levels& trie, std::span<const unsigned char> bytes,
                                                            std::shared_ptr<const void> storage) {
  const auto fail = [](const std::string& what) { throw Error("shard left-extension counts: " + what); };
  // The arrays are read through 32-bit pointers. An aligned start and sections padded to 8 bytes
  // keep each of them aligned.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) fail("not 8-byte aligned");
  if (bytes.size() < 16 || !is_stored_form(bytes)) fail("no header");
  std::uint32_t head[4];
  std::memcpy(head, bytes.data(), sizeof head);
  if (head[1] != trie.depth()) {
    fail("made for n = " + std::to_string(head[1]) + ", the trie has depth " + std::to_string(trie.depth()));
  }
  if (head[3] != 0) fail("bad padding in the header");
  auto x = std::shared_ptr<ShardExtensions>(new ShardExtensions());
  x->n_ = head[1];
  std::uint64_t at = 16;
  const auto zero_padded = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) {
      if (bytes[i] != 0) fail("bad padding at byte " + std::to_string(i));
    }
  };
  for (const auto& [d, shift] : slots(x->n_)) {
    const std::uint64_t size = trie.level_size(d);
    const std::uint64_t end = at + size * 4;
    // Checked before the span is made and before the padding is read, so neither reaches past the
    // end of bytes.
    if (pad8(end) > bytes.size()) fail("truncated at depth " + std::to_string(d) + ", shift " + std::to_string(shift));
    x->levels_.emplace_back(reinterpret_cast<const std::uint32_t*>(bytes.data() + at), size);
    zero_padded(end, pad8(end));
    at = pad8(end);
  }
  for (std::uint32_t i = 0; i < head[2]; ++i) {
    if (at + 16 > bytes.size()) fail("truncated side list");
    std::uint32_t h[4];
    std::memcpy(h, bytes.data() + at, sizeof h);
    if (h[0] < 2 || h[0] + 1 > x->n_) fail("a side-list path of depth " + std::to_string(h[0]));
    if (h[1] < 1 || h[1] + h[0] > x->n_) fail("a side-list path of shift " + std::to_string(h[1]));
    if (h[3] != 0) fail("bad padding in the side list");
    // The path length is widened to 64 bits before it is doubled, so a large stored value cannot
    // wrap around and slip under the size check.
    const std::uint64_t end = at + 16 + std::uint64_t{h[0]} * 2;
    if (pad8(end) > bytes.size()) fail("truncated side list");
    Extra e;
    e.shift = h[1];
    e.count = h[2];
    e.path.resize(h[0]);
    std::memcpy(e.path.data(), bytes.data() + at + 16, std::size_t{h[0]} * 2);
    zero_padded(end, pad8(end));
    x->extras_.push_back(std::move(e));
    at = pad8(end);
  }
  // The sections must fill the input exactly; leftover bytes are refused.
  if (at != bytes.size()) fail(std::to_string(bytes.size() - at) + " bytes after the side list");
  // Holding storage keeps the mapped memory alive for as long as the spans in levels_ may be used.
  x->storage_ = std::move(storage);
  return x;
}

}  // namespace corvela
