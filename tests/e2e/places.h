#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace parvex::e2e {

// The program and its host support library as this build made them.
inline constexpr const char* kExecutable = PARVEX_E2E_EXECUTABLE;
inline constexpr const char* kHostLibrary = PARVEX_E2E_HOST_LIBRARY;

// The program's fixed address and paths, all private to the tests'
// namespaces.
inline constexpr std::uint16_t kPort = 1823;
inline const std::string kPidFile = "/var/run/parvex.pid";
inline const std::string kCacheSocket = "/var/run/memcached.sock";
inline const std::string kSettingsDir = "/etc/velmorbase";
inline const std::string kSettingsFile = kSettingsDir + "/settings.conf";
inline const std::string kLibraryDir = "/usr/share/velmorbase/ressources";
inline const std::string kSyslogSocket = "/dev/log";

// Everything else the tests need lives under the private /run.
inline const std::string kWork = "/run/parvex-e2e";
inline const std::string kScratch = kWork + "/scratch";
inline const std::string kSearchPathDir = kScratch + "/lib";
// The program is started under another name so that the ident of the start
// message shows whether it really is the program's own name.
inline const std::string kLauncher = kScratch + "/bin/parvex-e2e";

// Five hours forty-five ahead of UTC: a bucket computed from UTC, or
// rounded before the conversion to local time, lands on another key.
inline constexpr const char* kZone = "PVX-5:45";

// Bounds only a failing run, so it is generous.
inline constexpr std::chrono::seconds kDeadline{30};

}  // namespace parvex::e2e
