#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "data/sources/cloud/cloud_token_session.h"
#include "data/sources/config/source_kind.h"

namespace cdl::sources {

// The OAuth application of one drive kind, from the cloud service settings.
struct CloudOAuthApp {
  explicit CloudOAuthApp(SourceKind kind);

  SourceKind kind;
  QString clientId;
  QUrl authorizationEndpoint;
  // The address the service sends the browser back to after consent: a loopback listener of ours
  // (the registered custom scheme could be claimed by any program).
  QString redirectUri() const;
  QUrl token() const;
  // A client id and a token endpoint on https.
  bool configured() const;
};

// PKCE (S256) and the random values of one sign-in.
struct CloudPkce {
  QByteArray verifier;
  QByteArray challenge;
  QByteArray state;

  static CloudPkce generate();
  // base64url without padding of SHA-256(verifier).
  static QByteArray challengeOf(const QByteArray& verifier);
};

// Form fields in order, encoded as application/x-www-form-urlencoded (a space becomes "+").
using CloudForm = QList<QPair<QString, QString>>;
QByteArray encodeCloudForm(const CloudForm& form);

// Sign-in and the token endpoint. Main thread; every failure is a PluginException.
class CloudOAuth {
 public:
  // Shows the consent page (returns false when it cannot be shown). The default opens the system
  // browser.
  using Browser = std::function<bool(const QUrl&)>;
  static void setBrowser(Browser browser);

  // The first tokens of an account, or nullopt when the user gives up (declines at the service, or
  // does not come back within the sign-in's time).
  static QCoro::Task<std::optional<CloudTokens>> signIn(SourceKind kind);
  static QCoro::Task<CloudTokens> refresh(SourceKind kind, CloudTokens current);
  static QCoro::Task<CloudTokens> exchange(CloudOAuthApp app, CloudForm fields,
                                           CloudTokens previous);

  // How long a sign-in waits for the browser to come back.
  static constexpr int kSignInWaitMs = 10 * 60 * 1000;
};

}  // namespace cdl::sources
