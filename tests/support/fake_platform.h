#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/util/json.h"
#include "tests/support/fake_https_server.h"

namespace cdl::test {

// The text under key of a JSON object body; empty for anything else.
QString platformText(const Json& body, const char* key);

// One request as the fake platform received it.
struct PlatformRequest {
  QByteArray method;
  QByteArray path;                        // without the query, still encoded
  QByteArray target;                      // path and query as sent
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  Json body;                              // decoded JSON, null without a body
  QByteArray rawBody;
  QString bearer;  // the bearer token, empty without one

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

// What a route answers: a status and a JSON body (an error is {"error":{"code":...}}), or raw
// bytes.
struct PlatformAnswer {
  int status = 200;
  Json body = Json::object();
  std::optional<QByteArray> raw;
  // The body leaves this long after the head (slow answers); 0 sends it at once.
  int delayMs = 0;

  static PlatformAnswer error(int status, const QByteArray& code);
};

// One entry of a route's fault script, used for the next `times` requests of that route: how
// the answer goes out, and, with `status`, an answer of its own in place of the route's (the
// error `code`, or `body`, or `raw` bytes).
struct PlatformFault {
  enum class Delivery {
    whole,
    stallHead,  // hold the whole answer until releaseHeld
    stallBody,  // send the head and `partBytes`, hold the rest
    trickle,    // send `partBytes` every `trickleMs`
    drop,       // send the head and `partBytes`, then close the connection
  };
  Delivery delivery = Delivery::whole;
  int times = 1;
  std::optional<int> status;
  QByteArray code;
  std::optional<Json> body;
  std::optional<QByteArray> raw;
  QList<QPair<QByteArray, QByteArray>> headers;
  qsizetype partBytes = 0;
  int trickleMs = 0;

  static PlatformFault error(int status, const QByteArray& code, int times = 1) {
    PlatformFault fault;
    fault.status = status;
    fault.code = code;
    fault.times = times;
    return fault;
  }
  static PlatformFault answer(int status, Json body) {
    PlatformFault fault;
    fault.status = status;
    fault.body = std::move(body);
    return fault;
  }
  static PlatformFault held(Delivery delivery, qsizetype partBytes = 0, int trickleMs = 0) {
    PlatformFault fault;
    fault.delivery = delivery;
    fault.partBytes = partBytes;
    fault.trickleMs = trickleMs;
    return fault;
  }
};

// The platform API for tests: HTTPS on 127.0.0.1 with the test CA, a route table with a fault
// script per route, a log of every request, and state per account (accounts with e-mail codes,
// sessions, spaces, install ids, devices, device profiles, paged Connectors and services). It
// speaks only the wire: camelCase keys on space and data routes, accountId/accountPolicies on
// the account and remote-access routes. Later work adds its routes through route().
class FakePlatform : public QObject {
  Q_OBJECT
 public:
  using Route = std::function<PlatformAnswer(const PlatformRequest&)>;

  struct Session {
    QString access;
    QString refresh;
    QString subject;  // an account id, or a space id for a space session
    bool space = false;
    bool accessExpired = false;
    bool refreshUsed = false;
    bool loggedOut = false;
    QString deviceId;  // the device this session registered, empty before
    QString client;    // a test's name for the program holding it, kept across refreshes
  };
  struct Account {
    QString id;
    QString email;
    QString password;
    bool active = true;
    QString space;  // the linked sync space, empty without one
  };

  explicit FakePlatform(const TestCa& ca, QObject* parent = nullptr);
  bool listen(quint16 port = 0);
  QUrl origin() const;
  FakeHttpsServer& server() { return server_; }

  // Route table: an exact path, or (prefix = true) every path that begins with it.
  void route(const QByteArray& method, const QByteArray& path, Route route, bool prefix = false);
  void fault(const QByteArray& method, const QByteArray& path, PlatformFault fault);
  // The next request with this bearer token is answered 401 "invalid_token".
  void refuseToken(const QString& token) { refused_.insert(token); }
  // Every access token of the subject (account or space id) is expired from now on.
  void expireSession(const QString& subject);
  void releaseHeld() { server_.releaseHeld(); }

  const QList<PlatformRequest>& log() const { return log_; }
  // The requests whose route threw (answered 500 "internal_error"), with what it threw.
  const QStringList& routeFailures() const { return routeFailures_; }
  int count(const QByteArray& method, const QByteArray& path) const;
  void clearLog() { log_.clear(); }

  // State.
  QString addAccount(const QString& email, const QString& password);
  Account* account(const QString& id);
  std::optional<QString> registrationCode(const QString& email) const {
    return codes_.contains(email) ? std::optional<QString>(codes_.value(email)) : std::nullopt;
  }
  QString addSpace();  // a new space id
  // A new session of an account or a space (tokens with the space prefixes for a space).
  Session& issue(const QString& subject, bool space);
  Session* sessionByAccess(const QString& token);
  // The `client` of the session a request carried, empty for none.
  QString clientOf(const PlatformRequest& request);
  // How many requests of that client went to the path.
  int count(const QByteArray& method, const QByteArray& path, const QString& client);
  const QList<Session>& sessions() const { return sessions_; }
  void setExpiresIn(int seconds) { expiresIn_ = seconds; }
  // Connectors and services of a space, served `pageSize` at a time.
  void setResources(const QString& space, const QString& kind, Json items);
  void setPageSize(int size) { pageSize_ = size; }
  // The device profile answer of a space (merged over {accountId, deviceId}, and spaceId for an
  // account session).
  void setProfileExtra(const QString& space, Json extra) { profileExtra_[space] = extra; }
  // The Connector catalogue of a space's device profile: the profile carries "sourceCatalog"
  // {schemaVersion 1, spaceId, revision (the profile's own), items} unless the extra sets one.
  // Items in wire keys ({serviceId, connectorId, name, type, status, sourceDescriptor}).
  void setSourceCatalog(const QString& space, Json items) { sourceCatalogs_[space] = items; }
  void addConnectorCode(const QString& code, Json lookup) { connectorCodes_[code] = lookup; }
  // Devices registered per space: device id -> the registration body as sent.
  QHash<QString, Json> devices(const QString& space) const { return devices_.value(space); }
  // The key of a space as the platform knows it: the established key id, the uploaded backup
  // (wire form), the recovery version and the proof of its secret, rotations by request id.
  // The session profile (/v1/spaces/sessions/current) shows keyId, hasKeyBackup and
  // recoveryVersion.
  struct SpaceKeys {
    QString keyId;
    Json keyBackup;
    int recoveryVersion = 1;
    QString recoveryProof;
    QHash<QString, Json> rotations;  // request id -> the answer given
  };
  SpaceKeys& spaceKeys(const QString& space) { return spaceKeys_[space]; }

  // Space creation and recovery. POST /v1/spaces/create names the space "space_" + requestId
  // and keeps its keyId, keyBackup (checked: v 1, the keyId's kid, n and c), the proof (43
  // base64url characters) and recovery version 1 in spaceKeys; a create retried with the same
  // requestId answers a new session of the same space, one with another proof is refused
  // "request_conflict". POST /v1/spaces/recover checks the space's proof ("invalid_recovery_key")
  // and answers a new session of the space, with no device yet, its keyBackup and
  // recoveryVersion. POST /v1/spaces/recovery/rotate needs a device session
  // ("sync_device_required"), answers once per requestId and raises the version for a new proof.
  struct RecoveryScript {
    std::optional<QString> createdSpace;  // creates answer a session of this space instead
    bool withholdKeyBackup = false;       // recover answers carry no keyBackup
  };
  RecoveryScript& recoveryScript() { return recoveryScript_; }

 private:
  void installRecoveryRoutes();
  RecoveryScript recoveryScript_;
  QHash<QString, Session> createdSessions_;  // create request id -> its first session

 public:
  // Sync spaces: each device record (wire keys) with its role, watch group and version; the
  // space's watch groups; answers of mutation ids already seen, sent again unchanged.
  struct SyncBook {
    QHash<QString, Json> devices;  // device id -> {deviceId, role, watchGroupId, version, ...}
    Json watchGroups = Json::array();
    QHash<QString, Json> mutations;  // mutation id -> answer
    Json current = Json::object();   // merged into GET /v1/spaces/current
    int version = 0;
  };
  SyncBook& syncBook(const QString& space) { return syncBooks_[space]; }
  // Moves a device to a watch group (added to the space's groups when new).
  void setDeviceGroup(const QString& space, const QString& deviceId, const QString& group);

  // Playback data and the server clock: POST /v1/data/clock and
  // /v1/data/playback/resources/<uid>/start and /report, kept per account (the session's space,
  // else its account). A mutation id already accepted is answered as before and applied once.
  struct PlaybackWrite {
    QString mutationId;
    QByteArray path;
    Json body;  // as sent (wire keys)
  };
  // The accepted writes of the account in arrival order, each mutation id once.
  QList<PlaybackWrite> playbackWrites(const QString& account) const {
    return playback_.value(account).writes;
  }
  // Every request that carried the mutation id, in order (a resend repeats it).
  QList<Json> playbackRequests(const QString& account, const QString& mutationId) const {
    return playback_.value(account).requests.value(mutationId);
  }
  // The resource's progress as the fake keeps it ({version, sessionId, ...}), null before any.
  Json playbackCurrent(const QString& account, const QString& uid) const {
    return playback_.value(account).current.value(uid);
  }
  // Sets the resource's progress version (a write by another device).
  void setPlaybackVersion(const QString& account, const QString& uid, qint64 version);
  // Slow mode: every playback answer leaves this long after its request.
  void setPlaybackDelay(int ms) { playbackDelayMs_ = ms; }
  // Runs after a new playback write was recorded, before it is answered.
  std::function<void(const PlaybackWrite&)> onPlaybackWrite;
  // The time the clock answers; none: now.
  void setClockTime(std::optional<qint64> ms) { clockTime_ = ms; }

  // The shared catalogue: POST /v1/data/resources/batch (registrations and availability
  // items), GET and PATCH /v1/data/resources/<uid> ("version_conflict" on a stale baseVersion),
  // POST /v1/data/resources/register and /v1/data/media/register, and the playback actions
  // POST /v1/data/playback/resources/<uid>/<kind> other than start and report. Kept per
  // account like the playback data; records in wire keys.
  QHash<QString, Json> catalogResources(const QString& account) const {
    return catalog_.value(account).resources;
  }
  Json catalogResource(const QString& account, const QString& uid) const {
    return catalog_.value(account).resources.value(uid);
  }
  // Replaces a record (a write by another device).
  void setCatalogResource(const QString& account, const QString& uid, Json record) {
    catalog_[account].resources[uid] = std::move(record);
    catalog_[account].index(uid);
  }
  QHash<QString, Json> catalogMedia(const QString& account) const {
    return catalog_.value(account).media;
  }
  // Rewrites each batch answer before it leaves (answers out of order, a short answer).
  std::function<void(Json& answer)> onResourceBatch;
  // The change feed of an account (the session's space, else its account): GET
  // /v1/data/changes?cursor=&limit=[&until=] answers {items, cursor, until, hasMore}; items are
  // {kind, id, data} in wire keys, the cursor is the index after the last item sent and `until`
  // the feed's length when a pull began (sent back on its later pages).
  void addChange(const QString& account, Json item) { changes_[account].append(std::move(item)); }
  QList<Json> changes(const QString& account) const { return changes_.value(account); }
  // Every accepted write then also enters the account's feed, as the other devices of a space
  // read it: shared sources ("source"), configuration documents ("config"), resource records
  // ("resource", with a "locator" of the resource on its source when it is registered) and
  // playback progress ("progress", with "updatedAt").
  void setPublishWrites(bool on) { publishWrites_ = on; }

  // ---- Connector binding -------------------------------------------------------------------
  // A simulated Connector behind a binding code: POST
  // /v1/remote-access/account/connector-bindings/lookup answers its {name, purpose} to a signed-in
  // session, /approve books the approval with the key envelope it carried. Codes of
  // addConnectorCode answer as before; any other code 400 "invalid_challenge".
  struct SimulatedConnector {
    QString name;
    QString purpose;  // "space_key" asks for the space key
    QByteArray seed;  // its X25519 private key, which opens what it receives
    int approvals = 0;
    Json keyEnvelope;    // the last approval's "keyEnvelope", null when it carried none
    QString approvedBy;  // the space (else account) of the approving session
    QString publicKey() const;
  };
  // A Connector with a fresh X25519 seed under the code (normal form).
  SimulatedConnector& addConnector(const QString& code, const QString& name,
                                   const QString& purpose);
  SimulatedConnector* connector(const QString& code);

 private:
  void installConnectorRoutes();
  QHash<QString, SimulatedConnector> connectors_;

 private:
  void installChangeRoutes();
  void publish(const QString& account, const char* kind, const QString& id, const Json& data);
  void publishResource(const QString& account, const Json& record, bool located);
  void publishProgress(const QString& account, const Json& current);
  QHash<QString, QList<Json>> changes_;
  bool publishWrites_ = false;

 private:
  struct CatalogAccount {
    QString id;                      // the account (or space) it belongs to
    QHash<QString, Json> resources;  // resource uid -> record
    QHash<QString, Json> media;      // media uid -> record
    QHash<QString, Json> answers;    // mutation id -> answer
    // Lookups: "source\nitem" -> resource uid, metadata key -> media uid of its resources.
    QHash<QString, QString> byItem;
    QHash<QString, QString> mediaByKey;
    QString uidOf(const QString& source, const QString& item) const {
      return byItem.value(source + QLatin1Char('\n') + item);
    }
    void index(const QString& uid);
  };
  void installCatalogRoutes();
  QString catalogAccountOf(const Session& session);
  PlatformAnswer catalogBatch(const PlatformRequest& request, CatalogAccount& account);
  PlatformAnswer catalogAction(const PlatformRequest& request);
  QHash<QString, CatalogAccount> catalog_;

 public:
  // Configuration documents and shared sources, per account (the session's space, else its
  // account): PATCH /v1/data/configs/<percent-encoded id> {mutationId, baseVersion, patch,
  // writeClock} applies the patch (null removes a value), raises "version" and answers the
  // document {id, version, values}; POST /v1/data/sources/register {mutationId, sourceId, name,
  // protocol, namespace} answers the source record. A mutation id already seen gets its answer
  // again and changes nothing.
  Json configDocument(const QString& account, const QString& id) const {
    return configBooks_.value(account).documents.value(id);
  }
  void setConfigDocument(const QString& account, const QString& id, Json document) {
    configBooks_[account].documents[id] = std::move(document);
  }
  // The bodies of every PATCH of the document as received (wire keys), resends included.
  QList<Json> configPatches(const QString& account, const QString& id) const {
    return configBooks_.value(account).patches.value(id);
  }
  QHash<QString, Json> registeredSources(const QString& account) const {
    return configBooks_.value(account).sources;
  }

 private:
  struct ConfigBook {
    QHash<QString, Json> documents;  // id -> {id, version, values}
    QHash<QString, QList<Json>> patches;
    QHash<QString, Json> sources;  // source uid -> record
    QHash<QString, Json> answers;  // mutation id -> answer
  };
  void installConfigRoutes();
  QHash<QString, ConfigBook> configBooks_;

  struct PlaybackAccount {
    QList<PlaybackWrite> writes;
    QHash<QString, QList<Json>> requests;  // mutation id -> bodies as received
    QHash<QString, Json> answers;          // mutation id -> the answer it got
    QHash<QString, Json> current;          // resource uid -> progress
    QHash<QString, Json> sessions;         // session id -> session
    qint64 epochs = 0;
  };
  void installPlaybackRoutes();
  PlatformAnswer playbackWrite(const PlatformRequest& request);
  QHash<QString, PlaybackAccount> playback_;
  int playbackDelayMs_ = 0;
  std::optional<qint64> clockTime_;

  // ---- device pairing ----------------------------------------------------------------------
 public:
  // POST /v1/spaces/devices/pairings/start, claim and cancel (no session; the join secret checked
  // on claim and cancel), lookup and approve (a space session of the approving space). A start
  // retried with its request id gets its pairing again. Approve creates a named watch group and
  // the claim after it books the joining device in that group and answers a new space session
  // of the approver's space for it ({status "approved", spaceId, keyEnvelope when the approval
  // carried one}); the session registers as that device. A claim or lookup after `expiresAt`
  // answers 410 "pairing_expired".
  struct Pairing {
    QString id;
    QString code;
    QString requestId;
    QString joinSecret;
    Json start;  // the start body as sent (wire keys)
    qint64 expiresAt = 0;
    QString status = QStringLiteral("pending");  // "approved", "claimed", "cancelled"
    QString space;                               // the approver's, once approved
    QString deviceId;                            // booked for the joining device on the claim
    Json approval;                               // the approve body as sent
  };
  struct PairingBook {
    QHash<QString, Pairing> pairings;  // pairing id -> pairing
    qint64 validityMs = 300'000;
    qint64 clockOffsetMs = 0;         // moves the fake's clock of pairings
    std::optional<QString> nextCode;  // the code of the next new pairing, once
    qint64 now() const;
    Pairing* byCode(const QString& code);
  };
  PairingBook& pairings() { return pairings_; }

 private:
  void installPairingRoutes();
  PairingBook pairings_;

  struct RouteEntry {
    QByteArray method;
    QByteArray path;
    bool prefix;
    Route handler;
  };
  FakeResponse answer(const FakeRequest& request);
  void installRoutes();
  void installSyncRoutes();
  void installSpaceKeyRoutes();
  // The live session of the bearer token, or the 401 to answer.
  std::variant<Session*, PlatformAnswer> authorize(const PlatformRequest& request);
  PlatformAnswer issueAnswer(const Session& session);
  QString spaceOf(const Session& session);

  FakeHttpsServer server_;
  QList<RouteEntry> routes_;
  QHash<QByteArray, QList<PlatformFault>> faults_;  // "METHOD path"
  QSet<QString> refused_;
  QList<PlatformRequest> log_;
  QStringList routeFailures_;
  QHash<QString, Account> accounts_;
  QHash<QString, QString> codes_;
  QList<Session> sessions_;
  QSet<QString> spaces_;
  QHash<QString, QHash<QString, Json>> devices_;
  QHash<QString, SyncBook> syncBooks_;
  QHash<QString, QHash<QString, Json>> resources_;  // space -> kind -> items
  QHash<QString, Json> profileExtra_;
  QHash<QString, Json> sourceCatalogs_;
  QHash<QString, Json> connectorCodes_;
  QHash<QString, SpaceKeys> spaceKeys_;
  int expiresIn_ = 900;
  int pageSize_ = 50;
  int serial_ = 0;

  // ---- device actions, watch-group creation, a resource's progress and watch history ------
 public:
  // A watch-history point of a resource (wire keys: checkpointId, playbackEpoch, seq, ...),
  // served by GET /v1/data/playback/resources/<uid>/history in the order added.
  void addHistoryPoint(const QString& account, const QString& uid, Json point);
  // Points per history page at most (the request's `limit` still applies).
  void setHistoryPageSize(int size) { historyPageSize_ = size; }
  // A query parameter of a request target as a form decodes it ("+" is a blank).
  static QString queryParameter(const QByteArray& target, const QByteArray& name);

 private:
  struct PlaybackHistory {
    QHash<QString, QList<Json>> points;  // resource uid -> points
  };
  void installOverviewRoutes();
  // 403 "sync_device_revoked" for a data or space request of a revoked device's session,
  // restoring itself and its session routes excepted.
  std::optional<PlatformAnswer> revokedDeviceRefusal(const PlatformRequest& request,
                                                     const Session& session);
  QHash<QString, PlaybackHistory> histories_;
  int historyPageSize_ = 100;
};

}  // namespace cdl::test
