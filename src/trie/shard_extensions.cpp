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

std::uint64_t pad8(std::uint64_t b) { return (b + 7) & ~std::uint64_t{7}; }

// The node with path `path` at depth path.size(), if the trie has it.
std::optional<std::uint32_t> find_path(const Levels& trie, std::span<const TokenId> path) {
  if (path.empty() || path.size() > trie.depth()) return std::nullopt;
  return trie.visit([&](const auto& t) -> std::optional<std::uint32_t> {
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

bool row_less(const TokenId* a, const TokenId* b, std::size_t d) {
  return std::lexicographical_compare(a, a + d, b, b + d);
}

}  // namespace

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
  const std::size_t kept = depth >= 3 ? depth - 2 : 0;
  std::vector<std::vector<Paths>> out(shards, std::vector<Paths>(kept));
  for (auto& per : out) {
    for (std::size_t i = 0; i < kept; ++i) per[i].depth = static_cast<std::uint32_t>(i + 2);
  }
  if (kept == 0) return out;
  const auto owner_of = [&](TokenId x) -> std::size_t {
    return x < owners.size() ? static_cast<std::size_t>(owners[x]) : 0;
  };
  trie.visit([&](const auto& t) {
    // Paths of the nodes one level up, e tokens per node: built level by level from the parent's.
    std::vector<TokenId> above(t.level(1).size());
    for (std::uint32_t i = 0; i < above.size(); ++i) above[i] = t.level(1).key(i);
    std::vector<TokenId> here;
    for (std::uint32_t e = 2; e <= depth; ++e) {
      const auto& level = t.level(e);
      const std::size_t size = level.size();
      here.assign(size * e, 0);
      const std::size_t parents = t.level(e - 1).size();
      for (std::uint32_t p = 0; p < parents; ++p) {
        const NodeRange r = t.children(e - 1, p);
        for (std::uint32_t j = r.begin; j < r.end; ++j) {
          std::copy_n(above.data() + std::size_t{p} * (e - 1), e - 1, here.data() + std::size_t{j} * e);
          here[std::size_t{j} * e + e - 1] = level.key(j);
        }
      }
      if (e >= 3) {
        // Node (x, v) gives v = its path without x, of depth d = e - 1; nodes of count 0 precede nothing.
        const std::uint32_t d = e - 1;
        std::vector<std::uint32_t> order;
        order.reserve(size);
        for (std::uint32_t j = 0; j < size; ++j) {
          if (level.count(j) != 0) order.push_back(j);
        }
        const auto v_of = [&](std::uint32_t j) { return here.data() + std::size_t{j} * e + 1; };
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
          const std::size_t oa = owner_of(*v_of(a)), ob = owner_of(*v_of(b));
          if (oa != ob) return oa < ob;
          return row_less(v_of(a), v_of(b), d);
        });
        for (std::size_t i = 0; i < order.size();) {
          std::size_t k = i + 1;
          while (k < order.size() && std::equal(v_of(order[i]), v_of(order[i]) + d, v_of(order[k]))) ++k;
          Paths& part = out[owner_of(*v_of(order[i]))][d - 2];
          part.paths.insert(part.paths.end(), v_of(order[i]), v_of(order[i]) + d);
          part.counts.push_back(static_cast<std::uint32_t>(k - i));
          i = k;
        }
      }
      above.swap(here);
    }
  });
  return out;
}

std::shared_ptr<const ShardExtensions> ShardExtensions::install(const Levels& trie,
                                                                const std::vector<std::vector<Paths>>& parts) {
  auto x = std::shared_ptr<ShardExtensions>(new ShardExtensions());
  const std::uint32_t top = trie.depth();
  x->n_ = top;
  for (std::uint32_t d = 2; d < top; ++d) {
    std::vector<std::uint32_t>& a = x->owned_.emplace_back(trie.level_size(d), 0);
    for (std::size_t s = 0; s < parts.size(); ++s) {
      if (parts[s].size() != std::size_t{top} - 2) {
        throw Error("left-extension part of shard " + std::to_string(s) + " holds " +
                    std::to_string(parts[s].size()) + " depths, not " + std::to_string(top - 2));
      }
      const Paths& p = parts[s][d - 2];
      if (p.depth != d || p.paths.size() != p.size() * std::size_t{d}) {
        throw Error("left-extension part of shard " + std::to_string(s) + " at depth " + std::to_string(d) +
                    " is not paths of that depth");
      }
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!row_less(p.paths.data() + (i - 1) * d, p.paths.data() + i * d, d)) {
          throw Error("left-extension part of shard " + std::to_string(s) + " at depth " + std::to_string(d) +
                      " is not in ascending path order");
        }
      }
    }
    // One merge of the parts, each ascending: equal paths from several shards come out together
    // and are summed. The heap holds one cursor (part, row) per part that has rows left.
    using Cursor = std::pair<std::size_t, std::size_t>;
    const auto row = [&](const Cursor& c) { return parts[c.first][d - 2].paths.data() + c.second * d; };
    const auto later = [&](const Cursor& l, const Cursor& r) { return row_less(row(r), row(l), d); };
    std::priority_queue<Cursor, std::vector<Cursor>, decltype(later)> heap(later);
    for (std::size_t s = 0; s < parts.size(); ++s) {
      if (parts[s][d - 2].size() > 0) heap.push({s, 0});
    }
    while (!heap.empty()) {
      const Cursor head = heap.top();
      const std::span<const TokenId> path(row(head), d);
      std::uint64_t sum = 0;
      while (!heap.empty() && std::equal(path.begin(), path.end(), row(heap.top()))) {
        Cursor c = heap.top();
        heap.pop();
        sum += parts[c.first][d - 2].counts[c.second];
        if (++c.second < parts[c.first][d - 2].size()) heap.push(c);
      }
      // A path is preceded by at most one node per first token.
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
      if (const auto at = find_path(trie, path)) {
        a[*at] = count;
      } else {
        x->extras_.push_back({{path.begin(), path.end()}, count});
      }
    }
  }
  for (const auto& a : x->owned_) x->levels_.emplace_back(a);
  return x;
}

void ShardExtensions::followers(const Levels& trie, std::span<const TokenId> c, std::vector<TokenId>& keys,
                                std::vector<std::uint32_t>& counts) const {
  const std::size_t k = c.size();
  if (k == 0 || k + 2 > n_) return;
  const std::size_t first = keys.size();
  const std::span<const std::uint32_t> a = levels_[k - 1];  // depth k + 1
  if (const auto at = find_path(trie, c)) {
    trie.visit([&](const auto& t) {
      const NodeRange r = t.children(static_cast<std::uint32_t>(k), *at);
      const auto& below = t.level(static_cast<std::uint32_t>(k + 1));
      for (std::uint32_t j = r.begin; j < r.end; ++j) {
        if (a[j] == 0) continue;
        keys.push_back(below.key(j));
        counts.push_back(a[j]);
      }
    });
  }
  // Paths (c, w) of no node: their w is no child of c, so the keys stay distinct.
  bool extra = false;
  for (const Extra& e : extras_) {
    if (e.path.size() != k + 1 || !std::equal(c.begin(), c.end(), e.path.begin())) continue;
    keys.push_back(e.path.back());
    counts.push_back(e.count);
    extra = true;
  }
  if (extra) {
    std::vector<std::size_t> order(keys.size() - first);
    std::iota(order.begin(), order.end(), first);
    std::sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r) { return keys[l] < keys[r]; });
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

std::array<std::uint64_t, 4> ShardExtensions::counts_of_counts(std::uint32_t d) const {
  std::array<std::uint64_t, 4> out{0, 0, 0, 0};
  const auto add = [&](std::uint32_t a) {
    if (a >= 1 && a <= 4) ++out[a - 1];
  };
  if (d < 2 || d + 1 > n_) return out;
  for (const std::uint32_t a : levels_[d - 2]) add(a);
  for (const Extra& e : extras_) {
    if (e.path.size() == d) add(e.count);
  }
  return out;
}

std::uint64_t ShardExtensions::bytes() const {
  std::uint64_t b = 0;
  for (const auto& a : owned_) b += a.size() * sizeof(std::uint32_t);
  for (const Extra& e : extras_) b += sizeof(Extra) + e.path.size() * sizeof(TokenId);
  return b;
}

std::uint64_t ShardExtensions::stored_bytes() const {
  std::uint64_t b = 16;
  for (const auto& a : levels_) b += pad8(a.size() * 4);
  for (const Extra& e : extras_) b += pad8(8 + e.path.size() * 2);
  return b;
}

void ShardExtensions::write(const std::function<void(const void*, std::size_t)>& emit) const {
  static const unsigned char kZeros[8] = {};
  const std::uint32_t head[4] = {kMarker, n_, static_cast<std::uint32_t>(extras_.size()), 0};
  emit(head, sizeof head);
  for (const auto& a : levels_) {
    emit(a.data(), a.size_bytes());
    emit(kZeros, pad8(a.size_bytes()) - a.size_bytes());
  }
  for (const Extra& e : extras_) {
    const std::uint32_t h[2] = {static_cast<std::uint32_t>(e.path.size()), e.count};
    emit(h, sizeof h);
    const std::size_t p = e.path.size() * sizeof(TokenId);
    emit(e.path.data(), p);
    emit(kZeros, pad8(8 + p) - 8 - p);
  }
}

bool ShardExtensions::is_stored_form(std::span<const unsigned char> bytes) {
  std::uint32_t marker = 0;
  if (bytes.size() < sizeof marker) return false;
  std::memcpy(&marker, bytes.data(), sizeof marker);
  return marker == kMarker;
}

std::shared_ptr<const ShardExtensions> ShardExtensions::map(const Levels& trie, std::span<const unsigned char> bytes,
                                                            std::shared_ptr<const void> storage) {
  const auto fail = [](const std::string& what) { throw Error("shard left-extension counts: " + what); };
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
  for (std::uint32_t d = 2; d < x->n_; ++d) {
    const std::uint64_t size = trie.level_size(d);
    const std::uint64_t end = at + size * 4;
    if (pad8(end) > bytes.size()) fail("truncated at depth " + std::to_string(d));
    x->levels_.emplace_back(reinterpret_cast<const std::uint32_t*>(bytes.data() + at), size);
    zero_padded(end, pad8(end));
    at = pad8(end);
  }
  for (std::uint32_t i = 0; i < head[2]; ++i) {
    if (at + 8 > bytes.size()) fail("truncated side list");
    std::uint32_t h[2];
    std::memcpy(h, bytes.data() + at, sizeof h);
    if (h[0] < 2 || h[0] + 1 > x->n_) fail("a side-list path of depth " + std::to_string(h[0]));
    const std::uint64_t end = at + 8 + std::uint64_t{h[0]} * 2;
    if (pad8(end) > bytes.size()) fail("truncated side list");
    Extra e;
    e.count = h[1];
    e.path.resize(h[0]);
    std::memcpy(e.path.data(), bytes.data() + at + 8, std::size_t{h[0]} * 2);
    zero_padded(end, pad8(end));
    x->extras_.push_back(std::move(e));
    at = pad8(end);
  }
  if (at != bytes.size()) fail(std::to_string(bytes.size() - at) + " bytes after the side list");
  x->storage_ = std::move(storage);
  return x;
}

}  // namespace corvela
