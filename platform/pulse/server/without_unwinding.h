// Inside a libpulse callback nothing may unwind: an exception through libpulse's C frames
// ends the process with an abort. Each unit whose callbacks can reach an allocation runs
// that work through withoutUnwinding(), and takes its own way out when memory runs out: a
// failure its owner retries, or the capture's end with a status line.
//
// Any thread; the handler must not throw.
#pragma once

#include <new>

namespace pulse {

// Short enough to be stored without an allocation of its own.
inline constexpr const char* kOutOfMemoryText = "out of memory";

template <typename Work, typename OutOfMemory>
void withoutUnwinding(Work&& work, OutOfMemory&& outOfMemory) noexcept {
  try {
    work();
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
}

}  // namespace pulse
