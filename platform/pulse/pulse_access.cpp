// Screen-capture access on Linux: there is no such permission. The only refusal a sound
// server can give is "Access denied" (cookie or credential check failed), and that is what
// the gate reports, so the host still gets its permission status and hint.
#include <pulse/error.h>

#include <future>

#include "platform/pulse/server/client_log.h"
#include "platform/pulse/server/server_connection.h"
#include "platform/pulse/server/sound_server_thread.h"
#include "platform/screen_capture_access.h"
#include "protocol/status_lines.h"

namespace {

// Set during static initialisation, before main() makes any thread or calls libpulse.
[[maybe_unused]] const bool kClientLogRedirected = pulse::sendClientLogToSystemLog();

}  // namespace

bool preflightScreenCaptureAccess() {
  // Blocks the calling (start-up) thread, never the sound-server thread: the answer is
  // handed over through a promise. The connection's own time limit bounds the wait.
  auto refused = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = refused->get_future();
  pulse::SoundServerThread::instance().post([refused] {
    pulse::ServerConnection::instance().whenReady([refused](const pulse::ConnectOutcome& outcome) {
      refused->set_value(outcome.errorCode == PA_ERR_ACCESS);
    });
  });
  // Any other failure (no server, time limit) is not a refusal: the content query meets
  // the same outcome and reports it as a failed start.
  return !answer.get();
}

void requestScreenCaptureAccess() {
  // Nothing to ask: access is the sound server's decision, made by its configuration.
}

std::string_view screenCaptureAccessHintLine() {
  // "Access denied" means the server's cookie or credential check, or a sandbox's portal,
  // turned us away; the macOS setting the other hint names does not exist here.
  return kSoundServerRefusedHintLine;
}
