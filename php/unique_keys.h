#pragma once

// The repeated-key check of the slot reader. Keys come from HTTP clients
// (a slot's client addresses are X-Forwarded-For texts), so the check must
// not depend on them being well spread: a hash table keyed with a secret
// per-process seed does the work, and an array whose keys still cost too
// many probes is sorted instead, which bounds every array at O(n log n).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/keyed_hash.h"
#include "php/php_serialize.h"

namespace parvex::php::keys {

using parvex::keyed_hash;
using parvex::KeyedTable;
using parvex::process_seed;
using parvex::Seed;
using parvex::Tail;
using parvex::tail_of;

// Up to this many keys, comparing every pair beats building a table; from
// kFingerprintFrom on, the pairs compare one word per key made first.
inline constexpr std::size_t kPairwiseLimit = 16;
inline constexpr std::size_t kFingerprintFrom = 8;

// Taken table slots an array may meet while inserting, per key, before it is
// sorted instead. With the table at most half full, a well-spread hash meets
// about half a taken slot per key.
inline constexpr std::size_t kProbesPerKey = 4;
inline constexpr std::size_t kProbesSlack = 64;

// A key without a constructor, for arrays that are filled before being read.
struct Key {
  const char* data;
  std::size_t size;
  std::string_view view() const { return {data, size}; }
};

// One word per key for the pairwise check: equal keys give equal words, and
// natural keys (addresses, status codes, paths) rarely share one.
inline std::uint64_t fingerprint(std::string_view key) {
  const Tail tail = tail_of(key);
  return tail.x * 0x9e3779b97f4a7c15ULL ^ tail.y ^ key.size() << 56;
}

// The check itself, reusing its memory from array to array. Counters and the
// hash override come from the caller's KeyCheck.
class UniqueKeys {
 public:
  explicit UniqueKeys(KeyCheck& check) : check_(check) {}

  // The index of the first key, in stored order, that equals an earlier
  // one, or `size` when all differ. `key_at(i)` gives key i.
  template <typename KeyAt>
  std::size_t first_repeat(std::size_t size, KeyAt key_at) {
    if (size < kFingerprintFrom) return first_repeat_pairwise(size, key_at);
    if (size <= kPairwiseLimit) return first_repeat_fingerprints(size, key_at);
    if (size <= KeyedTable::kMaxPositions) {
      const std::size_t found = first_repeat_table(size, key_at);
      if (found != kBudgetSpent) return found;
    }
    ++check_.sorted_arrays;
    return first_repeat_sorted(size, key_at);
  }

 private:
  static constexpr std::size_t kBudgetSpent = KeyedTable::kBudgetSpent;

  KeyCheck& check_;
  KeyedTable table_;
  std::vector<std::size_t> order_;

  // Keys of a few bytes (the usual ones: statuses, field names) differ in
  // length or in their two tail words, so no call to memcmp is made.
  static bool equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    const Tail ta = tail_of(a);
    const Tail tb = tail_of(b);
    return ta.x == tb.x && ta.y == tb.y;
  }

  template <typename KeyAt>
  static std::size_t first_repeat_pairwise(std::size_t size, KeyAt key_at) {
    for (std::size_t i = 1; i < size; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (equal(key_at(j), key_at(i))) return i;
      }
    }
    return size;
  }

  template <typename KeyAt>
  static std::size_t first_repeat_fingerprints(std::size_t size, KeyAt key_at) {
    std::uint64_t prints[kPairwiseLimit];
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t print = fingerprint(key_at(i));
      for (std::size_t j = 0; j < i; ++j) {
        if (prints[j] == print && key_at(j) == key_at(i)) return i;
      }
      prints[i] = print;
    }
    return size;
  }

  std::uint64_t hash(std::string_view key) const {
    return check_.hash != nullptr ? check_.hash(key) : keyed_hash(key, process_seed());
  }

  // Gives up, returning kBudgetSpent, once the array has met its budget of
  // taken slots.
  template <typename KeyAt>
  std::size_t first_repeat_table(std::size_t size, KeyAt key_at) {
    table_.reset(size);
    std::size_t budget = size * kProbesPerKey + kProbesSlack;
    for (std::size_t i = 0; i < size; ++i) {
      const std::string_view key = key_at(i);
      const std::size_t at = table_.insert(
          hash(key), i, [&](std::size_t other) { return key_at(other) == key; }, &budget, &check_.probes);
      if (at != i) return at == kBudgetSpent ? kBudgetSpent : i;
    }
    return size;
  }

  // Sorting by key, and by position among equal keys, puts each repeated
  // key's first two occurrences next to each other; the smallest second
  // occurrence is what the table would have stopped at.
  template <typename KeyAt>
  std::size_t first_repeat_sorted(std::size_t size, KeyAt key_at) {
    order_.resize(size);
    for (std::size_t i = 0; i < size; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&key_at](std::size_t a, std::size_t b) {
      const int order = key_at(a).compare(key_at(b));
      return order != 0 ? order < 0 : a < b;
    });
    std::size_t found = size;
    for (std::size_t k = 1; k < size; ++k) {
      const std::size_t later = order_[k];
      if (later < found && key_at(order_[k - 1]) == key_at(later)) found = later;
    }
    return found;
  }
};

}  // namespace parvex::php::keys
