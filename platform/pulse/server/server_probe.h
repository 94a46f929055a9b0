// Asks the sound server the smallest question there is (its server info), under a time
// limit, to tell a server that is slow or whose stream is stuck from one that has stopped
// answering altogether.
//
// Sound-server thread only.
#pragma once

#include <pulse/context.h>

#include <chrono>
#include <functional>

namespace pulse {

// Calls `done` once, on this thread: true when the server answered (whatever it said),
// false when `timeLimit` passed first.
void probeServer(pa_context* context, std::chrono::milliseconds timeLimit, std::function<void(bool answered)> done);

}  // namespace pulse
