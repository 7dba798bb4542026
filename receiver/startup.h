#pragma once

#include "platform/config.h"

namespace parvex {

// The service from start to end: opens /dev/null on any of the standard
// descriptors that is closed, loads the host support library, builds the
// server and runs its accept loop. Returns only when a failure ended
// start-up or the accept loop, and then only after every connection thread
// has ended; the result is the exit status, 1.
int run_service(const Config& config);

}  // namespace parvex
