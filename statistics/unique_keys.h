#pragma once

// The repeated-key check of the slot reader. Keys come from HTTP clients
// (a slot's client addresses are X-Forwarded-For texts), so the check must
// not depend on them being well spread: a hash table keyed with a secret
// per-process seed does the work, and an array whose keys still cost too
// many probes is sorted instead, which bounds every array at O(n log n).
// The slot update finds paths with the same keyed hash.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "statistics/php_serialize.h"

namespace parvex::php::keys {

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

// The two halves of the 128-bit product folded together, built from 32-bit
// halves so that it needs no extension of the language.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kLow = 0xffffffffU;
  const std::uint64_t lo_lo = (a & kLow) * (b & kLow);
  const std::uint64_t hi_lo = (a >> 32) * (b & kLow);
  const std::uint64_t lo_hi = (a & kLow) * (b >> 32);
  const std::uint64_t hi_hi = (a >> 32) * (b >> 32);
  const std::uint64_t cross = (lo_lo >> 32) + (hi_lo & kLow) + lo_hi;
  const std::uint64_t high = hi_hi + (hi_lo >> 32) + (cross >> 32);
  const std::uint64_t low = (cross << 32) | (lo_lo & kLow);
  return low ^ high;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t byte_at(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i]); }

// Two words that hold every byte of a key of up to 16 bytes (with the
// length, they determine it), and the last 16 bytes of a longer one. All
// loads stay inside the key.
struct Tail {
  std::uint64_t x;
  std::uint64_t y;
};

inline Tail tail_of(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n > 16) return {load64(p + n - 16), load64(p + n - 8)};
  if (n >= 4) {
    const std::size_t step = (n >> 3) << 2;  // 4 from 8 bytes on, so the four loads cover all
    return {load32(p) << 32 | load32(p + step), load32(p + n - 4) << 32 | load32(p + n - 4 - step)};
  }
  if (n > 0) return {byte_at(p, 0) << 16 | byte_at(p, n >> 1) << 8 | byte_at(p, n - 1), 0};
  return {0, 0};
}

// The per-process secrets of the table's hash.
struct Seed {
  std::uint64_t a;
  std::uint64_t b;
};

// Drawn once, from std::random_device (the CPU's or the kernel's generator).
// Its failure, no source of randomness, reaches the caller as
// std::system_error and is tried again at the next call.
inline const Seed& process_seed() {
  static const Seed seed = [] {
    std::random_device device;
    auto draw = [&device] { return std::uint64_t{device()} << 32 | device(); };
    // Odd, so that no secret is zero.
    return Seed{draw() | 1, draw() | 1};
  }();
  return seed;
}

// Every byte goes through a 128-bit product with a secret operand, so a
// difference between two keys cannot be steered into a collision without
// the seed. The length is mixed in through a product too, not XORed next
// to the data, where it could be cancelled by the key's bytes.
inline std::uint64_t keyed_hash(std::string_view key, const Seed& seed) {
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t state = fold_multiply(seed.a ^ n, seed.b);
  if (n <= 16) {
    const Tail tail = tail_of(key);
    return fold_multiply(tail.x ^ seed.b, tail.y ^ state);
  }
  for (; n > 16; n -= 16, p += 16) state = fold_multiply(load64(p) ^ seed.a, load64(p + 8) ^ state);
  // The last 16 bytes, overlapping ones already taken when fewer are left.
  return fold_multiply(load64(p + n - 16) ^ seed.b, load64(p + n - 8) ^ state);
}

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
    if (size < kNoEntry) {
      const std::size_t found = first_repeat_table(size, key_at);
      if (found != kBudgetSpent) return found;
    }
    ++check_.sorted_arrays;
    return first_repeat_sorted(size, key_at);
  }

 private:
  // A table slot: the hash's top half and 1 + the key's index; 0 is empty.
  static constexpr std::size_t kNoEntry = 0xffffffff;
  static constexpr std::size_t kBudgetSpent = static_cast<std::size_t>(-1);

  KeyCheck& check_;
  std::vector<std::uint64_t> table_;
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

  // Linear probing in a table at most half full; gives up, returning
  // kBudgetSpent, once the array has met its budget of taken slots.
  template <typename KeyAt>
  std::size_t first_repeat_table(std::size_t size, KeyAt key_at) {
    const std::size_t mask = std::bit_ceil(size * 2) - 1;
    table_.resize(mask + 1);
    std::fill(table_.begin(), table_.end(), 0);
    std::size_t budget = size * kProbesPerKey + kProbesSlack;
    for (std::size_t i = 0; i < size; ++i) {
      const std::string_view key = key_at(i);
      const std::uint64_t hashed = hash(key);
      const std::uint64_t tag = hashed >> 32;
      for (std::size_t slot = hashed & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t taken = table_[slot];
        if (taken == 0) {
          table_[slot] = tag << 32 | (i + 1);
          break;
        }
        if (taken >> 32 == tag && key_at((taken & kNoEntry) - 1) == key) return i;
        ++check_.probes;
        if (budget-- == 0) return kBudgetSpent;
      }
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
