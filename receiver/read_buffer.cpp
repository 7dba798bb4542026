#include "receiver/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/failure.h"

namespace parvex {

namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ReadBuffer::ReadBuffer(std::size_t capacity) : capacity_(capacity) {
  void* pages = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw_system_error("mmap() of a " + std::to_string(capacity_) + "-byte read buffer");
  data_ = static_cast<char*>(pages);
}

ReadBuffer::~ReadBuffer() {
  // munmap fails only for an address range that was never mapped.
  if (::munmap(data_, capacity_) != 0) std::perror("parvex: munmap() of a read buffer");
}

void ReadBuffer::filled(std::size_t bytes) { high_water_ = std::max(high_water_, std::min(bytes, capacity_)); }

bool ReadBuffer::release() {
  if (high_water_ <= page_size()) return false;
  // MADV_DONTNEED, not MADV_FREE: the pages leave the resident set now,
  // not when the system comes to need them, which is what an idle service
  // is measured by.
  if (::madvise(data_, capacity_, MADV_DONTNEED) != 0) throw_system_error("madvise(MADV_DONTNEED) of a read buffer");
  high_water_ = 0;
  return true;
}

}  // namespace parvex
