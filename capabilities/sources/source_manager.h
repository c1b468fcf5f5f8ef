#pragma once

#include "capabilities/capability_switches.h"
#include "capabilities/sources/source_provider_factory.h"
#include "capabilities/sources/source_remote_access.h"
#include "capabilities/sources/source_state_recorder.h"
#include "core/capabilities/contract_types.h"
#include "data/configuration/source_configuration_service.h"
#include "data/configuration/source_credential_broker.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QFuture>
#include <QPromise>
#include <QSet>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace cdl {

struct SourceChange {
  enum class Type { removed, enabledChanged, directoryChanged };
  Type type = Type::directoryChanged;
  QString instanceId;
};

// One live instance: its source object and its request queue.
struct SourceRuntime {
  SourceConfig config;
  SourceObject object;
  int running = 0;
  int openStreams = 0;
  bool retired = false;
  bool disposed = false;
  std::deque<std::shared_ptr<QPromise<void>>> waiters;

  static constexpr int kMaxWaiting = 64;
};

struct SourceManagerOptions {
  // Opens the configuration service; the active environment's database when unset.
  std::function<std::unique_ptr<SourceConfigurationService>()> openConfiguration;
  std::shared_ptr<platform::SecureStorage> secureStorage;  // the platform store when unset
  SourceProviderFactory factory;                           // createSourceProvider when unset
  std::shared_ptr<SourceStateRecorder> state;              // in memory when unset
  std::shared_ptr<SourceRemoteAccess> remoteAccess;        // none when unset
};

// The one entry point to configured source instances. Main thread only; several managers (one per
// window or background task) meet only in the databases and the secure store.
class SourceManager : public QObject {
  Q_OBJECT
 public:
  explicit SourceManager(SourceManagerOptions options = {}, QObject* parent = nullptr);
  ~SourceManager() override;

  QCoro::Task<void> load();
  QCoro::Task<void> reload();
  QCoro::Task<void> dispose();

  // The configurations the current account may see.
  QList<SourceConfig> configs() const;
  // Stored rows that could not be read; the others load regardless.
  QList<ConfigurationIssue> issues() const;
  std::optional<QString> partition() const;
  bool sourceVisibleToAccount(const QString& instanceId) const;
  SourceStateRecorder& state() { return *state_; }
  CapabilitySwitches& switches();

  QCoro::Task<BrowseResult> browse(QString instanceId, BrowseRequest request);
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResourceRef ref);
  QCoro::Task<QByteArray> readAttachment(ResourceRef ref, qint64 maxBytes = 1048576);
  QCoro::Task<std::optional<ResourceRef>> parentOf(ResourceRef ref);
  QCoro::Task<void> save(SourceConfig config, QString secret);
  QCoro::Task<void> setEnabled(QString instanceId, bool enabled);
  QCoro::Task<void> remove(QString instanceId);
  QCoro::Task<std::optional<QString>> storedSecret(QString instanceId);
  QCoro::Task<std::shared_ptr<CloudTokenSession>> cloudTokenSession(SourceConfig config);
  int artworkCacheQuotaMb();

  // The configuration with the current remote route attached; PluginException remoteUnavailable.
  SourceConfig withRemoteRoute(const SourceConfig& config);
  void networkChanged();

  void announce(const SourceChange& change);

  // Live and retired runtimes, for diagnostics and tests.
  std::shared_ptr<SourceRuntime> liveRuntime(const QString& instanceId) const { return runtimes_.value(instanceId); }
  int retiredRuntimeCount() const { return static_cast<int>(retired_.size()); }

  // A body of a call: runs with the instance's runtime inside its queue.
  template <typename T>
  using Body = std::function<QCoro::Task<T>(std::shared_ptr<SourceRuntime>)>;

 signals:
  void changed(const cdl::SourceChange& change);

 private:
  template <typename T>
  friend struct CallRunner;

  QCoro::Task<void> doLoad();
  QCoro::Task<void> ensureFresh();
  QCoro::Task<void> openConfiguration();
  QList<SourceConfig> readConfigs();
  const SourceConfig& configFor(const QString& instanceId) const;
  const SourceConfig* loaded(const QString& instanceId) const;
  bool sameRevisionLoaded(const QString& instanceId, qint64 revision) const;
  bool visibleToAccount(const SourceConfig& config) const;
  QCoro::Task<std::shared_ptr<SourceRuntime>> runtime(QString instanceId);
  QCoro::Task<std::shared_ptr<SourceRuntime>> create(SourceConfig config);
  QCoro::Task<void> createInto(SourceConfig config, std::shared_ptr<QPromise<std::shared_ptr<SourceRuntime>>> promise);
  template <typename T>
  QCoro::Task<T> call(QString instanceId, Body<T> body, std::function<void(T&)> releaseLate = {});
  void retire(const QString& instanceId);
  void retireRuntime(std::shared_ptr<SourceRuntime> runtime);
  void cleanup(std::shared_ptr<SourceRuntime> runtime);
  void markApplication(const SourceConfig& config, const QString& status,
                       const std::optional<QString>& errorCode = std::nullopt);
  std::shared_ptr<PlayableStream> wrapStream(std::shared_ptr<SourceRuntime> runtime,
                                             std::shared_ptr<PlayableStream> stream);

  SourceManagerOptions options_;
  std::unique_ptr<SourceConfigurationService> configuration_;
  std::shared_ptr<SourceStateRecorder> state_;
  std::unique_ptr<SourceCredentialBroker> credentials_;
  std::unique_ptr<CapabilitySwitches> switches_;
  std::optional<QFuture<void>> loadMemo_;
  std::shared_ptr<QPromise<void>> loadPromise_;
  bool loadedOnce_ = false;
  qint64 dataVersion_ = -1;
  bool disposed_ = false;
  std::shared_ptr<int> pendingDisposals_ = std::make_shared<int>(0);
  bool closed_ = false;
  QList<SourceConfig> configList_;
  QHash<QString, std::shared_ptr<SourceRuntime>> runtimes_;
  std::set<std::shared_ptr<SourceRuntime>> retired_;
  QHash<QString, QFuture<std::shared_ptr<SourceRuntime>>> pending_;
  QHash<QString, std::pair<qint64, std::shared_ptr<CloudTokenSession>>> tokenSessions_;
};

}  // namespace cdl

Q_DECLARE_METATYPE(cdl::SourceChange)
