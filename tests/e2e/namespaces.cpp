/*
 * Gives this test process, once for the whole run, private mount and network namespaces in which
 * the host's runtime, settings, library and device directories are replaced by fresh tmpfs mounts
 * and the loopback interface is up. enter_private_namespaces sets the skip reason when it cannot
 * start (not root, unshare refused) and otherwise works through every step in order.
 * g_setup_failure starts non-empty and is cleared only when every step succeeds, so an early
 * return or a caught exception leaves it set. The two accessors hand these strings to the tests.
 */
#include "tests/e2e/namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "harness/fd.h"
#include "harness/sockets.h"
#include "tests/e2e/places.h"

namespace parvex::e2e {

namespace {

namespace fs = std::filesystem;
using testing::Fd;
using testing::throw_errno;

// Makes `dir` an empty, private directory. One that the host lacks is made
// inside an overlay of its nearest existing ancestor, so the host's tree
// gains nothing; only where overlays are not available is it created on the
// host itself (as installing parvex would).
void make_empty_private_dir(const std::string& dir, int& overlays) {
  // An existing directory only gets the tmpfs below; the overlay is for one the host lacks.
  if (!fs::is_directory(dir)) {
    fs::path ancestor = fs::path(dir).parent_path();
    while (!fs::is_directory(ancestor)) ancestor = ancestor.parent_path();
    // Each call takes the next number, so layers never collide: the first missing directory uses
    // overlay0, the second overlay1.
    const std::string layer = kWork + "/overlay" + std::to_string(overlays++);
    fs::create_directories(layer + "/upper");
    fs::create_directories(layer + "/work");
    const std::string options =
        "lowerdir=" + ancestor.string() + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    // A failed overlay only prints a note; the directory is then created on the host.
    if (::mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0) {
      std::fprintf(stderr, "note: overlay over %s failed (%s); creating %s on the host\n", ancestor.c_str(),
                   std::strerror(errno), dir.c_str());
    }
    fs::create_directories(dir);
  }
  // Mounted over existing directories as well, hiding what the host keeps there.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    throw_errno("mount tmpfs on " + dir);
  }
}

// A /dev that holds the usual character devices and no /dev/log but ours.
void make_private_dev() {
  const std::string host_dev = kWork + "/host-dev";
  fs::create_directories(host_dev);
  // The host's /dev is bound aside first, because the tmpfs over /dev hides its nodes, which are
  // then bound back one by one.
  if (::mount("/dev", host_dev.c_str(), nullptr, MS_BIND, nullptr) != 0) throw_errno("bind /dev");
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) throw_errno("mount tmpfs on /dev");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string from = host_dev + "/" + name;
    const std::string to = std::string("/dev/") + name;
    struct stat st {};
    // Devices the host lacks, or that are not character devices, are skipped rather than failing
    // the set-up.
    if (::stat(from.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // A bind mount needs an existing target, so an empty regular file is created for it.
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
  // Lazily detached and removed, so only the private /dev stays reachable.
  if (::umount2(host_dev.c_str(), MNT_DETACH) != 0) throw_errno("unmount " + host_dev);
  fs::remove(host_dev);
}

void bring_up_loopback() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw_errno("socket for loopback");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &request) != 0) throw_errno("SIOCGIFFLAGS lo");
  // Read, then set, so the other flags are kept; loopback starts down in a new network namespace,
  // so connections to it would fail.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s.get(), SIOCSIFFLAGS, &request) != 0) throw_errno("SIOCSIFFLAGS lo");
}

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
    // Made private before any other mount, so none of the later mounts propagates to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw_errno("make / private");
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) throw_errno("mount tmpfs on /run");
    // On systems where /var/run is not the /run symlink it gets its own.
    if (fs::canonical("/var/run") != fs::path("/run")) {
      if (::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw_errno("mount tmpfs on /var/run");
      }
    }
    // kWork is under /run, so it lands on the tmpfs just mounted.
    fs::create_directories(kWork);
    int overlays = 0;
    make_empty_private_dir(kSettingsDir, overlays);
    // The tmpfs covers the library directory's parent, so the library directory itself is absent
    // afterwards.
    make_empty_private_dir(fs::path(kLibraryDir).parent_path().string(), overlays);
    make_private_dev();
    bring_up_loopback();
  } catch (const std::exception& e) {
    g_setup_failure = std::string("setting up the private namespaces failed: ") + e.what();
    // FAIL() returns from this function, so the clear below is skipped and the failure text stays.
    FAIL() << g_setup_failure;
  }
  g_setup_failure.clear();
}

}  // namespace

void PrivateNamespaces::SetUp() { enter_private_namespaces(); }

const std::string& namespaces_skip_reason() { return g_skip_reason; }

const std::string& namespaces_failure() { return g_setup_failure; }

}  // namespace parvex::e2e
