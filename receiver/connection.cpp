#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/failure.h"
#include "receiver/line_buffer.h"
#include "receiver/threaded_server.h"
#include "statistics/parser.h"

namespace parvex {

namespace {

constexpr const char* kLogIdent = "parvex";

// Bytes that have arrived, at most `size`; 0 when the peer ended the stream.
std::size_t read_some(const FileDescriptor& c, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(c.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_system_error("read() from peer");
  }
}

}  // namespace

void ThreadedServer::listenToClient(FileDescriptor c, sockaddr_in addr) {
  static_cast<void>(addr);
  try {
    services_.log.open(kLogIdent);
    // Left uninitialised: an idle peer's thread should not touch memory it
    // has not read into.
    const std::size_t capacity = std::max(services_.config.first_read_bytes, services_.config.read_bytes);
    std::unique_ptr<char[]> data(new char[capacity]);
    // The first read only tells whether the peer sends anything at all;
    // its bytes are the start of the stream like any others.
    std::size_t n = read_some(c, data.get(), services_.config.first_read_bytes);
    if (n == 0) {
      c.close();
      return;
    }
    LineBuffer lines(services_.config.max_line_bytes);
    // The latest Parser is kept until its successor exists.
    std::unique_ptr<Parser> p;
    auto hand_off = [&](std::string_view line) {
      auto next = std::make_unique<Parser>(services_, std::string(line));
      p = std::move(next);
      try {
        p->parse_data();
      } catch (...) {
        services_.log.info("[ERROR]: " + describe_current_failure());
      }
    };
    auto dropped = [&](std::size_t length) {
      services_.log.info("[ERROR]: line of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(services_.config.max_line_bytes) + " bytes; dropped");
    };
    do {
      lines.append(std::string_view(data.get(), n), hand_off, dropped);
      n = read_some(c, data.get(), services_.config.read_bytes);
    } while (n != 0);
    if (auto rest = lines.finish(dropped)) hand_off(*rest);
    c.close();
  } catch (...) {
    // Ends this connection only; the connection is closed as `c` goes.
    const std::string description = describe_current_failure();
    std::fprintf(stderr, "parvex: connection thread ended: %s\n", description.c_str());
  }
}

}  // namespace parvex
