/*
 * Tests the host layer. SettingsFile reads integer settings from a NAME=value file and sees every
 * change to it on the next get_int call. write_file_atomically replaces a file's whole content
 * through a temporary file and rename(). The library's C interface is loaded with dlopen, so its
 * exports, error buffers and null-argument checks are seen as a C caller sees them. Files are made
 * in a fresh TempDir, and failures are compared through the what() text that failure_of captures.
 */
#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "unix/atomic_write.h"
#include "unix/settings_file.h"
#include "unix/unix.h"

#ifndef PARVEX_UNIX_LIBRARY_FILE
#error "PARVEX_UNIX_LIBRARY_FILE (the libunix.so of this build) comes with linking velmorbase_host"
#endif

namespace {

using velmorbase::SettingsFile;
using velmorbase::write_file_atomically;

// Owns a unique directory under /tmp for one test or case and removes it with all its contents
// when it goes out of scope; copying is deleted so only one object removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/unix_host_test.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
    // std::string and path_ is taken from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // The names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// Test files are written by hand, not with the code under test, so that a
// fault in one part cannot hide a fault in the other.
void write_in_place(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // close() comes before the check, so a failure while flushing also throws.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void replace_by_rename(const std::string& path, std::string_view content) {
  // The content goes to a sibling file that rename() then swaps in, so the path gets a new inode
  // rather than new bytes in the old one.
  write_in_place(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// what() of the std::runtime_error that `operation` throws.
std::string failure_of(const std::function<void()>& operation) {
  // Only std::runtime_error is caught; other exceptions leave this helper, and no exception at all
  // records a non-fatal failure and returns an empty string.
  try {
    operation();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error thrown";
  return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---------------------------------------------------------------- settings

struct ValueCase {
  const char* label;
  const char* content;
  const char* name;
  long long expected;
};

// An unset name or an empty file reads as 0. Blanks and tabs around name and value, and a CR
// before the newline, are dropped. A # after leading blanks makes a comment. Names match whole and
// by case, a blank inside a name is part of it, and the last line for a name decides, even over an
// earlier invalid value. Values reach exactly LLONG_MIN and LLONG_MAX.
const ValueCase kValueCases[] = {
    {"set", "MAX_CONN=5\n", "MAX_CONN", 5},
    {"not set", "MAX_CONN=5\n", "MIN_CONN", 0},
    {"empty file", "", "MAX_CONN", 0},
    {"negative", "OFFSET=-42\n", "OFFSET", -42},
    {"explicit plus", "OFFSET=+7\n", "OFFSET", 7},
    {"leading zeros", "OFFSET=007\n", "OFFSET", 7},
    {"largest", "BIG=9223372036854775807\n", "BIG", LLONG_MAX},
    {"smallest", "SMALL=-9223372036854775808\n", "SMALL", LLONG_MIN},
    {"blanks around name and value", " \t MAX_CONN \t=\t  12 \t\n", "MAX_CONN", 12},
    {"CRLF line ends", "A=1\r\nMAX_CONN=4\r\n", "MAX_CONN", 4},
    {"comments and blank lines", "# MAX_CONN=1\n\n \t\n  # MAX_CONN=3\nMAX_CONN=2\n#MAX_CONN=9", "MAX_CONN", 2},
    {"last line without newline", "A=1\nMAX_CONN=3", "MAX_CONN", 3},
    {"last of duplicates wins", "MAX_CONN=1\nOTHER=5\nMAX_CONN=2\n", "MAX_CONN", 2},
    {"invalid value overridden later", "MAX_CONN=abc\nMAX_CONN=3\n", "MAX_CONN", 3},
    {"names are case-sensitive", "max_conn=1\n", "MAX_CONN", 0},
    {"names are not prefixes", "MAX_CONNS=1\nMAX=2\n", "MAX_CONN", 0},
    {"name with an inner blank", "MAX CONN=9\n", "MAX CONN", 9},
    {"invalid value of another setting", "OTHER=abc\nMAX_CONN=8\n", "MAX_CONN", 8},
};

TEST(SettingsFile, ReadsValidValues) {
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.label);
    write_in_place(path, c.content);
    // A new SettingsFile for each case, so nothing read from the previous content carries over.
    SettingsFile settings(path);
    // The catch turns an exception into a failure of this case alone, so the remaining cases still
    // run.
    try {
      EXPECT_EQ(settings.get_int(c.name), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed: " << e.what();
    }
  }
}

struct FailureCase {
  const char* label;
  const char* content;
  int line;            // the line the failure must name
  bool names_setting;  // false: the whole file is unusable
};

const FailureCase kFailureCases[] = {
    {"not a number", "# settings\n\nMAX_CONN=12abc\n", 3, true},
    {"fraction", "MAX_CONN=1.5\n", 1, true},
    {"hexadecimal", "MAX_CONN=0x10\n", 1, true},
    {"empty value", "MAX_CONN=\n", 1, true},
    {"sign only", "MAX_CONN=-\n", 1, true},
    {"two signs", "MAX_CONN=+-1\n", 1, true},
    {"blank inside value", "MAX_CONN=1 2\n", 1, true},
    {"second '='", "MAX_CONN=1=2\n", 1, true},
    {"one above the largest", "MAX_CONN=9223372036854775808\n", 1, true},
    {"one below the smallest", "MAX_CONN=-9223372036854775809\n", 1, true},
    {"far too large", "MAX_CONN=123456789012345678901234567890\n", 1, true},
    {"last of duplicates invalid", "MAX_CONN=3\nOTHER=4\nMAX_CONN=x\n", 3, true},
    {"line without '='", "OTHER=1\n\njunk line\nMAX_CONN=5\n", 3, false},
    {"line without a name", "MAX_CONN=5\n = 3\n", 2, false},
};

TEST(SettingsFile, InvalidLinesFailNamingFileLineAndSetting) {
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.label);
    write_in_place(path, c.content);
    SettingsFile settings(path);
    const std::string message = failure_of([&] { settings.get_int("MAX_CONN"); });
    EXPECT_TRUE(contains(message, path + ":" + std::to_string(c.line) + ":")) << message;
    // A bad value fails lookups of its own name only, while a line that is no setting at all fails
    // every lookup with one and the same message.
    if (c.names_setting) {
      EXPECT_TRUE(contains(message, "setting MAX_CONN")) << message;
      // A bad value spoils only its own setting.
      EXPECT_EQ(settings.get_int("UNSET"), 0);
    } else {
      EXPECT_EQ(failure_of([&] { settings.get_int("OTHER"); }), message);
    }
  }
}

struct FileStateCase {
  const char* label;
  std::function<std::string(const TempDir&)> make;  // returns the settings path
  std::optional<int> error_number;                  // the failure's errno text; none: reads as 0
  const char* error_text;                           // a failure without errno text
};

TEST(SettingsFile, HandlesWhatIsInPlaceOfTheFile) {
  // A missing file or directory reads like an empty file. A directory, or a path through a regular
  // file, fails with the matching strerror text, and a FIFO fails with a fixed text instead of
  // blocking.
  const FileStateCase cases[] = {
      {"missing file", [](const TempDir& d) { return d.file("settings.conf"); }, std::nullopt, nullptr},
      {"missing directory", [](const TempDir& d) { return d.file("velmorbase/settings.conf"); }, std::nullopt,
       nullptr},
      {"directory",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("settings.conf"));
         return d.file("settings.conf");
       },
       EISDIR, nullptr},
      {"regular file as directory",
       [](const TempDir& d) {
         write_in_place(d.file("velmorbase"), "X=1\n");
         return d.file("velmorbase/settings.conf");
       },
       ENOTDIR, nullptr},
      // A FIFO would block a plain open() until a writer comes along.
      {"FIFO",
       [](const TempDir& d) {
         if (::mkfifo(d.file("settings.conf").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
         return d.file("settings.conf");
       },
       std::nullopt, "not a regular file"},
  };
  for (const FileStateCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = c.make(dir);
    SettingsFile settings(path);
    // Cases with neither an errno nor a text are the ones that must read as 0.
    if (!c.error_number && c.error_text == nullptr) {
      EXPECT_EQ(settings.get_int("MAX_CONN"), 0);
      continue;
    }
    const std::string message = failure_of([&] { settings.get_int("MAX_CONN"); });
    EXPECT_TRUE(contains(message, path)) << message;
    const std::string expected = c.error_number ? std::strerror(*c.error_number) : c.error_text;
    EXPECT_TRUE(contains(message, expected)) << message;
  }
}

TEST(SettingsFile, EveryKindOfChangeIsSeenByTheNextCall) {
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  // One SettingsFile lives through all steps, so each get_int must notice the change made just
  // before it.
  SettingsFile settings(path);
  struct Step {
    const char* label;
    std::function<void()> change;
    std::optional<long long> expected;  // none: the read must fail
  };
  const Step steps[] = {
      {"create", [&] { write_in_place(path, "V=1\n"); }, 1},
      // Same size, same inode, very likely the same timestamp tick.
      {"rewrite in place", [&] { write_in_place(path, "V=2\n"); }, 2},
      {"replace by rename", [&] { replace_by_rename(path, "V=3\n"); }, 3},
      {"replace by rename, longer", [&] { replace_by_rename(path, "V=30\n"); }, 30},
      // Two versions in a row unseen; the second may reuse the inode of
      // the version that was read last.
      {"two replacements",
       [&] {
         replace_by_rename(path, "V=40\n");
         replace_by_rename(path, "V=50\n");
       },
       50},
      {"become invalid", [&] { write_in_place(path, "V=x1\n"); }, std::nullopt},
      {"become valid", [&] { write_in_place(path, "V=60\n"); }, 60},
      {"remove", [&] { std::filesystem::remove(path); }, 0},
      {"create again", [&] { write_in_place(path, "V=7\n"); }, 7},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    if (step.expected) {
      EXPECT_EQ(settings.get_int("V"), *step.expected);
    } else {
      // Only that a std::runtime_error is thrown matters here; its text is dropped.
      failure_of([&] { settings.get_int("V"); });
    }
  }
}

TEST(SettingsFile, RapidSameSizeRewritesAreAllSeen) {
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  SettingsFile settings(path);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // Values run from 10 to 99 and then repeat, so each version is exactly five bytes, like V=10
    // and a newline, and size alone never shows a change. Even steps rewrite the same inode, odd
    // ones replace it.
    const int value = 10 + i % 90;
    if (i % 2 == 0) {
      write_in_place(path, "V=" + std::to_string(value) + "\n");
    } else {
      replace_by_rename(path, "V=" + std::to_string(value) + "\n");
    }
    ASSERT_EQ(settings.get_int("V"), value);
  }
}

TEST(SettingsFile, CopyInMemoryServesAllNamesAndIsDroppedOnChange) {
  // With no timestamp slack the parsed copy is reused as soon as the file
  // is stat()-identical, which is the path every call takes in production.
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  replace_by_rename(path, "A=1\nB=-2\nC=x\n");
  SettingsFile settings(path, std::chrono::nanoseconds(0));
  // Each round reads from the reused copy, which must still give each name its own value or
  // failure.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(settings.get_int("A"), 1);
    EXPECT_EQ(settings.get_int("B"), -2);
    EXPECT_EQ(settings.get_int("D"), 0);
    // The invalid C keeps failing from the copy in every round, while A and B still read.
    EXPECT_TRUE(contains(failure_of([&] { settings.get_int("C"); }), "setting C"));
  }
  replace_by_rename(path, "A=3\nB=-4\nC=5\n");
  EXPECT_EQ(settings.get_int("A"), 3);
  EXPECT_EQ(settings.get_int("C"), 5);
  replace_by_rename(path, "A=33\n");
  EXPECT_EQ(settings.get_int("A"), 33);
  // B is gone from the newest version, so it reads 0 again rather than the -4 the copy held.
  EXPECT_EQ(settings.get_int("B"), 0);
}

TEST(SettingsFile, ConcurrentReadersSeeOnlyWrittenVersionsInOrder) {
  TempDir dir;
  const std::string path = dir.file("settings.conf");
  // Version i holds COUNT=i and NEG=-i, so one version read in full gives the same number twice.
  const auto version = [](int i) {
    return "# version " + std::to_string(i) + "\nCOUNT=" + std::to_string(i) + "\nNEG=" + std::to_string(-i) +
           "\n";
  };
  constexpr int kVersions = 200;
  constexpr int kReaders = 8;
  write_file_atomically(path, version(0));
  SettingsFile settings(path);

  // Each thread writes only its own Reader, so the results need no lock; last_seen is what a
  // reader saw in its final round.
  struct Reader {
    std::vector<std::string> problems;
    long long last_seen = -1;
  };
  std::vector<Reader> results(kReaders);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (Reader& result : results) {
    threads.emplace_back([&] {
      // Versions only grow, so no read may go back behind an earlier one.
      long long newest = 0;
      bool writer_finished = false;
      // One more round once the writer is done, which must see its end.
      while (!writer_finished && result.problems.size() < 10) {
        writer_finished = done.load();
        try {
          // COUNT is read before NEG, and the file may change between the calls, so NEG may be
          // newer but never older. COUNT 5 then NEG -6 passes and makes 6 the newest, while a
          // later COUNT of 5 fails.
          const long long count = settings.get_int("COUNT");
          const long long negated = -settings.get_int("NEG");
          if (count < newest || negated < count || negated > kVersions) {
            result.problems.push_back("COUNT " + std::to_string(count) + " then NEG " +
                                      std::to_string(-negated) + " after version " + std::to_string(newest));
          }
          newest = negated;
        } catch (const std::exception& e) {
          result.problems.push_back(e.what());
        }
      }
      result.last_seen = newest;
    });
  }
  for (int i = 1; i <= kVersions; ++i) write_file_atomically(path, version(i));
  // done is set only after the last write, so the extra round of every reader must see version
  // 200.
  done = true;
  for (std::thread& thread : threads) thread.join();

  for (const Reader& result : results) {
    // front() is reached only when the expectation fails, since gtest evaluates the streamed
    // message on failure alone.
    EXPECT_TRUE(result.problems.empty()) << result.problems.front();
    EXPECT_EQ(result.last_seen, kVersions);
  }
}

// ------------------------------------------------------------ atomic write

struct WriteCase {
  const char* label;
  std::string data;
  bool file_existed;
};

// The 256 char values from 0 to 255 in order, NUL first.
std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

std::string large_data() {
  std::string data;
  // Chunks of all byte values plus a growing counter repeat until the data passes three mebibytes
  // and 17 bytes, so no two chunks are alike.
  for (int i = 0; data.size() < 3 * 1024 * 1024 + 17; ++i) data += all_bytes() + std::to_string(i);
  return data;
}

TEST(WriteFileAtomically, ReplacesTheContentExactly) {
  const WriteCase cases[] = {
      {"text over a longer file", "short\n", true},
      {"empty over a file", "", true},
      {"every byte value", all_bytes(), true},
      {"NUL bytes only", std::string(5, '\0'), true},
      {"several megabytes", large_data(), true},
      {"new file", "created\n", false},
      {"new empty file", "", false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("target");
    // The old content is 4096 bytes plus a line, longer than every case but the large one, so a
    // write that kept the old length would leave a tail behind.
    if (c.file_existed) write_in_place(path, std::string(4096, 'o') + "old content that is longer\n");
    write_file_atomically(path, c.data);
    // A plain comparison keeps a failure from printing megabytes of data.
    EXPECT_TRUE(read_all(path) == c.data) << "content differs";
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The result has mode 0644 both over an existing file and as a new one.
    EXPECT_EQ(status.st_mode & 07777, 0644U);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  }
}

TEST(WriteFileAtomically, ReplacesASymbolicLinkRatherThanItsTarget) {
  TempDir dir;
  write_in_place(dir.file("real"), "kept\n");
  std::filesystem::create_symlink(dir.file("real"), dir.file("link"));
  // rename() replaces the directory entry itself, so the link becomes a regular file and the file
  // it pointed to keeps its content.
  write_file_atomically(dir.file("link"), "new\n");
  EXPECT_EQ(read_all(dir.file("real")), "kept\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_EQ(read_all(dir.file("link")), "new\n");
}

TEST(WriteFileAtomically, FailsClearlyAndLeavesNothingBehind) {
  struct WriteFailureCase {
    const char* label;
    const char* target;  // in the temporary directory
    int error_number;
  };
  // Each message names the path and, after "failed: ", the errno text, and only afile is left in
  // the directory.
  const WriteFailureCase cases[] = {
      {"missing directory", "missing/x", ENOENT},
      {"regular file as directory", "afile/x", ENOTDIR},
  };
  for (const WriteFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_in_place(dir.file("afile"), "untouched");
    const std::string path = dir.file(c.target);
    const std::string message = failure_of([&] { write_file_atomically(path, "data"); });
    EXPECT_TRUE(contains(message, path)) << message;
    EXPECT_TRUE(contains(message, std::string("failed: ") + std::strerror(c.error_number))) << message;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"afile"});
    EXPECT_EQ(read_all(dir.file("afile")), "untouched");
  }
}

TEST(WriteFileAtomically, FailedRenameNamesBothPathsAndRemovesTheTemporaryFile) {
  // A non-empty directory cannot be replaced by a file, even by root, so
  // the rename is the step that fails.
  TempDir dir;
  const std::string path = dir.file("target");
  std::filesystem::create_directory(path);
  write_in_place(path + "/inside", "x");

  const std::string message = failure_of([&] { write_file_atomically(path, "data"); });
  const std::string prefix = "rename(" + path + ".";
  const std::string suffix = ", " + path + ") failed: " + std::strerror(EISDIR);
  // The prefix and suffix are separated by six characters of the temporary name; these vary from
  // run to run, so only their count is checked.
  ASSERT_EQ(message.size(), prefix.size() + 6 + suffix.size()) << message;
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_EQ(message.substr(prefix.size() + 6), suffix) << message;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(read_all(path + "/inside"), "x");
}

TEST(WriteFileAtomically, RejectsAnEmptyPath) {
  // Only that some text comes back is checked, not its wording.
  EXPECT_FALSE(failure_of([] { write_file_atomically("", "data"); }).empty());
}

// ------------------------------------------------------------- C interface

// The exported symbols that the library defines, read from its ELF dynamic
// symbol table.
std::set<std::string> exported_symbols(const std::string& file) {
  const std::string image = read_all(file);
  // Copies one structure from the file image, checking the range as size minus offset so a large
  // offset cannot wrap around; its std::runtime_error turns the caller's test into a skip.
  const auto at = [&image](auto& out, std::size_t offset) {
    if (offset > image.size() || image.size() - offset < sizeof out) throw std::runtime_error("truncated ELF");
    std::memcpy(&out, image.data() + offset, sizeof out);
  };
  Elf64_Ehdr header{};
  at(header, 0);
  // Only 64-bit ELF is parsed; section headers are read with e_shentsize as the stride.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) at(sections[i], header.e_shoff + i * header.e_shentsize);

  std::set<std::string> names;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    // sh_link of a dynamic symbol section is the index of its string table.
    const Elf64_Shdr& strings = sections.at(section.sh_link);
    for (std::size_t offset = section.sh_offset; offset + sizeof(Elf64_Sym) <= section.sh_offset + section.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol{};
      at(symbol, offset);
      // The binding is the upper four bits of st_info, as ELF64_ST_BIND gives it; undefined
      // symbols are imported by the library, and local ones are not exported.
      const unsigned binding = static_cast<unsigned>(symbol.st_info) >> 4;
      if (symbol.st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
      // st_name is an offset into the string table, whose entries end in NUL, so c_str() reads
      // exactly one name.
      names.insert(image.c_str() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

// Loads the library with dlopen before each test and looks up both C functions by name. RTLD_NOW
// resolves every symbol at load, and RTLD_LOCAL keeps them out of the global scope. A failed
// ASSERT in SetUp keeps the test body from running.
class CInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(PARVEX_UNIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    get_info_int_ = reinterpret_cast<parvex_get_info_int_fn>(::dlsym(handle_, "GET_INFO_INT"));
    file_put_contents_ = reinterpret_cast<parvex_file_put_contents_fn>(::dlsym(handle_, "file_put_contents"));
    ASSERT_NE(get_info_int_, nullptr);
    ASSERT_NE(file_put_contents_, nullptr);
  }
  void TearDown() override {
    // handle_ may be null when dlopen failed or a test replaced it.
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  void* handle_ = nullptr;
  parvex_get_info_int_fn get_info_int_ = nullptr;
  parvex_file_put_contents_fn file_put_contents_ = nullptr;
};

TEST_F(CInterface, ExportsOnlyTheTwoFunctions) {
  try {
    EXPECT_EQ(exported_symbols(PARVEX_UNIX_LIBRARY_FILE), (std::set<std::string>{"GET_INFO_INT", "file_put_contents"}));
  } catch (const std::runtime_error& e) {
    // A file that cannot be parsed as 64-bit ELF skips the test rather than failing it.
    GTEST_SKIP() << e.what();
  }
}

TEST_F(CInterface, StaysLoadedAfterDlclose) {
  ::dlclose(handle_);
  // RTLD_NOLOAD returns a handle only while the library is still loaded, so a non-null one shows
  // the dlclose above did not unload it; TearDown closes this new handle.
  handle_ = ::dlopen(PARVEX_UNIX_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle_, nullptr);
}

TEST_F(CInterface, FilePutContentsWritesExactBytes) {
  TempDir dir;
  const std::string path = dir.file("out");
  // The explicit length keeps the embedded NUL, and 0xff checks that bytes above 127 pass
  // unchanged.
  const std::string data("a\0b\xff\n", 5);
  char err[16];
  std::memset(err, '#', sizeof err);
  ASSERT_EQ(file_put_contents_(path.c_str(), data.data(), data.size(), err, sizeof err), 0);
  EXPECT_TRUE(read_all(path) == data);
  EXPECT_EQ(err[0], '#') << "err written on success";

  // A null data pointer is accepted with size 0 and leaves an empty file, with no temporary file
  // behind.
  ASSERT_EQ(file_put_contents_(path.c_str(), nullptr, 0, err, sizeof err), 0);
  EXPECT_EQ(read_all(path), "");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
}

TEST_F(CInterface, FilePutContentsReportsTheFullDescription) {
  TempDir dir;
  const std::string path = dir.file("missing/out");
  // The C function must report exactly what the C++ function throws for the same failure.
  const std::string expected = failure_of([&] { write_file_atomically(path, "x"); });
  char err[512];
  ASSERT_EQ(file_put_contents_(path.c_str(), "x", 1, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), expected);
}

TEST_F(CInterface, ErrorTextIsCutToTheBufferAndTerminated) {
  TempDir dir;
  // "é" is two bytes; the last case's buffer ends between them.
  const std::string path = dir.file("nop\xC3\xA9/out");
  const std::string full = failure_of([&] { write_file_atomically(path, "x"); });
  const std::size_t accent = full.find("\xC3\xA9");
  ASSERT_NE(accent, std::string::npos) << full;

  struct CutCase {
    const char* label;
    std::size_t err_size;
    std::size_t kept;
  };
  // At most err_size - 1 bytes are kept, followed by a NUL, so a one-byte buffer holds only the
  // terminator. With room for accent + 1 bytes the cut would fall after the first byte of é, so
  // that byte is dropped too.
  const CutCase cases[] = {
      {"one byte", 1, 0},
      {"ten bytes", 10, 9},
      {"exactly enough", full.size() + 1, full.size()},
      {"one short", full.size(), full.size() - 1},
      {"inside a UTF-8 sequence", accent + 2, accent},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Eight spare bytes of '#' past err_size show any write beyond the given size.
    std::vector<char> err(c.err_size + 8, '#');
    ASSERT_EQ(file_put_contents_(path.c_str(), "x", 1, err.data(), c.err_size), -1);
    EXPECT_EQ(std::string(err.data()), full.substr(0, c.kept));
    EXPECT_TRUE(std::all_of(err.begin() + static_cast<std::ptrdiff_t>(c.err_size), err.end(),
                            [](char ch) { return ch == '#'; }))
        << "wrote past err_size";
  }
  // A null buffer of size 0 still gets the failure result, -1.
  EXPECT_EQ(file_put_contents_(path.c_str(), "x", 1, nullptr, 0), -1);
}

TEST_F(CInterface, RejectsNullArguments) {
  char err[128] = "";
  // value starts at 99 so that any write to it on failure shows.
  long long value = 99;
  EXPECT_EQ(get_info_int_(nullptr, &value, err, sizeof err), -1);
  EXPECT_EQ(value, 99);
  EXPECT_TRUE(contains(err, "name")) << err;
  EXPECT_EQ(get_info_int_("X", nullptr, err, sizeof err), -1);
  EXPECT_TRUE(contains(err, "value")) << err;
  EXPECT_EQ(file_put_contents_(nullptr, "x", 1, err, sizeof err), -1);
  EXPECT_TRUE(contains(err, "path")) << err;
  TempDir dir;
  EXPECT_EQ(file_put_contents_(dir.file("out").c_str(), nullptr, 1, err, sizeof err), -1);
  EXPECT_TRUE(contains(err, "data")) << err;
  // The call rejected for null data with size 1 creates no file at all.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(CInterface, GetInfoIntReadsTheHostSettingsFile) {
  // The host file is not the tests' to change, so the C interface is held
  // to whatever the C++ layer reads from the same file.
  const char* const name = "parvex_unix_host_test.not_a_real_setting";
  SettingsFile host{std::string(velmorbase::kHostSettingsPath)};
  // Either a value or a what() text is expected, and the C call must give the same with result 0
  // or -1.
  std::optional<long long> expected;
  std::string expected_error;
  try {
    expected = host.get_int(name);
  } catch (const std::runtime_error& e) {
    expected_error = e.what();
  }
  long long value = 99;
  char err[512] = "";
  const int result = get_info_int_(name, &value, err, sizeof err);
  if (expected) {
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(value, *expected);
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(std::string(err), expected_error);
  }
}

}  // namespace
