// Records the monitors of the sinks besides the one that paces the capture, so that what an
// application plays to another output device (a headset picked in its own settings, a tab
// moved to HDMI) is heard too. Which sinks, and when a failed one is tried again, is the
// follower core's choice (follower_core.h); this carries it out.
//
// These streams let their devices sleep: a sink nobody plays to still suspends, and its
// stream then simply hears nothing until it wakes. Each stream has a connection of its own
// (context_connection.h), so that no stream's audio waits behind another's.
//
// Sound-server thread only; never destroyed while the capture runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/server/context_connection.h"
#include "platform/pulse/devices/follower_core.h"
#include "platform/pulse/streams/monitor_recorder.h"

namespace pulse {

class OtherSinks {
 public:
  struct Events {
    // A source's stream on `sink` was asked for, or let go: its audio joins or leaves the mix.
    std::function<void(std::uint64_t source, const std::string& sink)> joined;
    std::function<void(std::uint64_t source)> left;
    // Its audio, as float frames; valid only during the call.
    std::function<void(std::uint64_t source, const void* data, std::size_t bytes)> chunk;
    // Its device was suspended (an idle sink sleeps), or runs again.
    std::function<void(std::uint64_t source, bool suspended)> suspended;
    // Its connection or stream failed; it stays until the next recordOnly() lets it go.
    std::function<void(std::uint64_t source)> failed;
  };

  OtherSinks(std::uint32_t rateHz, std::uint8_t channels, Events events);

  // Records exactly `sinks` from now on (by source): opens what is new, lets go of what is
  // no longer listed.
  void recordOnly(const std::vector<MixedSink>& sinks);

 private:
  struct Tap {
    std::shared_ptr<ContextConnection> connection;
    std::shared_ptr<MonitorRecorder> recorder;  // null until the connection is ready
  };

  void open(const MixedSink& sink);
  void connected(pa_context* context, const MixedSink& sink);
  void letGo(std::map<std::uint64_t, Tap>::iterator tap);

  const std::uint32_t rateHz_;
  const std::uint8_t channels_;
  Events events_;
  std::map<std::uint64_t, Tap> taps_;  // by source
};

}  // namespace pulse
