// Records the monitors of the sinks besides the one that paces the capture, so that what an
// application plays to another output device (a headset picked in its own settings, a tab
// moved to HDMI) is heard too. These streams let their devices sleep: a sink nobody plays to
// still suspends, and its stream then simply hears nothing until it wakes. Each stream has a
// connection of its own (side_connection.h), so that no stream's audio waits behind
// another's.
//
// A stream that fails (its sink went, or its connection) is let go without a word, and is
// not opened again on the same sink: a sink that refuses us would otherwise be retried as
// fast as the server answers. A sink that goes and comes back is a new sink (a new index)
// and is tried afresh. Sound-server thread only; never destroyed while the capture runs.
#pragma once

#include <pulse/context.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/monitor_recorder.h"
#include "platform/pulse/side_connection.h"
#include "platform/pulse/sink_snapshot.h"

namespace pulse {

class OtherSinks {
 public:
  struct Events {
    // A sink's stream started or stopped delivering into the mix; `source` tells them apart.
    std::function<void(std::uint64_t source)> joined;
    std::function<void(std::uint64_t source)> left;
    // Its audio, as float frames; valid only during the call.
    std::function<void(std::uint64_t source, const void* data, std::size_t bytes)> chunk;
  };

  OtherSinks(std::uint32_t rateHz, std::uint8_t channels, Events events);

  // Records exactly `sinks` from now on (matched by name): opens what is new, lets go of
  // what is no longer wanted. `fragment` is how often each new stream delivers.
  void recordOnly(const std::vector<SinkEntry>& sinks, std::chrono::milliseconds fragment);
  // Lets go of every stream (the capture has ended).
  void clear();
  // The source number of the stream on the sink named `sinkName`; 0 when none.
  std::uint64_t sourceOf(const std::string& sinkName) const;

 private:
  struct Tap {
    std::shared_ptr<SideConnection> connection;
    std::shared_ptr<MonitorRecorder> recorder;  // null until the connection is ready
    std::uint64_t source = 0;
  };

  void open(const SinkEntry& sink, std::chrono::milliseconds fragment);
  void connected(pa_context* context, const SinkEntry& sink, std::chrono::milliseconds fragment,
                 std::uint64_t source);
  std::function<void(const std::string&)> failureHandler(const SinkEntry& sink, std::uint64_t source);
  void failed(const std::string& sinkName, std::uint64_t source);
  void letGo(std::map<std::string, Tap>::iterator tap);

  const std::uint32_t rateHz_;
  const std::uint8_t channels_;
  Events events_;
  std::map<std::string, Tap> taps_;  // by sink name
  std::set<std::uint32_t> refused_;   // indexes of sinks whose stream failed
  std::uint64_t nextSource_ = 1;
};

}  // namespace pulse
