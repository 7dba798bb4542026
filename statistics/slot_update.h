#pragma once

#include <span>
#include <string>

#include "statistics/services.h"
#include "statistics/slot_queues.h"

namespace parvex {

// Counts prepared records (Parser::prepare_record) into their slots and
// returns when each has its outcome. Records bound for one slot that wait
// at the same moment, these and other threads' alike, share one read and
// one write of it, applied in order: the stored slot is what updating it
// record by record would have stored, at the cache's item limit too (a
// record that would take the slot past it is dropped alone, and one
// message per update says how many were).
//
// While the cache server cannot be reached (no connection, no answer in
// time, the connection closed or reset), an update waits and is tried
// again from its read, for as long as that lasts; one message says when
// such an outage begins and one when it ends. A set that was sent whole
// and then got no answer is not sent again: its records' outcome is
// unknown, and logged as such. A read that fails otherwise, a slot that is
// not a slot, and a write that is refused each drop the records of that
// update, logged once with their number; a record that cannot be added to
// its path entry (a count that would overflow, say) is dropped alone.
// Trace lines are left in each record's Parser.
void update_records(Services& services, std::span<SlotRecord* const> records);

// One update: the read, the records applied in order, the write (for
// SlotQueues; also used by tests).
void update_slot(Services& services, const std::string& key, std::span<SlotRecord* const> batch) noexcept;

}  // namespace parvex
