#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace parvex {

// The ident of the service's messages in the system log, with the pid.
inline constexpr const char* kLogIdent = "parvex";

// Every address, path and limit of the service. The shipped program runs on
// `fixed_config()` alone; tests build their own to point the core at a
// temporary port, cache socket and pid file.
struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1823;  // 0 lets the kernel choose (tests only)
  // The system's maximum: with a short queue a burst of connections is
  // answered by SYN cookies, and records sent on them can be lost without
  // the peer seeing an error.
  int backlog = SOMAXCONN;
  std::string pid_file = "/var/run/parvex.pid";

  std::string cache_server = "unix:/var/run/memcached.sock";
  int slot_expiry_seconds = 3600;
  int bucket_seconds = 600;

  // The host support library: its name on the usual library search path,
  // and the directory tried after every usual location.
  std::string host_library_name = "libunix.so";
  std::string host_library_dir = "/usr/share/velmorbase/ressources";

  // The first read only tells whether the peer sends anything at all.
  std::size_t first_read_bytes = 16;
  // Lines are cut out of the stream whatever the reads return, so reads
  // are as large as a forwarder's writes: one system call for many records
  // rather than several for each.
  std::size_t read_bytes = 64 * 1024;
  // A line longer than this is dropped whole, so that a peer that never
  // sends a newline cannot grow a connection's buffer without end.
  std::size_t max_line_bytes = 64 * 1024;
  // Connection threads mostly sit in read(); a small stack keeps thousands
  // of idle peers cheap.
  std::size_t thread_stack_bytes = 256 * 1024;
};

// The values the service runs with.
const Config& fixed_config();

}  // namespace parvex
