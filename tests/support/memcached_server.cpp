/*
 * Runs a private memcached as a forked child process, listening on a Unix socket inside a fresh
 * temporary directory, and gives tests direct access to it. start forks and execs memcached, then
 * polls the socket until it accepts a connection. stop kills and reaps the child. get and set each
 * open their own libmemcached client, while stat and ttl send raw text-protocol requests through
 * ask. pid_ records whether a child is running: it is -1 when none is, so start and stop can each
 * be called twice.
 */
#include "support/memcached_server.h"

#include <libmemcached/memcached.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace parvex::testing {

namespace {

// Readiness test: a connect succeeds only once memcached is listening on the path.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Owns one libmemcached handle aimed at the socket, so each get or set connects fresh and frees
// the handle when it leaves scope, including when it throws.
struct Client {
  explicit Client(const std::string& socket) : m(memcached_create(nullptr)) {
    memcached_server_add_unix_socket(m, socket.c_str());
  }
  ~Client() { memcached_free(m); }
  memcached_st* m;
};

}  // namespace

MemcachedServer::MemcachedServer() {
  char pattern[] = "/tmp/parvex-memcached-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's name.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socket_ = dir_ + "/memcached.sock";
  start();
}

MemcachedServer::~MemcachedServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void MemcachedServer::start() {
  if (pid_ > 0) return;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // memcached refuses to run as root unless it is given -u, so the user is passed only when the
    // effective uid is 0.
    const char* user = ::geteuid() == 0 ? "root" : nullptr;
    if (user != nullptr) {
      ::execlp("memcached", "memcached", "-s", socket_.c_str(), "-m", "64", "-c", "4096", "-u", user, nullptr);
    } else {
      ::execlp("memcached", "memcached", "-s", socket_.c_str(), "-m", "64", "-c", "4096", nullptr);
    }
    ::_exit(127);
  }
  // 500 tries 10 ms apart give memcached roughly five seconds to answer.
  for (int i = 0; i < 500; ++i) {
    if (socket_answers(socket_)) return;
    int status = 0;
    // A child that has already exited, for example because exec failed and it left with 127, is
    // reaped here and reported as not started.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("memcached exited at start (is it installed?)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("memcached did not answer on " + socket_);
}

void MemcachedServer::stop() {
  // SIGKILL and a blocking waitpid leave no zombie; pid_ returns to -1 so a later start launches a
  // new child on the same socket path.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

std::optional<std::string> MemcachedServer::get(const std::string& key) const {
  Client client(socket_);
  std::size_t length = 0;
  std::uint32_t flags = 0;
  memcached_return_t rc;
  // Errors other than a missing key are thrown with libmemcached's message.
  char* value = memcached_get(client.m, key.data(), key.size(), &length, &flags, &rc);
  if (rc == MEMCACHED_NOTFOUND) return std::nullopt;
  if (rc != MEMCACHED_SUCCESS) throw std::runtime_error(std::string("test get failed: ") + memcached_strerror(client.m, rc));
  // The value buffer is allocated by libmemcached and released with free; a success with a null
  // value reads as an empty string.
  std::string text = value != nullptr ? std::string(value, length) : std::string();
  std::free(value);
  return text;
}

void MemcachedServer::set(const std::string& key, const std::string& value, int expiry) const {
  Client client(socket_);
  // flags are always 0; an expiry of 0 means the key does not expire.
  memcached_return_t rc = memcached_set(client.m, key.data(), key.size(), value.data(), value.size(), expiry, 0);
  if (rc != MEMCACHED_SUCCESS) throw std::runtime_error(std::string("test set failed: ") + memcached_strerror(client.m, rc));
}

namespace {

// One request in memcached's text protocol on a connection of its own; the
// reply up to `end`.
std::string ask(const std::string& socket, const std::string& request, const std::string& end) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("test request: connect failed");
  }
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("test request: write failed");
  }
  std::string reply;
  char buffer[4096];
  // Reading continues until `end` shows up in the reply or the peer closes or fails, so a short
  // reply may still be returned.
  while (reply.find(end) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

long MemcachedServer::stat(const std::string& name) const {
  const std::string reply = ask(socket_, "stats\r\n", "END\r\n");
  const auto at = reply.find("STAT " + name + " ");
  if (at == std::string::npos) throw std::runtime_error("stat: no " + name);
  // The offset skips "STAT ", the name and a space: for "STAT curr_connections 3", at + 15 + 6
  // points at "3".
  return std::stol(reply.substr(at + name.size() + 6));
}

long MemcachedServer::ttl(const std::string& key) const {
  // The meta get flag t asks for the remaining TTL, with a reply such as "HD t57"; the parse
  // starts two bytes after " t", giving 57, or -1 when the key never expires.
  const std::string text = ask(socket_, "mg " + key + " t\r\n", "\r\n");
  const auto t = text.find(" t");
  if (text.rfind("HD", 0) != 0 || t == std::string::npos) throw std::runtime_error("ttl: unexpected reply " + text);
  return std::stol(text.substr(t + 2));
}

}  // namespace parvex::testing
