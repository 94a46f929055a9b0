// A status line reaches stderr as exactly its bytes and a line feed, however long: up to the
// room it is put together in on the stack, in one write; past it, in pieces that no other
// status line gets between. Standard error is a pipe here, drained by a thread of the test's
// so that a line longer than the pipe holds goes through too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/status_lines.h"

namespace {

// Points descriptor 2 at a pipe until finish(), which puts the test runner's stderr back and
// returns every byte written in between.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    readFd_ = fds[0];
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    reader_ = std::thread([this] {
      char buffer[8192];
      ssize_t got = 0;
      while ((got = read(readFd_, buffer, sizeof buffer)) > 0) bytes_.append(buffer, static_cast<std::size_t>(got));
    });
  }
  ~StderrCapture() {
    if (reader_.joinable()) finish();
  }
  // The pipe's last writing end closes here, so the reader sees its end.
  std::string finish() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    reader_.join();
    close(readFd_);
    return bytes_;
  }

 private:
  int readFd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string bytes_;
};

struct LineCase {
  const char* name;
  std::string head;
  std::string tail;
  bool oneArgument;  // elog(head) alone; `tail` is empty
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// A tail that makes the whole line, line feed included, `lineBytes` long after kStreamStoppedHead.
std::string tailFilling(std::size_t lineBytes) {
  std::string tail(lineBytes - kStreamStoppedHead.size() - 1, 'x');
  for (std::size_t i = 0; i < tail.size(); i += 7) tail[i] = static_cast<char>('a' + i % 26);
  return tail;
}

class StatusLine : public testing::TestWithParam<LineCase> {};

std::size_t firstDifference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

TEST_P(StatusLine, ReachesStderrAsExactlyItsBytes) {
  const LineCase& c = GetParam();
  StderrCapture capture;
  if (c.oneArgument) {
    elog(c.head);
  } else {
    elog(c.head, c.tail);
  }
  const std::string written = capture.finish();
  const std::string expected = c.head + c.tail + "\n";
  // Compared whole rather than with EXPECT_EQ, which would print 100 kB on a failure.
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected) << "first difference at byte " << firstDifference(written, expected);
  // The stop line put together here is the one the line's text function makes.
  if (!c.oneArgument && c.head == kStreamStoppedHead) {
    EXPECT_TRUE(written == streamStoppedLine(c.tail) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StatusLine,
    testing::Values(LineCase{"OnePart", "CAPTURING", "", true},
                    LineCase{"OnePartEmpty", "", "", true},
                    LineCase{"StopLine", std::string(kStreamStoppedHead), "out of memory", false},
                    LineCase{"StopWithEmptyReason", std::string(kStreamStoppedHead), "", false},
                    LineCase{"StopWithAwkwardReason", std::string(kStreamStoppedHead),
                             "Le serveur a dit :\nnon \xE2\x80\x94 \xE6\x8B\x92\xE7\xBB\x9D  (code 7)", false},
                    LineCase{"FillsTheRoom", std::string(kStreamStoppedHead), tailFilling(kStatusLineRoom), false},
                    LineCase{"OneBytePastTheRoom", std::string(kStreamStoppedHead),
                             tailFilling(kStatusLineRoom + 1), false},
                    LineCase{"MoreThanAPipeHolds", std::string(kStreamStoppedHead), tailFilling(100000), false},
                    LineCase{"OnePartPastTheRoom", tailFilling(kStatusLineRoom + 1), "", true}),
    [](const testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

// Lines too long for the room, from several threads at once: each arrives whole, never with
// a piece of another between its own.
TEST(StatusLine, LongLinesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 20;
  constexpr std::size_t kHeadBytes = kStatusLineRoom;
  constexpr std::size_t kTailBytes = 2 * kStatusLineRoom;
  StderrCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string head(kHeadBytes, static_cast<char>('A' + t));
      const std::string tail(kTailBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) elog(head, tail);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string written = capture.finish();

  int lines = 0;
  std::string_view rest = written;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "a line without its line feed";
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ASSERT_EQ(line.size(), kHeadBytes + kTailBytes) << "line " << lines;
    const char upper = line.front();
    const char lower = static_cast<char>(upper - 'A' + 'a');
    EXPECT_EQ(line.find_first_not_of(upper), kHeadBytes) << "line " << lines;
    EXPECT_EQ(line.find_first_not_of(lower, kHeadBytes), std::string_view::npos) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

}  // namespace
