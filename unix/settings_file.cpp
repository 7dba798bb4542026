#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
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

// What stat() said of the path: an error, or the file's signature.
struct SettingsFile::Version {
  int stat_error = 0;  // errno of a failed stat(); 0 when it succeeded
  Signature signature;

  friend bool operator==(const Version&, const Version&) = default;
};

struct SettingsFile::Snapshot {
  // A setting's deciding line: its value, or why that value is unusable.
  struct Entry {
    long long value = 0;
    std::string error;                  // empty when value is valid
    mutable std::atomic_flag reported;  // error has been thrown once
  };

  Version version;
  // Signature alone tells later versions apart: known at load, or set
  // later, under the writer's lock, when the same version is read again
  // once its timestamps have become old enough.
  mutable std::atomic<bool> conclusive{false};
  std::string text;        // the content as read, to recognise a re-read
  std::string file_error;  // non-empty when no setting can be read
  mutable std::atomic_flag file_error_reported;
  std::map<std::string, Entry, std::less<>> settings;

  bool same_content(const Snapshot& other) const { return file_error == other.file_error && text == other.text; }

  // Throws SettingError, marked repeated when `reported` was already set:
  // of all the threads that meet one failure, exactly one sees it first.
  [[noreturn]] static void fail(const std::string& description, std::atomic_flag& reported) {
    throw SettingError(description, reported.test_and_set());
  }

  long long lookup(std::string_view name) const {
    if (!file_error.empty()) fail(file_error, file_error_reported);
    const auto found = settings.find(name);
    if (found == settings.end()) return 0;
    if (!found->second.error.empty()) fail(found->second.error, found->second.reported);
    return found->second.value;
  }

  void parse(const std::string& path);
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

bool is_identifier(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The whole content of the open file `fd`, whose status is `status`; on
// failure, its description in `error`.
std::string read_content(int fd, const struct stat& status, const std::string& path, std::string& error) {
  // What read() would say of a directory, without depending on read()
  // being refused (some systems let a directory be read).
  if (S_ISDIR(status.st_mode)) {
    error = call_failed("read", path, EISDIR);
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    error = path + " is not a regular file";
    return {};
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = call_failed("read", path, errno);
      return {};
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

void SettingsFile::Snapshot::parse(const std::string& path) {
  std::string_view rest = text;
  for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, equals));
    if (!is_identifier(name)) continue;

    auto [value, error] = parse_value(trim(line.substr(equals + 1)),
                                      path + ":" + std::to_string(line_number) + ": setting " + std::string(name));
    Entry& entry = settings.try_emplace(std::string(name)).first->second;
    entry.value = value;
    entry.error = std::move(error);
  }
}

SettingsFile::SettingsFile(std::string path, std::chrono::nanoseconds timestamp_granularity)
    : path_(std::move(path)), timestamp_granularity_(timestamp_granularity) {}

SettingsFile::~SettingsFile() = default;

std::shared_ptr<const SettingsFile::Snapshot> SettingsFile::load(const Version& seen) const {
  // Taken before the file is looked at: any change after this instant gets
  // a status-change time no earlier than this minus one timestamp tick.
  const auto started = std::chrono::system_clock::now();

  auto snapshot = std::make_shared<Snapshot>();
  snapshot->version = seen;
  if (seen.stat_error != 0) {
    snapshot->file_error = call_failed("stat", path_, seen.stat_error);
    snapshot->conclusive = true;  // stat() is asked again on every call
    return snapshot;
  }

  // O_NONBLOCK so that a FIFO put in the file's place cannot hang every
  // caller in open(); it is rejected below as not a regular file.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return nullptr;  // removed since the stat()
    snapshot->file_error = call_failed("open", path_, error);
    return snapshot;
  }
  const FileDescriptor file(fd);

  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    snapshot->file_error = call_failed("fstat", path_, errno);
    return snapshot;
  }
  snapshot->version.signature = signature_of(status);
  snapshot->conclusive = time_point_of(status.st_ctim) + timestamp_granularity_ < started;
  snapshot->text = read_content(fd, status, path_, snapshot->file_error);
  if (snapshot->file_error.empty()) snapshot->parse(path_);
  return snapshot;
}

std::shared_ptr<const SettingsFile::Snapshot> SettingsFile::install(std::shared_ptr<const Snapshot> fresh) {
  std::unique_lock lock(mutex_);
  // The same version read again, because its timestamps were too recent
  // to tell: the copy in memory stays, since it knows which failures were
  // already met.
  if (cached_ && cached_->version == fresh->version && cached_->same_content(*fresh)) {
    if (fresh->conclusive) cached_->conclusive = true;
    return cached_;
  }
  // Two threads that loaded different versions at once may install in
  // either order; an older copy left behind no longer matches the file and
  // is replaced on the next call.
  cached_ = std::move(fresh);
  return cached_;
}

long long SettingsFile::get_int(std::string_view name) {
  Version current;
  struct stat status {};
  if (::stat(path_.c_str(), &status) == 0) {
    current.signature = signature_of(status);
  } else {
    current.stat_error = errno;
    if (current.stat_error == ENOENT) return 0;
  }
  {
    std::shared_lock lock(mutex_);
    if (cached_ && cached_->conclusive && cached_->version == current) return cached_->lookup(name);
  }
  std::shared_ptr<const Snapshot> fresh = load(current);
  if (!fresh) return 0;
  return install(std::move(fresh))->lookup(name);
}

}  // namespace velmorbase
