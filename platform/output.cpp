#include "platform/output.h"

#include <cerrno>
#include <system_error>

namespace parvex {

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
