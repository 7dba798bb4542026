#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// openlog/syslog/closelog.
class Syslog final : public SystemLog {
 public:
  void open(const char* ident) override;
  void close() override;
  void info(std::string_view message) override;
};

}  // namespace parvex
