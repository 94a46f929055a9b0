// A connection of its own to the sound server, for one stream that is mixed in.
//
// PipeWire's pulse server holds back a record stream's audio for a whole graph cycle while
// anything else is still waiting to be sent to the same client, and it sends what waits
// only on its next turn. Two record streams of one client that come due in one turn
// therefore take turns at best, and when their devices run in step the second can be held
// back cycle after cycle: the mixed-in stream ran dry, or the pacer stopped altogether
// while the other flowed. Each connection has its own queue, so a stream alone on its
// connection is never held back by another.
//
// Sound-server thread only: made, connected, destroyed and called back there. Events come
// from inside libpulse callbacks; a handler must not destroy the connection in place.
#pragma once

#include <pulse/context.h>

#include <functional>
#include <string>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

class SideConnection {
 public:
  struct Events {
    // Once: the connection is ready for a stream.
    std::function<void(pa_context* context)> ready;
    // Once, and never after destruction: could not connect, or the connection died later.
    std::function<void(const std::string& description)> failed;
  };

  explicit SideConnection(Events events);
  ~SideConnection();  // disconnects; no event after this
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  // Starts connecting to the server the main connection uses. Events report the outcome,
  // possibly before this returns.
  void connect();

 private:
  enum class Phase { kIdle, kConnecting, kReady, kFailed };

  static void stateTrampoline(pa_context* context, void* self);
  void stateChanged();
  void fail(const std::string& description);

  Events events_;
  Phase phase_ = Phase::kIdle;
  pa_context* context_ = nullptr;
  OneShotTimer timeLimit_;
};

}  // namespace pulse
