/*
 * Builds the one-line description of a failed system call by joining the call's name, its
 * arguments and the system's text for the error number.
 */
#include "errno_text.h"

namespace velmorbase::detail {

std::string call_failed(std::string_view call, std::string_view arguments, int error_number) {
  std::string text;
  text.append(call).append("(").append(arguments).append(") failed: ").append(errno_text(error_number));
  return text;
}

}  // namespace velmorbase::detail
