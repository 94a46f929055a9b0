#include "platform/file_handle.h"

#include <cerrno>
#include <unistd.h>

FileHandle FileHandle::standardOutput() { return FileHandle(STDOUT_FILENO); }
FileHandle FileHandle::standardError() { return FileHandle(STDERR_FILENO); }

void FileHandle::writeData(const void* data, std::size_t bytes) const {
  writeAll(fd_, data, bytes, &::write);
}

std::size_t writeAll(int fd, const void* data, std::size_t bytes, WriteFunction write) {
  const auto* next = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t written = write(fd, next + done, bytes - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // A descriptor that accepts nothing will never accept the rest; retrying would spin.
      break;
    }
  }
  return done;
}
