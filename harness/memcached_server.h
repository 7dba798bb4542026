#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/memcache_client.h"
#include "harness/process.h"

namespace parvex::testing {

struct MemcachedOptions {
  // Where memcached makes its socket; empty: in a temporary directory of
  // the server's own, removed with it.
  std::string socket;
  // memcached's arguments after the socket's, such as {"-I", "512k"}. As
  // root, "-u root" is added: memcached refuses to run as root without it.
  std::vector<std::string> arguments{"-m", "64", "-c", "4096"};
  // The file for memcached's standard output and error; empty: this
  // process's own.
  std::string output;
};

// A private memcached on a Unix socket, never the host's. Started by the
// constructor, killed by the destructor. The direct access below bypasses
// the code under test, each call on a connection of its own.
class MemcachedServer {
 public:
  MemcachedServer() : MemcachedServer(MemcachedOptions{}) {}
  explicit MemcachedServer(MemcachedOptions options);
  ~MemcachedServer();
  MemcachedServer(const MemcachedServer&) = delete;
  MemcachedServer& operator=(const MemcachedServer&) = delete;

  // "unix:<socket>", the address text the core takes.
  std::string address() const { return "unix:" + socket_; }
  const std::string& socket_path() const { return socket_; }
  // The server's process, -1 while it is stopped.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Starts the server again on the same socket after stop(); it answers
  // once this returns. Throws when it exits or does not answer.
  void start();
  // Kills it at once, as a crash would.
  void stop();
  // Stops it with SIGSTOP, as a server that hangs: the kernel still takes
  // connections into its listen queue and requests into their sockets, and
  // nothing answers until resume(). Returns once it is stopped.
  void pause();
  // SIGCONT; it then answers what waited. Nothing when it is not paused.
  void resume();

  MemcacheClient client() const { return MemcacheClient(socket_); }
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value, int expiry = 0) const;
  // Seconds left before `key` expires (-1: never).
  long ttl(const std::string& key) const;
  // One counter of "stats", such as "curr_connections".
  long stat(const std::string& name) const;
  // One value of "stats settings", such as "item_size_max".
  std::string setting(const std::string& name) const;

 private:
  MemcachedOptions options_;
  std::string dir_;  // our temporary directory, or empty
  std::string socket_;
  std::unique_ptr<ChildProcess> process_;
  bool paused_ = false;
};

}  // namespace parvex::testing
