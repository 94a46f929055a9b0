// ScreenCaptureKit's errors → the text the program reports, and the line and exit status
// it then ends with.
#include "platform/macos/stream_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/status_lines.h"

namespace {

using macos::platformErrorFrom;

constexpr const char* kDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

// The codes' names and meanings: developer.apple.com/documentation/screencapturekit/
// scstreamerror/code (and .../scstreamerrordomain for the domain); a user-stopped stop is
// an intended one: .../scstreamdelegate/stream(_:didstopwitherror:). Apple's pages give no
// numbers; these come from published bindings of the framework (as recorded with the
// backend's notes): userDeclined -3801, failedToStart -3802, missingEntitlements -3803,
// userStopped -3817, failedToStartAudioCapture -3818, systemStoppedStream -3821.
struct Case {
  const char* appleName;
  std::int64_t code;
  const char* description;   // the NSError's localizedDescription; "" when it has none
  const char* reportedText;  // what the PlatformError carries
};

const Case kCases[] = {
    {"SCStreamErrorUserDeclined", -3801, "",
     "the screen-recording permission was not granted (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3801)"},
    {"SCStreamErrorFailedToStart", -3802, "",
     "the stream failed to start (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3802)"},
    {"SCStreamErrorMissingEntitlements", -3803, "",
     "the program lacks the entitlements for capture (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3803)"},
    {"SCStreamErrorUserStopped", -3817, "",
     "the user stopped the capture (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)"},
    {"SCStreamErrorFailedToStartAudioCapture", -3818, "",
     "the audio capture failed to start (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3818)"},
    {"SCStreamErrorSystemStoppedStream", -3821, "",
     "the system stopped the stream (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3821)"},
    {"a code of the domain we do not name", -3805, "",
     "unknown error (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3805)"},
    // The system's words are kept, with the code after them: a host tells the user's own
    // stop from a failure by the parentheses, whatever language the words are in.
    {"SCStreamErrorUserStopped, with the system's words", -3817, "Stopped by user",
     "Stopped by user (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)"},
    {"SCStreamErrorUserStopped, with words that end in parentheses themselves", -3817, "Arr\u00eat\u00e9 (utilisateur)",
     "Arr\u00eat\u00e9 (utilisateur) (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)"},
    // A line break would end the status line early and leave the code on a line of its own.
    {"SCStreamErrorSystemStoppedStream, words with line breaks", -3821, "Display\nasleep\r\nnow",
     "Display asleep  now (com.apple.ScreenCaptureKit.SCStreamErrorDomain -3821)"},
};

TEST(MacosStreamError, EachCodeGivesTheReportedTextAndTheProgramsLine) {
  for (const Case& c : kCases) {
    const PlatformError error = platformErrorFrom(kDomain, c.code, c.description);
    EXPECT_EQ(error.localizedDescription, c.reportedText) << c.appleName;
    // Whatever the code, a stop while capturing ends with this line and status 11
    // (Capturer::didStopWithError, run on real processes in tests/process), and a failed
    // start with the start-capture line and status 2: the user-stopped code included,
    // since the host decides what happens after capture ends.
    EXPECT_EQ(streamStoppedLine(error.localizedDescription), std::string("ERR stream stopped: ") + c.reportedText)
        << c.appleName;
    EXPECT_EQ(startCaptureErrorLine(error.localizedDescription), std::string("ERR start capture: ") + c.reportedText)
        << c.appleName;
  }
}

TEST(MacosStreamError, OtherDomainsAreNamedNotGivenOurMeanings) {
  // -3801 in another domain is not ScreenCaptureKit's permission code.
  EXPECT_EQ(platformErrorFrom("NSOSStatusErrorDomain", -3801, "").localizedDescription,
            "unknown error (NSOSStatusErrorDomain -3801)");
  EXPECT_EQ(macos::streamErrorMeaning("NSOSStatusErrorDomain", -3801), "");
  // No error object at all (ns_error.mm passes an empty domain and code 0).
  EXPECT_EQ(platformErrorFrom("", 0, "").localizedDescription, "unknown error (0)");
  EXPECT_EQ(platformErrorFrom("NSCocoaErrorDomain", 4, "gone").localizedDescription, "gone (NSCocoaErrorDomain 4)");
}

TEST(MacosStreamError, TheDomainConstantIsScreenCaptureKits) {
  EXPECT_EQ(macos::kStreamErrorDomain, kDomain);
}

}  // namespace
