#pragma once

// Host settings: integers read from a text file that an administrator may
// change at any time while the daemon runs.
//
// File format, one setting a line:
//
//     # a comment
//     NAME = VALUE
//
// - Blank lines and lines whose first non-blank character is '#' are ignored.
// - Spaces and tabs around NAME and VALUE are trimmed; so is a carriage
//   return at the end of a line (a file saved with CRLF line ends reads the
//   same). The line is split at its first '='. The last line may lack '\n'.
// - NAME is compared byte for byte, case-sensitively, and may not be empty.
// - VALUE is a decimal integer with an optional '+' or '-' that fits in
//   long long; nothing else (no hexadecimal, no fraction, no inner blanks).
// - When NAME appears on several lines the last one decides, whether or not
//   its value is valid.
//
// Failures, as std::runtime_error whose what() is the whole description:
// - A setting whose deciding line has an invalid VALUE fails, naming the
//   file, the line number and the setting ("/etc/x.conf:7: setting FOO:
//   value "1.5" is not a decimal integer"). Other settings still read.
// - A line that is neither blank, a comment nor NAME=VALUE with a non-empty
//   NAME makes the whole file unusable: every read fails, naming the file and
//   the first such line. A line that cannot be attributed to a setting could
//   be a typo of any of them, so no value from that file is trusted.
// - A file that does not exist sets nothing: every setting reads as 0.
// - Any other failure to open or read the file (permissions, a directory or
//   other non-regular file in its place) fails with the system's error text.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmorbase {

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
// ones it was parsed from. Those cannot tell apart two versions written
// within one timestamp tick, so a copy parsed less than
// `timestamp_granularity` after the file's last status change is not reused:
// the file is read again until its timestamps are old enough to be
// conclusive. (A file with timestamps in the future is therefore read on
// every call, which is slow but still correct.)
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
  // Throws std::runtime_error as described at the top of this header.
  long long get_int(std::string_view name);

  const std::string& path() const noexcept { return path_; }

 private:
  struct Snapshot;

  std::shared_ptr<const Snapshot> load() const;

  const std::string path_;
  const std::chrono::nanoseconds timestamp_granularity_;
  std::shared_mutex mutex_;
  std::shared_ptr<const Snapshot> cached_;  // guarded by mutex_
};

}  // namespace velmorbase
