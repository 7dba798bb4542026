#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/heap_trimmer.h"
#include "statistics/services.h"

namespace parvex {

// The service's TCP listener. The constructor binds the socket; listen()
// writes the pid file, logs the start and accepts connections for ever,
// one connection thread each.
class ThreadedServer {
 public:
  // Throws std::system_error when the socket cannot be made or bound (the
  // port already taken, say), or the heap trimmer's thread cannot start.
  explicit ThreadedServer(Services& services);
  // Waits for the connection threads, which use the server until they end.
  ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  // Never returns normally; throws the failure that ended the accept loop.
  [[noreturn]] void listen();

  // The body of one connection thread: reads the peer's stream until it
  // ends and counts every access-log line. Ends only its own thread on a
  // failure, with the description on standard error.
  void listenToClient(FileDescriptor c, sockaddr_in addr);

  // Blocks until every connection thread has ended.
  void wait_for_connections();
  std::size_t running_connections();
  // The port the socket is bound to (the kernel's choice when port is 0).
  std::uint16_t bound_port() const;

  std::string host;
  std::uint16_t port = 0;
  FileDescriptor s;

 private:
  friend struct ConnectionStart;
  void start_connection(FileDescriptor c, const sockaddr_in& addr);
  void connection_ended();

  Services& services_;
  // Connections ask it to hand what their bursts freed back to the system.
  HeapTrimmer trimmer_;
  std::mutex mutex_;
  std::condition_variable all_ended_;
  std::size_t running_ = 0;
};

}  // namespace parvex
