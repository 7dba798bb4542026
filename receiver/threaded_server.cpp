#include "receiver/threaded_server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errno_text.h"
#include "platform/failure.h"

namespace parvex {

namespace {

// How long the accept loop rests when the process is out of descriptors
// or memory, so that it does not spin while connections finish.
constexpr auto kResourcePause = std::chrono::milliseconds(100);

std::string address_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Failures of accept() that concern one connection, or the moment, and not
// the listener: Linux reports a pending network error of the new
// connection through accept() itself.
bool transient_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string error_text(int error, const char* call) { return std::string(call) + " failed: " + errno_text(error); }

bool resource_exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

std::string connections_text(std::size_t open) {
  return std::to_string(open) + (open == 1 ? " connection open" : " connections open");
}

// Out of descriptors, accept() fails again after every pause until peers
// leave, which idle peers may not do for hours: the log hears when that
// starts and when it ends, not every retry.
class AcceptShortage {
 public:
  // The message for a failure, or "" when it only continues the shortage.
  std::string failed(int error, std::size_t open) {
    if (failures_++ != 0) return {};
    since_ = std::chrono::steady_clock::now();
    return "[ERROR]: " + error_text(error, "accept()") + "; pausing (" + connections_text(open) + ")";
  }
  // The message for an accepted connection, or "" when none was short.
  std::string accepted(std::size_t open) {
    if (failures_ == 0) return {};
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - since_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", lasted.count());
    const std::uint64_t failures = std::exchange(failures_, 0);
    return "[INFO]: accept() works again after " + std::to_string(failures) +
           (failures == 1 ? " failure" : " failures") + " in " + seconds + " s (" + connections_text(open) + ")";
  }

 private:
  std::uint64_t failures_ = 0;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace

struct ConnectionStart {
  ThreadedServer* server;
  FileDescriptor connection;
  sockaddr_in addr;

  static void* run(void* argument) {
    std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
    start->server->listenToClient(std::move(start->connection), start->addr);
    start->server->connection_ended();
    return nullptr;
  }
};

ThreadedServer::ThreadedServer(Services& services) : services_(services) {
  services_.log.open(kLogIdent);
  host = services_.config.host;
  port = services_.config.port;
  s = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_system_error("socket(AF_INET, SOCK_STREAM)");
  const int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw_system_error("setsockopt(SO_REUSEADDR)");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("listener address '" + host + "' is not an IPv4 address");
  }
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_system_error("bind() to " + address_text(host, port));
  }
  services_.log.close();
}

// Connection threads use the server until they end.
ThreadedServer::~ThreadedServer() { wait_for_connections(); }

std::uint16_t ThreadedServer::bound_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_system_error("getsockname()");
  return ntohs(address.sin_port);
}

void ThreadedServer::listen() {
  if (::listen(s.get(), services_.config.backlog) != 0) throw_system_error("listen() on " + address_text(host, port));
  const pid_t pid = ::getpid();
  services_.host.file_put_contents(services_.config.pid_file, std::to_string(pid));
  // The constructor closed the log, so this goes out under the program's
  // own name and without the pid, before any connection reopens it.
  services_.log.info("[INFO]: Started pid " + std::to_string(pid));
  AcceptShortage shortage;
  for (;;) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    FileDescriptor c(::accept4(s.get(), reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC));
    if (!c.valid()) {
      const int error = errno;
      if (transient_accept_error(error)) {
        services_.log.info("[ERROR]: " + error_text(error, "accept()"));
        continue;
      }
      if (resource_exhausted(error)) {
        const std::string message = shortage.failed(error, running_connections());
        if (!message.empty()) services_.log.info(message);
        std::this_thread::sleep_for(kResourcePause);
        continue;
      }
      throw_system_error(error, "accept() on " + address_text(host, port));
    }
    const std::string recovered = shortage.accepted(running_connections());
    if (!recovered.empty()) services_.log.info(recovered);
    start_connection(std::move(c), addr);
  }
}

void ThreadedServer::start_connection(FileDescriptor c, const sockaddr_in& addr) {
  // Detached threads with a count, not joinable ones: nobody joins a
  // connection thread while the service runs, and a joinable thread that
  // ended keeps its stack until joined.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, services_.config.thread_stack_bytes);
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{this, std::move(c), addr});
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &ConnectionStart::run, start.get());
  pthread_attr_destroy(&attributes);
  if (error == 0) {
    start.release();  // the thread owns it now
    return;
  }
  connection_ended();
  start.reset();  // closes the connection that cannot be served
  services_.log.info("[ERROR]: " + error_text(error, "pthread_create()") + "; connection closed");
  if (resource_exhausted(error) || error == EAGAIN) std::this_thread::sleep_for(kResourcePause);
}

void ThreadedServer::connection_ended() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) all_ended_.notify_all();
}

void ThreadedServer::wait_for_connections() {
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return running_ == 0; });
}

std::size_t ThreadedServer::running_connections() {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace parvex
