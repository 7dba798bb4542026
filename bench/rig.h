#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness/memcached_server.h"
#include "harness/process.h"
#include "platform/config.h"

namespace parvex::bench {

using Seconds = std::chrono::duration<double>;

// A private memcached and the service under test, each in a child process,
// sharing a temporary directory. The service runs as in production: its
// own accept loop, standard output on /dev/null, the host support library
// of this build; only its port, cache socket and pid file are temporary.
// Everything is torn down on every way out: the destructor, and SIGINT or
// SIGTERM once install_signal_cleanup() has run.
class Rig {
 public:
  // Both children are forked here: construct the rig before any thread.
  Rig();
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const Config& config() const { return config_; }
  const std::string& cache_socket() const { return memcached_->socket_path(); }
  pid_t service_pid() const { return service_->pid(); }
  pid_t memcached_pid() const { return memcached_->pid(); }
  // The service's resident memory once it listened, before any connection.
  double started_resident_mib() const { return started_resident_mib_; }

  // Throws if the service has ended.
  void check_service();
  long service_threads();
  // The service's threads beyond those it ran once it listened (the accept
  // loop, the system log's writer): one per connection.
  long connection_threads();
  // Waits until the service runs at least `at_least` connection threads;
  // throws after `limit`.
  void wait_for_connection_threads(long at_least, Seconds limit);
  // Connection threads of the previous scenario end a little after their
  // last record is stored; they must not be counted into the next one.
  void wait_for_idle_service(Seconds limit);

 private:
  void tear_down();

  std::string dir_;
  Config config_;
  std::unique_ptr<testing::MemcachedServer> memcached_;
  std::unique_ptr<testing::ChildProcess> service_;
  double started_resident_mib_ = 0;
  long idle_threads_ = 1;
};

// SIGINT and SIGTERM kill the children and remove the temporary files
// before this process ends. The children also get PR_SET_PDEATHSIG, so
// that a SIGKILL of this process does not leave them.
void install_signal_cleanup();

}  // namespace parvex::bench
