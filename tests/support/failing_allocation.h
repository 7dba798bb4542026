#pragma once

namespace parvex::testing {

// For a test binary that links failing_allocation.cpp, which replaces the
// global operator new: from now on, the calling thread's `n`-th allocation
// (0: the next one) throws std::bad_alloc, as running out of memory would;
// -1 lets every allocation succeed again.
void fail_allocation_after(long n);

}  // namespace parvex::testing
