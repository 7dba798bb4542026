// End-to-end tests of the real parvex executable at its fixed address and
// paths: 127.0.0.1:1823, /var/run/parvex.pid, /var/run/memcached.sock,
// /dev/log, /etc/velmorbase and /usr/share/velmorbase/ressources.
//
// The process first moves itself into private mount and network namespaces
// and puts empty file systems over every one of those places, so that
// nothing the tests start can reach the host's port 1823, its daemons'
// sockets or its configuration. Every child runs in those namespaces too: a
// real memcached, the parvex under test, and php when it is installed. The
// test process itself is the syslog daemon: it owns /dev/log.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExecutable = PARVEX_E2E_EXECUTABLE;
constexpr const char* kHostLibrary = PARVEX_E2E_HOST_LIBRARY;

constexpr std::uint16_t kPort = 1823;
const std::string kPidFile = "/var/run/parvex.pid";
const std::string kCacheSocket = "/var/run/memcached.sock";
const std::string kSettingsDir = "/etc/velmorbase";
const std::string kSettingsFile = kSettingsDir + "/settings.conf";
const std::string kLibraryDir = "/usr/share/velmorbase/ressources";
const std::string kSyslogSocket = "/dev/log";

// Everything else the tests need lives under the private /run.
const std::string kWork = "/run/parvex-e2e";
const std::string kScratch = kWork + "/scratch";
const std::string kSearchPathDir = kScratch + "/lib";
// The program is started under another name so that the ident of the start
// message shows whether it really is the program's own name.
const std::string kLauncher = kScratch + "/bin/parvex-e2e";

// Five hours forty-five ahead of UTC: a bucket computed from UTC, or
// rounded before the conversion to local time, lands on another key.
constexpr const char* kZone = "PVX-5:45";

constexpr auto kDeadline = 30s;

// ---------------------------------------------------------------------------
// Small system helpers

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Polls `condition` until it holds or the deadline passes; the deadline only
// bounds a failing run, so it is generous.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Replaces a file the way an administrator's editor or a package does, so
// that a reader never sees it half written.
void replace_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  write_file(temporary, text);
  fs::rename(temporary, path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The private namespaces

// Makes `dir` an empty, private directory. One that the host lacks is made
// inside an overlay of its nearest existing ancestor, so the host's tree
// gains nothing; only where overlays are not available is it created on the
// host itself (as installing parvex would).
void make_empty_private_dir(const std::string& dir, int& overlays) {
  if (!fs::is_directory(dir)) {
    fs::path ancestor = fs::path(dir).parent_path();
    while (!fs::is_directory(ancestor)) ancestor = ancestor.parent_path();
    const std::string layer = kWork + "/overlay" + std::to_string(overlays++);
    fs::create_directories(layer + "/upper");
    fs::create_directories(layer + "/work");
    const std::string options =
        "lowerdir=" + ancestor.string() + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (::mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "note: overlay over %s failed (%s); creating %s on the host\n", ancestor.c_str(),
                   std::strerror(errno), dir.c_str());
    }
    fs::create_directories(dir);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    throw_errno("mount tmpfs on " + dir);
  }
}

// A /dev that holds the usual character devices and no /dev/log but ours.
void make_private_dev() {
  const std::string host_dev = kWork + "/host-dev";
  fs::create_directories(host_dev);
  if (::mount("/dev", host_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind /dev");
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) throw_errno("mount tmpfs on /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string from = host_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    Fd mount_point(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!mount_point.valid()) throw_errno("create " + to);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind " + to);
  }
  for (const auto& [link, target] :
       std::vector<std::pair<std::string, std::string>>{{"/dev/fd", "/proc/self/fd"},
                                                        {"/dev/stdin", "/proc/self/fd/0"},
                                                        {"/dev/stdout", "/proc/self/fd/1"},
                                                        {"/dev/stderr", "/proc/self/fd/2"}}) {
    fs::create_directory_symlink(target, link);
  }
  fs::create_directory("/dev/shm");
  fs::permissions("/dev/shm", fs::perms::all | fs::perms::sticky_bit);
  if (::umount2(host_dev.c_str(), MNT_DETACH) != 0) throw_errno("unmount " + host_dev);
  fs::remove(host_dev);
}

void bring_up_loopback() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket for loopback");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) throw_errno("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0) throw_errno("SIOCSIFFLAGS lo");
}

// Why the tests cannot run here. Each test skips or fails itself with it:
// a skip in the global set-up would run no test and report every one as
// passed. A partial set-up fails rather than skips, since the namespaces
// may then no longer hide the host.
std::string g_skip_reason;
std::string g_setup_failure = "the private namespaces were not set up";

void enter_private_namespaces() {
  if (::geteuid() != 0) {
    g_skip_reason = "the end-to-end tests need root (private mount and network namespaces)";
    return;
  }
  // Before any thread exists: namespaces belong to the calling thread, and
  // every later thread and child inherits them from it.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    const int error = errno;
    g_skip_reason = std::string("unshare(CLONE_NEWNS | CLONE_NEWNET) is not available here: ") + std::strerror(error);
    return;
  }
  try {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw_errno("make / private");
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) throw_errno("mount tmpfs on /run");
    // On systems where /var/run is not the /run symlink it gets its own.
    if (fs::canonical("/var/run") != fs::path("/run")) {
      if (::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw_errno("mount tmpfs on /var/run");
      }
    }
    fs::create_directories(kWork);
    int overlays = 0;
    make_empty_private_dir(kSettingsDir, overlays);
    make_empty_private_dir(fs::path(kLibraryDir).parent_path().string(), overlays);
    make_private_dev();
    bring_up_loopback();
  } catch (const std::exception& e) {
    g_setup_failure = std::string("setting up the private namespaces failed: ") + e.what();
    FAIL() << g_setup_failure;
  }
  g_setup_failure.clear();
}

class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override { enter_private_namespaces(); }
};

// ---------------------------------------------------------------------------
// Child processes

class Child {
 public:
  // Runs `file` with exactly `argv` and `env`, standard input from
  // /dev/null, standard output and error into the named files.
  Child(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::string out_path, std::string err_path, const std::string& in_path = "/dev/null")
      : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
    // Everything the child touches is prepared before fork: other threads
    // of this process may hold locks the child would wait for.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw_errno("fork");
    if (pid_ == 0) {
      // A test process that dies must not leave daemons behind in its
      // namespaces.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(125);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
      ::execve(file.c_str(), args.data(), envp.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_).value_or(""); }
  std::string err() const { return read_file(err_path_).value_or(""); }

  // The wait status once the child has ended.
  std::optional<int> exit_status() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_;
  }

  std::optional<int> wait_for_exit() {
    eventually([&] { return exit_status().has_value(); });
    return exit_status();
  }

  void kill_and_reap() {
    if (pid_ <= 0 || exit_status()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

std::string describe_status(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// ---------------------------------------------------------------------------
// The syslog daemon

// Receives every datagram sent to /dev/log. It drains the socket all the
// time, not only when a test looks: the kernel queues only a few datagrams
// and the sender's syslog() blocks when the queue is full.
class SyslogCapture {
 public:
  explicit SyslogCapture(const std::string& path) : path_(path) {
    ::unlink(path_.c_str());
    socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) throw_errno("socket for " + path_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw_errno("bind " + path_);
    }
    ::chmod(path_.c_str(), 0666);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe2");
    stop_read_ = Fd(ends[0]);
    stop_write_ = Fd(ends[1]);
    thread_ = std::thread([this] { run(); });
  }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;
  ~SyslogCapture() {
    const char byte = 0;
    if (::write(stop_write_.get(), &byte, 1) != 1) std::abort();
    thread_.join();
    ::unlink(path_.c_str());
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // While stalled the capture reads nothing, as a syslog daemon that has
  // stopped reading: the kernel holds a few datagrams and refuses the rest.
  void stall() { stalled_ = true; }
  void resume() { stalled_ = false; }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const bool stalled = stalled_.load();
      std::array<pollfd, 2> fds{pollfd{socket_.get(), static_cast<short>(stalled ? 0 : POLLIN), 0},
                                pollfd{stop_read_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), stalled ? 10 : -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (stalled || (fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  std::string path_;
  Fd socket_;
  Fd stop_read_;
  Fd stop_write_;
  std::atomic<bool> stalled_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Sockets

Fd connect_unix(const std::string& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    s.reset();
    errno = error;
    return Fd();
  }
  return s;
}

// The connected socket, or an invalid one with errno from connect().
Fd connect_to_service() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    s.reset();
    errno = error;
    return Fd();
  }
  return s;
}

void send_all(const Fd& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("send");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads whatever arrives within the deadline and appends it; false at the
// end of the stream.
bool read_more(const Fd& s, std::string& into) {
  pollfd p{s.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  if (ready == 0) throw std::runtime_error("no answer within the deadline");
  if (ready < 0) throw_errno("poll");
  char buffer[64 * 1024];
  const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
  if (n < 0) throw_errno("recv");
  into.append(buffer, static_cast<std::size_t>(n));
  return n > 0;
}

// Ends the peer's stream and waits until the service has closed its side:
// it closes a connection only after the last record in it.
bool finish_stream(const Fd& s) {
  if (::shutdown(s.get(), SHUT_WR) != 0) return false;
  std::string ignored;
  try {
    while (read_more(s, ignored)) {
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// memcached, spoken to in its text protocol

std::optional<std::string> cache_get(const std::string& key) {
  Fd c = connect_unix(kCacheSocket);
  if (!c.valid()) throw_errno("connect " + kCacheSocket);
  send_all(c, "get " + key + "\r\n");
  std::string in;
  for (;;) {
    if (!read_more(c, in)) throw std::runtime_error("memcached closed the connection");
    if (in == "END\r\n") return std::nullopt;
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string::npos) continue;
    // VALUE <key> <flags> <bytes>
    std::istringstream header(in.substr(0, eol));
    std::string word, name;
    unsigned flags = 0;
    std::size_t bytes = 0;
    if (!(header >> word >> name >> flags >> bytes) || word != "VALUE") {
      throw std::runtime_error("unexpected memcached answer: " + in.substr(0, eol));
    }
    const std::size_t start = eol + 2;
    if (in.size() < start + bytes + 7) continue;
    if (in.compare(start + bytes, std::string::npos, "\r\nEND\r\n") != 0) {
      throw std::runtime_error("unexpected end of memcached answer for " + key);
    }
    if (flags != 0) throw std::runtime_error(key + " is stored with flags " + std::to_string(flags));
    return in.substr(start, bytes);
  }
}

void cache_set(const std::string& key, const std::string& value) {
  Fd c = connect_unix(kCacheSocket);
  if (!c.valid()) throw_errno("connect " + kCacheSocket);
  send_all(c, "set " + key + " 0 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n");
  std::string in;
  while (in.find("\r\n") == std::string::npos) {
    if (!read_more(c, in)) break;
  }
  if (in != "STORED\r\n") throw std::runtime_error("memcached refused " + key + ": " + in);
}

// Every key memcached holds, for failure reports.
std::string cache_key_listing() {
  try {
    Fd c = connect_unix(kCacheSocket);
    if (!c.valid()) return "(memcached does not answer)";
    send_all(c, "lru_crawler metadump all\r\n");
    std::string in;
    while (!in.ends_with("END\r\n") && !in.starts_with("BUSY") && !in.starts_with("ERROR")) {
      if (!read_more(c, in)) break;
    }
    return in;
  } catch (const std::exception& e) {
    return std::string("(listing failed: ") + e.what() + ")";
  }
}

// ---------------------------------------------------------------------------
// Slots: PHP serialize() text, read strictly

struct PhpEntry;

struct PhpValue {
  enum class Kind { integer, string, array };
  Kind kind = Kind::integer;
  std::int64_t integer = 0;
  std::string string;
  std::vector<PhpEntry> entries;
};

struct PhpEntry {
  std::string key;
  PhpValue value;
};

// Lengths must match the bytes they announce and nothing may follow the
// value: PHP's unserialize() rejects anything looser.
class PhpReader {
 public:
  explicit PhpReader(std::string_view text) : text_(text) {}

  PhpValue document() {
    PhpValue v = value();
    if (pos_ != text_.size()) fail("bytes after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("malformed PHP serialize text at byte " + std::to_string(pos_) + " (" + what +
                             "): " + std::string(text_));
  }

  char next() {
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_++];
  }

  void expect(char c) {
    if (next() != c) fail(std::string("expected '") + c + "'");
  }

  std::int64_t number_until(char end) {
    const std::size_t stop = text_.find(end, pos_);
    if (stop == std::string_view::npos) fail(std::string("no '") + end + "'");
    std::int64_t number = 0;
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + stop;
    auto [ptr, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || ptr != last || first == last || *first == '+') fail("not an integer");
    pos_ = stop + 1;
    return number;
  }

  PhpValue value() {
    PhpValue v;
    const char tag = next();
    expect(':');
    switch (tag) {
      case 'i':
        v.kind = PhpValue::Kind::integer;
        v.integer = number_until(';');
        return v;
      case 's': {
        v.kind = PhpValue::Kind::string;
        const std::int64_t length = number_until(':');
        expect('"');
        if (length < 0 || static_cast<std::uint64_t>(length) > text_.size() - pos_) fail("string length");
        v.string = std::string(text_.substr(pos_, static_cast<std::size_t>(length)));
        pos_ += static_cast<std::size_t>(length);
        expect('"');
        expect(';');
        return v;
      }
      case 'a': {
        v.kind = PhpValue::Kind::array;
        const std::int64_t count = number_until(':');
        if (count < 0) fail("array size");
        expect('{');
        for (std::int64_t i = 0; i < count; ++i) {
          PhpValue key = value();
          if (key.kind == PhpValue::Kind::array) fail("array as a key");
          PhpEntry entry{key.kind == PhpValue::Kind::integer ? std::to_string(key.integer) : key.string, value()};
          v.entries.push_back(std::move(entry));
        }
        expect('}');
        return v;
      }
      default:
        fail(std::string("unknown type '") + tag + "'");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct PathTotals {
  std::int64_t count = 0;
  std::int64_t size = 0;
  std::map<std::string, std::int64_t> codes;
  std::map<std::string, std::int64_t> sources;

  friend bool operator==(const PathTotals&, const PathTotals&) = default;
};

void PrintTo(const PathTotals& t, std::ostream* os) {
  *os << "{COUNT " << t.count << ", SIZE " << t.size << ", HTTP_CODE {";
  for (const auto& [k, v] : t.codes) *os << k << ": " << v << " ";
  *os << "}, SRC {";
  for (const auto& [k, v] : t.sources) *os << k << ": " << v << " ";
  *os << "}}";
}

// Path -> totals, summed over the slots of one web server.
using SiteTotals = std::map<std::string, PathTotals>;

const PhpValue& only_member(const PhpValue& v, const std::string& key, const std::string& where) {
  if (v.kind != PhpValue::Kind::array || v.entries.size() != 1 || v.entries[0].key != key) {
    throw std::runtime_error(where + " is not an array of just '" + key + "'");
  }
  return v.entries[0].value;
}

std::map<std::string, std::int64_t> counts_of(const PhpValue& v, const std::string& where) {
  if (v.kind != PhpValue::Kind::array) throw std::runtime_error(where + " is not an array");
  std::map<std::string, std::int64_t> counts;
  for (const PhpEntry& e : v.entries) {
    if (e.value.kind != PhpValue::Kind::integer) throw std::runtime_error(where + " '" + e.key + "' is no integer");
    if (!counts.emplace(e.key, e.value.integer).second) throw std::runtime_error(where + " repeats '" + e.key + "'");
  }
  return counts;
}

void add_slot(const std::string& key, std::string_view text, SiteTotals& totals) {
  const PhpValue slot = PhpReader(text).document();
  const PhpValue& paths = only_member(slot, "paths", "slot " + key);
  if (paths.kind != PhpValue::Kind::array) throw std::runtime_error("slot " + key + " paths is not an array");
  std::set<std::string> seen;
  for (const PhpEntry& path : paths.entries) {
    const std::string where = "slot " + key + " path " + path.key;
    if (!seen.insert(path.key).second) throw std::runtime_error(where + " appears twice");
    if (path.value.kind != PhpValue::Kind::array) throw std::runtime_error(where + " is not an array");
    std::map<std::string, const PhpValue*> fields;
    for (const PhpEntry& f : path.value.entries) fields[f.key] = &f.value;
    if (fields.size() != 4 || path.value.entries.size() != 4 || !fields.contains("COUNT") || !fields.contains("SIZE") ||
        !fields.contains("HTTP_CODE") || !fields.contains("SRC")) {
      throw std::runtime_error(where + " does not hold exactly COUNT, SIZE, HTTP_CODE and SRC");
    }
    if (fields["COUNT"]->kind != PhpValue::Kind::integer || fields["SIZE"]->kind != PhpValue::Kind::integer) {
      throw std::runtime_error(where + " COUNT or SIZE is no integer");
    }
    PathTotals& t = totals[path.key];
    t.count += fields["COUNT"]->integer;
    t.size += fields["SIZE"]->integer;
    for (const auto& [k, v] : counts_of(*fields["HTTP_CODE"], where + " HTTP_CODE")) t.codes[k] += v;
    for (const auto& [k, v] : counts_of(*fields["SRC"], where + " SRC")) t.sources[k] += v;
  }
}

// ---------------------------------------------------------------------------
// Time buckets: local time rounded to the nearest ten minutes

std::string bucket_of(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  const long rounded = (seconds + 300) / 600 * 600;
  const std::time_t bucket = t + (rounded - seconds);
  localtime_r(&bucket, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y.%m.%d.%H.%M", &local);
  return text;
}

// The buckets of every second from `from` to now: the slot keys records sent
// in that time can have.
std::vector<std::string> buckets_since(std::time_t from) {
  std::vector<std::string> buckets;
  for (std::time_t t = from, now = std::time(nullptr); t <= now; ++t) {
    std::string b = bucket_of(t);
    if (buckets.empty() || buckets.back() != b) buckets.push_back(std::move(b));
  }
  return buckets;
}

// ---------------------------------------------------------------------------
// Records as rsyslog relays them from nginx

struct Record {
  // What the forwarder puts before nginx's message.
  std::string header = "<190>Dec 14 09:50:00 web1 ";
  std::string site = "site1";
  std::string path = "/shop/item.php?id=7";
  std::string status = "200";
  std::int64_t bytes = 5120;
  std::string forwarded = "198.51.100.7";

  std::string line() const {
    return header + "nginxaccess: ngx[" + site + "] 192.0.2.10 0.0.0.0 - [14/Dec/2023:09:50:00 +0100] GET " + path +
           " HTTP/1.1 \"" + status + "\" " + std::to_string(bytes) + " \"-\" \"agent/1.0\" \"" + forwarded + "\" [HIT]";
  }
};

std::string lines_of(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) text += r.line() + "\n";
  return text;
}

// The totals the records add to their path.
PathTotals totals_of(const std::vector<Record>& records) {
  PathTotals t;
  for (const Record& r : records) {
    ++t.count;
    t.size += r.bytes;
    ++t.codes[r.status];
    ++t.sources[r.forwarded];
  }
  return t;
}

// syslog's header as glibc writes it for LOG_USER | LOG_INFO: "<14>Dec 14 09:50:00 ".
const std::string kSyslogHeader = R"(<14>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )";

// ---------------------------------------------------------------------------
// The fixture: a private memcached and syslog for each test, parvex started
// by the test

class ParvexEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    if (!g_setup_failure.empty()) FAIL() << g_setup_failure;
    // Some of these are mount points: emptied, never removed.
    for (const std::string& dir : {kSettingsDir, kLibraryDir, kScratch}) {
      fs::create_directories(dir);
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    fs::remove(kPidFile);
    fs::create_directories(fs::path(kLauncher).parent_path());
    fs::create_directories(kSearchPathDir);
    fs::create_symlink(kExecutable, kLauncher);
    started_at_ = std::time(nullptr);

    syslog_ = std::make_unique<SyslogCapture>(kSyslogSocket);
    const std::string memcached = find_on_path("memcached");
    ASSERT_FALSE(memcached.empty()) << "memcached is not installed";
    memcached_ = std::make_unique<Child>(
        memcached, std::vector<std::string>{"memcached", "-s", kCacheSocket, "-u", "root", "-m", "64"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, kScratch + "/memcached.out",
        kScratch + "/memcached.err");
    ASSERT_TRUE(eventually([] { return connect_unix(kCacheSocket).valid(); }))
        << "memcached did not answer on " << kCacheSocket << ": " << memcached_->err();
  }

  void TearDown() override {
    if (HasFailure()) report_diagnostics();
    for (auto& child : parvex_) child->kill_and_reap();
    parvex_.clear();
    memcached_.reset();
    syslog_.reset();
  }

  void report_diagnostics() {
    std::ostringstream report;
    for (std::size_t i = 0; i < parvex_.size(); ++i) {
      report << "parvex #" << i << " (pid " << parvex_[i]->pid() << ", " << describe_status(parvex_[i]->exit_status())
             << ") stderr:\n"
             << parvex_[i]->err() << "\n";
    }
    if (syslog_) {
      const auto messages = syslog_->messages();
      report << messages.size() << " syslog messages, the first ones:\n";
      for (std::size_t i = 0; i < std::min<std::size_t>(messages.size(), 40); ++i)
        report << "  " << messages[i] << "\n";
    }
    if (memcached_) report << "memcached keys:\n" << cache_key_listing();
    std::printf("%s\n", report.str().c_str());
  }

  static void install_library(const std::string& dir) {
    fs::copy_file(kHostLibrary, dir + "/libunix.so", fs::copy_options::overwrite_existing);
  }

  // Starts the program with no arguments, under the launcher's name and a
  // clean environment (no LD_LIBRARY_PATH unless given).
  Child& start_parvex(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("TZ=") + kZone};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string base = kScratch + "/parvex" + std::to_string(parvex_.size());
    parvex_.push_back(
        std::make_unique<Child>(kLauncher, std::vector<std::string>{kLauncher}, env, base + ".out", base + ".err"));
    return *parvex_.back();
  }

  // Waits until `p` has written its pid file, which it does once it listens.
  static ::testing::AssertionResult serving(Child& p) {
    const bool ready =
        eventually([&] { return p.exit_status().has_value() || !read_file(kPidFile).value_or("").empty(); });
    if (p.exit_status()) {
      return ::testing::AssertionFailure()
             << "parvex ended at start (" << describe_status(p.exit_status()) << "), stderr: " << p.err();
    }
    if (!ready) return ::testing::AssertionFailure() << "parvex wrote no " << kPidFile;
    return ::testing::AssertionSuccess();
  }

  Child& start_serving(const std::vector<std::string>& extra_env = {}) {
    Child& p = start_parvex(extra_env);
    EXPECT_TRUE(serving(p));
    return p;
  }

  // The slots of `site` that records sent since the test began can be in.
  std::vector<std::pair<std::string, std::string>> slots_of(const std::string& site) const {
    std::vector<std::pair<std::string, std::string>> slots;
    for (const std::string& bucket : buckets_since(started_at_)) {
      const std::string key = "PARVEX:" + bucket + ":" + site;
      if (auto value = cache_get(key)) slots.emplace_back(key, std::move(*value));
    }
    return slots;
  }

  SiteTotals totals_for(const std::string& site) const {
    SiteTotals totals;
    for (const auto& [key, value] : slots_of(site)) add_slot(key, value, totals);
    return totals;
  }

  static std::int64_t records_in(const SiteTotals& totals) {
    std::int64_t n = 0;
    for (const auto& [path, t] : totals) n += t.count;
    return n;
  }

  // Waits until the slots of `site` hold at least `n` records, and returns
  // them; more than `n` is then the test's to notice.
  SiteTotals wait_for_records(const std::string& site, std::int64_t n) const {
    SiteTotals totals;
    eventually([&] {
      totals = totals_for(site);
      return records_in(totals) >= n;
    });
    return totals;
  }

  std::vector<std::string> messages() const { return syslog_->messages(); }

  std::optional<std::string> wait_for_message(const std::string& containing) const {
    std::optional<std::string> found;
    eventually([&] {
      for (const std::string& m : syslog_->messages()) {
        if (m.find(containing) != std::string::npos) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::time_t started_at_ = 0;
  std::unique_ptr<SyslogCapture> syslog_;
  std::unique_ptr<Child> memcached_;
  std::vector<std::unique_ptr<Child>> parvex_;
};

// ---------------------------------------------------------------------------

TEST_F(ParvexEndToEnd, PidFileHoldsThePidDigitsAlone) {
  install_library(kLibraryDir);
  Child& p = start_serving();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(read_file(kPidFile), std::to_string(p.pid()));
  struct stat st {};
  ASSERT_EQ(::lstat(kPidFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST_F(ParvexEndToEnd, StartMessageHasTheProgramNameAndLaterOnesTheServiceIdentWithPid) {
  install_library(kLibraryDir);
  Child& p = start_serving();
  ASSERT_FALSE(HasFailure());
  const std::string pid = std::to_string(p.pid());

  ASSERT_TRUE(wait_for_message("Started pid")) << "no start message";
  // Nothing is traced without ParvexDebug, so the record, once counted,
  // leaves the start message alone in the log.
  send_all(connect_to_service(), Record{}.line() + "\n");
  ASSERT_EQ(records_in(wait_for_records("site1", 1)), 1);
  auto before_debug = messages();
  ASSERT_EQ(before_debug.size(), 1U) << before_debug.back();
  EXPECT_TRUE(
      std::regex_match(before_debug[0], std::regex(kSyslogHeader + "parvex-e2e: \\[INFO\\]: Started pid " + pid)))
      << before_debug[0];

  // The settings file is read again for every record: no restart needed.
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  send_all(connect_to_service(), Record{.site = "site2"}.line() + "\n");
  const auto traced = wait_for_message("[DEBUG]: ");
  ASSERT_TRUE(traced) << "no debug trace of the record";
  EXPECT_TRUE(std::regex_search(*traced, std::regex("^" + kSyslogHeader + "parvex\\[" + pid + "\\]: \\[DEBUG\\]: ")))
      << *traced;

  const auto all = messages();
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(std::regex_search(all[i], std::regex("^" + kSyslogHeader + "parvex\\[" + pid + "\\]: ")))
        << "message " << i << ": " << all[i];
  }
}

TEST_F(ParvexEndToEnd, SecondInstanceFailsToBindAndLeavesThePidFileAlone) {
  install_library(kLibraryDir);
  Child& first = start_serving();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_message("Started pid"));
  struct stat before {};
  ASSERT_EQ(::stat(kPidFile.c_str(), &before), 0);
  std::set<fs::path> run_before(fs::directory_iterator("/run"), fs::directory_iterator());

  Child& second = start_parvex();
  const auto status = second.wait_for_exit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(status);
  const std::string err = second.err();
  EXPECT_TRUE(err.starts_with("parvex: ")) << err;
  EXPECT_NE(err.find("bind()"), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;

  struct stat after {};
  ASSERT_EQ(::stat(kPidFile.c_str(), &after), 0);
  EXPECT_EQ(read_file(kPidFile), std::to_string(first.pid()));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Not even a temporary file of an atomic replacement.
  EXPECT_EQ(std::set<fs::path>(fs::directory_iterator("/run"), fs::directory_iterator()), run_before);
  int starts = 0;
  for (const std::string& m : messages()) starts += m.find("Started pid") != std::string::npos ? 1 : 0;
  EXPECT_EQ(starts, 1);

  // The first instance goes on serving.
  send_all(connect_to_service(), Record{}.line() + "\n");
  EXPECT_EQ(records_in(wait_for_records("site1", 1)), 1);
}

TEST_F(ParvexEndToEnd, WithoutHostLibraryExitsBeforeListening) {
  if (void* handle = ::dlopen("libunix.so", RTLD_NOW | RTLD_LOCAL)) {
    link_map* map = nullptr;
    ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
    FAIL() << "this machine has libunix.so on its library search path (" << (map != nullptr ? map->l_name : "?")
           << "), so it cannot show a start without one";
  }
  Child& p = start_parvex();
  const auto status = p.wait_for_exit();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(status);
  const std::string err = p.err();
  EXPECT_TRUE(err.starts_with("parvex: ")) << err;
  EXPECT_NE(err.find("libunix.so"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  EXPECT_FALSE(file_exists(kPidFile));
  EXPECT_TRUE(messages().empty()) << messages().front();
  errno = 0;
  EXPECT_FALSE(connect_to_service().valid());
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
}

// Where the host support library is: on the usual search path (here through
// LD_LIBRARY_PATH), in the ressources directory, or both.
struct LibraryLayout {
  const char* name;
  bool on_search_path;
  enum class Ressources { none, valid, broken } ressources;
};

void PrintTo(const LibraryLayout& layout, std::ostream* os) { *os << layout.name; }

class HostLibraryLocation : public ParvexEndToEnd, public ::testing::WithParamInterface<LibraryLayout> {};

TEST_P(HostLibraryLocation, IsLoadedAndUsed) {
  const LibraryLayout& layout = GetParam();
  std::vector<std::string> env;
  if (layout.on_search_path) {
    install_library(kSearchPathDir);
    env.push_back("LD_LIBRARY_PATH=" + kSearchPathDir);
  }
  if (layout.ressources == LibraryLayout::Ressources::valid) install_library(kLibraryDir);
  // Not a library at all: loading it fails, so a start shows it was not
  // the one taken.
  if (layout.ressources == LibraryLayout::Ressources::broken)
    write_file(kLibraryDir + "/libunix.so", "not a library\n");

  Child& p = start_serving(env);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(read_file(kPidFile), std::to_string(p.pid()));
  // Every record reads a host setting through the library.
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  send_all(connect_to_service(), Record{}.line() + "\n");
  EXPECT_EQ(records_in(wait_for_records("site1", 1)), 1);
  EXPECT_TRUE(wait_for_message("[DEBUG]: "));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostLibraryLocation,
                         ::testing::Values(LibraryLayout{"RessourcesOnly", false, LibraryLayout::Ressources::valid},
                                           LibraryLayout{"SearchPathOnly", true, LibraryLayout::Ressources::none},
                                           LibraryLayout{"SearchPathBeforeRessources", true,
                                                         LibraryLayout::Ressources::broken}),
                         [](const ::testing::TestParamInfo<LibraryLayout>& layout) { return layout.param.name; });

TEST_F(ParvexEndToEnd, RecordsOfConcurrentPeersAllReachTheirSlot) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  constexpr int kPeers = 4;
  constexpr int kLines = 200;
  std::vector<Record> all;
  std::vector<std::string> streams;
  for (int peer = 0; peer < kPeers; ++peer) {
    std::vector<Record> records;
    for (int i = 0; i < kLines; ++i) {
      records.push_back(Record{.status = i % 2 == 0 ? "200" : "304",
                               .bytes = 1000 + peer * kLines + i,
                               .forwarded = "198.51.100." + std::to_string(peer + 1)});
    }
    streams.push_back(lines_of(records));
    all.insert(all.end(), records.begin(), records.end());
  }

  // All peers are connected before any sends, so that their records are
  // merged into the one slot at the same time.
  std::vector<Fd> peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    peers.push_back(connect_to_service());
    ASSERT_TRUE(peers.back().valid()) << std::strerror(errno);
  }
  std::latch go(1);
  std::vector<std::string> failures(kPeers);
  std::vector<std::thread> threads;
  for (std::size_t peer = 0; peer < kPeers; ++peer) {
    threads.emplace_back([&, peer] {
      go.wait();
      try {
        send_all(peers[peer], streams[peer]);
        if (!finish_stream(peers[peer])) failures[peer] = "the service did not close the connection";
      } catch (const std::exception& e) {
        failures[peer] = e.what();
      }
    });
  }
  go.count_down();
  for (std::thread& t : threads) t.join();
  for (std::size_t peer = 0; peer < kPeers; ++peer) EXPECT_EQ(failures[peer], "") << "peer " << peer;

  const SiteTotals totals = wait_for_records("site1", kPeers * kLines);
  EXPECT_EQ(totals, (SiteTotals{{"/shop/item.php", totals_of(all)}}));
  for (const std::string& m : messages()) EXPECT_EQ(m.find("[ERROR]"), std::string::npos) << m;

  // PHP itself reads the slots back, when it is installed.
  const std::string php = find_on_path("php");
  if (php.empty()) return;
  std::int64_t php_count = 0;
  int n = 0;
  for (const auto& [key, value] : slots_of("site1")) {
    const std::string in = kScratch + "/slot" + std::to_string(n) + ".txt";
    const std::string out = kScratch + "/php" + std::to_string(n++) + ".out";
    write_file(in, value);
    Child run(php,
              {"php", "-r",
               "$v = unserialize(stream_get_contents(STDIN)); if (!is_array($v)) exit(3);"
               " echo $v['paths']['/shop/item.php']['COUNT'];"},
              {"PATH=/usr/bin:/bin"}, out, out + ".err", in);
    const auto status = run.wait_for_exit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "php cannot read slot " << key << " (" << describe_status(status) << "): " << run.err();
    php_count += std::stoll(run.out());
  }
  EXPECT_EQ(php_count, kPeers * kLines);
}

TEST_F(ParvexEndToEnd, SilentPeerDoesNotHoldUpOthers) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  Fd silent = connect_to_service();
  ASSERT_TRUE(silent.valid());
  Fd talker = connect_to_service();
  ASSERT_TRUE(talker.valid());
  send_all(talker, lines_of(std::vector<Record>(50)));
  EXPECT_TRUE(finish_stream(talker)) << "the talking peer's connection was not served to its end";
  EXPECT_EQ(records_in(wait_for_records("site1", 50)), 50);

  // The silent connection is still open, and still served.
  pollfd p{silent.get(), POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the service closed or wrote to the silent connection";
  send_all(silent, Record{}.line() + "\n");
  EXPECT_TRUE(finish_stream(silent));
  EXPECT_EQ(records_in(wait_for_records("site1", 51)), 51);
}

// A syslog daemon that stops reading, as rsyslog does when its queue
// towards this service is full, must hold up no record of any connection.
TEST_F(ParvexEndToEnd, StalledSystemLogHoldsUpNoRecord) {
  install_library(kLibraryDir);
  // Every record is traced several times, so the traces fill what the
  // kernel and the service hold for the log many times over.
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  Child& p = start_serving();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_message("Started pid"));

  syslog_->stall();
  constexpr int kPeers = 4;
  constexpr int kLines = 250;
  std::vector<Fd> peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    peers.push_back(connect_to_service());
    ASSERT_TRUE(peers.back().valid()) << std::strerror(errno);
    send_all(peers.back(), lines_of(std::vector<Record>(kLines)));
  }
  EXPECT_EQ(records_in(wait_for_records("site1", kPeers * kLines)), kPeers * kLines);
  for (const Fd& peer : peers) EXPECT_TRUE(finish_stream(peer));

  syslog_->resume();
  const auto report = wait_for_message("dropped while the log did not take them");
  ASSERT_TRUE(report) << "no report of the messages the stalled log did not take";
  EXPECT_TRUE(std::regex_search(*report, std::regex("^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) +
                                                    "\\]: \\[ERROR\\]: system log: [0-9]+ messages dropped")))
      << *report;
}

TEST_F(ParvexEndToEnd, FirstLineAndUnterminatedLastLineAreCounted) {
  install_library(kLibraryDir);
  start_serving();
  ASSERT_FALSE(HasFailure());

  const std::string pieces = Record{.path = "/pieces"}.line();
  struct Stream {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> paths;
  };
  const std::vector<Stream> streams{
      {"a lone record without newline", {Record{.path = "/lone"}.line()}, {"/lone"}},
      {"several records, the last without newline",
       {Record{.path = "/first"}.line() + "\n" + Record{.path = "/middle"}.line() + "\n" +
        Record{.path = "/last"}.line()},
       {"/first", "/middle", "/last"}},
      // With no header in front, losing any of the first bytes loses the
      // record.
      {"a bare record without newline", {Record{.header = "", .path = "/bare"}.line()}, {"/bare"}},
      {"a record in small writes", {pieces.substr(0, 7), pieces.substr(7, 20), pieces.substr(27) + "\n"}, {"/pieces"}},
  };
  SiteTotals expected;
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.what);
    Fd peer = connect_to_service();
    ASSERT_TRUE(peer.valid());
    const int one = 1;
    ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const std::string& w : stream.writes) send_all(peer, w);
    EXPECT_TRUE(finish_stream(peer));
    for (const std::string& path : stream.paths) expected[path] = totals_of({Record{}});
  }

  EXPECT_EQ(wait_for_records("site1", static_cast<std::int64_t>(expected.size())), expected);
}

TEST_F(ParvexEndToEnd, MalformedSlotIsReportedUnderTheServiceIdent) {
  install_library(kLibraryDir);
  Child& p = start_serving();
  ASSERT_FALSE(HasFailure());

  // Every bucket the record can fall in holds a slot that is not PHP text.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> keys;
  for (std::time_t t = now; t <= now + static_cast<std::time_t>(kDeadline.count()); ++t) {
    keys.insert("PARVEX:" + bucket_of(t) + ":site1");
  }
  for (const std::string& key : keys) cache_set(key, "not php");
  send_all(connect_to_service(), Record{}.line() + "\n");

  const auto error = wait_for_message("[ERROR]: ");
  ASSERT_TRUE(error) << "the bad slot was not reported";
  EXPECT_TRUE(std::regex_search(
      *error, std::regex("^" + kSyslogHeader + "parvex\\[" + std::to_string(p.pid()) + "\\]: \\[ERROR\\]: ")))
      << *error;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests compute slot keys in the zone the program runs in.
  ::setenv("TZ", kZone, 1);
  ::tzset();
  ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);
  return RUN_ALL_TESTS();
}
