#include "tests/pulse/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {
// The test-only switch: thread-local, so a test fails one thread's allocations (the
// sound-server thread's, say) while its own go on.
thread_local bool allocationsFail = false;
}  // namespace

void failing_allocator::setFailing(bool failing) noexcept { allocationsFail = failing; }

void* operator new(std::size_t bytes) {
  if (allocationsFail) throw std::bad_alloc();
  if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
