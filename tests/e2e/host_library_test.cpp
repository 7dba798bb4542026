// Where the host support library is looked for, and a start without one or
// with one the loader cannot load.

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/sockets.h"
#include "tests/e2e/fixture.h"

namespace parvex::e2e {
namespace {

using testing::describe_status;
using testing::read_file;
using testing::send_all;
using testing::write_file;

// A start that ended with one line on standard error naming the library and
// `reason`, before it wrote a pid file, logged or listened.
void expect_failed_start(const std::optional<int>& status, const std::string& err, const std::string& reason,
                         const std::vector<std::string>& messages) {
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(status) << ": " << err;
  EXPECT_TRUE(err.starts_with("parvex: ")) << err;
  EXPECT_NE(err.find("libunix.so"), std::string::npos) << err;
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  EXPECT_FALSE(file_exists(kPidFile));
  EXPECT_TRUE(messages.empty()) << messages.front();
  errno = 0;
  EXPECT_FALSE(connect_to_service().valid());
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
}

TEST_F(ParvexEndToEnd, WithoutHostLibraryExitsBeforeListening) {
  if (void* handle = ::dlopen("libunix.so", RTLD_NOW | RTLD_LOCAL)) {
    link_map* map = nullptr;
    ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
    FAIL() << "this machine has libunix.so on its library search path (" << (map != nullptr ? map->l_name : "?")
           << "), so it cannot show a start without one";
  }
  ChildProcess& p = start_parvex();
  const auto status = end_of_start(p);
  expect_failed_start(status, p.err(), "", messages());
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

  ChildProcess& p = start_serving(env);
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

// A host library on the usual search path that the loader finds but cannot
// load. A valid one waits in the ressources directory each time: taking it
// would hide the broken one, so start-up must end instead.
struct BrokenLibrary {
  const char* name;
  const char* file;    // installed as libunix.so on the search path
  const char* reason;  // what the loader says about it
};

void PrintTo(const BrokenLibrary& library, std::ostream* os) { *os << library.name; }

class BrokenHostLibraryOnSearchPath : public ParvexEndToEnd, public ::testing::WithParamInterface<BrokenLibrary> {};

TEST_P(BrokenHostLibraryOnSearchPath, EndsStartUpNamingTheFileAndTheLoadersReason) {
  const BrokenLibrary& library = GetParam();
  std::filesystem::copy_file(library.file, kSearchPathDir + "/libunix.so");
  install_library(kLibraryDir);

  ChildProcess& p = start_parvex({"LD_LIBRARY_PATH=" + kSearchPathDir});
  const auto status = end_of_start(p);
  expect_failed_start(status, p.err(), library.reason, messages());
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, BrokenHostLibraryOnSearchPath,
    ::testing::Values(BrokenLibrary{"DependencyMissing", PARVEX_E2E_MISSING_DEPENDENCY_LIBRARY,
                                    "libparvex_absent_dependency.so: cannot open shared object file: No such file or "
                                    "directory"},
                      BrokenLibrary{"WrongElfClass", PARVEX_E2E_WRONG_CLASS_LIBRARY, "wrong ELF class: ELFCLASS32"}),
    [](const ::testing::TestParamInfo<BrokenLibrary>& library) { return library.param.name; });

}  // namespace
}  // namespace parvex::e2e
