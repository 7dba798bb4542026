/*
 * Socket helpers over Fd: connecting to a Unix or loopback TCP address, listening on a Unix path,
 * finding a free port, sending everything and one timed receive. Failures throw std::system_error
 * through throw_errno, except a failed connect, which returns an invalid Fd with connect's errno
 * preserved.
 */
#include "harness/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace parvex::testing {

namespace {

Fd connect_to(int family, const sockaddr* address, socklen_t length, int flags = 0) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!s.valid()) throw_errno("socket");
  // A failed connect is not thrown; the caller reads errno and Fd::valid().
  if (::connect(s.get(), address, length) != 0) {
    // reset() closes, which may change errno; the caller wants connect's.
    const int error = errno;
    s.reset();
    errno = error;
  }
  return s;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a path as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) throw std::invalid_argument("socket path too long: " + path);
  // The zeroed struct supplies the NUL after the copied bytes.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

}  // namespace

// generic_category maps errno values to their portable error conditions.
void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

Fd connect_unix(const std::string& path, int flags) {
  const sockaddr_un address = unix_address(path);
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, flags);
}

Fd listen_unix(const std::string& path, int flags) {
  const sockaddr_un address = unix_address(path);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!s.valid()) throw_errno("socket for " + path);
  // Removes a stale socket file, since bind fails on an existing path; a path that does not exist
  // is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink " + path);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw_errno("bind " + path);
  if (::listen(s.get(), SOMAXCONN) != 0) throw_errno("listen on " + path);
  return s;
}

Fd connect_loopback(std::uint16_t port) {
  const sockaddr_in address = loopback(port);
  return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Binding to port 0 lets the kernel choose; getsockname reads the choice. The socket closes on
// return, so another process may take the port before the caller uses it.
std::uint16_t free_loopback_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_errno("bind/getsockname");
  }
  return ntohs(address.sin_port);
}

void send_all(const Fd& socket, std::string_view data, std::size_t write_bytes) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(socket.get(), data.data(), std::min(write_bytes, data.size()), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    // A partial send removes only the bytes written, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool receive_some(const Fd& socket, std::string& into, std::chrono::milliseconds timeout) {
  pollfd p{socket.get(), POLLIN, 0};
  // A poll interrupted by a signal returns -1 with EINTR and is thrown here, not retried.
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready == 0) throw std::runtime_error("no answer within " + std::to_string(timeout.count()) + " ms");
  if (ready < 0) throw_errno("poll");
  char buffer[64 * 1024];
  const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
  if (n < 0) throw_errno("recv");
  into.append(buffer, static_cast<std::size_t>(n));
  // recv returning 0 is the end of the stream; nothing was appended then.
  return n > 0;
}

}  // namespace parvex::testing
