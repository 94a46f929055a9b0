#include "platform/pulse/server/server_connection.h"

#include <cassert>
#include <utility>

namespace pulse {

ServerConnection& ServerConnection::instance() {
  static ServerConnection* const connection = new ServerConnection();  // lives with the process
  return *connection;
}

ServerConnection::ServerConnection()
    : connection_(ContextConnection::Events{
          [this](pa_context* context) { settle(ConnectOutcome{context, 0, {}}); },
          [this](int errorCode, const std::string& description, bool wasReady) {
            failed(errorCode, description, wasReady);
          }}) {}

void ServerConnection::whenReady(std::function<void(const ConnectOutcome&)> done) {
  assert(SoundServerThread::instance().isCurrent() && "the connection lives on the sound-server thread");
  if (phase_ == Phase::kReady || phase_ == Phase::kFailed) {
    done(outcome_);
    return;
  }
  waiting_.push_back(std::move(done));
  if (phase_ != Phase::kIdle) return;
  phase_ = Phase::kConnecting;
  connection_.connect();
}

void ServerConnection::onLost(std::function<void(const std::string&)> lost) { lost_ = std::move(lost); }

void ServerConnection::failed(int errorCode, const std::string& description, bool wasReady) {
  if (!wasReady) return settle(ConnectOutcome{nullptr, errorCode, description});
  phase_ = Phase::kFailed;
  outcome_ = ConnectOutcome{nullptr, errorCode, description};
  if (lost_) std::exchange(lost_, nullptr)(outcome_.description);
}

void ServerConnection::settle(ConnectOutcome outcome) {
  phase_ = outcome.context != nullptr ? Phase::kReady : Phase::kFailed;
  outcome_ = std::move(outcome);
  for (auto& done : std::exchange(waiting_, {})) done(outcome_);
}

}  // namespace pulse
