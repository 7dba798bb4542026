#pragma once

#include <exception>
#include <string>

namespace parvex {

// The full description of a failure: the message of the exception and of
// every exception nested in it, outermost first, joined by ": ". A failure
// that is not a std::exception is described as such rather than dropped.
std::string describe(const std::exception_ptr& failure);
std::string describe_current_failure();

// Throws std::system_error for errno with "<call> failed", the way every
// system call failure of the service is reported.
[[noreturn]] void throw_system_error(const std::string& call);
[[noreturn]] void throw_system_error(int error, const std::string& call);

}  // namespace parvex
