#include "platform/system_log.h"

#include <syslog.h>

namespace parvex {

void Syslog::open(const char* ident) { openlog(ident, LOG_PID, LOG_USER); }

void Syslog::close() {
  // glibc's closelog() forgets the ident but keeps the options, so the pid
  // would still be added to every message; an openlog without options
  // clears them before the log is closed again.
  closelog();
  openlog(nullptr, 0, LOG_USER);
  closelog();
}

void Syslog::info(std::string_view message) {
  // syslog() takes a C string; a NUL from the peer would cut the message
  // short, so it is spelled out instead.
  if (message.find('\0') == std::string_view::npos) {
    std::string text(message);
    syslog(LOG_INFO, "%s", text.c_str());
    return;
  }
  std::string text;
  text.reserve(message.size() + 8);
  for (char c : message) {
    if (c == '\0') {
      text += "\\x00";
    } else {
      text += c;
    }
  }
  syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace parvex
