/*
 * Turns a captured exception into one line of text by rethrowing it and following its chain of
 * nested exceptions, and raises failed system calls as std::system_error.
 */
#include "platform/failure.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace parvex {

namespace {

void append_nested(const std::exception& e, std::string& out) {
  out += e.what();
  try {
    // Throws the inner exception only when e carries one; otherwise nothing is thrown and the
    // recursion ends here.
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    out += ": ";
    append_nested(nested, out);
  } catch (...) {
    out += ": unknown failure";
  }
}

}  // namespace

std::string describe(const std::exception_ptr& failure) {
  std::string out;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    append_nested(e, out);
  } catch (...) {
    out = "unknown failure (not a std::exception)";
  }
  return out;
}

std::string describe_current_failure() { return describe(std::current_exception()); }

// Reads errno when called, so nothing that may change errno can run between the failing call and
// this one.
void throw_system_error(const std::string& call) { throw_system_error(errno, call); }

void throw_system_error(int error, const std::string& call) {
  throw std::system_error(error, std::generic_category(), call + " failed");
}

}  // namespace parvex
