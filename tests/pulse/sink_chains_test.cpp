// The chain rule on snapshots laid out as each kind of desktop chain shows on the servers:
// which sinks are recorded so that every sink's audio is heard once, and where the default's
// audio ends up.
#include "platform/pulse/devices/sink_chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pulse {
namespace {

constexpr std::uint32_t kUs = 40;  // our own client
// PulseAudio names its native protocol's module as the owner of every client's stream.
constexpr std::uint32_t kProtocolModule = 0;

// Sinks are numbered from 0 in the order given; sink i's monitor is source 100 + i.
SinkEntry sink(std::uint32_t index, const std::string& name, std::uint32_t ownerModule = kNoIndex,
               const std::string& master = "", const std::string& linkGroup = "") {
  return SinkEntry{index, name, name + ".monitor", 100 + index, ownerModule, master, linkGroup};
}
StreamEntry byModule(std::uint32_t module, std::uint32_t device) { return StreamEntry{module, kNoIndex, device, ""}; }
StreamEntry byClient(std::uint32_t client, std::uint32_t device) { return StreamEntry{kProtocolModule, client, device, ""}; }
// PipeWire's own filters and loopbacks: no module, no client, only a link group.
StreamEntry byLinkGroup(const std::string& group, std::uint32_t device) { return StreamEntry{kNoIndex, kNoIndex, device, group}; }
// Every sink's monitor recorded by us, as the tap itself does.
void addOurRecorders(SinkSnapshot& snapshot) {
  for (const SinkEntry& entry : snapshot.sinks) snapshot.recordStreams.push_back(byClient(kUs, entry.monitorSourceIndex));
}

struct ChainCase {
  const char* name;
  SinkSnapshot snapshot;
  std::vector<std::string> recorded;  // in the server's order
  std::string defaultEndsAt;          // the final destination of the first sink
};

std::vector<ChainCase> chainCases() {
  std::vector<ChainCase> cases;
  cases.push_back({"TwoPlainSinks", SinkSnapshot{{}, {sink(0, "real"), sink(1, "other")}, {byClient(20, 1)}, {}, ""}, {"real", "other"}, "real"});
  cases.push_back({"RemapNamingItsMaster",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "remapped", kNoIndex, "real")}, {}, {}, ""}, {"real"}, "real"});
  cases.push_back({"RemapOwnedByAModulePlayingIntoTheMaster",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "remapped", 7)}, {byModule(7, 0)}, {}, ""}, {"real"}, "real"});
  cases.push_back({"LoopbackModuleFromOneMonitorIntoAnotherSink",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "other")}, {byModule(8, 0)}, {byModule(8, 101)}, ""}, {"real"}, "real"});
  cases.push_back({"EffectsClientRecordingOneSinkPlayingIntoAnother",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "other")}, {byClient(12, 0)}, {byClient(12, 101)}, ""}, {"real"}, "real"});
  cases.push_back({"TwoSeparateClientsLookUnrelated",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "other")}, {byClient(13, 0)}, {byClient(12, 101)}, ""},
                   {"real", "other"}, "real"});
  cases.push_back({"PipeWireRemapTiedByItsLinkGroup",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "remapped", 536870914, "", "loopback-21400-10")},
                    {StreamEntry{536870914, kNoIndex, 0, "loopback-21400-10"}}, {}, ""},
                   {"real"}, "real"});
  cases.push_back({"PipeWireLoopbackWithoutModuleOrClient",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "other")}, {byLinkGroup("loopback-22013-18", 0)},
                    {byLinkGroup("loopback-22013-18", 101)}, ""},
                   {"real"}, "real"});
  cases.push_back({"PipeWireFilterSinkTiedByItsLinkGroup",
                   SinkSnapshot{{}, {sink(0, "real"), sink(1, "eqsink", kNoIndex, "", "filter-chain-26776-7")},
                    {byLinkGroup("filter-chain-26776-7", 0)}, {}, ""},
                   {"real"}, "real"});
  cases.push_back({"CombinedSinkFeedingTwo",
                   SinkSnapshot{{}, {sink(0, "combined", 9), sink(1, "real"), sink(2, "other")}, {byModule(9, 1), byModule(9, 2)}, {}, ""},
                   {"real", "other"}, "real"});
  cases.push_back({"ChainOfThreeEndsAtTheLast",
                   SinkSnapshot{{}, {sink(0, "eq", 5), sink(1, "remap", 6), sink(2, "card")}, {byModule(5, 1), byModule(6, 2)}, {}, ""},
                   {"card"}, "card"});
  cases.push_back({"CircleKeepsItsMembers",
                   SinkSnapshot{{}, {sink(0, "a", 5), sink(1, "b", 6)}, {byModule(5, 1), byModule(6, 0)}, {}, ""}, {"a", "b"}, "a"});
  cases.push_back({"AMasterThatIsGoneIsNoChain",
                   SinkSnapshot{{}, {sink(0, "remapped", kNoIndex, "unplugged"), sink(1, "real")}, {}, {}, ""}, {"remapped", "real"}, "remapped"});
  for (ChainCase& c : cases) addOurRecorders(c.snapshot);
  // Our own streams prove nothing, even if we ever played: a case with us playing too.
  SinkSnapshot ours{{}, {sink(0, "real"), sink(1, "other")}, {byClient(kUs, 0)}, {}, ""};
  addOurRecorders(ours);
  cases.push_back({"OurOwnStreamsAreNoChain", ours, {"real", "other"}, "real"});
  return cases;
}

class SinkChains : public testing::TestWithParam<ChainCase> {};

TEST_P(SinkChains, RecordsEachSinksAudioOnce) {
  const ChainCase& c = GetParam();
  std::vector<std::string> recorded;
  for (const SinkEntry& entry : sinksToRecord(c.snapshot, kUs)) recorded.push_back(entry.name);
  EXPECT_EQ(recorded, c.recorded);
  EXPECT_EQ(finalDestination(c.snapshot, c.snapshot.sinks.front(), kUs).name, c.defaultEndsAt);
}

INSTANTIATE_TEST_SUITE_P(Desktops, SinkChains, testing::ValuesIn(chainCases()),
                         [](const testing::TestParamInfo<ChainCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pulse
