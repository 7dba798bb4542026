#include "support/failing_allocation.h"

#include <cstdlib>
#include <new>

// A translation unit of its own, so that no caller sees the replacement
// inlined next to its own free().
namespace {
thread_local long allocations_before_failure = -1;  // -1: none fails
}

namespace parvex::testing {

void fail_allocation_after(long n) { allocations_before_failure = n; }

}  // namespace parvex::testing

void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
