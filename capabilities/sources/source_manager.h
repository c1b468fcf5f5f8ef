#pragma once

#include "capabilities/capability_switches.h"
#include "capabilities/sources/cloud_token_sessions.h"
#include "capabilities/sources/source_device_settings.h"
#include "capabilities/sources/source_provider_factory.h"
#include "capabilities/sources/source_remote_access.h"
#include "capabilities/sources/source_runtimes.h"
#include "core/async/single_flight.h"
#include "core/capabilities/contract_types.h"
#include "core/capabilities/metadata_types.h"
#include "data/library/library_writer.h"
#include "data/library/source_state_store.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/sources/config/source_credential_broker.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

struct SourceChange {
  // removed: the instance and its configuration are gone; enabledChanged: switched on or off;
  // directoryChanged (empty id): the instance list changed after routes were re-attached.
  enum class Type { removed, enabledChanged, directoryChanged };
  Type type = Type::directoryChanged;
  QString instanceId;
};

// What a save did beyond storing the configuration, for the form to show.
struct SourceSaveResult {
  // The stored password did not follow the edited address to another server or user.
  bool secretDropped = false;
  QString notice;  // the localised text that says so; empty otherwise
};

// How far a saved configuration has been applied, in display order.
enum class SourceApplicationStatus { disabled, ready, failed, initialized, saved };

// A chosen, already opened source item. Its holder owns the stream: whoever does not play it
// releases it, exactly once.
struct SourceSelection {
  std::optional<SourceEntry> entry;
  ResourceRef ref;
  QString name;
  std::shared_ptr<PlayableStream> stream;
};

struct SourceManagerOptions {
  // Opens the configuration service; the active environment's database when unset.
  std::function<std::unique_ptr<SourceConfigurationService>()> openConfiguration;
  // Opens the library database for the manager's own state store; "library.sqlite3" of the
  // active environment when unset. Not used when a store is given.
  std::function<sql::Database()> openLibrary;
  // A state store owned by someone else (the manager then opens no library database).
  std::shared_ptr<SourceStateStore> stateStore;
  std::shared_ptr<platform::SecureStorage> secureStorage;  // the platform store when unset
  SourceProviderFactory factory;                           // createSourceProvider when unset
  // Makes the remote access service on first use; without it the manager has none.
  SourceRemoteAccessFactory remoteAccess;
  // The process-wide remote transport; none until remote access is set up.
  std::shared_ptr<SourceRemoteTransport> transport;
  // Analytics capture; the process's AnalyticsService when unset.
  std::function<void(QString, OrderedJson)> capture;
};

// The one entry point to configured source instances. Main thread only; several managers (one per
// window or background task) meet only in the databases, the secure store and the remote transport.
// It keeps the configurations, their application state and remote routes itself and hands the
// rest to its parts: SourceRuntimes (source objects and their queues), CloudTokenSessions and
// SourceDeviceSettings.
class SourceManager : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxScanExtensions = SourceDeviceSettings::kMaxScanExtensions;

  explicit SourceManager(SourceManagerOptions options = {}, QObject* parent = nullptr);
  ~SourceManager() override;

  QCoro::Task<void> load();
  QCoro::Task<void> reload();
  QCoro::Task<void> dispose();

  // ---- configurations and state
  // The configurations the current account may see.
  QList<SourceConfig> configs() const;
  // configs() without those whose offered source is hidden.
  QList<SourceConfig> visibleConfigs() const;
  // Every loaded configuration (visible or not) whose row has that owner.
  QList<SourceConfig> configsOwnedBy(const QString& owner) const;
  // Stored rows that could not be read; the others load regardless. Empty before the first load.
  QList<ConfigurationIssue> configurationIssues() const;
  QList<ConfigurationIssue> issues() const { return configurationIssues(); }
  // Whether the instance is one the current account may see (true for one not loaded).
  bool sourceVisibleToAccount(const QString& instanceId) const;
  // The state store (null before the first load and after disposal).
  SourceStateStore* stateStore() const { return state_.get(); }
  // The library's write queue; state writes go through it once set.
  void setLibraryWriter(std::shared_ptr<LibraryWriter> writer);
  const std::shared_ptr<LibraryWriter>& libraryWriter() const { return libraryWriter_; }
  // Called with (edit id, milliseconds since the epoch) after every save.
  void setEditClockListener(std::function<void(QString, qint64)> listener) {
    editClock_ = std::move(listener);
  }

  // ---- calls into instances (queued, timed out, recorded)
  QCoro::Task<BrowseResult> browse(QString instanceId, BrowseRequest request);
  // Pages of several folders in one call, for a walk listing ahead: each the page browse() would
  // give, or nothing where the listing failed or the source lists only one folder per call (the
  // walk then browses that one itself).
  QCoro::Task<QList<std::optional<BrowseResult>>> browseAhead(QString instanceId,
                                                              QList<BrowseRequest> requests);
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResourceRef ref);
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, qint64 maxBytes = 1048576);
  QCoro::Task<MetadataResult> lookupMetadata(QString instanceId, MetadataRequest request);
  QCoro::Task<std::optional<ResourceRef>> parentOf(ResourceRef ref);
  QCoro::Task<BrowseResult> search(QString instanceId, QString query, int limit, int offset);
  // Copies a local file next to the target; limited to 30 s plus 1 s per whole MiB.
  QCoro::Task<SourceEntry> writeNewFile(ResourceRef target, QString fileName, QString localFile);
  // Writes a byte stream (or, when localFile is given, that file) into a folder of the instance.
  QCoro::Task<SourceEntry> writeNewStream(
      QString instanceId, QString fileName, std::shared_ptr<SourceByteStream> stream, qint64 length,
      std::optional<QString> localFile = std::nullopt,
      std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
      std::optional<QString> folder = std::nullopt);
  // Lists the root of an unsaved configuration once, within its time-out.
  QCoro::Task<void> testDraft(SourceConfig draft, QString secret);

  // ---- administration
  QCoro::Task<SourceSaveResult> save(SourceConfig config, QString secret);
  // save() that also drops the stored secret, so the instance asks for it again.
  QCoro::Task<SourceSaveResult> saveWithoutSecret(SourceConfig config);
  QCoro::Task<void> setEnabled(QString instanceId, bool enabled);
  // `revision` is the one the caller saw: a configuration changed since (by any window) fails
  // "conflict" and stays as it is.
  QCoro::Task<void> remove(QString instanceId, qint64 revision);
  QCoro::Task<std::optional<QString>> storedSecret(QString instanceId);
  // The shared token session of a cloud instance's revision (see CloudTokenSessions::session).
  QCoro::Task<std::shared_ptr<CloudTokenSession>> cloudTokenSession(SourceConfig config);
  SourceCredentialStatus credentialStatus(const QString& instanceId);
  SourceApplicationStatus applicationStatus(const QString& instanceId);
  QString applicationLabel(const QString& instanceId);
  std::optional<SourceStateRow> application(const QString& instanceId);
  SourceInstanceImpact impact(const QString& instanceId) const {
    return runtimes_->impact(instanceId);
  }

  // ---- settings (see SourceDeviceSettings)
  QStringList scanExtensions() { return settings_->scanExtensions(); }
  QCoro::Task<void> setScanExtensions(QStringList extensions);
  int artworkCacheQuotaMb() { return settings_->artworkCacheQuotaMb(); }
  // The capability switches of this manager (whether "media.ffmpeg" may run, write grants).
  CapabilitySwitches& switches();
  QCoro::Task<void> setArtworkCacheQuotaMb(int megabytes);
  QCoro::Task<void> hideDiscoveredSource(DiscoveredSource source, bool hidden);
  QCoro::Task<std::optional<QString>> connectorSecret(DiscoveredSource source);
  std::optional<bool> connectionUsesLocal(const QString& instanceId) {
    return settings_->connectionUsesLocal(instanceId);
  }

  // ---- remote routes and offered sources
  // The configuration with the current remote route attached; PluginException remoteUnavailable.
  SourceConfig withRemoteRoute(const SourceConfig& config);
  // Offered sources with a known kind, not removed, not hidden and not set up yet.
  QList<DiscoveredSource> pendingDiscoveredSources() const;
  QCoro::Task<void> syncDiscoveredSources();
  bool platformSignedIn() const;
  // Every offered source the remote access service knows; empty while it is not loaded.
  QList<DiscoveredSource> discoveredSources() const;
  // The offered source a configuration was set up from, or none.
  std::optional<DiscoveredSource> discoveredFor(const SourceConfig& config) const;
  // Whether the offered source is hidden on this device; false while remote access is not loaded.
  bool sourceHidden(const DiscoveredSource& source) const;
  // The error of the remote access service's last device-profile refresh, if it kept one.
  std::optional<QString> directoryRefreshError() const;
  // Why the Connector catalogue it holds could not be read, if so.
  std::optional<QString> catalogError() const;

  // The process-wide remote transport, or null while remote access is not set up.
  std::shared_ptr<SourceRemoteTransport> transport() const { return options_.transport; }

  // Live and retired runtimes, for diagnostics and tests.
  std::shared_ptr<SourceRuntime> liveRuntime(const QString& instanceId) const {
    return runtimes_->live(instanceId);
  }
  int retiredRuntimeCount() const { return runtimes_->retiredCount(); }

  // The network may have changed (the application came back to the foreground): remote paths
  // are chosen again on next use.
  void networkChanged();

  // The remote access service, created and loaded once; null when remote access is not set up.
  QCoro::Task<SourceRemoteAccess*> remoteSettings();
  // remoteSettings() as an owning pointer, for work that outlives the call.
  QCoro::Task<std::shared_ptr<SourceRemoteAccess>> remoteService();
  // The service's platform network, else the built-in one.
  RemoteNetwork remoteNetwork() const;

 signals:
  void changed(const cdl::SourceChange& change);

 private:
  template <typename T>
  friend struct CallRunner;
  template <typename T>
  using Body = RuntimeBody<T>;

  std::optional<QString> partition() const;
  void announce(const SourceChange& change);

  // While one lives, the manager's checks of the configuration database's data version share one
  // read. A call's checks (the load, its instance's visibility, then the same in its runtime)
  // follow one another without the event loop running; reading once for all of them sees what
  // another window committed just as well as reading before each (a read costs a transaction).
  // Ended before any wait: what runs after it reads again.
  class VersionHold {
   public:
    explicit VersionHold(const SourceManager& manager);
    ~VersionHold();
    VersionHold(const VersionHold&) = delete;
    VersionHold& operator=(const VersionHold&) = delete;

   private:
    const SourceManager& manager_;
  };
  // The configuration database's data version: the held one within a VersionHold.
  int64_t configurationVersion() const;
  // Read now (after a load or this manager's own write), and held from then on within a hold.
  int64_t freshConfigurationVersion() const;

  // save(); needSecret false skips the check that kinds which need a secret have one.
  QCoro::Task<SourceSaveResult> store(SourceConfig config, QString secret, bool needSecret,
                                      bool clearSecret = false);
  QCoro::Task<void> doLoad();
  QCoro::Task<void> doRemoteSettings();
  QCoro::Task<void> ensureFresh();
  QCoro::Task<void> openConfiguration();
  QCoro::Task<void> openStateStore();
  QCoro::Task<void> migrateDiscoveredSources();
  QCoro::Task<void> reattach();
  // The remote settings, the connectors' offers folded in, then the stored configurations;
  // nullopt when the manager or its configuration went away meanwhile. A database error arrives
  // as the one error type.
  QCoro::Task<std::optional<QList<SourceConfig>>> readStored();
  QList<SourceConfig> readConfigs();
  // Closes the configuration service and the remote service made over it: the next load opens
  // them afresh.
  void dropConfiguration();
  SourceConfig attach(const SourceConfig& config) const;
  const SourceConfig& configFor(const QString& instanceId) const;
  const SourceConfig* loaded(const QString& instanceId) const;
  bool sameRevisionLoaded(const QString& instanceId, qint64 revision) const;
  bool visibleToAccount(const SourceConfig& config) const;
  // The runtime of a visible, enabled, authorised instance (made on first use).
  QCoro::Task<std::shared_ptr<SourceRuntime>> runtime(QString instanceId);
  template <typename T>
  QCoro::Task<T> call(QString instanceId, Body<T> body, std::function<void(T&)> releaseLate = {});
  // Closes the instance's token session and retires its runtime.
  void retire(const QString& instanceId);
  void markApplication(const SourceConfig& config, const QString& status,
                       const std::optional<QString>& errorCode = std::nullopt);
  // State writes and reads never change a call's outcome: their failures are logged.
  void recordState(const std::function<void(SourceStateStore&)>& write);
  std::optional<SourceStateRow> stateRow(const QString& instanceId);
  QCoro::Task<void> runDraftTest(SourceConfig draft, QString secret);
  void recordEditClock(const QString& instanceId);
  void captureEvent(const QString& event, OrderedJson properties);

  SourceManagerOptions options_;
  std::unique_ptr<SourceConfigurationService> configuration_;
  std::unique_ptr<sql::Database> libraryDatabase_;  // only when the manager opened it itself
  std::shared_ptr<SourceStateStore> state_;
  std::shared_ptr<LibraryWriter> libraryWriter_;
  std::function<void(QString, qint64)> editClock_;
  std::unique_ptr<SourceCredentialBroker> credentials_;
  std::unique_ptr<CapabilitySwitches> switches_;
  std::shared_ptr<SourceRemoteAccess> remote_;
  // One load of the configurations and one of the remote-access settings; a failed one is tried
  // again by the next call.
  static constexpr int kOnce = 0;
  SingleFlight<int, void> loading_{FlightCache::successes};
  SingleFlight<int, void> remoteLoading_{FlightCache::successes};
  std::function<void()> networkSubscription_;
  qint64 dataVersion_ = -1;
  // The data owner as last read, with the database state it was read at: any commit to the
  // configuration database (this connection's or another's) reads it again.
  struct CachedPartition {
    const void* handle = nullptr;
    int64_t dataVersion = -1;
    int64_t changes = -1;
    QString owner;
  };
  mutable std::optional<CachedPartition> partition_;
  // The data version read within the live VersionHolds (their number), with the connection it
  // was read on.
  mutable int versionHolds_ = 0;
  struct HeldVersion {
    const void* handle = nullptr;
    int64_t version = -1;
  };
  mutable std::optional<HeldVersion> heldVersion_;
  bool disposed_ = false;
  bool closed_ = false;
  QList<SourceConfig> configList_;
  // Declared in dependency order: runtimes use the sessions, both use the credentials.
  std::unique_ptr<CloudTokenSessions> sessions_;
  std::unique_ptr<SourceRuntimes> runtimes_;
  std::unique_ptr<SourceDeviceSettings> settings_;
};

}  // namespace cdl

Q_DECLARE_METATYPE(cdl::SourceChange)
