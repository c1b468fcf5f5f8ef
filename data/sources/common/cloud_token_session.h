#pragma once

#include "data/sources/config/source_kind.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>

namespace cdl {

// The OAuth tokens of one cloud-drive instance, stored as one JSON text in the secure store.
struct CloudTokens {
  QString accessToken;
  QString refreshToken;
  qint64 expiresAt = 0;  // milliseconds since the epoch

  // Any malformed text fails with PluginException authRequired.
  static CloudTokens decode(const QString& text);
  QString encode() const;
  bool operator==(const CloudTokens&) const = default;
};

// The token holder of one cloud-drive instance, shared by every source object of that instance and
// revision. A refresh replaces the tokens only once the persistence action has stored them.
class CloudTokenSession {
 public:
  using Persist = std::function<QCoro::Task<void>(CloudTokens)>;

  CloudTokenSession(SourceKind kind, CloudTokens tokens, Persist persist = {});
  CloudTokenSession(const CloudTokenSession&) = delete;
  CloudTokenSession& operator=(const CloudTokenSession&) = delete;

  SourceKind kind() const { return kind_; }
  const CloudTokens& tokens() const { return tokens_; }
  bool closed() const { return closed_; }

  // Stores refreshed tokens through the persistence action, then holds them; a failure of the
  // action leaves the old tokens and reaches the caller.
  QCoro::Task<void> refreshed(CloudTokens tokens);

  // Marks the session closed once and calls each close listener once.
  void close();
  // Called at close (at once when already closed); the returned function removes the listener.
  std::function<void()> onClose(std::function<void()> listener);

 private:
  SourceKind kind_;
  CloudTokens tokens_;
  Persist persist_;
  bool closed_ = false;
  std::shared_ptr<std::map<int, std::function<void()>>> listeners_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int nextListener_ = 0;
};

}  // namespace cdl
