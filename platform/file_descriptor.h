#pragma once

#include <unistd.h>

#include <utility>

namespace parvex {

// Owns one file descriptor. The destructor closes it and ignores the
// result (destructors never throw); close() reports the failure instead.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Throws std::system_error when close fails. The descriptor is gone
  // either way: close is not retried after EINTR, since Linux has already
  // released it and a retry could close a descriptor another thread just got.
  void close();

 private:
  int fd_ = -1;
};

}  // namespace parvex
