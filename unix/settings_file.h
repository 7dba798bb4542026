#pragma once

// Host settings: integers read from a text file that an administrator may
// change at any time while the daemon runs.
//
// File format, one setting a line:
//
//     # a comment
//     NAME = VALUE
//
// - Blank lines and lines whose first non-blank character is '#' are skipped.
// - Spaces and tabs around NAME and VALUE are trimmed; so is a carriage
//   return at the end of a line (a file saved with CRLF line ends reads the
//   same). The line is split at its first '='. The last line may lack '\n'.
// - NAME is an identifier: ASCII letters, digits and '_', not beginning
//   with a digit, compared byte for byte, case-sensitively.
// - Any other line sets nothing and is ignored: one without '=' (a
//   "[section]" header, "export X", a stray word) or one whose part before
//   the '=' is not an identifier ("export X=1", " = 3", "MAX CONN=1"). Such
//   lines come from other tools' formats or from editing; none of them can
//   be attributed to a setting, so none may spoil one.
// - VALUE is a decimal integer with an optional '+' or '-' that fits in
//   long long; nothing else (no hexadecimal, no fraction, no inner blanks).
// - When NAME appears on several lines the last one decides, whether or not
//   its value is valid.
//
// Failures, as SettingError whose what() is the whole description:
// - A setting whose deciding line has an invalid VALUE fails, naming the
//   file, the line number and the setting ("/etc/x.conf:7: setting FOO:
//   value "1.5" is not a decimal integer"). Other settings still read.
// - A file that does not exist sets nothing: every setting reads as 0.
// - Any other failure to look at, open or read the file (permissions, a
//   directory or other non-regular file in its place) fails every setting
//   with the failing call and the system's error text.
//
// A failure repeats on every read until the file changes, so each one is
// marked: the first read that meets it on a version of the file gets it
// with repeated() false, every later read of that version (from any
// thread) with repeated() true. A failure of the whole file is one failure,
// whichever setting is read. Whoever reports failures thus reports each
// once per change of the file.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmorbase {

// A setting that cannot be read. repeated(): an earlier read already met
// this failure on the same version of the file.
class SettingError : public std::runtime_error {
 public:
  SettingError(const std::string& description, bool repeated) : std::runtime_error(description), repeated_(repeated) {}
  bool repeated() const noexcept { return repeated_; }

 private:
  bool repeated_;
};

// The host settings file read by the library's C interface.
inline constexpr std::string_view kHostSettingsPath = "/etc/velmorbase/settings.conf";

// How far apart two changes of a file may be and still get the same
// timestamp. Covers the coarsest common case (whole seconds, or two seconds
// on FAT); finer filesystems only pay for it with extra re-reads for that
// long after each change.
inline constexpr std::chrono::nanoseconds kDefaultTimestampGranularity = std::chrono::seconds(2);

// One settings file, parsed once and kept in memory until it changes.
//
// Every get_int() first stat()s the file; the parsed copy is reused only when
// device, inode, size, modification and status-change times all match the
// ones it was parsed from (or stat() fails again with the same error).
// Those cannot tell apart two versions written within one timestamp tick,
// so a copy parsed less than `timestamp_granularity` after the file's last
// status change is not reused: the file is read again until its timestamps
// are old enough to be conclusive. (A file with timestamps in the future is therefore read on
// every call, which is slow but still correct.) A copy read again with the
// same timestamps and the same content is the same version: the failures
// already met on it stay repeated.
//
// Thread-safe: any number of threads may call get_int() at once. Files are
// read without holding the lock, so a slow disk never blocks readers of the
// copy in memory.
class SettingsFile {
 public:
  explicit SettingsFile(std::string path,
                        std::chrono::nanoseconds timestamp_granularity = kDefaultTimestampGranularity);
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // The value of setting `name` as the file is now; 0 when it is not set.
  // Throws SettingError as described at the top of this header.
  long long get_int(std::string_view name);

  const std::string& path() const noexcept { return path_; }

 private:
  struct Version;
  struct Snapshot;

  std::shared_ptr<const Snapshot> load(const Version& seen) const;
  std::shared_ptr<const Snapshot> install(std::shared_ptr<const Snapshot> fresh);

  const std::string path_;
  const std::chrono::nanoseconds timestamp_granularity_;
  std::shared_mutex mutex_;
  std::shared_ptr<const Snapshot> cached_;  // guarded by mutex_
};

}  // namespace velmorbase
