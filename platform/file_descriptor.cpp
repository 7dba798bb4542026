/*
 * Closes the owned descriptor once: it is cleared first, so a close that throws leaves nothing for
 * the destructor to close again.
 */
#include "platform/file_descriptor.h"

#include "platform/failure.h"

namespace parvex {

void FileDescriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw_system_error("close()");
}

}  // namespace parvex
