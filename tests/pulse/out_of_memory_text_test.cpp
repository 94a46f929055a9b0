// The out-of-memory reason travels as a std::string (the follower's stop, the core's
// connectionLost) from a handler that must not throw: if making that string took the heap,
// running out of memory would end in an abort instead of its status line. So it must fit
// in the string object itself, on every library the program is built with.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "platform/pulse/server/without_unwinding.h"
#include "tests/pulse/failing_allocator.h"

namespace pulse {
namespace {

struct TextCase {
  const char* name;
  const char* text;
  bool madeWithoutTheHeap;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class ReasonWithoutMemory : public testing::TestWithParam<TextCase> {};

TEST_P(ReasonWithoutMemory, IsMadeOnlyIfItFitsInTheStringItself) {
  const TextCase& c = GetParam();
  // Kept past the failing block and compared there, so the string escapes and no compiler
  // may leave its allocation out.
  std::optional<std::string> text;
  {
    failing_allocator::Failing failing;
    try {
      text.emplace(c.text);
    } catch (const std::bad_alloc&) {
    }
  }
  EXPECT_EQ(text.has_value(), c.madeWithoutTheHeap) << c.text;
  if (text) {
    EXPECT_EQ(*text, c.text);
  }
}

// The second row shows that the allocator does fail here: a reason the length of a server's
// longer words needs the heap.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReasonWithoutMemory,
    testing::Values(TextCase{"OutOfMemory", kOutOfMemoryText, true},
                    TextCase{"ServerWords", "Connection terminated by the sound server at last", false}),
    [](const testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pulse
