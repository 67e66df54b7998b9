// A process-wide, bounded, concurrent key-value cache of shared immutable values.
//
// Two bounds hold together: at most `max_entries` entries and at most `max_bytes` of values, each
// value weighed by the weigher given at construction (its heap bytes). Without the byte bound an
// ordinary query loop over a 65,536-token vocabulary could hold 234,240 distributions of 512 KiB.
//
// The cache is split into shards, each with its own mutex, entry and byte budget (the totals divided
// by the shard count); a key always lives in the same shard. Eviction within a shard is CLOCK:
// a hit marks an entry, the hand clears marks and evicts the first unmarked entry. A value heavier
// than a whole shard's byte budget is not stored at all. Values are handed out as shared pointers,
// so an evicted or cleared value stays valid for whoever still holds it; values leaving the cache
// are destroyed after the shard's lock is released.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvela {

template <class Key, class T, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class BoundedCache {
 public:
  using Value = std::shared_ptr<const T>;
  using Weigher = std::size_t (*)(const T&);

  static constexpr std::size_t kShards = 16;

  BoundedCache(std::size_t max_entries, std::size_t max_bytes, Weigher weigher)
      : entries_per_shard_((max_entries + kShards - 1) / kShards),
        bytes_per_shard_(max_bytes / kShards),
        weigh_(weigher) {}

  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The stored value, or nullptr.
  Value get(const Key& key) const {
    const std::size_t h = Hash{}(key);
    Shard& s = shard_for(h);
    std::lock_guard lock(s.mutex);
    auto it = s.index.find(key);
    if (it == s.index.end()) return nullptr;
    Slot& slot = s.slots[it->second];
    slot.referenced = true;
    return slot.value;
  }

  // Stores `value` under `key`, replacing the value of an equal key; evicts as needed.
  void insert(Key key, Value value) {
    if (!value) return;
    const std::size_t weight = weigh_(*value) + sizeof(Slot);
    std::vector<Value> released;  // destroyed after the lock is gone
    const std::size_t h = Hash{}(key);
    Shard& s = shard_for(h);
    {
      std::lock_guard lock(s.mutex);
      auto it = s.index.find(key);
      if (it != s.index.end()) {
        Slot& slot = s.slots[it->second];
        s.bytes -= slot.weight;
        released.push_back(std::move(slot.value));
        s.index.erase(it);
        free_slot(s, slot, released);
      }
      if (weight > bytes_per_shard_) return;
      while (!s.index.empty() && (s.index.size() >= entries_per_shard_ || s.bytes + weight > bytes_per_shard_)) {
        evict_one(s, released);
      }
      std::size_t pos;
      if (!s.free.empty()) {
        pos = s.free.back();
        s.free.pop_back();
      } else {
        pos = s.slots.size();
        s.slots.emplace_back();
      }
      Slot& slot = s.slots[pos];
      slot.key = key;
      slot.value = std::move(value);
      slot.weight = weight;
      slot.referenced = false;
      slot.live = true;
      s.bytes += weight;
      s.index.emplace(std::move(key), pos);
    }
  }

  // Removes every entry.
  void clear() {
    for (auto& s : shards_) {
      std::vector<Slot> slots;
      std::unordered_map<Key, std::size_t, Hash, Eq> index;
      {
        std::lock_guard lock(s.mutex);
        slots.swap(s.slots);
        index.swap(s.index);
        s.free.clear();
        s.hand = 0;
        s.bytes = 0;
      }
    }
  }

  // Removes every entry whose key satisfies `pred` (a model's entries when it is destroyed) and
  // returns the bytes they weighed. Visits every entry, one shard at a time.
  template <class Pred>
  std::size_t erase_if(const Pred& pred) {
    std::size_t dropped = 0;
    for (auto& s : shards_) {
      std::vector<Value> released;  // destroyed after the lock is gone
      std::lock_guard lock(s.mutex);
      if (s.index.empty()) continue;
      for (Slot& slot : s.slots) {
        if (!slot.live || !pred(slot.key)) continue;
        s.index.erase(slot.key);
        s.bytes -= slot.weight;
        dropped += slot.weight;
        released.push_back(std::move(slot.value));
        free_slot(s, slot, released);
      }
    }
    return dropped;
  }

  // Evicts (CLOCK order) until the values weigh at most `max_bytes` in all; returns the bytes
  // dropped. A batch call trims the process-wide caches to what a later call is likely to reuse, so
  // that the memory a call leaves behind stays bounded well below the caches' own bounds.
  std::size_t trim(std::size_t max_bytes) {
    const std::size_t per_shard = max_bytes / kShards;
    std::size_t dropped = 0;
    for (auto& s : shards_) {
      std::vector<Value> released;  // destroyed after the lock is gone
      std::lock_guard lock(s.mutex);
      while (!s.index.empty() && s.bytes > per_shard) {
        const std::size_t before = s.bytes;
        evict_one(s, released);
        dropped += before - s.bytes;
      }
      if (s.index.empty()) {
        // Give the slot table back too.
        std::vector<Slot>().swap(s.slots);
        s.free.clear();
        s.hand = 0;
      }
    }
    return dropped;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.index.size();
    }
    return n;
  }

  // Bytes of the stored values as weighed, plus per-entry overhead.
  std::size_t bytes() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.bytes;
    }
    return n;
  }

  std::size_t max_entries() const { return entries_per_shard_ * kShards; }
  std::size_t max_bytes() const { return bytes_per_shard_ * kShards; }

 private:
  struct Slot {
    Key key{};
    Value value;
    std::size_t weight = 0;
    bool referenced = false;
    bool live = false;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<std::size_t> free;
    std::unordered_map<Key, std::size_t, Hash, Eq> index;
    std::size_t hand = 0;
    std::size_t bytes = 0;
  };

  Shard& shard_for(std::size_t h) const {
    // The map buckets use the low bits; pick the shard from mixed high bits.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return shards_[h % kShards];
  }

  void free_slot(Shard& s, Slot& slot, std::vector<Value>&) {
    slot.live = false;
    slot.referenced = false;
    slot.weight = 0;
    slot.key = Key{};
    s.free.push_back(static_cast<std::size_t>(&slot - s.slots.data()));
  }

  // Precondition: the shard holds at least one entry.
  void evict_one(Shard& s, std::vector<Value>& released) {
    for (;;) {
      if (s.hand >= s.slots.size()) s.hand = 0;
      Slot& slot = s.slots[s.hand++];
      if (!slot.live) continue;
      if (slot.referenced) {
        slot.referenced = false;
        continue;
      }
      s.index.erase(slot.key);
      s.bytes -= slot.weight;
      released.push_back(std::move(slot.value));
      free_slot(s, slot, released);
      return;
    }
  }

  std::size_t entries_per_shard_;
  std::size_t bytes_per_shard_;
  Weigher weigh_;
  mutable Shard shards_[kShards];
};

}  // namespace corvela
