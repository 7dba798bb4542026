#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace parvex {

// One message of the system log, byte for byte as glibc's syslog() sends
// it for LOG_USER | LOG_INFO, except that the message's control bytes are
// spelled out. The time is the local wall-clock reading; a pid of 0 leaves
// out the "[pid]". For example, at 5 March 14:07:12,
//   log_datagram(local, "parvex", 4242, "a\tb")
//     == "<14>Mar  5 14:07:12 parvex[4242]: a\\x09b"
std::string log_datagram(const std::tm& local, std::string_view ident, pid_t pid, std::string_view message);

// Appends `text` with every byte below 0x20 and 0x7f written as \xNN
// (lower-case hex). Every other byte, 0x80 and above included, is kept.
void append_escaped(std::string& out, std::string_view text);

}  // namespace parvex
