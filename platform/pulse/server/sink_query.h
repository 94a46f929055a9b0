// Takes one look at the sound server's devices: its info, its sinks, and the streams that
// play into them and record from them.
//
// Sound-server thread only.
#pragma once

#include <pulse/context.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/pulse/devices/sink_snapshot.h"

namespace pulse {

// Calls `done` once, on this thread: with a snapshot, or with none and libpulse's error
// description. A server that stops answering gets the same time limit as a connection.
void takeSinkSnapshot(pa_context* context,
                      std::function<void(std::optional<SinkSnapshot>, const std::string& error)> done);

}  // namespace pulse
