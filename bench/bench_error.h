#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace parvex::bench {

// What ends a scenario, or the whole run when it happens outside one.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::string errno_text(const std::string& call) { return call + ": " + std::strerror(errno); }

}  // namespace parvex::bench
