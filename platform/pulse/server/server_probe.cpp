#include "platform/pulse/server/server_probe.h"

#include <pulse/introspect.h>

#include <utility>

#include "platform/pulse/server/timed_query.h"

namespace pulse {

namespace {

class ServerProbe final : public TimedQuery {
 public:
  ServerProbe(pa_context* context, std::function<void(bool)> done) : TimedQuery(context), done_(std::move(done)) {}

  void start(std::chrono::milliseconds timeLimit) {
    arm(timeLimit);
    // Refused at once: the connection is going, and its own callback reports that. The
    // time limit still settles the probe, so the caller is never left waiting.
    track(pa_context_get_server_info(context(), answerTrampoline, this));
  }

 private:
  static void answerTrampoline(pa_context*, const pa_server_info*, void* self) {
    static_cast<ServerProbe*>(self)->finish(true);
  }
  void timedOut() override { finish(false); }

  void finish(bool answered) {
    std::function<void(bool)> done = std::move(done_);
    delete this;
    done(answered);
  }

  std::function<void(bool)> done_;
};

}  // namespace

void probeServer(pa_context* context, std::chrono::milliseconds timeLimit, std::function<void(bool answered)> done) {
  (new ServerProbe(context, std::move(done)))->start(timeLimit);
}

}  // namespace pulse
