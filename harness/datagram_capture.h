#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/fd.h"

namespace parvex::testing {

// Binds a Unix datagram socket at `path` (such as /dev/log, to stand in for
// the syslog daemon) and keeps every datagram sent to it. It drains the
// socket all the time, not only when a test looks: the kernel queues only
// a few datagrams and a sender's syslog() blocks when the queue is full.
class DatagramCapture {
 public:
  explicit DatagramCapture(const std::string& path);
  DatagramCapture(const DatagramCapture&) = delete;
  DatagramCapture& operator=(const DatagramCapture&) = delete;
  // Stops the reader and removes the socket.
  ~DatagramCapture();

  // Every datagram received so far, in order.
  std::vector<std::string> messages() const;

  // From when stall() returns until resume() the capture reads nothing, as
  // a syslog daemon that has stopped reading: the kernel holds a few
  // datagrams and refuses the rest.
  void stall();
  void resume();

 private:
  void run();

  std::string path_;
  Fd socket_;
  Fd stop_read_;
  Fd stop_write_;
  mutable std::mutex mutex_;
  bool stalled_ = false;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace parvex::testing
