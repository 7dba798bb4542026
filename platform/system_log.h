#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/log_sender.h"

namespace parvex {

// The process-wide system log. Every message is written at the info
// priority as one finished text: a '%' in it is never a conversion.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Sets the ident (a text that lives as long as the process) and the pid
  // option for the whole process.
  virtual void open(const char* ident) = 0;
  // Back to the process's default ident, without the pid option.
  virtual void close() = 0;
  virtual void info(std::string_view message) = 0;
};

// The system log's datagram socket, written as glibc's syslog() writes it
// for LOG_USER | LOG_INFO:
//   "<14>Mar  5 14:07:12 parvex[4242]: [INFO]: text"   after open("parvex")
//   "<14>Mar  5 14:07:12 parvex-e2e: [INFO]: text"     closed: program name, no pid
// with the message's control bytes written as \xNN. The ident and the time
// are those of the call to info(). No call waits for the log, nor takes a
// lock the others wait on while one of them sends (see LogSender).
class Syslog final : public SystemLog {
 public:
  static constexpr const char* kDefaultPath = "/dev/log";

  explicit Syslog(const std::string& path = kDefaultPath, LogSender::Limits limits = {});
  void open(const char* ident) override;
  void close() override;
  void info(std::string_view message) override;
  // Waits at most `limit` for the queued messages to go out; true when
  // they all did. The destructor gives them a bounded time too.
  bool flush(std::chrono::milliseconds limit) { return sender_.flush(limit); }

 private:
  std::string datagram(std::string_view message) const;

  // The ident in force, with the pid option; null when the log is closed.
  std::atomic<const char*> ident_{nullptr};
  // Last: its thread formats messages with ident_ until it is stopped.
  LogSender sender_;
};

}  // namespace parvex
