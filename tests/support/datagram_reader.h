#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace parvex::testing {

// The reading end of a system log: a Unix datagram socket bound at a path.
// It reads only when asked, so a test stalls the log by not asking; the
// kernel then holds a few datagrams (net.unix.max_dgram_qlen) and refuses
// the rest.
class DatagramReader {
 public:
  // Replaces whatever is at `path`.
  explicit DatagramReader(std::string path);
  ~DatagramReader();
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or none when none came within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait);
  // Every datagram until none comes within `quiet`.
  std::vector<std::string> receive_until_quiet(std::chrono::milliseconds quiet);
  // Closes the socket but leaves its file, as a reader that died does:
  // senders then get ECONNREFUSED.
  void close_leaving_file();

 private:
  std::string path_;
  int fd_ = -1;
  // Larger than any datagram the default socket buffers let through.
  std::vector<char> buffer_ = std::vector<char>(2 * 1024 * 1024);
};

// A path for a socket of this test process alone.
std::string unique_socket_path(const std::string& name);

// The message of a datagram: what follows its "<14>Mmm dd hh:mm:ss ident: "
// header, or the whole datagram when it has none.
std::string message_of(const std::string& datagram);

}  // namespace parvex::testing
