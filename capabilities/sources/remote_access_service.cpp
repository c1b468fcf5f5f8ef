/*
 * Keeps the device profile that the platform issues for the active account and turns it into
 * routes, discovered sources and the transport's network policy. load() restores the stored
 * profile, startSubscription() then refreshes it on a timer, and a change of identity drops it and
 * fetches anew. Whenever profile_ changes in a refresh or an identity change, configureTransport()
 * and changed() follow so that transport and listeners catch up. The coroutines share profile_,
 * lastError_ and disposed_ on one thread, so after a wait they check that the service still exists
 * before touching its members.
 */
#include "capabilities/sources/remote_access_service.h"

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/async/signal_wait.h"
#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/storage/server_environment.h"
#include "data/sync/connector_secrets.h"
#include "platform/secure_store/secure_storage.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QSslSocket>
#include <stdexcept>

namespace cdl {

namespace {

constexpr int kProbeBatch = 4;
constexpr std::chrono::milliseconds kProbeStepLimit{4000};

const QString kServiceNamespace = QStringLiteral("remote_access");

QCoro::Task<void> withoutFailure(QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // Background refreshes ignore their failure; lastError keeps the code.
  }
}

// The space id wins over the user id. None means that the client has neither, which
// currentIdentity() writes as "null".
std::optional<QString> identityIdOf(RelaySubscription& client) {
  if (auto space = client.syncSpaceId()) return space;
  return client.userId();
}

// A missing key, a value that is not a string and a non-object all read as an empty string, so
// callers test for emptiness instead of catching.
QString serviceJsonText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// The profile as stored: the object without the credential's uuid.
Json withoutUuid(Json profile) {
  // The parameter is a copy: the caller's profile keeps its uuid, which restoreProfile() relies on
  // when it parses the same object afterwards.
  const auto credential = profile.find("credential");
  if (credential != profile.end() && credential->is_object()) credential->erase("uuid");
  return profile;
}

// The process-wide transport may call its opener after the service is destroyed. The guarded
// pointer turns that into an exception in the task instead of a call on a dead object.
QCoro::Task<RemoteSessionLease> openThrough(QPointer<RemoteAccessService> service,
                                            RemoteAccessConfig route) {
  if (!service) throw std::logic_error("Managed session transport unavailable");
  QCoro::Task<RemoteSessionLease> opening = service->openManagedSession(std::move(route));
  RemoteSessionLease lease = co_await std::move(opening);
  co_return lease;
}

QCoro::Task<std::optional<int>> measureNode(RelayNodeProbe probe, Json node) {
  try {
    QCoro::Task<std::chrono::microseconds> probing = probe(std::move(node));
    const std::chrono::microseconds elapsed = co_await std::move(probing);
    // Whole milliseconds, rounded down: 12,900 microseconds give 12.
    co_return int(elapsed.count() / 1000);
  } catch (const std::exception&) {
    // A failed probe becomes a result without a value, so one unreachable node does not end the
    // test of the others.
    co_return std::nullopt;
  }
}

// Waits until the socket reaches `success`, fails, or the limit passes.
template <typename Signal>
QCoro::Task<bool> socketReached(QSslSocket* socket, Signal success,
                                std::chrono::milliseconds limit) {
  // Several signals can settle the same wait, such as an error followed by disconnected. The first
  // one decides and settle() ignores the rest, since a finished promise must not be finished
  // again.
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  QFuture<bool> future = promise->future();
  auto settle = [promise](bool ok) {
    if (promise->future().isFinished()) return;
    promise->addResult(ok);
    promise->finish();
  };
  // Context of all the connections and of the timer. It is destroyed with the coroutine's frame,
  // which drops them, so the wait for the connection leaves nothing behind that could disturb the
  // wait for the handshake.
  auto watch = std::make_unique<QObject>();
  QObject::connect(socket, success, watch.get(), [settle] { settle(true); });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, watch.get(),
                   [settle] { settle(false); });
  QObject::connect(socket, &QAbstractSocket::disconnected, watch.get(),
                   [settle] { settle(false); });
  QTimer::singleShot(limit, watch.get(), [settle] { settle(false); });
  QCoro::Task<bool> waiting = awaitFuture(future);
  const bool ok = co_await std::move(waiting);
  co_return ok;
}

}  // namespace

QCoro::Task<std::chrono::microseconds> probeRelayNode(Json node) {
  return probeRelayNodeWithin(std::move(node), kProbeStepLimit);
}

QCoro::Task<std::chrono::microseconds> probeRelayNodeWithin(Json node,
                                                            std::chrono::milliseconds stepLimit) {
  const QString host = serviceJsonText(node, "host");
  // A port that is missing or not an integer becomes 0 and fails the range check below; the string
  // "443" is therefore refused too.
  const int port = node.is_object() && node.value("port", Json()).is_number_integer()
                       ? node["port"].get<int>()
                       : 0;
  const QString serverName = serviceJsonText(node, "tlsServerName");
  if (host.isEmpty() || port < 1 || port > 65535) throw std::runtime_error("invalid relay node");
  QElapsedTimer clock;
  clock.start();
  auto socket = std::make_unique<QSslSocket>();
  socket->setProxy(QNetworkProxy::NoProxy);
  socket->setPeerVerifyMode(QSslSocket::VerifyPeer);
  // The certificate is checked against this name, not against the address dialled, so a node whose
  // host differs from its certificate's name must carry tlsServerName.
  socket->setPeerVerifyName(serverName.isEmpty() ? host : serverName);
  QSslSocket* raw = socket.get();
  raw->connectToHost(host, quint16(port));
  QCoro::Task<bool> connecting = socketReached(raw, &QAbstractSocket::connected, stepLimit);
  if (!co_await std::move(connecting)) {
    raw->abort();
    throw std::runtime_error("relay node unreachable");
  }
  raw->startClientEncryption();
  QCoro::Task<bool> handshaking = socketReached(raw, &QSslSocket::encrypted, stepLimit);
  const bool encrypted = co_await std::move(handshaking);
  // Read before the abort so that closing is not counted. The clock has run since before
  // connectToHost, so looking up the host name is included: 25,400,000 ns become 25,400
  // microseconds, which measureNode() reports as 25 ms.
  const auto elapsed = std::chrono::microseconds(clock.nsecsElapsed() / 1000);
  raw->abort();
  if (!encrypted) throw std::runtime_error("relay node handshake failed");
  co_return elapsed;
}

SourceRemoteAccessFactory remoteAccessServiceFactory(RemoteAccessServiceOptions options) {
  return
      [options](SourceConfigurationService& configuration) -> std::shared_ptr<SourceRemoteAccess> {
        // The service keeps a reference to this database, so the configuration service's database
        // must outlive it. The options are copied for each service, while a secure store or engine
        // given in them is shared.
        return std::make_shared<RemoteAccessService>(configuration.database(), options);
      };
}

// secure_ is chosen from options_, so options_ must stay declared before secure_ in the class.
RemoteAccessService::RemoteAccessService(sql::Database& database,
                                         RemoteAccessServiceOptions options, QObject* parent)
    : QObject(parent),
      db_(database),
      options_(std::move(options)),
      secure_(options_.secureStorage ? options_.secureStorage : platform::systemSecureStorage()) {
  // The two clients differ in their namespace alone, which keeps the email account and the sync
  // space apart while they use the same origin and secure store.
  auto clientOptions = [this](const QString& ns) {
    RelayOptions relay;
    relay.ns = ns;
    relay.origin = options_.origin;
    relay.secureStorage = secure_;
    relay.engine = options_.engine;
    relay.checkCatalog = &DiscoveredSource::checkCatalog;
    return relay;
  };
  emailAccount_ =
      std::make_unique<RelaySubscription>(db_, clientOptions(QStringLiteral("relay_account")));
  spaceAccount_ =
      std::make_unique<RelaySubscription>(db_, clientOptions(QStringLiteral("sync_space")));
  const std::shared_ptr<RelayEngine> engine = spaceAccount_->engine();
  // The signal cannot wait for a coroutine, so the work is detached, and its failure is swallowed
  // because nobody is there to receive it.
  identitySubscription_ = connect(engine.get(), &RelayEngine::identityChanged, this, [this] {
    detach(withoutFailure(onIdentityChanged()), QStringLiteral("remote access identity"));
  });
  ConfigurationDatabase::initialize(db_);
}

RemoteAccessService::~RemoteAccessService() { disconnect(identitySubscription_); }

QString RemoteAccessService::credentialKey() const {
  return ServerEnvironment::secureKey(QStringLiteral("remote_access.credential"));
}

// ---- account and identity ----------------------------------------------------------------------

RelaySubscription& RemoteAccessService::account() {
  // A space session wins, then the stored choice "space". Failing both, the email client is taken
  // when the database records a remote space id, and the space client otherwise. The answer can
  // change between two calls, so code that waits must compare it again, as doRefresh() does.
  spaceAccount_->load();
  if (spaceAccount_->session()) return *spaceAccount_;
  const Json identity =
      ConfigurationDatabase::readSetting(db_, kServiceNamespace, QStringLiteral("identity"));
  if (identity.is_string() && identity.get<std::string>() == "space") return *spaceAccount_;
  emailAccount_->load();
  if (ConfigurationDatabase::remoteSpaceId(db_)) return *emailAccount_;
  return *spaceAccount_;
}

QString RemoteAccessService::currentIdentity() {
  RelaySubscription& client = account();
  // The namespace is part of the identity, so moving between the two clients counts as a change
  // even if their ids are equal. A space client without any id gives "sync_space:null".
  return client.ns() + QLatin1Char(':') + identityIdOf(client).value_or(QStringLiteral("null"));
}

bool RemoteAccessService::signedIn() { return account().session().has_value(); }

RemoteAccessView RemoteAccessService::view() {
  RelaySubscription& client = account();
  RemoteAccessView view;
  view.signedIn = client.session().has_value();
  view.syncSpaceId = client.syncSpaceId();
  view.clientUserId = client.userId();
  view.profile = profile_;
  return view;
}

// ---- network and routes
// --------------------------------------------------------------------------

std::optional<Json> RemoteAccessService::activeNode() const {
  if (!profile_) return std::nullopt;
  return profile_->activeNode();
}

bool RemoteAccessService::followsConnector() const {
  return profile_ && profile_->activeNodeId().has_value();
}

RemoteNetwork RemoteAccessService::network() {
  RelaySubscription& client = account();
  const std::optional<Json> node = activeNode();
  // A profile issued for another space must not lend its node or credential to the present
  // account, hence the comparison of the space id with the profile's user id.
  if (!profile_ || !client.session() || client.syncSpaceId() != profile_->userId() || !node)
    return storedNetwork_;
  RemoteNetwork platform;
  OrderedJson tls = OrderedJson::object();
  tls["enabled"] = true;
  tls["server_name"] = OrderedJson(node->value("tlsServerName", Json()));
  OrderedJson outbound = OrderedJson::object();
  outbound["type"] = "vless";
  outbound["server"] = OrderedJson(node->value("host", Json()));
  outbound["server_port"] = OrderedJson(node->value("port", Json()));
  outbound["tls"] = tls;
  platform.outbound = outbound;
  platform.credential = OrderedJson{{"uuid", toStd(profile_->uuid())}};
  platform.proxies = profile_->services();
  // The profile supplies the node, the credential and the services; probing and reconnecting keep
  // the timings that load() read from the settings.
  platform.probeTimeoutMs = storedNetwork_.probeTimeoutMs;
  platform.stabilitySeconds = storedNetwork_.stabilitySeconds;
  platform.reconnectAttempts = storedNetwork_.reconnectAttempts;
  platform.reconnectDelayMs = storedNetwork_.reconnectDelayMs;
  platform.allowCellular = true;
  return platform;
}

std::optional<RemoteAccessConfig> RemoteAccessService::routeFor(const SourceRemote& remote) {
  return view().routeFor(remote);
}

bool RemoteAccessService::ownsSource(const std::optional<SourceRemote>& remote) {
  return view().ownsSource(remote);
}

bool RemoteAccessService::sourceAuthorized(const SourceRemote& remote) {
  return view().sourceAuthorized(remote);
}

QList<DiscoveredSource> RemoteAccessService::discoveredSources() {
  try {
    // The view is built from the present profile on each call, here and in catalogError(), so the
    // list and its error cannot drift apart.
    return view().discoveredSources();
  } catch (const FormatError&) {
    return {};  // catalogError() says why
  }
}

std::optional<QString> RemoteAccessService::catalogError() {
  try {
    (void)view().discoveredSources();
  } catch (const FormatError& e) {
    return e.message();
  }
  return std::nullopt;
}

bool RemoteAccessService::isSourceHidden(const DiscoveredSource& source) {
  return isDiscoveredSourceHidden(db_, source);
}

QCoro::Task<void> RemoteAccessService::setSourceHidden(DiscoveredSource source, bool hidden) {
  // Written before the notice, so a listener that asks isSourceHidden() in its callback reads the
  // new value.
  setDiscoveredSourceHidden(db_, source, hidden);
  changed();
  co_return;
}

bool RemoteAccessService::profileValid() { return profile_ && profile_->valid(); }

QCoro::Task<std::optional<QString>> RemoteAccessService::openConnectorSecret(
    DiscoveredSource source) {
  QCoro::Task<std::optional<QString>> opening =
      openStoredConnectorSecret(db_, SystemSourceSecureStore(secure_), std::move(source));
  const std::optional<QString> secret = co_await std::move(opening);
  co_return secret;
}

// ---- stored profile
// ------------------------------------------------------------------------------

QCoro::Task<void> RemoteAccessService::storeProfile(RelayDeviceProfile profile) {
  // The credential goes to the secure store first, so that a stored profile always has one.
  QCoro::Task<void> writing = secure_->write(credentialKey(), profile.uuid());
  co_await std::move(writing);
  ConfigurationDatabase::writeSetting(db_, kServiceNamespace, QStringLiteral("profile"),
                                      withoutUuid(profile.raw()));
}

QCoro::Task<void> RemoteAccessService::clearStoredProfile() {
  // The reverse order of storeProfile(): if removing the credential fails, what remains is a
  // credential without a profile, and restoreProfile() stops at the missing profile.
  ConfigurationDatabase::writeSetting(db_, kServiceNamespace, QStringLiteral("profile"), nullptr);
  QCoro::Task<void> removing = secure_->remove(credentialKey());
  co_await std::move(removing);
}

// Fills profile_ from the settings and the secure store. Any early exit leaves profile_ as it was,
// and the next refresh can still fetch one.
QCoro::Task<void> RemoteAccessService::restoreProfile() {
  QPointer self(this);
  try {
    Json stored =
        ConfigurationDatabase::readSetting(db_, kServiceNamespace, QStringLiteral("profile"));
    if (!stored.is_object()) co_return;
    const auto credential = stored.find("credential");
    if (credential == stored.end() || !credential->is_object()) co_return;
    const auto plain = credential->find("uuid");
    if (plain != credential->end() && plain->is_string()) {
      // An older form kept the uuid in the settings: move it to the secure store once.
      QCoro::Task<void> moving =
          secure_->write(credentialKey(), fromStd(plain->get<std::string>()));
      co_await std::move(moving);
      if (!self) co_return;
      // Reached once the secure store has taken the uuid. If that write throws, the setting keeps
      // its uuid and the move is tried again at the next restore.
      ConfigurationDatabase::writeSetting(db_, kServiceNamespace, QStringLiteral("profile"),
                                          withoutUuid(stored));
    } else {
      QCoro::Task<std::optional<QString>> reading = secure_->read(credentialKey());
      const std::optional<QString> uuid = co_await std::move(reading);
      if (!self || !uuid) co_return;
      // Put back in memory only, so that parse() sees the profile in the same form as one that was
      // fetched.
      stored["credential"]["uuid"] = toStd(*uuid);
    }
    RelaySubscription& client = account();
    if (!client.session()) co_return;
    // The space id is preferred and the user id stands in for it. A profile with neither gives an
    // empty string, which is not the same as none, so it does not match a client without a space
    // id.
    const std::optional<QString> space =
        stored.contains("spaceId") && stored["spaceId"].is_string()
            ? std::optional<QString>(serviceJsonText(stored, "spaceId"))
            : std::optional<QString>(serviceJsonText(stored, "userId"));
    if (space != client.syncSpaceId()) co_return;
    profile_ = std::make_shared<const RelayDeviceProfile>(
        RelayDeviceProfile::parse(stored, &DiscoveredSource::checkCatalog));
  } catch (const std::exception&) {
    // A bad or foreign stored profile gives none.
  }
}

// ---- load and transport
// --------------------------------------------------------------------------

QCoro::Task<void> RemoteAccessService::load() {
  if (loaded_) co_return;
  QPointer self(this);
  Json stored;
  try {
    stored = ConfigurationDatabase::readSetting(db_, kServiceNamespace, QStringLiteral("network"));
  } catch (const std::exception&) {
    // An unreadable setting counts as a missing one, and storedNetwork_ keeps its initial values.
    stored = nullptr;
  }
  if (stored.is_object()) {
    try {
      const RemoteNetwork parsed = RemoteNetwork::fromJson(stored);
      // Just the four timing values are carried over. An outbound, credential or proxy list in the
      // stored network is left behind, because those come from the profile.
      RemoteNetwork policy;
      policy.probeTimeoutMs = parsed.probeTimeoutMs;
      policy.stabilitySeconds = parsed.stabilitySeconds;
      policy.reconnectAttempts = parsed.reconnectAttempts;
      policy.reconnectDelayMs = parsed.reconnectDelayMs;
      storedNetwork_ = policy;
    } catch (const std::exception&) {
      storedNetwork_ = RemoteNetwork::builtIn();
    }
  }
  account().load();
  QCoro::Task<void> restoring = restoreProfile();
  co_await std::move(restoring);
  if (!self) co_return;
  configureTransport();
  // Remembered so that a later identityChanged signal for this same identity does not make
  // onIdentityChanged() throw away the profile just restored.
  knownIdentity_ = currentIdentity();
  loaded_ = true;
}

// network() is evaluated at this moment, so a new or dropped profile_ reaches the transport's
// policy through another call of this method.
void RemoteAccessService::configureTransport() {
  QPointer<RemoteAccessService> self(this);
  const std::shared_ptr<RemoteTransport> transport = remoteTransport();
  transport->setManagedSessionOpener(
      [self](RemoteAccessConfig route) { return openThrough(self, std::move(route)); });
  transport->configurePolicy(network().runtimePolicy());
}

void RemoteAccessService::changed() {
  if (onChanged_ && !disposed_) onChanged_();
}

void RemoteAccessService::stopTimer() { refreshTimer_.reset(); }

QCoro::Task<RemoteSessionLease> RemoteAccessService::openManagedSession(RemoteAccessConfig route) {
  // The account is picked when a session is opened, not when the opener was installed, so a change
  // of account in between is respected.
  QPointer<RelaySubscription> client(&account());
  QCoro::Task<RemoteSessionLease> opening =
      RemoteSessionLease::open(client, std::move(route), options_.sessionTiming);
  RemoteSessionLease lease = co_await std::move(opening);
  co_return lease;
}

// ---- refresh
// -------------------------------------------------------------------------------------

QCoro::Task<void> RemoteAccessService::refreshPlatform() {
  // The constant key makes all refreshes one flight: a caller that arrives during a refresh joins
  // it and shares its outcome, including its exception.
  const SingleFlight<int, void>::Start start = [this]() { return doRefresh(); };
  return refreshing_.run(0, start);
}

QCoro::Task<void> RemoteAccessService::doRefresh() {
  QPointer self(this);
  RelaySubscription* client = &account();
  // Compared again after the fetch to notice that the identity changed while the request was under
  // way.
  const std::optional<QString> remembered = identityIdOf(*client);
  std::exception_ptr failure;
  try {
    client->load();
    // Being signed out is not a failure: the profile, its stored copy, the error and the timer go,
    // and the transport is still reconfigured below.
    if (!client->session()) {
      profile_.reset();
      lastError_.reset();
      stopTimer();
      QCoro::Task<void> clearing = clearStoredProfile();
      co_await std::move(clearing);
    } else {
      // Dropped before the fetch, so that the revision check further down does not measure the new
      // space's profile against the old one's.
      if (profile_ && profile_->userId() != client->syncSpaceId()) {
        profile_.reset();
        QCoro::Task<void> clearing = clearStoredProfile();
        co_await std::move(clearing);
        if (!self) co_return;
      }
      QCoro::Task<RelayDeviceProfile> fetching = client->fetchProfile();
      RelayDeviceProfile fetched = co_await std::move(fetching);
      if (!self) co_return;
      // Another account or space took over meanwhile: the answer belongs to nobody here.
      const bool stale = disposed_ || &account() != client || identityIdOf(*client) != remembered;
      if (!stale) {
        // The revision may stay or grow but not fall. With revision 7 held, an answer with 7 or 8
        // is accepted, so an unchanged profile passes each periodic refresh, while 6 is refused
        // and the held profile stays.
        if (profile_ &&
            (fetched.userId() != profile_->userId() || fetched.deviceId() != profile_->deviceId() ||
             fetched.revision() < profile_->revision()))
          throw FormatError(QStringLiteral("Invalid Relay profile revision or lease"));
        // Set before it is stored. If storing then fails, the new profile is still used in memory,
        // while lastError_ reports the failure.
        profile_ = std::make_shared<const RelayDeviceProfile>(fetched);
        lastError_.reset();
        QCoro::Task<void> storing = storeProfile(fetched);
        co_await std::move(storing);
        if (!self) co_return;
      }
    }
  } catch (...) {
    // A coroutine cannot co_await inside a catch block, and the cleanup after a failure has to
    // wait for the secure store, so the exception is kept and handled below.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    QString code = QStringLiteral("profile_unavailable");
    try {
      std::rethrow_exception(failure);
    } catch (const RelayApiException& e) {
      code = e.code();
    } catch (const std::exception&) {
    }
    lastError_ = code;
    // These codes mean that the platform no longer accepts this device or session, so the profile
    // must go. After other failures, such as a lost connection, the held profile stays in use
    // while a session exists.
    const bool revoked = code == QLatin1String("relay_device_revoked") ||
                         code == QLatin1String("sync_device_revoked") ||
                         code == QLatin1String("unauthorized");
    if (revoked || !account().session()) {
      profile_.reset();
      stopTimer();
      QCoro::Task<void> clearing = clearStoredProfile();
      co_await std::move(clearing);
      if (!self) co_return;
    }
  }
  if (!disposed_) {
    configureTransport();
    changed();
  }
  // Rethrown last, so that the transport and the listeners are up to date, with lastError_ set,
  // before the caller sees the exception.
  if (failure) std::rethrow_exception(failure);
}

void RemoteAccessService::startSubscription() {
  // The timer's existence marks the subscription as running, so a second call does nothing until
  // stopTimer() has removed it.
  if (disposed_ || refreshTimer_) return;
  if (!account().session()) return;
  refreshTimer_ = std::make_unique<QTimer>();
  refreshTimer_->setInterval(options_.refreshInterval);
  connect(refreshTimer_.get(), &QTimer::timeout, this, [this] {
    detach(withoutFailure(refreshPlatform()), QStringLiteral("remote access refresh"));
  });
  refreshTimer_->start();
  // The first refresh starts now rather than after a full interval, which is 30 seconds by
  // default.
  detach(withoutFailure(refreshPlatform()), QStringLiteral("remote access refresh"));
}

QCoro::Task<void> RemoteAccessService::onIdentityChanged() {
  if (disposed_) co_return;
  QPointer self(this);
  const QString identity = currentIdentity();
  if (knownIdentity_ == identity) co_return;
  // Recorded before the first wait, so that a second signal for the same identity returns above
  // instead of clearing the profile again.
  knownIdentity_ = identity;
  profile_.reset();
  QCoro::Task<void> clearing = clearStoredProfile();
  co_await std::move(clearing);
  if (!self || disposed_) co_return;
  configureTransport();
  changed();
  // A refresh still running began under the former identity, and its answer would be discarded as
  // stale. Without this wait, the refresh below would join that flight and the new identity would
  // get no profile from it.
  if (const auto running = refreshing_.current(0)) {
    QCoro::Task<void> waiting = withoutFailure(awaitFuture(*running));
    co_await std::move(waiting);
    if (!self) co_return;
  }
  if (disposed_) co_return;
  startSubscription();
  // When startSubscription() has just begun a refresh, this joins it. When the timer was already
  // running, or nobody is signed in, this call does the refresh itself.
  QCoro::Task<void> refreshing = withoutFailure(refreshPlatform());
  co_await std::move(refreshing);
}

// ---- node test
// -----------------------------------------------------------------------------------

QCoro::Task<void> RemoteAccessService::testPlatformNodes(RelayNodeProbe probe) {
  QPointer self(this);
  // A copy of the list, so a refresh that replaces profile_ during the test does not disturb the
  // loop. Without a profile the list is empty and the earlier results are cleared.
  const QList<Json> nodes = profile_ ? profile_->nodes() : QList<Json>();
  QHash<QString, std::optional<int>> result;
  for (qsizetype first = 0; first < nodes.size(); first += kProbeBatch) {
    // Tasks start at once: the whole batch runs side by side.
    std::vector<QCoro::Task<std::optional<int>>> batch;
    // The last batch may be short: ten nodes are probed as 0 to 3, 4 to 7, then 8 and 9. A batch
    // begins when the one before it has been awaited in full.
    const qsizetype end = std::min<qsizetype>(nodes.size(), first + kProbeBatch);
    for (qsizetype i = first; i < end; ++i) batch.push_back(measureNode(probe, nodes[i]));
    for (qsizetype i = first; i < end; ++i) {
      QCoro::Task<std::optional<int>>& measuring = batch[size_t(i - first)];
      const std::optional<int> latency = co_await std::move(measuring);
      // Keyed by the node's id, so nodes without one share the empty key and the last of them
      // wins.
      result.insert(serviceJsonText(nodes[i], "nodeId"), latency);
    }
  }
  if (!self || disposed_) co_return;
  // Replaced in one step, so that readers see the former results until the whole test is done.
  nodeLatency_ = result;
}

void RemoteAccessService::dispose() {
  // Set first: coroutines still waiting test it when they resume, and changed() stays silent from
  // here on.
  disposed_ = true;
  stopTimer();
  disconnect(identitySubscription_);
  emailAccount_->close();
  spaceAccount_->close();
}

}  // namespace cdl
