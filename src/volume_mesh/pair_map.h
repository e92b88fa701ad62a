// Hash map from an integer pair to a dense id, ids given in order of first
// insertion (0, 1, 2, ...), so iterating the ids walks the keys in
// first-encounter order. Open addressing on one flat slot array; grows by
// doubling, so the cost per lookup stays constant on average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connectivity.h"

namespace vx::volume_mesh {

class PairIdMap {
 public:
  // `expected`: the number of keys expected (sizes the table once).
  explicit PairIdMap(std::size_t expected = 0) { reset_slots(expected); }

  // Id of `key`, inserting it under the next id when it is new.
  std::int64_t find_or_insert(const EdgeKey& key, bool* inserted = nullptr) {
    std::size_t i = slot_of(key);
    while (true) {
      std::int64_t id = slots_[i];
      if (id < 0) break;
      if (same(keys_[static_cast<std::size_t>(id)], key)) {
        if (inserted) *inserted = false;
        return id;
      }
      i = (i + 1) & mask_;
    }
    std::int64_t id = static_cast<std::int64_t>(keys_.size());
    keys_.push_back(key);
    slots_[i] = id;
    if (inserted) *inserted = true;
    if (keys_.size() * 2 > slots_.size()) grow();
    return id;
  }

  // Id of `key`, or -1 when absent.
  std::int64_t find(const EdgeKey& key) const {
    std::size_t i = slot_of(key);
    while (true) {
      std::int64_t id = slots_[i];
      if (id < 0) return -1;
      if (same(keys_[static_cast<std::size_t>(id)], key)) return id;
      i = (i + 1) & mask_;
    }
  }

  // Remove every key, keeping the table's capacity. Costs the number of keys,
  // not the capacity, so a map reused for many small sets stays cheap.
  // Keys are removed newest first: a key's probe path only crosses slots
  // of older keys, which are still in place when it is looked up.
  void clear() {
    for (std::size_t id = keys_.size(); id-- > 0;) {
      std::size_t i = slot_of(keys_[id]);
      while (slots_[i] != static_cast<std::int64_t>(id)) i = (i + 1) & mask_;
      slots_[i] = -1;
    }
    keys_.clear();
  }

  const std::vector<EdgeKey>& keys() const { return keys_; }
  std::vector<EdgeKey>& keys() { return keys_; }
  std::size_t size() const { return keys_.size(); }

  static bool same(const EdgeKey& a, const EdgeKey& b) { return a[0] == b[0] && a[1] == b[1]; }

  static std::uint64_t hash(const EdgeKey& k) {
    std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k[1]) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return h;
  }

 private:
  std::vector<EdgeKey> keys_;
  std::vector<std::int64_t> slots_;
  std::size_t mask_ = 0;

  std::size_t slot_of(const EdgeKey& k) const { return static_cast<std::size_t>(hash(k)) & mask_; }

  void reset_slots(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < 2 * expected + 2) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    keys_.reserve(expected);
  }

  void grow() {
    std::size_t cap = slots_.size() * 2;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      std::size_t i = slot_of(keys_[id]);
      while (slots_[i] >= 0) i = (i + 1) & mask_;
      slots_[i] = static_cast<std::int64_t>(id);
    }
  }
};

// The undirected key of the edge walked from a to b.
inline EdgeKey edge_key(std::int64_t a, std::int64_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

}  // namespace vx::volume_mesh
