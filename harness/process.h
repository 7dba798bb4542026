#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parvex::testing {

// A limit on open files (RLIMIT_NOFILE), soft and hard.
struct OpenFileLimit {
  unsigned long soft = 0;
  unsigned long hard = 0;
};

// Where a child's standard streams go. An empty path leaves the stream as
// this process has it; `err` naming the same file as `out` shares it.
// `closed` starts the child with all three closed instead, as a careless
// starter of a daemon may. `open_files`, when set, is the child's limit on
// open files from its start, as a service manager or shell would set it.
struct ChildIo {
  std::string in = "/dev/null";
  std::string out;
  std::string err;
  bool closed = false;
  std::optional<OpenFileLimit> open_files{};
};

// One child process, killed and reaped by the destructor. A child also gets
// SIGKILL when the thread that started it ends, so that a test or benchmark
// that dies leaves no daemon behind: start children from the main thread.
class ChildProcess {
 public:
  // Runs `program` with exactly `argv`; with `env`, in that environment
  // alone, otherwise in this process's.
  ChildProcess(const std::string& program, const std::vector<std::string>& argv,
               const std::optional<std::vector<std::string>>& env, ChildIo io = {});
  // Runs `body` in a forked copy of this process and exits with its result.
  // Only for a process that has started no thread yet: a lock another
  // thread held at the fork stays held in the child for ever.
  ChildProcess(const std::function<int()>& body, ChildIo io = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  // What the child wrote to its output and error files so far.
  std::string out() const;
  std::string err() const;

  // The wait status once the child has ended; never blocks.
  std::optional<int> exit_status();
  // The wait status, waiting for it at most `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  void kill_and_reap();

 private:
  void spawn(const std::function<void()>& in_child);

  ChildIo io_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status 1", "killed by signal 9" or "still running".
std::string describe_status(const std::optional<int>& status);

// The executable `name` on PATH or in the system directories, or "".
std::string find_program(const std::string& name);

}  // namespace parvex::testing
