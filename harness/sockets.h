#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "harness/fd.h"

namespace parvex::testing {

// Throws std::system_error for the current errno, described by `what`.
[[noreturn]] void throw_errno(const std::string& what);

// A connected stream socket, or an invalid one with errno from connect():
// callers that expect a refusal look at errno rather than catch. With
// SOCK_NONBLOCK in `flags` a server whose listen queue is full is a
// refusal (EAGAIN) rather than a wait.
Fd connect_unix(const std::string& path, int flags = 0);
// A stream socket listening at `path`, which is replaced if it exists;
// throws std::system_error.
Fd listen_unix(const std::string& path, int flags = 0);
Fd connect_loopback(std::uint16_t port);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

// Sends all of `data`, in writes of at most `write_bytes` (as a forwarder
// that flushes its buffer in pieces would); throws std::system_error.
void send_all(const Fd& socket, std::string_view data,
              std::size_t write_bytes = std::numeric_limits<std::size_t>::max());

// Waits up to `timeout` for bytes and appends what one read returns; false
// at the end of the stream. Throws when nothing arrives in time.
bool receive_some(const Fd& socket, std::string& into, std::chrono::milliseconds timeout);

}  // namespace parvex::testing
