#include "platform/pulse/server/sink_query.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <chrono>
#include <utility>

#include "platform/pulse/server/context_connection.h"
#include "platform/pulse/server/timed_query.h"
#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

namespace {

constexpr std::chrono::milliseconds kAnswerTimeLimit{5000};
constexpr const char* kAnswerTimeLimitText = "sound server did not answer within 5 s";

// PipeWire's mark on the nodes of one filter or loopback (its sink and its output stream).
constexpr const char* kLinkGroup = "node.link-group";

std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

// NULL (PulseAudio without sinks), empty, or a symbolic name (PipeWire's "@DEFAULT_SINK@")
// all mean there is no real default device to follow.
std::optional<std::string> usableDefault(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '@') return std::nullopt;
  return std::string(name);
}

// One snapshot in flight, four steps: the server, its sinks, the streams playing, the
// streams recording.
class SnapshotQuery final : public TimedQuery {
 public:
  using Done = std::function<void(std::optional<SinkSnapshot>, const std::string&)>;

  SnapshotQuery(pa_context* context, Done done) : TimedQuery(context), done_(std::move(done)) {}

  void start() {
    arm(kAnswerTimeLimit);
    step(pa_context_get_server_info(context(), serverInfoTrampoline, this));
  }

 private:
  // Out of memory at any step, the look fails; the follower looks again at the next event.
  static void serverInfoTrampoline(pa_context*, const pa_server_info* info, void* self) {
    auto* query = static_cast<SnapshotQuery*>(self);
    withoutUnwinding([query, info] { query->serverInfo(info); }, [query] { query->fail(kOutOfMemoryText); });
  }
  static void sinkInfoTrampoline(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* query = static_cast<SnapshotQuery*>(self);
    withoutUnwinding([query, info, eol] { query->sinkInfo(info, eol); }, [query] { query->fail(kOutOfMemoryText); });
  }
  static void playbackTrampoline(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* query = static_cast<SnapshotQuery*>(self);
    withoutUnwinding([query, info, eol] { query->playbackInfo(info, eol); }, [query] { query->fail(kOutOfMemoryText); });
  }
  static void recordTrampoline(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* query = static_cast<SnapshotQuery*>(self);
    withoutUnwinding([query, info, eol] { query->recordInfo(info, eol); }, [query] { query->fail(kOutOfMemoryText); });
  }

  void serverInfo(const pa_server_info* info) {
    if (info == nullptr) return fail(errorText(pa_context_errno(context())));
    snapshot_.defaultSinkName = usableDefault(info->default_sink_name);
    snapshot_.serverName = info->server_name != nullptr ? info->server_name : "";
    step(pa_context_get_sink_info_list(context(), sinkInfoTrampoline, this));
  }

  void sinkInfo(const pa_sink_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context())));
    if (eol > 0) return step(pa_context_get_sink_input_info_list(context(), playbackTrampoline, this));
    if (info != nullptr && info->monitor_source_name != nullptr) {
      snapshot_.sinks.push_back(SinkEntry{info->index, info->name, info->monitor_source_name, info->monitor_source,
                                          info->owner_module, property(info->proplist, "device.master_device"),
                                          property(info->proplist, kLinkGroup)});
    }
  }

  void playbackInfo(const pa_sink_input_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context())));
    if (eol > 0) return step(pa_context_get_source_output_info_list(context(), recordTrampoline, this));
    if (info != nullptr) {
      snapshot_.playbackStreams.push_back(
          StreamEntry{info->owner_module, info->client, info->sink, property(info->proplist, kLinkGroup)});
    }
  }

  void recordInfo(const pa_source_output_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context())));
    if (eol > 0) return finish(std::move(snapshot_), {});
    if (info != nullptr) {
      snapshot_.recordStreams.push_back(
          StreamEntry{info->owner_module, info->client, info->source, property(info->proplist, kLinkGroup)});
    }
  }

  void step(pa_operation* operation) {
    if (!track(operation)) fail(errorText(pa_context_errno(context())));
  }

  void timedOut() override {
    withoutUnwinding([this] { fail(kAnswerTimeLimitText); }, [this] { fail(kOutOfMemoryText); });
  }
  void fail(const std::string& error) { finish(std::nullopt, error); }

  void finish(std::optional<SinkSnapshot> snapshot, const std::string& error) {
    Done done = std::move(done_);
    delete this;
    done(std::move(snapshot), error);
  }

  Done done_;
  SinkSnapshot snapshot_;
};

}  // namespace

void takeSinkSnapshot(pa_context* context,
                      std::function<void(std::optional<SinkSnapshot>, const std::string&)> done) {
  (new SnapshotQuery(context, std::move(done)))->start();
}

}  // namespace pulse
