// End-to-end tests of the start of the real parvex executable with a host
// support library on the usual search path that the loader finds but cannot
// load. A valid library waits in the ressources directory each time: taking
// it would hide the broken one, so start-up must end instead.
//
// As in the other end-to-end tests, the process first moves into private
// mount and network namespaces with empty file systems over /run, the
// ressources directory and /dev, so that a program that wrongly starts
// cannot reach the host's port 1823, its pid file or its system log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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
const std::string kLibraryDir = "/usr/share/velmorbase/ressources";
const std::string kWork = "/run/parvex-e2e";
const std::string kScratch = kWork + "/scratch";
const std::string kSearchPathDir = kScratch + "/lib";

constexpr auto kDeadline = 30s;

// ---------------------------------------------------------------------------
// Copied from e2e_test.cpp, trimmed to what a start that must fail needs:
// the private namespaces, a child process and a connection attempt.

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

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

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes `dir` an empty, private directory; one the host lacks is made inside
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

// A /dev with the usual character devices and no /dev/log.
void make_private_dev() {
  const std::string host_dev = kWork + "/host-dev";
  fs::create_directories(host_dev);
  if (::mount("/dev", host_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind /dev");
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) throw_errno("mount tmpfs on /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom"}) {
    const std::string from = host_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const int mount_point = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (mount_point < 0) throw_errno("create " + to);
    ::close(mount_point);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind " + to);
  }
  if (::umount2(host_dev.c_str(), MNT_DETACH) != 0) throw_errno("unmount " + host_dev);
  fs::remove(host_dev);
}

void bring_up_loopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw_errno("socket for loopback");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  int result = ::ioctl(s, SIOCGIFFLAGS, &request);
  if (result == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    result = ::ioctl(s, SIOCSIFFLAGS, &request);
  }
  const int error = errno;
  ::close(s);
  if (result != 0) {
    errno = error;
    throw_errno("bring up lo");
  }
}

// Each test skips or fails itself with these: a skip in the global set-up
// would run no test and report every one as passed.
std::string g_skip_reason;
std::string g_setup_failure = "the private namespaces were not set up";

void enter_private_namespaces() {
  if (::geteuid() != 0) {
    g_skip_reason = "the end-to-end tests need root (private mount and network namespaces)";
    return;
  }
  // Before any thread exists: every later child inherits the namespaces.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    const int error = errno;
    g_skip_reason = std::string("unshare(CLONE_NEWNS | CLONE_NEWNET) is not available here: ") + std::strerror(error);
    return;
  }
  try {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw_errno("make / private");
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) throw_errno("mount tmpfs on /run");
    if (fs::canonical("/var/run") != fs::path("/run")) {
      if (::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw_errno("mount tmpfs on /var/run");
      }
    }
    fs::create_directories(kWork);
    int overlays = 0;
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

// The program run with exactly `env`, standard input from /dev/null and its
// standard error kept in a file.
class Child {
 public:
  Child(const std::string& file, const std::vector<std::string>& env, std::string err_path)
      : err_path_(std::move(err_path)) {
    std::vector<char*> args{const_cast<char*>(file.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw_errno("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(125);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
      ::execve(file.c_str(), args.data(), envp.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || exit_status()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string err() const { return read_file(err_path_).value_or(""); }

  std::optional<int> exit_status() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string err_path_;
};

std::string describe_status(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// 0 when something accepts connections on the service's port, otherwise
// connect()'s errno.
int connect_error() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(s);
  return error;
}

// ---------------------------------------------------------------------------

struct BrokenLibrary {
  const char* name;
  const char* file;    // installed as libunix.so on the search path
  const char* reason;  // what the loader says about it
};

void PrintTo(const BrokenLibrary& library, std::ostream* os) { *os << library.name; }

class BrokenHostLibraryOnSearchPath : public ::testing::TestWithParam<BrokenLibrary> {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    if (!g_setup_failure.empty()) FAIL() << g_setup_failure;
    for (const std::string& dir : {kLibraryDir, kScratch}) {
      fs::create_directories(dir);
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    fs::remove(kPidFile);
    fs::create_directories(kSearchPathDir);
  }
};

TEST_P(BrokenHostLibraryOnSearchPath, EndsStartUpNamingTheFileAndTheLoadersReason) {
  const BrokenLibrary& library = GetParam();
  fs::copy_file(library.file, kSearchPathDir + "/libunix.so");
  fs::copy_file(kHostLibrary, kLibraryDir + "/libunix.so");

  Child parvex(kExecutable, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LD_LIBRARY_PATH=" + kSearchPathDir},
               kScratch + "/parvex.err");
  // A start that took the other library would listen and write its pid
  // file; that ends the wait too.
  eventually([&] { return parvex.exit_status() || file_exists(kPidFile); });
  const auto status = parvex.exit_status();
  const std::string err = parvex.err();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(status) << ": " << err;
  EXPECT_TRUE(err.starts_with("parvex: ")) << err;
  EXPECT_NE(err.find("libunix.so"), std::string::npos) << err;
  EXPECT_NE(err.find(library.reason), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  EXPECT_FALSE(file_exists(kPidFile));
  EXPECT_EQ(connect_error(), ECONNREFUSED) << std::strerror(connect_error());
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, BrokenHostLibraryOnSearchPath,
    ::testing::Values(BrokenLibrary{"DependencyMissing", PARVEX_E2E_MISSING_DEPENDENCY_LIBRARY,
                                    "libparvex_absent_dependency.so: cannot open shared object file: No such file or "
                                    "directory"},
                      BrokenLibrary{"WrongElfClass", PARVEX_E2E_WRONG_CLASS_LIBRARY, "wrong ELF class: ELFCLASS32"}),
    [](const ::testing::TestParamInfo<BrokenLibrary>& library) { return library.param.name; });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);
  return RUN_ALL_TESTS();
}
