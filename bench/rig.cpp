/*
 * Starts a private memcached on a Unix socket inside a fresh temporary directory, then starts the
 * service as a child pointed at it. It waits until the pid file shows the service is listening,
 * and records its starting memory and thread count. The pids and paths are mirrored into the
 * global g_cleanup in fixed buffers, so the signal handler can kill the children and remove the
 * files without allocating. tear_down withdraws them again in order.
 */
#include "bench/rig.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/bench_error.h"
#include "bench/proc_readings.h"
#include "harness/sockets.h"
#include "receiver/startup.h"

namespace parvex::bench {

namespace {

// What the signal handler removes. Fixed buffers: it may only kill, unlink
// and rmdir.
struct Cleanup {
  // -1 means there is nothing to kill. The fields are volatile because the signal handler reads
  // them asynchronously.
  volatile pid_t memcached = -1;
  volatile pid_t service = -1;
  // Empty strings mean there is nothing to remove. copy_into keeps each path, with its terminating
  // NUL, within these sizes.
  char dir[256] = {};
  char socket[300] = {};
  char pid_file[300] = {};
};

Cleanup g_cleanup;

void remove_temporary_files() {
  if (g_cleanup.socket[0] != '\0') ::unlink(g_cleanup.socket);
  if (g_cleanup.pid_file[0] != '\0') ::unlink(g_cleanup.pid_file);
  if (g_cleanup.dir[0] != '\0') ::rmdir(g_cleanup.dir);
}

// This uses only kill, unlink, rmdir and _exit. The exit status follows the shell convention, so
// SIGTERM (15) exits with 143. _exit skips destructors, which would otherwise repeat the cleanup.
extern "C" void on_fatal_signal(int signal_number) {
  if (g_cleanup.service > 0) ::kill(g_cleanup.service, SIGKILL);
  if (g_cleanup.memcached > 0) ::kill(g_cleanup.memcached, SIGKILL);
  remove_temporary_files();
  ::_exit(128 + signal_number);
}

void copy_into(char* target, std::size_t size, const std::string& text) {
  // The limit is `>=` because the terminating NUL must fit too; the memcpy copies size() + 1
  // bytes.
  if (text.size() >= size) throw BenchError("path too long: " + text);
  std::memcpy(target, text.c_str(), text.size() + 1);
}

}  // namespace

void install_signal_cleanup() {
  std::signal(SIGINT, on_fatal_signal);
  std::signal(SIGTERM, on_fatal_signal);
}

Rig::Rig() {
  // mkdtemp replaces the XXXXXX in place, so the array holds the real directory name afterwards.
  char dir_pattern[] = "/tmp/parvex-bench-XXXXXX";
  if (::mkdtemp(dir_pattern) == nullptr) throw BenchError(errno_text("mkdtemp"));
  dir_ = dir_pattern;
  // The paths are registered before either child exists, so a signal during startup still removes
  // them.
  copy_into(g_cleanup.dir, sizeof g_cleanup.dir, dir_);
  const std::string socket = dir_ + "/mc.sock";
  copy_into(g_cleanup.socket, sizeof g_cleanup.socket, socket);
  copy_into(g_cleanup.pid_file, sizeof g_cleanup.pid_file, dir_ + "/parvex.pid");

  try {
    testing::MemcachedOptions memcached;
    memcached.socket = socket;
    // The memcached options are 1024 MB of item memory, up to 4096 connections and 4 worker
    // threads.
    memcached.arguments = {"-m", "1024", "-c", "4096", "-t", "4"};
    memcached_ = std::make_unique<testing::MemcachedServer>(memcached);
    g_cleanup.memcached = memcached_->pid();

    config_ = fixed_config();
    config_.port = testing::free_loopback_port();
    config_.cache_server = "unix:" + socket;
    config_.pid_file = g_cleanup.pid_file;
    config_.host_library_dir = PARVEX_BENCH_UNIX_DIR;
    // Production sends the trace lines to /dev/null, and the service
    // behaves differently (skips formatting them) when it does.
    testing::ChildIo io;
    io.out = "/dev/null";
    // The lambda reads config_, which must be complete before this line.
    service_ = std::make_unique<testing::ChildProcess>([this] { return run_service(config_); }, io);
    g_cleanup.service = service_->pid();
    // The pid file is written after listen(), so once it names the child
    // connections are accepted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Checking each pass makes a service that died during startup report its exit status instead
      // of a timeout.
      check_service();
      std::ifstream in(config_.pid_file);
      std::string text;
      if (in >> text && text == std::to_string(service_->pid())) break;
      if (std::chrono::steady_clock::now() > deadline) {
        throw BenchError("the service did not write its pid file within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // VmRSS is in kB, so 10240 kB becomes 10 MiB.
    started_resident_mib_ = static_cast<double>(status_field(service_->pid(), "VmRSS")) / 1024.0;
    idle_threads_ = service_threads();
  } catch (...) {
    // A constructor that throws never runs the destructor, so the children and files are released
    // here before rethrowing.
    tear_down();
    throw;
  }
}

Rig::~Rig() { tear_down(); }

void Rig::tear_down() {
  // Each pid is withdrawn from g_cleanup before its owner is released, so the handler does not
  // kill a process that is already being ended. Clearing the paths afterwards makes a repeated
  // tear_down or a late signal remove nothing.
  g_cleanup.service = -1;
  service_.reset();
  g_cleanup.memcached = -1;
  memcached_.reset();
  remove_temporary_files();
  g_cleanup.dir[0] = g_cleanup.socket[0] = g_cleanup.pid_file[0] = '\0';
}

void Rig::check_service() {
  if (const auto status = service_->exit_status()) {
    // The pid is withdrawn because the process has already ended.
    g_cleanup.service = -1;
    throw BenchError("the service exited (" + testing::describe_status(status) + ")");
  }
}

long Rig::service_threads() { return status_field(service_->pid(), "Threads"); }

// With 5 threads now and 2 at startup, this gives 3 connection threads.
long Rig::connection_threads() { return service_threads() - idle_threads_; }

void Rig::wait_for_connection_threads(long at_least, Seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (connection_threads() < at_least) {
    check_service();
    if (std::chrono::steady_clock::now() > deadline) {
      throw BenchError("the service runs " + std::to_string(connection_threads()) + " connection threads, not the " +
                       std::to_string(at_least) + " expected");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Rig::wait_for_idle_service(Seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Unlike the other waits, this one returns silently at the deadline. Callers that need an idle
  // service must check connection_threads() themselves.
  while (connection_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace parvex::bench
