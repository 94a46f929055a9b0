#include "platform/pulse/sink_snapshot.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <chrono>
#include <utility>

#include "platform/pulse/server_connection.h"
#include "platform/pulse/sound_server_thread.h"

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

// One snapshot in flight: owns itself from start() until it reports, then deletes itself.
class SnapshotQuery {
 public:
  using Done = std::function<void(std::optional<SinkSnapshot>, const std::string&)>;

  SnapshotQuery(pa_context* context, Done done)
      : context_(context), done_(std::move(done)), timeLimit_([this] {
          // Cancelled operations never call back, so this object can go safely.
          if (pending_ != nullptr) pa_operation_cancel(pending_);
          fail(kAnswerTimeLimitText);
        }) {}

  void start() {
    timeLimit_.arm(context_, kAnswerTimeLimit);
    track(pa_context_get_server_info(context_, serverInfoTrampoline, this));
  }

 private:
  static void serverInfoTrampoline(pa_context*, const pa_server_info* info, void* self) {
    static_cast<SnapshotQuery*>(self)->serverInfo(info);
  }
  static void sinkInfoTrampoline(pa_context*, const pa_sink_info* info, int eol, void* self) {
    static_cast<SnapshotQuery*>(self)->sinkInfo(info, eol);
  }
  static void playbackTrampoline(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    static_cast<SnapshotQuery*>(self)->playbackInfo(info, eol);
  }
  static void recordTrampoline(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    static_cast<SnapshotQuery*>(self)->recordInfo(info, eol);
  }

  void serverInfo(const pa_server_info* info) {
    if (info == nullptr) return fail(errorText(pa_context_errno(context_)));
    snapshot_.defaultSinkName = usableDefault(info->default_sink_name);
    snapshot_.serverName = info->server_name != nullptr ? info->server_name : "";
    track(pa_context_get_sink_info_list(context_, sinkInfoTrampoline, this));
  }

  void sinkInfo(const pa_sink_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context_)));
    if (eol > 0) return track(pa_context_get_sink_input_info_list(context_, playbackTrampoline, this));
    if (info != nullptr && info->monitor_source_name != nullptr) {
      snapshot_.sinks.push_back(SinkEntry{info->index, info->name, info->monitor_source_name, info->monitor_source,
                                          info->owner_module, property(info->proplist, "device.master_device"),
                                          property(info->proplist, kLinkGroup)});
    }
  }

  void playbackInfo(const pa_sink_input_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context_)));
    if (eol > 0) return track(pa_context_get_source_output_info_list(context_, recordTrampoline, this));
    if (info != nullptr) {
      snapshot_.playbackStreams.push_back(
          StreamEntry{info->owner_module, info->client, info->sink, property(info->proplist, kLinkGroup)});
    }
  }

  void recordInfo(const pa_source_output_info* info, int eol) {
    if (eol < 0) return fail(errorText(pa_context_errno(context_)));
    if (eol > 0) return finish(std::move(snapshot_), {});
    if (info != nullptr) {
      snapshot_.recordStreams.push_back(
          StreamEntry{info->owner_module, info->client, info->source, property(info->proplist, kLinkGroup)});
    }
  }

  // Keeps the operation so that the time limit can cancel it.
  void track(pa_operation* operation) {
    if (pending_ != nullptr) pa_operation_unref(pending_);
    pending_ = operation;
    if (operation == nullptr) fail(errorText(pa_context_errno(context_)));
  }

  void fail(const std::string& error) { finish(std::nullopt, error); }

  void finish(std::optional<SinkSnapshot> snapshot, const std::string& error) {
    timeLimit_.cancel();
    if (pending_ != nullptr) pa_operation_unref(pending_);
    pending_ = nullptr;
    Done done = std::move(done_);
    delete this;
    done(std::move(snapshot), error);
  }

  pa_context* context_;
  Done done_;
  SinkSnapshot snapshot_;
  pa_operation* pending_ = nullptr;
  OneShotTimer timeLimit_;
};

}  // namespace

std::vector<SinkEntry> SinkSnapshot::defaultFirst() const {
  std::vector<SinkEntry> ordered;
  const SinkEntry* const preferred = defaultSink();
  if (preferred != nullptr) ordered.push_back(*preferred);
  for (const SinkEntry& sink : sinks) {
    if (&sink != preferred) ordered.push_back(sink);
  }
  return ordered;
}

const SinkEntry* SinkSnapshot::byIndex(std::uint32_t index) const {
  for (const SinkEntry& sink : sinks) {
    if (sink.index == index) return &sink;
  }
  return nullptr;
}

const SinkEntry* SinkSnapshot::byName(const std::string& name) const {
  for (const SinkEntry& sink : sinks) {
    if (sink.name == name) return &sink;
  }
  return nullptr;
}

const SinkEntry* SinkSnapshot::byMonitorIndex(std::uint32_t sourceIndex) const {
  for (const SinkEntry& sink : sinks) {
    if (sink.monitorSourceIndex == sourceIndex) return &sink;
  }
  return nullptr;
}

const SinkEntry* SinkSnapshot::defaultSink() const {
  return defaultSinkName ? byName(*defaultSinkName) : nullptr;
}

void takeSinkSnapshot(pa_context* context,
                      std::function<void(std::optional<SinkSnapshot>, const std::string&)> done) {
  (new SnapshotQuery(context, std::move(done)))->start();
}

}  // namespace pulse
