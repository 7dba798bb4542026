/*
 * Starts child processes by fork, followed by execve of a program or by running a function, with
 * standard streams redirected to files or closed and an optional open-file limit. spawn() holds
 * the work common to both: in the child it asks for SIGKILL when the parent thread dies,
 * redirects, sets the limit and then runs the caller's code, which is expected to end the process.
 * exit_status() polls waitpid without blocking and keeps the status so the child is reaped once;
 * wait_for_exit() polls it and kill_and_reap() kills and waits. Also describes wait statuses and
 * searches PATH for programs.
 */
#include "harness/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "harness/files.h"
#include "harness/sockets.h"

namespace parvex::testing {

namespace {

// In the child, between fork and exec or exit: only async-signal-safe calls.
void redirect(int target, const std::string& path, int flags) {
  // An empty path leaves the inherited stream in place.
  if (path.empty()) return;
  // O_CLOEXEC closes the extra descriptor at exec, while the dup2 copy at `target` stays open.
  // Exit 125 marks a failed redirection.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(125);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::optional<std::vector<std::string>>& env, ChildIo io)
    : io_(std::move(io)) {
  // Everything the child touches is prepared before the fork: other threads
  // of this process may hold locks the child would wait for.
  std::vector<char*> args;
  // These pointers borrow argv's strings, which live until the constructor returns, after the
  // child has exec'd or exited.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Without `env` the child gets this process's environ.
  char* const* environment = env ? envp.data() : environ;
  spawn([&] {
    ::execve(program.c_str(), args.data(), environment);
    ::_exit(127);
  });
}

// The body's return value becomes the child's exit status.
ChildProcess::ChildProcess(const std::function<int()>& body, ChildIo io) : io_(std::move(io)) {
  spawn([&] { ::_exit(body()); });
}

void ChildProcess::spawn(const std::function<void()>& in_child) {
  // Buffered output would otherwise be written twice, by both processes.
  std::fflush(nullptr);
  // Taken before the fork so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw_errno("fork");
  // The parent returns with the child's pid; everything below runs only in the child.
  if (pid_ > 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(126);
  if (io_.closed) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  } else {
    redirect(0, io_.in, O_RDONLY);
    redirect(1, io_.out, O_WRONLY | O_CREAT | O_TRUNC);
    // Duplicating 1 onto 2 gives both streams one file offset; two separate truncating opens would
    // overwrite each other's output.
    if (!io_.err.empty() && io_.err == io_.out) {
      if (::dup2(1, 2) < 0) ::_exit(125);
    } else {
      redirect(2, io_.err, O_WRONLY | O_CREAT | O_TRUNC);
    }
  }
  if (io_.open_files) {
    const rlimit limit{io_.open_files->soft, io_.open_files->hard};
    // Exit codes tell the child's failing step apart: 124 the limit, 125 a redirection, 126 an
    // orphaned start, 127 exec or a body that returned.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(124);
  }
  in_child();
  ::_exit(127);
}

// A closed stream or one left as this process's has no file, so it reads as "".
std::string ChildProcess::out() const { return io_.closed || io_.out.empty() ? "" : read_file(io_.out).value_or(""); }

std::string ChildProcess::err() const { return io_.closed || io_.err.empty() ? "" : read_file(io_.err).value_or(""); }

std::optional<int> ChildProcess::exit_status() {
  if (!status_ && pid_ > 0) {
    int status = 0;
    // Keeping the status stops a later waitpid on a pid already reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  return status_;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms; the final exit_status() catches an exit right at the deadline.
  while (!exit_status() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status();
}

void ChildProcess::kill_and_reap() {
  // Nothing for a child never started or already reaped.
  if (pid_ <= 0 || exit_status()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
}

std::string describe_status(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  // Neither exit nor signal, for example a stop status, is shown as the raw number.
  return "wait status " + std::to_string(*status);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without a usable PATH a default list is searched; the sbin directories are always appended, so
  // a daemon installed there is found for a user whose PATH lacks them.
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // Empty entries are skipped rather than taken as the current directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace parvex::testing
