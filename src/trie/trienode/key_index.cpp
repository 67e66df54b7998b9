// KeyIndex: counting sort of a level's keys, and the registry that keeps the recent ones.
#include "trie/trienode/key_index.hpp"

#include <mutex>

#include "trie/trienode/levels.hpp"

namespace corvela {
namespace {

// Indexes kept at once (across tries and levels), and the bytes they may hold together; the oldest
// is dropped first. A level whose index alone would exceed the bytes is searched without one.
constexpr std::size_t kKeptIndexes = 16;
constexpr std::size_t kIndexBytes = std::size_t{1} << 30;

struct Entry {
  std::uint64_t trie_id;
  std::uint32_t depth;
  std::shared_ptr<const KeyIndex> index;  // null: the level cannot be indexed
};

std::size_t bytes_of(const Entry& e) { return e.index ? e.index->bytes() : 0; }

template <class E>
std::shared_ptr<const KeyIndex> build(const E& parent, const E& level) {
  if ((level.size() + kTokenIdCount + 1) * sizeof(std::uint32_t) > kIndexBytes) return nullptr;
  const auto size = static_cast<std::uint32_t>(level.size());
  // A plain level's own keys; another encoding's decoded once.
  std::vector<TokenId> buffer;
  const std::span<const TokenId> keys = keys_in(level, {0, size}, buffer);
  // Sibling keys must be strictly ascending for "the child with key x" to be unique.
  for (std::uint32_t p = 0; p < parent.size(); ++p) {
    const NodeRange c = parent.children(p);
    for (std::uint32_t j = c.begin + 1; j < c.end; ++j) {
      if (keys[j] <= keys[j - 1]) return nullptr;
    }
  }
  auto index = std::make_shared<KeyIndex>();
  index->offset.assign(kTokenIdCount + 1, 0);
  for (std::size_t j = 0; j < size; ++j) ++index->offset[keys[j] + 1u];
  for (std::size_t x = 0; x < kTokenIdCount; ++x) index->offset[x + 1] += index->offset[x];
  index->nodes.resize(size);
  std::vector<std::uint32_t> fill(index->offset.begin(), index->offset.end() - 1);
  for (std::uint32_t j = 0; j < size; ++j) index->nodes[fill[keys[j]]++] = j;
  return index;
}

std::shared_ptr<const KeyIndex> build(const Levels& trie, std::uint32_t depth) {
  return trie.visit([&](const auto& t) { return build(t.level(depth - 1), t.level(depth)); });
}

}  // namespace

namespace {

// The process's kept indexes, a few (kKeptIndexes) within kIndexBytes.
struct Kept {
  std::mutex mutex;
  std::vector<Entry> entries;
};
Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::shared_ptr<const KeyIndex> key_index(const Levels& trie, std::uint32_t depth) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  std::vector<Entry>& entries = k.entries;
  for (const Entry& e : entries) {
    if (e.trie_id == trie.id() && e.depth == depth) return e.index;
  }
  Entry added{trie.id(), depth, build(trie, depth)};
  std::size_t held = bytes_of(added);
  for (const Entry& e : entries) held += bytes_of(e);
  while (!entries.empty() && (entries.size() >= kKeptIndexes || held > kIndexBytes)) {
    held -= bytes_of(entries.front());
    entries.erase(entries.begin());
  }
  entries.push_back(added);
  return added.index;
}

std::size_t key_index_bytes(const Levels& trie) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  std::size_t bytes = 0;
  for (const Entry& e : k.entries) {
    if (e.trie_id == trie.id()) bytes += bytes_of(e);
  }
  return bytes;
}

}  // namespace corvela
