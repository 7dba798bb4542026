/*
 * Runs a private memcached as a child process on a Unix socket, in a directory made by mkdtemp
 * when no socket path is given, and removes that directory when the start fails or the object is
 * destroyed. start() finds the program, launches it and polls the socket until a connection
 * succeeds, the child exits or the time limit passes. pause() and resume() stop and continue it
 * with signals, and stop() kills it by dropping the ChildProcess. The get, set, ttl, stat and
 * setting helpers each open a fresh MemcacheClient through client().
 */
#include "harness/memcached_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "harness/files.h"
#include "harness/sockets.h"

namespace parvex::testing {

namespace {

// Generous: it only bounds a start that fails.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Accepts only when stol consumed the whole text: "12k" stops after 2 of 3 characters and fails,
// as do stol's own invalid_argument and out_of_range, all turned into one runtime_error naming
// `what`.
long number(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("memcached's " + what + " is not a number: " + text);
}

// The state letter of /proc/<pid>/stat, after the parenthesised name
// (which may itself hold blanks and parentheses).
char process_state(pid_t pid) {
  // An unreadable file (the process is gone) becomes "", which yields '?'.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The last ") " closes the name even if the name holds one. For "1234 (memcached) T 1", name_end
  // is 15 and the state letter at 17 is 'T'.
  const std::size_t name_end = stat.rfind(") ");
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

}  // namespace

MemcachedServer::MemcachedServer(MemcachedOptions options) : options_(std::move(options)) {
  socket_ = options_.socket;
  if (socket_.empty()) {
    char pattern[] = "/tmp/parvex-memcached-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then holds the directory's path.
    if (::mkdtemp(pattern) == nullptr) throw_errno("mkdtemp");
    dir_ = pattern;
    socket_ = dir_ + "/memcached.sock";
  }
  // A throwing constructor runs no destructor, so the temporary directory is removed here before
  // rethrowing.
  try {
    start();
  } catch (...) {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    throw;
  }
}

// The server is killed first, so the directory holding its socket is removed only after the
// process is gone.
MemcachedServer::~MemcachedServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void MemcachedServer::start() {
  // Does nothing while a server is already running.
  if (process_) return;
  const std::string program = find_program("memcached");
  if (program.empty()) throw std::runtime_error("memcached is not installed (not found on PATH)");
  std::vector<std::string> argv{"memcached", "-s", socket_};
  if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  // No environment is given, so memcached inherits this process's; its output and error both go to
  // options_.output, sharing one file when it is set.
  process_ = std::make_unique<ChildProcess>(program, argv, std::nullopt,
                                            ChildIo{.out = options_.output, .err = options_.output});
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Readiness is a successful connect; that probe socket is closed at once. Polls every 5 ms.
  while (!connect_unix(socket_).valid()) {
    // The exit is checked before the deadline so an early crash reports its wait status and its
    // error output. The output is read before reset(), which kills and reaps the child.
    if (const auto status = process_->exit_status()) {
      const std::string output = process_->err();
      process_.reset();
      throw std::runtime_error("memcached exited at start (" + describe_status(status) + ")" +
                               (output.empty() ? "" : ": " + output));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      process_.reset();
      throw std::runtime_error("memcached did not answer on " + socket_ + " within " +
                               std::to_string(kStartLimit.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void MemcachedServer::stop() {
  if (!process_) return;
  // SIGKILL ends a stopped process as well.
  process_.reset();
  // Cleared so that resume() after a later start() does not signal the new process.
  paused_ = false;
  ::unlink(socket_.c_str());
}

void MemcachedServer::pause() {
  if (!process_) throw std::logic_error("MemcachedServer::pause: the server is not running");
  if (::kill(process_->pid(), SIGSTOP) != 0) throw_errno("kill(SIGSTOP) of memcached");
  paused_ = true;
  // The signal is delivered asynchronously; a request sent before the
  // server really stops would still be answered.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Polls every 1 ms until /proc shows 'T' (stopped), bounded by the same 30 s as a start.
  while (process_state(process_->pid()) != 'T') {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("memcached did not stop within " + std::to_string(kStartLimit.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MemcachedServer::resume() {
  // Doing nothing here lets tests call resume() unconditionally in cleanup.
  if (!process_ || !paused_) return;
  if (::kill(process_->pid(), SIGCONT) != 0) throw_errno("kill(SIGCONT) of memcached");
  paused_ = false;
}

std::optional<std::string> MemcachedServer::get(const std::string& key) const { return client().get(key); }

void MemcachedServer::set(const std::string& key, const std::string& value, int expiry) const {
  client().set(key, value, expiry);
}

long MemcachedServer::ttl(const std::string& key) const { return static_cast<long>(client().ttl(key)); }

long MemcachedServer::stat(const std::string& name) const {
  const auto stats = client().stats();
  const auto it = stats.find(name);
  if (it == stats.end()) throw std::runtime_error("memcached's stats have no " + name);
  // Stats arrive as text; a value that is not wholly a number throws.
  return number(it->second, "stat " + name);
}

std::string MemcachedServer::setting(const std::string& name) const {
  const auto settings = client().stats("settings");
  const auto it = settings.find(name);
  if (it == settings.end()) throw std::runtime_error("memcached's settings have no " + name);
  // Returned unparsed, as settings are not all numbers.
  return it->second;
}

}  // namespace parvex::testing
