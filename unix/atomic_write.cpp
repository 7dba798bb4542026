#include "atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "errno_text.h"

namespace velmorbase {

namespace {

using detail::call_failed;

[[noreturn]] void fail(std::string_view call, std::string_view arguments, int error_number) {
  throw std::runtime_error(call_failed(call, arguments, error_number));
}

// The temporary file until it has been renamed: closed and removed again on
// every way out that does not get that far.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }

  void close() {
    // The descriptor is gone after close() whatever it returns (retrying
    // could close a descriptor another thread just opened), so it is
    // forgotten first and only the result is looked at.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("close", path_, errno);
  }

  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("rename", path_ + ", " + target, errno);
    renamed_ = true;
  }

 private:
  std::string path_;
  int fd_;
  bool renamed_ = false;
};

void write_all(const TemporaryFile& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(file.fd(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("write", file.path(), errno);
    }
    // A regular file never takes nothing of a non-empty write; if one did,
    // trying again would spin forever.
    if (written == 0) throw std::runtime_error("write(" + file.path() + ") failed: no bytes written");
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in `directory` survive a crash.
void sync_directory(const std::string& directory, const std::string& replaced) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0) error = errno;
    ::close(fd);
  }
  // EINVAL: the filesystem has nothing to flush for a directory.
  if (error == 0 || error == EINVAL) return;
  throw std::runtime_error(call_failed(fd < 0 ? "open" : "fsync", directory, error) + " (" + replaced +
                           " has been replaced, but the change may not survive a crash)");
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view data) {
  if (path.empty()) throw std::runtime_error("cannot write a file with an empty path");

  std::string name = path + ".XXXXXX";
  const std::string pattern = name;  // mkostemp may change the name even when it fails
  // mkostemp rather than mkstemp for O_CLOEXEC: a child the daemon starts
  // while this runs must not inherit the descriptor.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("mkostemp", pattern, errno);
  TemporaryFile file(std::move(name), fd);

  write_all(file, data);
  // Before fsync, so that the mode is on disk together with the data.
  if (::fchmod(file.fd(), 0644) != 0) fail("fchmod", file.path(), errno);
  if (::fsync(file.fd()) != 0) fail("fsync", file.path(), errno);
  file.close();
  file.rename_to(path);
  sync_directory(directory_of(path), path);
}

}  // namespace velmorbase
