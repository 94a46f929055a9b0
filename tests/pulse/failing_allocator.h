// A replaced global allocator for the tests that need memory to run out on demand: while
// the calling thread has switched failure on, every operator new on that thread throws
// std::bad_alloc; other threads allocate as usual. A binary that links this file replaces
// operator new and delete for the whole process, so it links it into its own executable.
//
// Any thread; the switch is the calling thread's own.
#pragma once

namespace failing_allocator {

// From now on the calling thread's allocations fail (true) or succeed (false).
void setFailing(bool failing) noexcept;

// Allocations on the calling thread fail while one of these is alive.
class Failing {
 public:
  Failing() noexcept { setFailing(true); }
  ~Failing() { setFailing(false); }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

}  // namespace failing_allocator
