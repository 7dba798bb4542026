#include "platform/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace parvex {

// Production sends the trace lines to /dev/null, and on a slot of many
// paths formatting them costs more than the rest of the record.
bool is_null_device(int fd) {
  struct stat target {};
  struct stat null_device {};
  if (fd < 0 || fstat(fd, &target) != 0 || stat("/dev/null", &null_device) != 0) return false;
  return S_ISCHR(target.st_mode) && target.st_rdev == null_device.st_rdev;
}

StreamOutput::StreamOutput(std::FILE* stream) : stream_(stream), discards_(is_null_device(fileno(stream))) {}

void StreamOutput::write(std::string_view lines) {
  // fwrite holds the stream's lock for the whole call, which is what keeps
  // the lines of concurrent threads apart.
  if (std::fwrite(lines.data(), 1, lines.size(), stream_) != lines.size()) {
    int error = errno;
    std::clearerr(stream_);
    throw std::system_error(error, std::generic_category(), "write to standard output failed");
  }
}

void StreamOutput::flush() {
  if (std::fflush(stream_) != 0) {
    int error = errno;
    std::clearerr(stream_);
    throw std::system_error(error, std::generic_category(), "flush of standard output failed");
  }
}

}  // namespace parvex
