// Capture start-up as the host sees it: for each way the platform can answer, the exact
// stderr bytes, the exit status, and what the program asked of the platform.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/process/scenario.h"

namespace {

using testing_support::ChildExit;

// The text is spelled out as UTF-8 bytes, so the comparison does not depend on how the source file
// is encoded. It is expected right after the ERR line when permission is missing.
constexpr const char* kHint =
    "HINT \xE8\xAF\xB7\xE5\x9C\xA8 \xE7\xB3\xBB\xE7\xBB\x9F\xE8\xAE\xBE\xE7\xBD\xAE \xE2\x80\xBA "
    "\xE9\x9A\x90\xE7\xA7\x81\xE4\xB8\x8E\xE5\xAE\x89\xE5\x85\xA8\xE6\x80\xA7 \xE2\x80\xBA "
    "\xE5\xB1\x8F\xE5\xB9\x95\xE5\xBD\x95\xE5\x88\xB6 \xE4\xB8\xAD\xE5\x85\x81\xE8\xAE\xB8 Tolvane"
    "\xEF\xBC\x8C\xE7\x84\xB6\xE5\x90\x8E\xE9\x87\x8D\xE6\x96\xB0\xE5\xBC\x80\xE5\xA7\x8B\xE4\xBC\x9A\xE8\xAE\xAE\n";

// Both literals join into one record line, with its only line feed at the end.
constexpr const char* kConfigurationRecord =
    "configuration capturesAudio=1 excludesCurrentProcessAudio=1 sampleRate=48000 channelCount=2 "
    "width=2 height=2 minimumFrameInterval=1/1 queueDepth=6\n";

// A description with everything a host's error text may hold.
constexpr const char* kAwkwardDescription = "Le serveur a dit :\nnon \xE2\x80\x94 \xE6\x8B\x92\xE7\xBB\x9D  (code 7)";

// The answer is set to an error whatever the description holds, so an empty string still means a
// failed query, just one with no text.
sim::Script withContentError(std::string description) {
  sim::Script s;
  s.content = sim::ContentAnswer::kError;
  s.contentError = std::move(description);
  return s;
}

// Runs before main(), as runIfChild needs. All test files linked into the binary share one
// registry, and its emplace keeps the first script under a name, so a new scenario needs a name
// that no other file uses.
const bool defined = [] {
  scenario::define("no-permission", [] {
    sim::Script s;
    s.permission = false;
    return s;
  });
  scenario::define("content-error", [] { return withContentError("The user declined TCCs for application"); });
  scenario::define("content-error-empty", [] { return withContentError(""); });
  scenario::define("content-error-awkward", [] { return withContentError(kAwkwardDescription); });
  scenario::define("no-display", [] {
    sim::Script s;
    // The content query itself succeeds but lists nothing, which has a status of its own: 3, not
    // the 2 of a failed query.
    s.displays.clear();
    return s;
  });
  scenario::define("two-displays", [] {
    sim::Script s;
    // The ids differ from the display=1 that a default script records, so "display=7" in the
    // filter record shows that the first entry of this list was taken.
    s.displays = {{7, "left"}, {9, "right"}};
    return s;
  });
  scenario::define("registration-error", [] {
    sim::Script s;
    s.registration = sim::RegistrationAnswer::kFailsWithError;
    s.registrationError = "Failed to add stream output";
    return s;
  });
  scenario::define("registration-error-no-object", [] {
    sim::Script s;
    // The platform gives no error text here, so the expected line carries the program's own
    // wording, "audio output registration failed".
    s.registration = sim::RegistrationAnswer::kFailsWithoutError;
    return s;
  });
  scenario::define("start-error", [] {
    sim::Script s;
    s.start = sim::StartAnswer::kFailsWithError;
    s.startError = "Stream failed to start";
    return s;
  });
  // An unchanged Script gets as far as capturing, so the other scenarios need to set only the
  // answer they are about.
  scenario::define("capturing", [] { return sim::Script{}; });
  scenario::define("stopped-with-error", [] {
    sim::Script s;
    // The line feed inside the text is expected on stderr as it stands.
    s.stopError = "The display went away.\nCode -3815";
    return s;
  });
  scenario::define("content-never-completes", [] {
    sim::Script s;
    // Holds the program in the middle of start-up, so that a signal can be sent at a known point.
    // "start-never-completes" does the same one stage later.
    s.content = sim::ContentAnswer::kNeverCompletes;
    return s;
  });
  scenario::define("start-never-completes", [] {
    sim::Script s;
    s.start = sim::StartAnswer::kNeverCompletes;
    return s;
  });
  return true;
}();

// The records are compared as a whole, so a platform call that is extra, missing or out of order
// fails the case, not just a wrong line or status.
struct FailedStartCase {
  const char* scenario;
  std::string stderrBytes;
  int status;
  std::string records;  // the whole conversation with the platform, in order
};

void PrintTo(const FailedStartCase& c, std::ostream* out) { *out << c.scenario; }

class FailedStart : public testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, WritesItsLinesAndEndsWithItsStatus) {
  const FailedStartCase& c = GetParam();
  const scenario::Finished finished = scenario::runToExit(c.scenario);
  // The exit is empty if the child had to be killed at the deadline; stderr then shows how far it
  // got.
  ASSERT_TRUE(finished.exit) << "still running; stderr so far: " << finished.stderrBytes;
  EXPECT_TRUE(finished.exit->exited) << describe(*finished.exit);
  EXPECT_EQ(finished.exit->status, c.status);
  EXPECT_EQ(finished.stderrBytes, c.stderrBytes);
  EXPECT_EQ(finished.stdoutBytes, "");
  EXPECT_EQ(finished.records, c.records);
}

// What a default script records from the permission check to the stream's configuration. Cases
// that fail later append their own records to it.
const std::string kUpToStream = "preflight-access\ncontent-query\nfilter display=1 excluded-apps=0 excepted-windows=0\n" +
                                std::string(kConfigurationRecord);
// program-refs is 1 here and 2 in the start-capture record, so the count must rise by one between
// registration and start.
const std::string kRegistration = "add-output type=1 queue=com.tolvane.audio.sck output-is-delegate=1 program-refs=1\n";

// The statuses separate the causes: 10 for missing permission, 3 for no display, and 2 for an
// error during the content query, the registration or the start.
INSTANTIATE_TEST_SUITE_P(
    Platform, FailedStart,
    testing::Values(
        // The permission gate asks once and touches nothing else.
        FailedStartCase{"no-permission", std::string("ERR no screen-recording permission\n") + kHint, 10,
                        "preflight-access\nrequest-access\n"},
        FailedStartCase{"content-error", "ERR start capture: The user declined TCCs for application\n", 2,
                        "preflight-access\ncontent-query\n"},
        // An empty description keeps the separator's trailing space.
        FailedStartCase{"content-error-empty", "ERR start capture: \n", 2, "preflight-access\ncontent-query\n"},
        // Line feeds, dashes and CJK pass through untouched.
        FailedStartCase{"content-error-awkward", std::string("ERR start capture: ") + kAwkwardDescription + "\n", 2,
                        "preflight-access\ncontent-query\n"},
        FailedStartCase{"no-display", "ERR no display available\n", 3, "preflight-access\ncontent-query\n"},
        // A failed registration never starts capture (and the stream was not kept before it).
        FailedStartCase{"registration-error", "ERR start capture: Failed to add stream output\n", 2,
                        kUpToStream + kRegistration},
        FailedStartCase{"registration-error-no-object", "ERR start capture: audio output registration failed\n", 2,
                        kUpToStream + kRegistration},
        FailedStartCase{"start-error", "ERR start capture: Stream failed to start\n", 2,
                        kUpToStream + kRegistration + "start-capture program-refs=2\n"}),
    scenario::CaseName());

TEST(CaptureStartUp, CapturesTheFirstDisplayAndKeepsRunning) {
  auto child = scenario::start("two-displays");
  ASSERT_TRUE(child->waitForStderr("CAPTURING\n")) << child->stderrBytes();
  // Records and stderr arrive over separate channels, so having seen "CAPTURING" does not mean
  // that this record has been read yet.
  ASSERT_TRUE(child->waitForRecord("start-capture"));
  // Nothing ends a capturing program but a signal or a stopped stream; watch briefly that
  // it stays up (a wrong exit would show at once).
  EXPECT_FALSE(child->waitForExit(std::chrono::milliseconds(300)));
  EXPECT_EQ(child->stderrBytes(), "CAPTURING\n");
  EXPECT_EQ(child->records(), "preflight-access\ncontent-query\nfilter display=7 excluded-apps=0 excepted-windows=0\n" +
                                  std::string(kConfigurationRecord) +
                                  "add-output type=1 queue=com.tolvane.audio.sck output-is-delegate=1 program-refs=1\n"
                                  "start-capture program-refs=2\n");
}

TEST(CaptureStartUp, StreamStoppedWithErrorEndsWithEleven) {
  // The exact text below has CAPTURING before the ERR line. That order is certain only because
  // this run releases the audio, and with it the stop, after CAPTURING has been seen.
  const scenario::Finished finished = scenario::runToExitAfterCapturing("stopped-with-error");
  ASSERT_TRUE(finished.exit) << "still running; stderr so far: " << finished.stderrBytes;
  EXPECT_TRUE(finished.exit->exited) << describe(*finished.exit);
  EXPECT_EQ(finished.exit->status, 11);
  EXPECT_EQ(finished.stderrBytes, "CAPTURING\nERR stream stopped: The display went away.\nCode -3815\n");
  EXPECT_EQ(finished.stdoutBytes, "");
}

// stderrBytes is used twice: when not empty it is waited for before the signal is sent, and at the
// end it must be all that stderr holds.
struct SignalCase {
  const char* scenario;
  const char* waitForRecord;  // the moment to send the signal
  int signal;
  std::string stderrBytes;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.scenario << " signal " << c.signal; }

class EndedBySignal : public testing::TestWithParam<SignalCase> {};

TEST_P(EndedBySignal, EndsWithStatusZeroAndNoLine) {
  const SignalCase& c = GetParam();
  auto child = scenario::start(c.scenario);
  // The record puts the program at a known stage before the signal goes out. Sent any earlier, the
  // signal could arrive before the program is ready to handle it.
  ASSERT_TRUE(child->waitForRecord(c.waitForRecord)) << child->records();
  // In the "capturing" cases the start-capture record can arrive before CAPTURING is written. A
  // signal sent in between could end the program without the line that is expected below.
  if (!c.stderrBytes.empty()) {
    ASSERT_TRUE(child->waitForStderr(c.stderrBytes));
  }
  child->sendSignal(c.signal);
  const std::optional<ChildExit> exit = child->waitForExit();
  ASSERT_TRUE(exit);
  // A process killed by the signal itself would not count as exited, so this shows that the
  // program handled the signal and ended normally.
  EXPECT_TRUE(exit->exited) << describe(*exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(child->stderrBytes(), c.stderrBytes);
}

// The scenarios repeat with different signals, so CaseName would produce duplicate test names.
// GoogleTest's default numbering keeps the cases apart.
INSTANTIATE_TEST_SUITE_P(
    WhileStarting, EndedBySignal,
    testing::Values(SignalCase{"content-never-completes", "content-query", SIGTERM, ""},
                    SignalCase{"content-never-completes", "content-query", SIGINT, ""},
                    SignalCase{"start-never-completes", "start-capture", SIGTERM, ""},
                    SignalCase{"capturing", "start-capture", SIGINT, "CAPTURING\n"},
                    SignalCase{"capturing", "start-capture", SIGTERM, "CAPTURING\n"}));

// The program reads no arguments: with any on its command line it says and does the same.
TEST(CommandLine, ArgumentsChangeNothing) {
  // These follow the scenario's name on the child's command line. runIfChild reads only the flag
  // and the name, and ends the process before GoogleTest could act on "--help".
  const std::vector<std::string> arguments{"--help", "-v", "--rate=44100", "extra words"};
  for (const char* name : {"no-permission", "content-error-awkward", "no-display"}) {
    // Both children run side by side. They need no control byte, because these three scenarios end
    // during start-up, before any audio is due.
    auto plain = scenario::start(name);
    auto withArguments = scenario::start(name, arguments);
    const std::optional<ChildExit> plainExit = plain->waitForExit();
    const std::optional<ChildExit> argumentsExit = withArguments->waitForExit();
    ASSERT_TRUE(plainExit && argumentsExit) << name;
    EXPECT_EQ(argumentsExit->status, plainExit->status) << name;
    EXPECT_EQ(withArguments->stderrBytes(), plain->stderrBytes()) << name;
    EXPECT_EQ(withArguments->records(), plain->records()) << name;
  }
  auto capturing = scenario::start("two-displays", arguments);
  ASSERT_TRUE(capturing->waitForStderr("CAPTURING\n"));
  // The filter record is written before this one, so once this whole line has arrived the search
  // below cannot miss it for being too early.
  ASSERT_TRUE(capturing->waitForRecord("start-capture program-refs=2\n"));
  // The space after the 7 keeps a longer id such as 70 from matching.
  EXPECT_NE(capturing->records().find("filter display=7 "), std::string::npos);
  capturing->sendSignal(SIGTERM);
  const std::optional<ChildExit> exit = capturing->waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(capturing->stderrBytes(), "CAPTURING\n");
}

}  // namespace
