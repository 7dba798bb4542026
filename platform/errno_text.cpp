#include "platform/errno_text.h"

#include <cstring>

namespace parvex {

namespace {

// strerror_r comes in two shapes depending on the C library: the XSI one
// returns an int and fills the buffer, the GNU one returns the text (which
// may or may not be the buffer). Overloading on the return type takes
// whichever this C library declares, with no feature-test guessing.
[[maybe_unused]] std::string strerror_r_result(int result, const char* buffer, int error_number) {
  if (result == 0) return buffer;
  return "unknown error " + std::to_string(error_number);
}

[[maybe_unused]] std::string strerror_r_result(const char* result, const char*, int) { return result; }

}  // namespace

std::string errno_text(int error_number) {
  char buffer[256] = "";
  return strerror_r_result(strerror_r(error_number, buffer, sizeof buffer), buffer, error_number);
}

}  // namespace parvex
