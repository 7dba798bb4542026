#pragma once

// A table of key positions found by a hash keyed with a secret drawn once
// per process. Keys that come from outside (paths, client addresses, web
// server names) cannot be chosen to collide without the seed, so a lookup
// stays near one probe whatever they are.
//
//   KeyedTable table;
//   table.reset(keys.size());
//   for (std::size_t i = 0; i < keys.size(); ++i)
//     table.insert(keyed_hash(keys[i]), i, [&](std::size_t at) { return keys[at] == keys[i]; });
//   table.find(keyed_hash("/a"), [&](std::size_t at) { return keys[at] == "/a"; });  // its position

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace parvex {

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
inline std::uint64_t keyed_hash(std::string_view key, const Seed& seed = process_seed()) {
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

// Linear probing in a table kept at most half full. A slot holds the top
// half of its key's hash and 1 + the key's position; 0 is free.
class KeyedTable {
 public:
  // Positions must be below this.
  static constexpr std::size_t kMaxPositions = 0xffffffff - 1;
  // What insert() gives when the budget of taken slots ran out.
  static constexpr std::size_t kBudgetSpent = static_cast<std::size_t>(-1);

  // Empties the table and makes room for `keys` keys.
  void reset(std::size_t keys) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * keys, 2)), 0);
    mask_ = slots_.size() - 1;
  }
  bool empty() const { return slots_.empty(); }

  // Inserts `position` under `hash`, unless a key that `same(at)` finds
  // equal is there already: its position is given back then, `position`
  // once inserted. Each taken slot met is added to `probes`; when more
  // than `*budget` are met, kBudgetSpent is given back. Room for every key
  // inserted must have been made by reset().
  template <typename Same>
  std::size_t insert(std::uint64_t hash, std::size_t position, Same same, std::size_t* budget = nullptr,
                     std::size_t* probes = nullptr) {
    const std::uint64_t tag = hash >> 32;
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const std::uint64_t taken = slots_[slot];
      if (taken == 0) {
        slots_[slot] = tag << 32 | (position + 1);
        return position;
      }
      if (taken >> 32 == tag && same((taken & kPositionBits) - 1)) return (taken & kPositionBits) - 1;
      if (probes != nullptr) ++*probes;
      if (budget != nullptr && (*budget)-- == 0) return kBudgetSpent;
    }
  }

  // The position of the key that `same(at)` finds equal, if one was
  // inserted under `hash`.
  template <typename Same>
  std::optional<std::size_t> find(std::uint64_t hash, Same same) const {
    const std::uint64_t tag = hash >> 32;
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const std::uint64_t taken = slots_[slot];
      if (taken == 0) return std::nullopt;
      if (taken >> 32 == tag && same((taken & kPositionBits) - 1)) return (taken & kPositionBits) - 1;
    }
  }

 private:
  static constexpr std::uint64_t kPositionBits = 0xffffffff;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace parvex
