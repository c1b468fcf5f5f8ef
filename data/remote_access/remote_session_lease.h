#pragma once

#include "core/util/json.h"
#include "data/remote_access/remote_config.h"

#include <QCoroTask>
#include <QPointer>
#include <chrono>
#include <memory>

namespace cdl {

class RelaySubscription;

// How a managed playback session waits: the pause between "not ready" answers, how many more
// open requests follow the first, and the renewal period.
struct ManagedSessionTiming {
  std::chrono::milliseconds pollInterval{1000};
  int pollRepeats = 30;
  std::chrono::milliseconds renewInterval{40'000};
};

// One open platform-managed playback session, as the relay transport holds it while a core
// runs. Copies share the session. Main thread only.
class RemoteSessionLease {
 public:
  struct State;

  // Opens a session for the route's managed-session request through `account` (which serves
  // the whole session): polls until the platform reports it ready, at most `pollRepeats` more
  // times, then renews it periodically. Fails with RelayApiException "relay_policy_pending"
  // (503) when it never gets ready, or with the parse failure of a malformed answer; a session
  // that was opened is closed before the failure passes on.
  static QCoro::Task<RemoteSessionLease> open(QPointer<RelaySubscription> account,
                                              RemoteAccessConfig route,
                                              ManagedSessionTiming timing = {});

  // What the platform granted for this session; RemoteAccessConfig::relayOutbound takes only
  // its relay user members.
  const Json& credential() const;
  // Passes while the session is open and not expired; else throws RelayApiException
  // "session_expired" (403). Run before every reconnect.
  void check() const;
  // Ends the session: stops renewing and sends the close request without waiting. Idempotent.
  void release() const;
  bool released() const;

 private:
  explicit RemoteSessionLease(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cdl
