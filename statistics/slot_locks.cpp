/*
 * Maps each slot key to one mutex of a fixed table.
 */
#include "statistics/slot_locks.h"

#include <functional>

namespace parvex {

std::mutex& SlotLocks::for_key(std::string_view key) {
  return locks_[std::hash<std::string_view>{}(key) % kLocks];
}

}  // namespace parvex
