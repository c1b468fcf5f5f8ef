#pragma once

#include "core/util/json.h"
#include "data/remote_access/api_contract.h"
#include "data/remote_access/relay_device_profile.h"
#include "data/storage/sqlite_database.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

namespace platform {
class SecureStorage;
}
namespace net {
class HttpClient;
}

// What every platform client of one engine instance shares: one first-in-first-out request
// queue and the identity-change broadcast. Each window is a process of its own, so the
// process-wide instance is the engine's.
class RelayEngine : public QObject {
  Q_OBJECT
 public:
  static std::shared_ptr<RelayEngine> instance();

  // Holds the queue while it lives; its end lets the next queued call run.
  class Turn {
   public:
    Turn(std::weak_ptr<RelayEngine> engine, std::shared_ptr<QPromise<void>> done)
        : engine_(std::move(engine)), done_(std::move(done)) {}
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::weak_ptr<RelayEngine> engine_;
    std::shared_ptr<QPromise<void>> done_;
  };

  // Waits until every call queued before this one has ended. Never fails.
  static QCoro::Task<std::unique_ptr<Turn>> enter(std::shared_ptr<RelayEngine> engine);
  // Sends identityChanged from the event loop, not from inside the caller.
  void announceIdentityChange();

 signals:
  void identityChanged();

 private:
  std::shared_ptr<QPromise<void>> tail_;
};

struct RelayOptions {
  // "relay_account" (the e-mail account) or "sync_space" (a sync space's device session).
  QString ns = QStringLiteral("relay_account");
  // The platform origin; none means ServerEnvironment::origin().
  std::optional<QUrl> origin;
  // The secure credential store; none means the system's. Keys are mapped by the server
  // environment (ServerEnvironment::secureKey).
  std::shared_ptr<platform::SecureStorage> secureStorage;
  // None means the process-wide engine.
  std::shared_ptr<RelayEngine> engine;
  std::chrono::milliseconds headTimeout{20'000};
  std::chrono::milliseconds chunkTimeout{20'000};
  std::chrono::milliseconds leaseStep{200};
  int leaseAttempts = 225;
  // Called each time another instance's refresh lease makes this one wait.
  std::function<void()> onLeaseBusy;
  // The device's registration fields (name, platform, and model, os_version, app_version when
  // known); none gives {name "Cinderlux windows", platform "windows"}.
  std::function<QCoro::Task<Json>()> registration;
  // Checks the Connector catalogue of a fetched device profile (DiscoveredSource::checkCatalog,
  // which lives above this folder); none leaves it to whoever reads the catalogue.
  RelayCatalogCheck checkCatalog;
  // Prefixes of sync-space tokens; empty means the build settings of the server environment.
  QString spaceAccessPrefix;
  QString spaceRefreshPrefix;
};

// The client of one settings namespace of the platform API. Every instance re-reads the shared
// settings (session, install id, refresh lease) before it decides, so any number of instances in
// any number of processes act on one session. Main thread only.
class RelaySubscription : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxResponseBytes = 1'048'576;

  // `database` outlives the client and every call it started: a token refresh under way
  // finishes (stores the new session, releases the lease) also when the client is destroyed
  // meanwhile, because the platform has already spent the old refresh token.
  explicit RelaySubscription(sql::Database& database, RelayOptions options = {});
  ~RelaySubscription() override;

  void close();
  const QString& ns() const { return options_.ns; }
  const QString& owner() const { return owner_; }
  std::shared_ptr<RelayEngine> engine() const { return engine_; }

  // The stored install id of this namespace, made (32 hexadecimal digits) when missing or
  // malformed. It survives sign-out.
  QString installId();
  static QString operationId() { return relayRandomId(); }

  // One exchange with the platform: no queue, no session handling. Network failures and
  // time-outs pass unchanged; a body over 1 MiB throws FormatError("Relay response too large");
  // an answer that is not a JSON object with a 2xx status throws RelayApiException.
  QCoro::Task<Json> request(QString path, QByteArray method = "GET",
                            std::optional<Json> body = std::nullopt,
                            std::optional<QString> token = std::nullopt);
  QCoro::Task<Json> authenticated(QString path, QByteArray method = "GET",
                                  std::optional<Json> body = std::nullopt,
                                  std::optional<QString> expectedAccount = std::nullopt);

  // Sessions -------------------------------------------------------------------------------
  // Re-reads the stored session into memory (synchronous).
  void load();
  // The same with the connection's data version and total changes just asked by the caller, so
  // that clients of one connection loaded together ask the database once.
  void load(int64_t dataVersion, int64_t changes);
  // The caller's own writes through this connection, from `before` to `after` total changes, did
  // not touch the settings: what load() read at `before` still holds at `after`.
  void keepLoaded(int64_t before, int64_t after) {
    if (loaded_ && loaded_->changes == before) loaded_->changes = after;
  }
  // While set, load() takes this for the connection's data version instead of asking: a caller
  // that has just asked sets it for the synchronous checks of one request up to its send, and
  // clears it when the request first waits (its later checks ask again).
  void assumeDataVersion(std::optional<int64_t> version) { assumedVersion_ = version; }
  const std::optional<Json>& session() const { return session_; }
  std::optional<QString> userId() const;
  std::optional<QString> email() const;
  std::optional<QString> syncSpaceId() const;
  std::optional<QString> identity() const;
  bool freshSession() const;
  bool matchesIdentity(const QString& id) const;

  // The access token, refreshed first when it ends within 30 s. Throws RelayApiException
  // "login_required" without a session and RelayStateError "account_changed" when the session
  // does not match the expected account.
  QCoro::Task<QString> accountToken(std::optional<QString> expectedAccount);
  QCoro::Task<void> refreshSession(std::optional<QString> expectedAccount);
  // Runs `action` between BEGIN IMMEDIATE and COMMIT (ROLLBACK and rethrow on error).
  void refreshTransaction(const std::function<void()>& action);
  // Stores the session (tokens to the secure store, the rest with refreshDigest to the
  // settings), or signed out; announces an identity change.
  QCoro::Task<void> save(std::optional<Json> session);
  QCoro::Task<void> adoptSpaceSession(Json map);
  // Throws FormatError "Invalid sync space session" unless the map is a sync-space session
  // this client can adopt; changes nothing.
  void checkSpaceSession(const Json& map) const;
  QCoro::Task<void> rememberSyncSpace(QString spaceId, QString expectedAccount,
                                      bool activate = false);
  QCoro::Task<Json> requestAccount(QString path, std::optional<QString> expectedAccount,
                                   QByteArray method = "GET",
                                   std::optional<Json> body = std::nullopt);
  // requestAccount of a data or space route with a body already encoded by wireBody (made
  // where its data is, off this thread).
  // With `checkAfter` false the caller checks the account after the answer itself.
  QCoro::Task<Json> requestAccountWire(QString path, std::optional<QString> expectedAccount,
                                       QByteArray method, QByteArray wire,
                                       bool checkAfter = true);
  // A request body as it goes on the wire to `path`: the platform's names, compact JSON. Pure,
  // so any thread may make it.
  static QByteArray wireBody(const Json& body, const QString& path);
  QCoro::Task<void> logout();

  // Routes ---------------------------------------------------------------------------------
  QCoro::Task<void> login(QString email, QString password);
  QCoro::Task<void> requestRegistration(QString email);
  QCoro::Task<void> completeRegistration(QString email, QString code, QString password);
  QCoro::Task<Json> linkSpaceAccount(QPointer<RelaySubscription> spaceClient,
                                     std::optional<QString> expectedAccount);
  QCoro::Task<Json> requestSpacePublic(QString route, Json body);
  // "connectors" or "services": every item, page after page, until no cursor is left or at
  // least 1000 were gathered. A JSON array.
  QCoro::Task<Json> spaceResources(QString kind, QString expectedAccount);
  // The device profile, parsed with RelayDeviceProfile::parse; registers the device first when
  // the platform asks for it.
  QCoro::Task<RelayDeviceProfile> fetchProfile();
  QCoro::Task<Json> playbackSession(QString spaceId, Json body,
                                    std::optional<QString> sessionId = std::nullopt);
  QCoro::Task<Json> connectorBinding(QString code, std::optional<QString> expectedAccount,
                                     bool approve = false,
                                     std::optional<Json> keyEnvelope = std::nullopt);

 private:
  struct Tokens {
    QString access;
    QString refresh;
  };
  enum class HeldRefresh { done, retry };

  // The secure-store key of this namespace's tokens, as the store sees it.
  QString secureKey() const;
  Json readRecord();
  std::optional<QString> storedDigest();
  QCoro::Task<std::optional<Tokens>> tokensOf(Json record);
  QCoro::Task<void> movePlainRecord();
  // request() on `outliving` when given: a client whose requests this client's destruction
  // does not abort.
  // Bodies from here on are encoded (wireBody).
  QCoro::Task<Json> requestVia(std::shared_ptr<net::HttpClient> outliving, QString path,
                               QByteArray method, std::optional<QByteArray> body,
                               std::optional<QString> token);
  QCoro::Task<Json> exchange(std::shared_ptr<net::HttpClient> outliving, QString path,
                             QByteArray method, std::optional<QByteArray> bytes,
                             std::optional<QString> token);
  // The queued token, the exchange, and the account checked again after it.
  QCoro::Task<Json> accountExchange(QString path, std::optional<QString> expectedAccount,
                                    QByteArray method, std::optional<QByteArray> wire,
                                    bool checkAfter = true);
  QCoro::Task<HeldRefresh> refreshHeld(QString refresh, QString digest,
                                       std::optional<QString> expectedAccount);
  bool takeLease(const QString& digest);
  void releaseLease(const QString& digest);
  void checkExpected(const std::optional<QString>& expectedAccount) const;
  QCoro::Task<Json> currentAccount(QString path, std::optional<QString> expectedAccount,
                                   QByteArray method, std::optional<Json> body);
  QCoro::Task<QString> queuedToken(std::optional<QString> expectedAccount);
  QCoro::Task<Json> profileExchange();
  QCoro::Task<RelayDeviceProfile> fetchProfileQueued();

  sql::Database& db_;
  RelayOptions options_;
  std::shared_ptr<RelayEngine> engine_;
  std::shared_ptr<platform::SecureStorage> secure_;
  net::HttpClient* http_;
  // The refresh's own connection, which outlives this client while a refresh is under way.
  std::shared_ptr<net::HttpClient> refreshHttp_;
  QString owner_;
  std::optional<Json> session_;
  // What load() read, and the database's state then: an unchanged database is not read again.
  struct LoadedSession {
    int64_t dataVersion = 0;
    int64_t changes = 0;
    std::optional<Json> session;
  };
  std::optional<LoadedSession> loaded_;
  std::optional<int64_t> assumedVersion_;
  std::optional<Json> readSession();
};

// The expiry time as stored: UTC ISO-8601 with milliseconds and "Z".
QString relayExpiryText(const QDateTime& when);
// A stored expiry; a text without a zone reads as local time. Invalid when it does not parse.
QDateTime relayExpiryTime(const QString& text);

}  // namespace cdl
