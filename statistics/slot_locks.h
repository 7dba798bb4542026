#pragma once

#include <array>
#include <mutex>
#include <string_view>

namespace parvex {

// Serialises the read-modify-write of each statistics slot within the
// process: the cache offers no lock of its own, and two threads that read
// the same slot would otherwise each write back a copy that lacks the
// other's record. A fixed table keeps the memory bounded whatever the
// number of slots; two slots that share a lock only wait for each other.
class SlotLocks {
 public:
  std::mutex& for_key(std::string_view key);

 private:
  // Enough that a host's few web servers rarely share one.
  static constexpr std::size_t kLocks = 1024;
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace parvex
