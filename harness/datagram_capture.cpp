/*
 * Runs one reader thread that drains a Unix datagram socket into messages_, under mutex_, which
 * messages(), stall() and resume() share with it. The constructor replaces any stale socket file
 * and binds. It then opens a pipe whose write end the destructor uses to wake and stop the reader,
 * and starts the thread last, once every descriptor the reader polls is open.
 */
#include "harness/datagram_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "harness/sockets.h"

namespace parvex::testing {

namespace {

// How often a stalled reader looks whether it has been resumed.
constexpr int kStalledPollMs = 10;

}  // namespace

DatagramCapture::DatagramCapture(const std::string& path) : path_(path) {
  ::unlink(path_.c_str());
  socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) throw_errno("socket for " + path_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero, so a path that fills it is refused; the copy leaves the
  // last byte zero from the value initialisation.
  if (path_.size() >= sizeof address.sun_path) throw std::invalid_argument("socket path too long: " + path_);
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind " + path_);
  }
  ::chmod(path_.c_str(), 0666);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2");
  stop_read_ = Fd(ends[0]);
  stop_write_ = Fd(ends[1]);
  thread_ = std::thread([this] { run(); });
}

DatagramCapture::~DatagramCapture() {
  const char byte = 0;
  // A reader that cannot be told to stop would be joined for ever.
  if (::write(stop_write_.get(), &byte, 1) != 1) std::abort();
  thread_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> DatagramCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void DatagramCapture::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void DatagramCapture::resume() {
  std::lock_guard lock(mutex_);
  stalled_ = false;
}

void DatagramCapture::run() {
  // Each recv on a datagram socket takes one whole datagram, and one longer than this 1 MiB buffer
  // is cut to its size.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    bool stalled = false;
    {
      std::lock_guard lock(mutex_);
      stalled = stalled_;
    }
    std::array<pollfd, 2> fds{pollfd{socket_.get(), static_cast<short>(stalled ? 0 : POLLIN), 0},
                              pollfd{stop_read_.get(), POLLIN, 0}};
    // While stalled, the socket is polled for no events, so the poll times out after
    // kStalledPollMs and the loop reads the flag again; otherwise it sleeps until a datagram or
    // the stop byte arrives.
    if (::poll(fds.data(), fds.size(), stalled ? kStalledPollMs : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // The receive happens under the lock, so that none follows a stall()
    // that has returned.
    std::lock_guard lock(mutex_);
    if (stalled_ || (fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A failed receive, such as one that finds nothing under MSG_DONTWAIT, only goes round the
    // loop again.
    if (n < 0) continue;
    messages_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace parvex::testing
