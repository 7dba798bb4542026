// End-to-end tests of the real parvex executable against what the host
// gives it at start and at run time: a settings file that is broken in every
// way an administrator can break it, and standard descriptors that are
// closed.
//
// As the other end-to-end tests do, the process first moves into private
// mount and network namespaces with empty file systems over the service's
// fixed places (its port, /run, /etc/velmorbase, the host library's
// directory, /dev), so nothing here reaches the host's own; the test process
// is the syslog daemon on the private /dev/log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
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

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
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
const std::string kWork = "/run/parvex-settings-e2e";
const std::string kScratch = kWork + "/scratch";
constexpr const char* kZone = "UTC0";
constexpr auto kDeadline = 30s;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Polls `condition` until it holds or the deadline, which only bounds a
// failing run, passes.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever is at `path` by a file, as an editor or a package does.
void replace_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + temporary);
  fs::remove_all(path);
  fs::rename(temporary, path);
}

std::string find_on_path(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The private namespaces

// Makes `dir` an empty private directory; one the host lacks is made inside
// an overlay of its nearest existing ancestor, so the host's tree gains
// nothing.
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

// A /dev with the usual character devices and no /dev/log but ours.
void make_private_dev() {
  const std::string host_dev = kWork + "/host-dev";
  fs::create_directories(host_dev);
  if (::mount("/dev", host_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind /dev");
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) throw_errno("mount tmpfs on /dev");
  for (const char* name : {"null", "zero", "random", "urandom"}) {
    const std::string from = host_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    Fd mount_point(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!mount_point.valid()) throw_errno("create " + to);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind " + to);
  }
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

// Each test skips or fails itself with these: a skip in the global set-up
// would report every test as passed. A partial set-up fails rather than
// skips, since the namespaces may then no longer hide the host.
std::string g_skip_reason;
std::string g_setup_failure = "the private namespaces were not set up";

class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip_reason = "the end-to-end tests need root (private mount and network namespaces)";
      return;
    }
    // Before any thread exists, so that every later thread and child is in
    // the namespaces too.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      g_skip_reason = std::string("unshare(CLONE_NEWNS | CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    try {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw_errno("make / private");
      if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) throw_errno("tmpfs on /run");
      if (fs::canonical("/var/run") != fs::path("/run") &&
          ::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw_errno("tmpfs on /var/run");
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
};

// ---------------------------------------------------------------------------
// Child processes

class Child {
 public:
  // Runs `file` with `argv` and `env`. Standard input comes from /dev/null
  // and output and error go to `base`.out and .err, unless `closed`: then
  // the child starts with all three closed.
  Child(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& base, bool closed = false)
      : base_(base) {
    // Prepared before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string out = base + ".out";
    const std::string err = base + ".err";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw_errno("fork");
    if (pid_ > 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (closed) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    } else {
      const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(125);
      if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(125);
    }
    ::execve(file.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(base_ + ".err").value_or(""); }
  bool exited() {
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string base_;
};

// ---------------------------------------------------------------------------
// The syslog daemon

// Receives every datagram sent to /dev/log, all the time: the kernel queues
// only a few and the sender's syslog() blocks when the queue is full.
class SyslogCapture {
 public:
  SyslogCapture() {
    ::unlink(kSyslogSocket.c_str());
    socket_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) throw_errno("socket for " + kSyslogSocket);
    const sockaddr_un address = address_of(kSyslogSocket);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw_errno("bind " + kSyslogSocket);
    }
    ::chmod(kSyslogSocket.c_str(), 0666);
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
    ::unlink(kSyslogSocket.c_str());
  }

  // The messages received since the last call, taken once every datagram
  // sent to the log before this call has arrived: the socket's queue keeps
  // the order of sending, so once a marker sent now is in, so is
  // everything before it.
  std::vector<std::string> settled() {
    const std::string marker = "settings-e2e marker " + std::to_string(++markers_);
    Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(kSyslogSocket);
    if (!s.valid() || ::sendto(s.get(), marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) < 0) {
      throw_errno("send to " + kSyslogSocket);
    }
    std::vector<std::string> before;
    const bool arrived = eventually([&] {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i] != marker) continue;
        const auto end = messages_.begin() + static_cast<std::ptrdiff_t>(i);
        before.assign(messages_.begin(), end);
        messages_.erase(messages_.begin(), end + 1);
        return true;
      }
      return false;
    });
    if (!arrived) throw std::runtime_error("the syslog marker never arrived");
    return before;
  }

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

  void run() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{socket_.get(), POLLIN, 0}, pollfd{stop_read_.get(), POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  Fd socket_;
  Fd stop_read_;
  Fd stop_write_;
  int markers_ = 0;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Sockets and the cache

Fd connect_to(int family, const sockaddr* address, socklen_t size) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket");
  if (::connect(s.get(), address, size) != 0) return Fd();
  return s;
}

Fd connect_to_cache() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  kCacheSocket.copy(address.sun_path, sizeof address.sun_path - 1);
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

Fd connect_to_service() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void send_all(const Fd& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What arrives within the deadline; "" at the end of the stream.
std::string receive(const Fd& s) {
  pollfd p{s.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
  if (ready == 0) throw std::runtime_error("no answer within the deadline");
  if (ready < 0) throw_errno("poll");
  char buffer[64 * 1024];
  const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
  if (n < 0) throw_errno("recv");
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The value memcached holds for `key`, read in its text protocol.
std::optional<std::string> cache_get(const std::string& key) {
  const Fd c = connect_to_cache();
  if (!c.valid()) throw_errno("connect " + kCacheSocket);
  send_all(c, "get " + key + "\r\n");
  std::string in;
  for (;;) {
    const std::string more = receive(c);
    if (more.empty()) throw std::runtime_error("memcached closed the connection");
    in += more;
    if (in == "END\r\n") return std::nullopt;
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string::npos) continue;
    std::istringstream header(in.substr(0, eol));  // VALUE <key> <flags> <bytes>
    std::string word, name;
    unsigned flags = 0;
    std::size_t bytes = 0;
    if (!(header >> word >> name >> flags >> bytes) || word != "VALUE") {
      throw std::runtime_error("unexpected memcached answer: " + in.substr(0, eol));
    }
    if (in.size() >= eol + 2 + bytes + 7) return in.substr(eol + 2, bytes);
  }
}

// ---------------------------------------------------------------------------
// Records and their slots

std::string record_line(const std::string& site) {
  return "<190>Dec 14 09:50:00 web1 nginxaccess: ngx[" + site +
         "] 192.0.2.10 0.0.0.0 - [14/Dec/2023:09:50:00 +0100] GET /index.html HTTP/1.1 \"200\" 512 \"-\" "
         "\"agent/1.0\" \"198.51.100.7\" [HIT]\n";
}

// The slot key's time: local time rounded to the nearest ten minutes.
std::string bucket_of(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  const long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  const std::time_t bucket = t + ((seconds + 300) / 600 * 600 - seconds);
  localtime_r(&bucket, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y.%m.%d.%H.%M", &local);
  return text;
}

// The records of `site` counted in the slots of every bucket since `from`.
// The records all have one path, so each slot holds one COUNT.
long long records_of(const std::string& site, std::time_t from) {
  static const std::regex count(R"(s:5:"COUNT";i:([0-9]+);)");
  long long n = 0;
  std::string previous;
  for (std::time_t t = from, now = std::time(nullptr); t <= now; ++t) {
    const std::string bucket = bucket_of(t);
    if (bucket == previous) continue;
    previous = bucket;
    const std::optional<std::string> slot = cache_get("PARVEX:" + bucket + ":" + site);
    std::smatch found;
    if (slot && std::regex_search(*slot, found, count)) n += std::stoll(found[1]);
  }
  return n;
}

std::size_t count_containing(const std::vector<std::string>& messages, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& m : messages) n += m.find(part) != std::string::npos ? 1U : 0U;
  return n;
}

constexpr int kRecords = 400;
constexpr int kPeers = 4;

// One state of the settings file.
struct SettingsVersion {
  const char* label;
  std::function<void()> make;
  const char* failure;  // in the one error message of this version; nullptr: no error
  bool debug;
};

// ---------------------------------------------------------------------------
// The fixture: a private memcached and syslog for each test, parvex started
// by the test

class SettingsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    if (!g_setup_failure.empty()) FAIL() << g_setup_failure;
    // Mount points: emptied, never removed.
    for (const std::string& dir : {kSettingsDir, kLibraryDir, kScratch}) {
      fs::create_directories(dir);
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    fs::remove(kPidFile);
    fs::copy_file(kHostLibrary, kLibraryDir + "/libunix.so");
    started_at_ = std::time(nullptr);
    syslog_ = std::make_unique<SyslogCapture>();
    const std::string memcached = find_on_path("memcached");
    ASSERT_FALSE(memcached.empty()) << "memcached is not installed";
    memcached_ =
        std::make_unique<Child>(memcached, std::vector<std::string>{"memcached", "-s", kCacheSocket, "-u", "root"},
                                std::vector<std::string>{}, kScratch + "/memcached");
    ASSERT_TRUE(eventually([] { return connect_to_cache().valid(); })) << memcached_->err();
  }

  void TearDown() override {
    parvex_.reset();
    memcached_.reset();
    syslog_.reset();
  }

  // Starts the program and waits until it listens, which it shows by
  // writing its pid file.
  void start_parvex(bool closed_standard_descriptors = false) {
    parvex_ = std::make_unique<Child>(kExecutable, std::vector<std::string>{kExecutable},
                                      std::vector<std::string>{std::string("TZ=") + kZone}, kScratch + "/parvex",
                                      closed_standard_descriptors);
    ASSERT_TRUE(eventually([&] { return parvex_->exited() || !read_file(kPidFile).value_or("").empty(); }));
    ASSERT_FALSE(parvex_->exited()) << "parvex ended at start: " << parvex_->err();
  }

  // Sends `n` records of `site` over `peers` connections at once and waits
  // until the service has closed each of them, which it does after the
  // connection's last record.
  void send_records(const std::string& site, int n, int peers) {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(static_cast<std::size_t>(peers));
    for (int peer = 0; peer < peers; ++peer) {
      threads.emplace_back([&, peer] {
        try {
          const Fd s = connect_to_service();
          if (!s.valid()) throw_errno("connect to the service");
          std::string lines;
          for (int i = peer; i < n; i += peers) lines += record_line(site);
          send_all(s, lines);
          ::shutdown(s.get(), SHUT_WR);
          while (!receive(s).empty()) {
          }
        } catch (const std::exception& e) {
          failures[static_cast<std::size_t>(peer)] = e.what();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  }

  long long wait_for_records(const std::string& site, long long n) const {
    long long counted = 0;
    eventually([&] { return (counted = records_of(site, started_at_)) >= n; });
    return counted;
  }

  // Walks the settings file through `versions`, sending records from
  // several peers at once under each: every record counts, each broken
  // version is reported exactly once however many connection threads read
  // it, and debug is on only where the version says so.
  void expect_versions(const std::vector<SettingsVersion>& versions) {
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const SettingsVersion& version = versions[i];
      SCOPED_TRACE(version.label);
      version.make();
      const std::string site = "version" + std::to_string(i);
      send_records(site, kRecords, kPeers);
      EXPECT_EQ(wait_for_records(site, kRecords), kRecords);
      const std::vector<std::string> messages = syslog_->settled();
      std::vector<std::string> errors;
      for (const std::string& m : messages) {
        if (m.find("[ERROR]: ") != std::string::npos) errors.push_back(m);
      }
      // One "main key" trace for each record when debug is on.
      EXPECT_EQ(count_containing(messages, "[DEBUG]: ") != 0, version.debug);
      EXPECT_EQ(count_containing(messages, " main key"), version.debug ? kRecords * 1U : 0U);
      if (version.failure == nullptr) {
        EXPECT_EQ(errors, std::vector<std::string>{});
        continue;
      }
      ASSERT_EQ(errors.size(), 1U) << "the first: " << (errors.empty() ? "none" : errors[0]);
      EXPECT_NE(errors[0].find("[ERROR]: GET_INFO_INT(ParvexDebug) failed: "), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(kSettingsFile), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(version.failure), std::string::npos) << errors[0];
      EXPECT_TRUE(errors[0].ends_with("; debug messages off")) << errors[0];
    }
  }

  std::time_t started_at_ = 0;
  std::unique_ptr<SyslogCapture> syslog_;
  std::unique_ptr<Child> memcached_;
  std::unique_ptr<Child> parvex_;
};

TEST_F(SettingsEndToEnd, BrokenSettingCostsNoRecordAndIsReportedOncePerVersion) {
  start_parvex();
  ASSERT_FALSE(HasFailure());
  const auto directory = [] {
    fs::remove_all(kSettingsFile);
    fs::create_directory(kSettingsFile);
  };
  const auto fifo = [] {
    fs::remove_all(kSettingsFile);
    if (::mkfifo(kSettingsFile.c_str(), 0644) != 0) throw_errno("mkfifo " + kSettingsFile);
  };
  const std::string not_a_number = "# debug switch\nParvexDebug=yes\n";
  expect_versions({
      {"not a number", [&] { replace_file(kSettingsFile, not_a_number); }, ":2: setting ParvexDebug: value \"yes\"",
       false},
      {"the same again, as a new file", [&] { replace_file(kSettingsFile, not_a_number); }, "\"yes\"", false},
      {"out of range", [] { replace_file(kSettingsFile, "ParvexDebug=99999999999999999999\n"); },
       ":1: setting ParvexDebug: value \"99999999999999999999\" is outside the range", false},
      {"a directory", directory, std::strerror(EISDIR), false},
      // Root reads a file of any mode, so a FIFO stands for the file
      // that cannot be read.
      {"a FIFO", fifo, "is not a regular file", false},
      {"valid again", [] { replace_file(kSettingsFile, "ParvexDebug=1\n"); }, nullptr, true},
      {"removed", [] { fs::remove_all(kSettingsFile); }, nullptr, false},
  });
  EXPECT_FALSE(parvex_->exited());
  EXPECT_EQ(parvex_->err(), "") << "a connection thread ended";
}

TEST_F(SettingsEndToEnd, LinesThatAreNoSettingsLeaveTheSettingAsWritten) {
  start_parvex();
  ASSERT_FALSE(HasFailure());
  expect_versions({
      {"among a section, an export, a stray word and another setting's bad value",
       [] {
         replace_file(kSettingsFile,
                      "[section]\nexport X\nstray\nexport ParvexDebug=0\nOther=abc\nParvexDebug=1\nword = \n");
       },
       nullptr, true},
      {"not set at all", [] { replace_file(kSettingsFile, "[section]\nexport ParvexDebug=1\nOther=1\n"); }, nullptr,
       false},
  });
  EXPECT_EQ(parvex_->err(), "") << "a connection thread ended";
}

TEST_F(SettingsEndToEnd, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  replace_file(kSettingsFile, "ParvexDebug=1\n");
  start_parvex(true);
  ASSERT_FALSE(HasFailure());
  // A peer that stays connected holds its socket in the service while the
  // descriptors are looked at; the second record reads the slot the first
  // one wrote, whose readable copy goes to standard output.
  const Fd peer = connect_to_service();
  ASSERT_TRUE(peer.valid()) << std::strerror(errno);
  send_all(peer, record_line("site1") + record_line("site1"));
  EXPECT_EQ(wait_for_records("site1", 2), 2);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(parvex_->pid()) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(link, error), fs::path("/dev/null")) << (error ? error.message() : "");
  }
  pollfd p{peer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the service wrote to its peer";
  EXPECT_FALSE(parvex_->exited());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Slot keys are computed here in the zone the program runs in.
  ::setenv("TZ", kZone, 1);
  ::tzset();
  ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);
  return RUN_ALL_TESTS();
}
