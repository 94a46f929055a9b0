#include "platform/pulse/devices/sink_chains.h"

namespace pulse {

namespace {

bool isOurs(const StreamEntry& stream, std::uint32_t ownClient) {
  return stream.client != kNoIndex && stream.client == ownClient;
}

// A stream that a module made itself: on PulseAudio every client's stream also names a
// module (the protocol's), so only a stream without a client is the module's own.
bool madeByModule(const StreamEntry& stream) { return stream.client == kNoIndex && stream.ownerModule != kNoIndex; }

bool sameLinkGroup(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

// Two streams are one filter's two ends: one module made both, PipeWire grouped them, or
// one client (not us) opened both.
bool sameOwner(const StreamEntry& a, const StreamEntry& b, std::uint32_t ownClient) {
  if (madeByModule(a) && madeByModule(b) && a.ownerModule == b.ownerModule) return true;
  if (sameLinkGroup(a.linkGroup, b.linkGroup)) return true;
  return a.client != kNoIndex && a.client == b.client && !isOurs(a, ownClient);
}

// True when `player` takes its audio from `sink`: its module or link group is the sink's
// own (a remap or combined sink feeds its master directly), or it belongs with a stream
// that records the sink's monitor (a loopback, an effects program).
bool takesFrom(const StreamEntry& player, const SinkSnapshot& snapshot, const SinkEntry& sink, std::uint32_t ownClient) {
  if (madeByModule(player) && player.ownerModule == sink.ownerModule) return true;
  if (sameLinkGroup(player.linkGroup, sink.linkGroup)) return true;
  for (const StreamEntry& recorder : snapshot.recordStreams) {
    if (recorder.device == sink.monitorSourceIndex && sameOwner(recorder, player, ownClient)) return true;
  }
  return false;
}

}  // namespace

const SinkEntry* forwardTarget(const SinkSnapshot& snapshot, const SinkEntry& sink, std::uint32_t ownClient) {
  if (!sink.masterDevice.empty()) {
    const SinkEntry* master = snapshot.byName(sink.masterDevice);
    if (master != nullptr && master->index != sink.index) return master;
  }
  for (const StreamEntry& player : snapshot.playbackStreams) {
    if (player.device == sink.index || isOurs(player, ownClient)) continue;
    const SinkEntry* into = snapshot.byIndex(player.device);
    if (into != nullptr && takesFrom(player, snapshot, sink, ownClient)) return into;
  }
  return nullptr;
}

const SinkEntry& finalDestination(const SinkSnapshot& snapshot, const SinkEntry& sink, std::uint32_t ownClient) {
  const SinkEntry* at = &sink;
  // A chain longer than the number of sinks has gone round in a circle.
  for (std::size_t steps = 0; steps < snapshot.sinks.size(); ++steps) {
    const SinkEntry* next = forwardTarget(snapshot, *at, ownClient);
    if (next == nullptr) return *at;
    at = next;
  }
  return sink;
}

std::vector<SinkEntry> sinksToRecord(const SinkSnapshot& snapshot, std::uint32_t ownClient) {
  std::vector<SinkEntry> recorded;
  for (const SinkEntry& sink : snapshot.sinks) {
    // In a circle every sink forwards; recording its members keeps the audio rather than
    // losing it all, echo and all.
    if (&finalDestination(snapshot, sink, ownClient) == &sink) recorded.push_back(sink);
  }
  return recorded;
}

}  // namespace pulse
