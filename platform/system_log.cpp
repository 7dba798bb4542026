#include "platform/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/log_datagram.h"

namespace parvex {

Syslog::Syslog(const std::string& path, LogSender::Limits limits)
    : sender_(path, limits, [this](std::string_view message) { return datagram(message); }) {}

// Every Parser opens the log. When the ident is already in force this is a
// load alone: no lock, and no store that the threads would contend on.
void Syslog::open(const char* ident) {
  // As openlog(NULL, LOG_PID): the program's name, with the pid.
  if (ident == nullptr) ident = program_invocation_short_name;
  if (ident_.load(std::memory_order_acquire) != ident) ident_.store(ident, std::memory_order_release);
}

void Syslog::close() {
  if (ident_.load(std::memory_order_acquire) != nullptr) ident_.store(nullptr, std::memory_order_release);
}

void Syslog::info(std::string_view message) { sender_.send(datagram(message)); }

std::string Syslog::datagram(std::string_view message) const {
  const char* ident = ident_.load(std::memory_order_acquire);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  if (ident == nullptr) return log_datagram(local, program_invocation_short_name, 0, message);
  return log_datagram(local, ident, ::getpid(), message);
}

}  // namespace parvex
