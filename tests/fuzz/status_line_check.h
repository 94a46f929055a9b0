// What the program may write to standard error while it handles one sample buffer, checked
// byte for byte: each line valid UTF-8 ending in exactly one line feed, and the lines one of
// the sequences the program defines for a buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/stream_description.h"

namespace fuzz {

struct BufferLines {
  bool ready = false;          // a READY line (the converter was rebuilt)
  bool copyFailed = false;     // "copy pcm err <status>"
  bool convertFailed = false;  // "convert err <text>"
};

// The lines written for one buffer, or an explanation of what is wrong with them.
// `description` is the buffer's stream description; a READY line must name its rate (read
// back exactly) and its channel count (1 where the description says 0).
struct LinesVerdict {
  std::optional<BufferLines> lines;
  std::string fault;
};
LinesVerdict checkBufferLines(std::string_view written, const StreamDescription& description);

bool isValidUtf8(std::string_view text);

}  // namespace fuzz
