#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "receiver/line_buffer.h"
#include "receiver/read_buffer.h"
#include "receiver/threaded_server.h"
#include "statistics/parser.h"
#include "statistics/slot_update.h"

namespace parvex {

namespace {

// Bytes that have arrived, at most `size`; 0 when the peer ended the stream.
std::size_t read_some(const FileDescriptor& c, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(c.get(), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_system_error("read() from peer");
  }
}

// The lines of one read: a Parser each, whose records then go into their
// slots together, so that records bound for one slot share its update.
class ReadBatch {
 public:
  explicit ReadBatch(Services& services) : services_(services) {}

  void add(std::string_view line) {
    // After a Parser could not be built the thread ends, once the records
    // before it are counted.
    if (failure_) return;
    std::unique_ptr<Parser> parser;
    try {
      parser = std::make_unique<Parser>(services_, std::string(line));
    } catch (...) {
      failure_ = std::current_exception();
      return;
    }
    bool counted = false;
    try {
      counted = parser->prepare_record();
    } catch (...) {
      services_.log.info("[ERROR]: " + describe_current_failure());
    }
    // The latest Parser is kept until its successor exists; one with
    // nothing to count is needed no longer, so that a read of empty lines
    // does not hold one Parser per line.
    latest_.reset();
    if (!counted) {
      latest_ = std::move(parser);
      return;
    }
    // The Parser is kept before a record points to it: should the second
    // push fail, no record is left pointing at a Parser that is gone.
    counted_.push_back(std::move(parser));
    records_.push_back(SlotRecord{counted_.back().get()});
  }

  void run() {
    std::vector<SlotRecord*> records;
    records.reserve(records_.size());
    for (SlotRecord& record : records_) records.push_back(&record);
    // Trace lines exist only when standard output is not /dev/null.
    if (services_.out.discards()) {
      update_records(services_, records);
    } else {
      // The readable trace shows each record the slot as the one before
      // left it, and is written before the next record's: one at a time.
      for (SlotRecord* record : records) {
        update_records(services_, std::span(&record, 1));
        record->parser->write_trace();
      }
    }
    if (!latest_ && !counted_.empty()) latest_ = std::move(counted_.back());
    counted_.clear();
    records_.clear();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // Between runs: gives back the room a large read's lines took.
  void release_room() {
    if (records_.capacity() > kKeptRecords) std::vector<SlotRecord>().swap(records_);
    if (counted_.capacity() > kKeptRecords) std::vector<std::unique_ptr<Parser>>().swap(counted_);
  }

 private:
  // Room for the records of a read of a few lines, kept between runs.
  static constexpr std::size_t kKeptRecords = 16;

  Services& services_;
  std::vector<std::unique_ptr<Parser>> counted_;  // Parsers with a record, in line order
  std::vector<SlotRecord> records_;
  std::unique_ptr<Parser> latest_;  // the latest Parser, when it has no record
  std::exception_ptr failure_;
};

}  // namespace

void ThreadedServer::listenToClient(FileDescriptor c, sockaddr_in addr) {
  static_cast<void>(addr);
  try {
    services_.log.open(kLogIdent);
    // Pages that no read has written are not resident: an idle peer's
    // thread costs a mapping, not memory.
    ReadBuffer data(std::max(services_.config.first_read_bytes, services_.config.read_bytes));
    // The first read only tells whether the peer sends anything at all;
    // its bytes are the start of the stream like any others.
    std::size_t n = read_some(c, data.data(), services_.config.first_read_bytes);
    if (n == 0) {
      c.close();
      return;
    }
    LineBuffer lines(services_.config.max_line_bytes);
    ReadBatch batch(services_);
    auto dropped = [&](std::size_t length) {
      services_.log.info("[ERROR]: line of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(services_.config.max_line_bytes) + " bytes; dropped");
    };
    do {
      data.filled(n);
      lines.append(
          std::string_view(data.data(), n), [&](std::string_view line) { batch.add(line); }, dropped);
      // The records of this read are in their slots before the next read:
      // that bounds what a connection holds, and a forwarder that sends
      // faster than the cache takes its records is held back.
      batch.run();
      // A read that left room found nothing more waiting: a burst is over,
      // and the peer may now stay silent for hours. What the burst needed
      // goes back before its next bytes are waited for; under steady load
      // reads come back full and keep it.
      if (n < services_.config.read_bytes) {
        lines.release_room();
        batch.release_room();
        if (data.release()) trimmer_.request();
      }
      n = read_some(c, data.data(), services_.config.read_bytes);
    } while (n != 0);
    if (auto rest = lines.finish(dropped)) batch.add(*rest);
    batch.run();
    c.close();
  } catch (...) {
    // Ends this connection only; the connection is closed as `c` goes.
    const std::string description = describe_current_failure();
    std::fprintf(stderr, "parvex: connection thread ended: %s\n", description.c_str());
  }
}

}  // namespace parvex
