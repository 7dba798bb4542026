/*
 * Test doubles for the system log, standard output, host library and clock, plus TestServices,
 * which builds all of them and a cache pool and slot queues into the Services a Parser takes. The
 * log, output and clock lock a mutex on every call, so concurrent test threads can write and read
 * them.
 */
#include "support/captured_log.h"

#include <unistd.h>

#include <fstream>

namespace parvex::testing {

void CapturedLog::open(const char* ident) {
  std::lock_guard lock(mutex_);
  // Later messages are tagged with this ident until close() resets it to "".
  ident_ = ident;
}

void CapturedLog::close() {
  std::lock_guard lock(mutex_);
  ident_.clear();
}

void CapturedLog::info(std::string_view message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(Message{ident_, std::string(message)});
}

std::vector<CapturedLog::Message> CapturedLog::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> CapturedLog::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_) out.push_back(m.text);
  return out;
}

void CapturedLog::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void CapturedOutput::write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  text_.append(lines);
}

std::string CapturedOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void CapturedOutput::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
}

long long FakeHost::get_info_int(const std::string& name) {
  ++reads;
  if (break_contract) throw std::logic_error("host library broke its contract");
  if (fail_reads) {
    // The flag is false only for the first failing read after change_file(); exchange makes every
    // later one report true.
    throw HostSettingError("GET_INFO_INT(" + name + ") failed: settings unreadable", failure_reported_.exchange(true));
  }
  // Only "ParvexDebug" is known; any other name reads as 0.
  return name == "ParvexDebug" ? debug.load() : 0;
}

void FakeHost::file_put_contents(const std::string& path, std::string_view text) {
  // The hook runs before the file is opened.
  if (on_pid_write) on_pid_write();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) throw std::runtime_error("file_put_contents(" + path + ") failed");
}

LocalDateTime FixedClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FixedClock::set(const LocalDateTime& now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

TestServices::TestServices(const std::string& cache_server)
    : cache(cache_server), services{config, log, host, out, clock, cache, queues} {
  // Tests never touch the service's own port or pid file.
  config.cache_server = cache_server;
  config.port = 0;
  // The process id keeps concurrent test processes off each other's pid file.
  config.pid_file = "/tmp/parvex-test-" + std::to_string(::getpid()) + ".pid";
}

}  // namespace parvex::testing
