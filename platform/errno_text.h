#pragma once

#include <string>

namespace parvex {

// The system's text for `error_number`, as strerror gives it, but safe to
// call from several threads at once.
std::string errno_text(int error_number);

}  // namespace parvex
