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

DatagramCapture::DatagramCapture(const std::string& path) : path_(path) {
  ::unlink(path_.c_str());
  socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) throw_errno("socket for " + path_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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

void DatagramCapture::run() {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{socket_.get(), POLLIN, 0}, pollfd{stop_read_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::lock_guard lock(mutex_);
    messages_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace parvex::testing
