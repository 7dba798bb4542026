#pragma once

// Internal: descriptions of failed system calls, shared by the host library's
// sources.

#include <string>
#include <string_view>

#include "platform/errno_text.h"

namespace velmorbase::detail {

// The system's text for `error_number` (what strerror gives, but safe to
// call from several threads at once); the service's own copy.
using parvex::errno_text;

// "call(arguments) failed: <errno_text(error_number)>".
std::string call_failed(std::string_view call, std::string_view arguments, int error_number);

}  // namespace velmorbase::detail
