#pragma once

#include "data/sources/config/source_kind.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace cdl {

// The OAuth tokens of one cloud-drive instance, stored as one JSON text in the secure store.
struct CloudTokens {
  QString accessToken;
  QString refreshToken;
  qint64 expiresAt = 0;  // microseconds since the epoch (UTC)

  // Any malformed text fails with PluginException authRequired. "expiresAt" is any ISO-8601
  // date-time (or, as older builds wrote it, milliseconds since the epoch).
  static CloudTokens decode(const QString& text);
  // {"accessToken","refreshToken","expiresAt"} with the instant as UTC ISO-8601: three fraction
  // digits, or six when the microseconds are not zero.
  QString encode() const;
  // Less than 120 s left.
  bool needsRefresh() const;
  bool operator==(const CloudTokens&) const = default;

  static qint64 nowMicros();
};

// The token holder of one cloud-drive instance, shared by every source object of that instance and
// revision. A refresh replaces the tokens only once the persistence action has stored them.
// Main thread.
class CloudTokenSession {
 public:
  using Persist = std::function<QCoro::Task<void>(CloudTokens)>;

  CloudTokenSession(SourceKind kind, CloudTokens tokens, Persist persist = {});
  CloudTokenSession(const CloudTokenSession&) = delete;
  CloudTokenSession& operator=(const CloudTokenSession&) = delete;

  SourceKind kind() const;
  const CloudTokens& tokens() const;
  bool closed() const;

  // The access token to use. Refreshes when less than 120 s are left, or when `force` is set and
  // `rejectedToken` is still the current token (a token already replaced is returned as it is;
  // empty names none). Concurrent callers share one refresh and its outcome. Fails with cancelled
  // once closed.
  QCoro::Task<QString> access(bool force = false, QString rejectedToken = {});

  // Stores refreshed tokens through the persistence action, then holds them; a failure of the
  // action leaves the old tokens and reaches the caller.
  QCoro::Task<void> refreshed(CloudTokens tokens);

  // Marks the session closed once and calls each close listener once.
  void close();
  // Called at close (at once when already closed); the returned function removes the listener.
  std::function<void()> onClose(std::function<void()> listener);

 private:
  struct State;
  static QCoro::Task<QString> refreshFlight(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::shared_ptr<std::map<int, std::function<void()>>> listeners_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int nextListener_ = 0;
};

}  // namespace cdl
