#pragma once

#include <cstddef>

namespace parvex {

// The buffer a connection reads into. Its pages come straight from the
// kernel rather than from the heap, so that what a burst of reads filled
// goes back to the system as soon as the burst is done, whatever the heap
// holds around it; a peer that only ever sends a little touches one page.
//
//   ReadBuffer buffer(64 * 1024);
//   buffer.filled(read(fd, buffer.data(), buffer.capacity()));
//   buffer.release();  // an idle peer holds no more than one page of it
class ReadBuffer {
 public:
  // Throws std::system_error when the pages cannot be mapped.
  explicit ReadBuffer(std::size_t capacity);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Notes that a read wrote the first `bytes`.
  void filled(std::size_t bytes);
  // Gives back the pages that reads wrote since the last release, when they
  // are more than the first; true when it did. Their contents are lost:
  // the next read starts on fresh zeroed pages.
  bool release();

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t high_water_ = 0;  // bytes written since the last release
};

}  // namespace parvex
