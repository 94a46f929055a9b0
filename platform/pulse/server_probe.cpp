#include "platform/pulse/server_probe.h"

#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <utility>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

namespace {

// One probe in flight: owns itself from start() until it reports, then deletes itself.
class ServerProbe {
 public:
  ServerProbe(pa_context* context, std::function<void(bool)> done)
      : context_(context), done_(std::move(done)), timeLimit_([this] { finish(false); }) {}

  void start(std::chrono::milliseconds timeLimit) {
    timeLimit_.arm(context_, timeLimit);
    operation_ = pa_context_get_server_info(context_, answerTrampoline, this);
    // Refused at once: the connection is going, and its own callback reports that. The
    // time limit still settles the probe, so the caller is never left waiting.
  }

 private:
  static void answerTrampoline(pa_context*, const pa_server_info*, void* self) {
    static_cast<ServerProbe*>(self)->finish(true);
  }

  void finish(bool answered) {
    timeLimit_.cancel();
    if (operation_ != nullptr) {
      // A cancelled operation never calls back, so this object can go safely.
      if (!answered) pa_operation_cancel(operation_);
      pa_operation_unref(operation_);
    }
    std::function<void(bool)> done = std::move(done_);
    delete this;
    done(answered);
  }

  pa_context* const context_;
  std::function<void(bool)> done_;
  pa_operation* operation_ = nullptr;
  OneShotTimer timeLimit_;
};

}  // namespace

void probeServer(pa_context* context, std::chrono::milliseconds timeLimit, std::function<void(bool answered)> done) {
  (new ServerProbe(context, std::move(done)))->start(timeLimit);
}

}  // namespace pulse
