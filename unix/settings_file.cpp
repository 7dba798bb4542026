#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "errno_text.h"

namespace velmorbase {

namespace {

using detail::call_failed;

// What identifies one version of the file, as far as stat() can tell.
struct Signature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const Signature& a, const Signature& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

Signature signature_of(const struct stat& status) {
  return Signature{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::chrono::system_clock::time_point time_point_of(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

struct SettingsFile::Snapshot {
  // A setting's deciding line: its value, or why that value is unusable.
  struct Entry {
    long long value = 0;
    std::string error;  // empty when value is valid
  };

  Signature signature;
  bool conclusive = false;    // signature alone tells later versions apart
  std::string file_error;     // non-empty when the whole file is unusable
  std::map<std::string, Entry, std::less<>> settings;
};

namespace {

// The value of one line, or the description of why it is not an integer.
std::pair<long long, std::string> parse_value(std::string_view value, const std::string& where) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !all_digits(digits)) {
    return {0, where + ": value \"" + std::string(value) + "\" is not a decimal integer"};
  }
  // from_chars takes a '-' but not a '+', and nothing but digits is left
  // after the sign, so this cannot stop early; only the range can fail.
  const std::string_view number = value.front() == '-' ? value : digits;
  long long parsed = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (result.ec != std::errc()) {
    return {0, where + ": value \"" + std::string(value) + "\" is outside the range " +
                   std::to_string(std::numeric_limits<long long>::min()) + ".." +
                   std::to_string(std::numeric_limits<long long>::max())};
  }
  return {parsed, {}};
}

}  // namespace

SettingsFile::SettingsFile(std::string path, std::chrono::nanoseconds timestamp_granularity)
    : path_(std::move(path)), timestamp_granularity_(timestamp_granularity) {}

SettingsFile::~SettingsFile() = default;

std::shared_ptr<const SettingsFile::Snapshot> SettingsFile::load() const {
  // Taken before the file is looked at: any change after this instant gets
  // a status-change time no earlier than this minus one timestamp tick.
  const auto started = std::chrono::system_clock::now();

  // O_NONBLOCK so that a FIFO put in the file's place cannot hang every
  // caller in open(); it is rejected below as not a regular file.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return nullptr;
    throw std::runtime_error(call_failed("open", path_, error));
  }
  const FileDescriptor file(fd);

  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::runtime_error(call_failed("fstat", path_, errno));
  // What read() would say of a directory, without depending on read()
  // being refused (some systems let a directory be read).
  if (S_ISDIR(status.st_mode)) throw std::runtime_error(call_failed("read", path_, EISDIR));
  if (!S_ISREG(status.st_mode)) throw std::runtime_error(path_ + " is not a regular file");

  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(call_failed("read", path_, errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }

  auto snapshot = std::make_shared<Snapshot>();
  snapshot->signature = signature_of(status);
  snapshot->conclusive = time_point_of(status.st_ctim) + timestamp_granularity_ < started;

  std::string_view rest = text;
  for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    const std::string where = path_ + ":" + std::to_string(line_number);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      snapshot->file_error = where + ": expected NAME=VALUE, a comment or a blank line";
      break;
    }
    const std::string_view name = trim(line.substr(0, equals));
    if (name.empty()) {
      snapshot->file_error = where + ": no setting name before '='";
      break;
    }
    auto [value, error] = parse_value(trim(line.substr(equals + 1)), where + ": setting " + std::string(name));
    snapshot->settings.insert_or_assign(std::string(name), Snapshot::Entry{value, std::move(error)});
  }
  if (!snapshot->file_error.empty()) snapshot->settings.clear();
  return snapshot;
}

long long SettingsFile::get_int(std::string_view name) {
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT) return 0;
    throw std::runtime_error(call_failed("stat", path_, error));
  }
  const Signature current = signature_of(status);

  const auto lookup = [name](const Snapshot& snapshot) -> long long {
    if (!snapshot.file_error.empty()) throw std::runtime_error(snapshot.file_error);
    const auto found = snapshot.settings.find(name);
    if (found == snapshot.settings.end()) return 0;
    if (!found->second.error.empty()) throw std::runtime_error(found->second.error);
    return found->second.value;
  };

  {
    std::shared_lock lock(mutex_);
    if (cached_ && cached_->conclusive && cached_->signature == current) return lookup(*cached_);
  }

  std::shared_ptr<const Snapshot> fresh = load();
  if (!fresh) return 0;  // removed since the stat() above
  {
    // Two threads that loaded at once may install in either order; an
    // older copy left behind no longer matches the file and is replaced on
    // the next call.
    std::unique_lock lock(mutex_);
    cached_ = fresh;
  }
  return lookup(*fresh);
}

}  // namespace velmorbase
