// Shareable content on Linux: one display per output device (sink) of the sound server,
// the default sink first, since what the user hears is what the host wants.
#include <utility>

#include "platform/capture_stream.h"
#include "platform/pulse/server/server_connection.h"
#include "platform/pulse/server/sink_query.h"
#include "platform/pulse/server/sound_server_thread.h"

namespace {

std::shared_ptr<const ShareableContent> contentOf(const pulse::SinkSnapshot& snapshot) {
  std::vector<Display> displays;
  for (const pulse::SinkEntry& sink : snapshot.defaultFirst()) displays.push_back(Display{sink.index, sink.name});
  return std::make_shared<const ShareableContent>(std::move(displays));
}

}  // namespace

void getShareableContent(ShareableContentCompletion completion) {
  // The completion runs on the sound-server thread; it only hands the answer over.
  pulse::SoundServerThread::instance().post([completion = std::move(completion)]() mutable {
    pulse::ServerConnection::instance().whenReady([completion = std::move(completion)](const pulse::ConnectOutcome& outcome) {
      if (outcome.context == nullptr) return completion(nullptr, PlatformError{outcome.description});
      pulse::takeSinkSnapshot(outcome.context, [completion](std::optional<pulse::SinkSnapshot> snapshot, const std::string& error) {
        if (!snapshot) return completion(nullptr, PlatformError{error});
        completion(contentOf(*snapshot), std::nullopt);
      });
    });
  });
}
