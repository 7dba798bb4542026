/*
 * Lets a test act as a system log's reader through a Unix datagram socket bound at a file path.
 * The constructor replaces any file at the path and binds to it. receive waits with poll and then
 * reads one datagram without blocking. The destructor closes the socket and removes the file;
 * close_leaving_file may come first, and it leaves fd_ at -1 so the later close is skipped.
 */
#include "support/datagram_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace parvex::testing {

DatagramReader::DatagramReader(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  // The unlink above lets bind succeed where a socket file is left over; SOCK_CLOEXEC keeps the
  // descriptor out of programs that children exec.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket(AF_UNIX, SOCK_DGRAM)");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zeroed address keeps a terminating NUL.
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind() to " + path_);
  }
}

DatagramReader::~DatagramReader() {
  close_leaving_file();
  ::unlink(path_.c_str());
}

void DatagramReader::close_leaving_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> DatagramReader::receive(std::chrono::milliseconds wait) {
  pollfd ready{fd_, POLLIN, 0};
  const int n = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (n < 0) throw std::system_error(errno, std::generic_category(), "poll() on " + path_);
  if (n == 0) return std::nullopt;
  // MSG_TRUNC makes recv return the datagram's full length even when only part fitted, so the next
  // check can tell a cut datagram from a whole one.
  const ssize_t length = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (length < 0) throw std::system_error(errno, std::generic_category(), "recv() on " + path_);
  if (static_cast<std::size_t>(length) > buffer_.size()) throw std::length_error("datagram larger than the buffer");
  return std::string(buffer_.data(), static_cast<std::size_t>(length));
}

std::vector<std::string> DatagramReader::receive_until_quiet(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto datagram = receive(quiet)) out.push_back(std::move(*datagram));
  return out;
}

std::string unique_socket_path(const std::string& name) {
  static std::atomic<int> next{0};
  // The process id and a shared atomic counter make each path distinct across processes and
  // threads, for example "/tmp/parvex-log-4242-0.sock" and then "-1.sock".
  return "/tmp/parvex-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + ".sock";
}

std::string message_of(const std::string& datagram) {
  // "<14>" and the 16 characters of the timestamp come before the ident.
  constexpr std::size_t kIdentStart = 4 + 16;
  // The offset is 20: four bytes of "<14>" plus "Mmm dd hh:mm:ss ". Anything shorter, or without
  // that prefix, comes back unchanged.
  if (datagram.rfind("<14>", 0) != 0 || datagram.size() < kIdentStart) return datagram;
  const std::size_t end = datagram.find(": ", kIdentStart);
  return end == std::string::npos ? datagram : datagram.substr(end + 2);
}

}  // namespace parvex::testing
