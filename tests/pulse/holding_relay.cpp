/*
 * Relays one client's connection to a PulseAudio server over Unix sockets, on a thread of its own,
 * and can keep back what the server sends. Client bytes go to the server at once and are also
 * parsed, packet by packet, until a command to create a record stream is seen. From then on the
 * server's bytes pile up in a buffer, until release() lets them go in their original order. The
 * thread sleeps in poll, so release() and the destructor set their flag first and then ring an
 * eventfd to wake it.
 */
#include "tests/pulse/holding_relay.h"

#include <arpa/inet.h>
#include <sys/types.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pulse_test {

namespace {

// The native protocol's framing: a descriptor of five big-endian words (payload length,
// channel, two offset words, flags), then the payload. Channel all-ones marks a command
// packet, whose payload opens with a tagged 32-bit command number.
constexpr std::size_t kDescriptorBytes = 20;
constexpr std::uint32_t kPacketChannel = 0xFFFFFFFFu;
constexpr char kU32Tag = 'L';
constexpr std::uint32_t kCreateRecordStream = 5;

// The caller makes sure that four bytes exist from `at` on. The copy avoids an unaligned read, as
// `at` can be odd: the command number starts at byte 21.
std::uint32_t bigEndianWord(const std::string& bytes, std::size_t at) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return ntohl(word);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero too, so a length equal to the array's size is already
  // too long.
  if (path.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool writeAllTo(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t written = write(fd, data, bytes);
    if (written <= 0) return false;
    data += written;
    bytes -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writes to the server with our credentials attached to every message, as libpulse does
// for its own: PulseAudio admits a local client of its own user by them, and they do not
// pass through a relay by themselves.
bool writeAllWithCredentials(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    iovec part{const_cast<char*>(data), bytes};
    // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment, which a
    // plain char array doesn't promise.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{getpid(), getuid(), getgid()};
    std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
    const ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    bytes -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

HoldingRelay::HoldingRelay(std::string listenPath, std::string serverPath)
    : listenPath_(std::move(listenPath)), serverPath_(std::move(serverPath)) {
  // Without shared memory the audio itself travels through the socket, where a relay that copies
  // only bytes can carry it.
  std::ofstream(listenPath_ + ".conf") << "enable-shm = no\n";
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = addressOf(listenPath_);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 4) != 0) {
    std::abort();
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

HoldingRelay::~HoldingRelay() {
  stopping_ = true;
  const std::uint64_t ring = 1;
  if (write(wakeFd_, &ring, sizeof ring) < 0) std::abort();
  // The thread uses both descriptors, so they are closed only after it has ended.
  thread_.join();
  close(wakeFd_);
  close(listenFd_);
  unlink(listenPath_.c_str());
}

void HoldingRelay::release() {
  released_ = true;
  const std::uint64_t ring = 1;
  if (write(wakeFd_, &ring, sizeof ring) < 0) std::abort();
}

void HoldingRelay::relayFromClient(int clientFd, int serverFd) {
  char chunk[65536];
  const ssize_t got = read(clientFd, chunk, sizeof chunk);
  if (got <= 0 || !writeAllWithCredentials(serverFd, chunk, static_cast<std::size_t>(got))) {
    stopping_ = true;
    return;
  }
  fromClient_.append(chunk, static_cast<std::size_t>(got));
  while (fromClient_.size() >= kDescriptorBytes) {
    // A read can end anywhere in a packet, so an incomplete one stays for the next call: with a
    // payload of 30, nothing is parsed until 50 bytes are there.
    const std::size_t payload = bigEndianWord(fromClient_, 0);
    if (fromClient_.size() < kDescriptorBytes + payload) break;
    const bool packet = bigEndianWord(fromClient_, 4) == kPacketChannel;
    // Five bytes are the tag and the 32-bit number; a shorter payload must not be read that far.
    if (packet && payload >= 5 && fromClient_[kDescriptorBytes] == kU32Tag &&
        bigEndianWord(fromClient_, kDescriptorBytes + 1) == kCreateRecordStream) {
      holding_ = true;
    }
    fromClient_.erase(0, kDescriptorBytes + payload);
  }
}

void HoldingRelay::run() {
  pollfd waitForClient[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (poll(waitForClient, 2, -1) < 0) {
  }
  if (stopping_) return;
  const int clientFd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  const int serverFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un server = addressOf(serverPath_);
  if (clientFd < 0 || serverFd < 0 || connect(serverFd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    std::abort();
  }
  std::string held;
  while (!stopping_) {
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) {
      // Reading resets the eventfd's count; otherwise every later poll would return at once.
      std::uint64_t rings = 0;
      if (read(wakeFd_, &rings, sizeof rings) < 0) std::abort();
    }
    // The client goes before the server, so holding_ is already set when the reply to a create
    // command is read.
    if (fds[0].revents != 0) relayFromClient(clientFd, serverFd);
    if (fds[1].revents != 0) {
      char chunk[65536];
      const ssize_t got = read(serverFd, chunk, sizeof chunk);
      if (got <= 0) break;
      held.append(chunk, static_cast<std::size_t>(got));
    }
    // Checked on every wake-up, not just after server data, so that a ring from release() alone
    // sends out what was held.
    if (!holding_ || released_) {
      if (!writeAllTo(clientFd, held.data(), held.size())) break;
      held.clear();
    }
  }
  close(clientFd);
  close(serverFd);
}

}  // namespace pulse_test
