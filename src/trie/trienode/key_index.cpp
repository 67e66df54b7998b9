// KeyIndex: counting sort of a level's keys, and the registry that keeps the recent ones.
#include "trie/trienode/key_index.hpp"

#include <mutex>

#include "trie/trienode/levels.hpp"

namespace corvela {
namespace {

// Indexes kept at once (across tries and levels); the oldest is dropped first.
constexpr std::size_t kKeptIndexes = 16;

struct Entry {
  std::uint64_t trie_id;
  std::uint32_t depth;
  std::shared_ptr<const KeyIndex> index;  // null: the level cannot be indexed
};

std::shared_ptr<const KeyIndex> build(const Levels& trie, std::uint32_t depth) {
  const Level& parent = trie.level(depth - 1);
  const Level& level = trie.level(depth);
  // Sibling keys must be strictly ascending for "the child with key x" to be unique.
  for (std::size_t p = 0; p + 1 < parent.first_child.size(); ++p) {
    for (std::uint32_t j = parent.first_child[p] + 1; j < parent.first_child[p + 1]; ++j) {
      if (level.key[j] <= level.key[j - 1]) return nullptr;
    }
  }
  auto index = std::make_shared<KeyIndex>();
  index->offset.assign(kTokenIdCount + 1, 0);
  for (std::size_t j = 0; j < level.size(); ++j) ++index->offset[level.key[j] + 1u];
  for (std::size_t x = 0; x < kTokenIdCount; ++x) index->offset[x + 1] += index->offset[x];
  index->nodes.resize(level.size());
  std::vector<std::uint32_t> fill(index->offset.begin(), index->offset.end() - 1);
  for (std::size_t j = 0; j < level.size(); ++j) index->nodes[fill[level.key[j]]++] = static_cast<std::uint32_t>(j);
  return index;
}

}  // namespace

std::shared_ptr<const KeyIndex> key_index(const Levels& trie, std::uint32_t depth) {
  static std::mutex mutex;
  static std::vector<Entry> entries;
  std::lock_guard lock(mutex);
  for (const Entry& e : entries) {
    if (e.trie_id == trie.id() && e.depth == depth) return e.index;
  }
  std::shared_ptr<const KeyIndex> index = build(trie, depth);
  if (entries.size() >= kKeptIndexes) entries.erase(entries.begin());
  entries.push_back({trie.id(), depth, index});
  return index;
}

}  // namespace corvela
