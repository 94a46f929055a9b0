// A relay on a Unix socket between one sound-server client and the server, which holds back
// everything the server sends from the moment the client asks for a record stream until the
// test releases it. So a test can make something happen on the server (a default-device
// change) at an exact point of the client's start-up: after it has read the server's state
// and asked for its stream, before it has heard that the stream is ready.
//
// The client must not negotiate shared memory (descriptors passed beside the bytes are not
// relayed): give it clientConfigEnvironment(). Made and used on the test's main thread; the
// relaying runs on a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace pulse_test {

class HoldingRelay {
 public:
  // Listens on `listenPath`; relays its first client to the server at `serverPath`.
  HoldingRelay(std::string listenPath, std::string serverPath);
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  // What a client needs besides the server's own environment: the relay as its server and
  // a client configuration without shared memory (written next to the socket).
  std::string serverVariable() const { return "PULSE_SERVER=unix:" + listenPath_; }
  std::string clientConfigVariable() const { return "PULSE_CLIENTCONFIG=" + listenPath_ + ".conf"; }

  // True once the client has asked for a record stream; the server's words are held since.
  bool holding() const { return holding_.load(); }
  // Sends on what was held, and relays freely from then on.
  void release();

 private:
  void run();
  void relayFromClient(int clientFd, int serverFd);

  const std::string listenPath_;
  const std::string serverPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;                    // an eventfd: release() and the destructor ring it
  std::atomic<bool> holding_{false};   // set by the relay thread, read by the test
  std::atomic<bool> released_{false};  // set by the test
  std::atomic<bool> stopping_{false};  // set by the destructor
  std::string fromClient_;             // relay thread: client bytes not yet parsed into packets
  std::thread thread_;
};

}  // namespace pulse_test
