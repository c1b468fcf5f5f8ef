/*
 * Runs source screens against a real source manager, with fakes only at its edges: the source
 * objects, the secure store and, if given, the remote access. The constructor opens the library,
 * loads the manager and then lets the scanner follow it, each step run to its end, so a test
 * starts from a ready fixture. Teardown disposes the manager before it closes the library, then
 * waits for the database files to be let go. Tests steer the sources through the shared FakeLog
 * and the remote access through its public fields.
 */
#pragma once

// A library and a source manager in a temporary folder for the source screens, over a fake
// source with a fixed folder tree: the root holds "Movies" (250 files, listed 100 at a time),
// "Broken" (its listing fails with a PluginException), "Empty" and the file "intro.mkv".
// Streams count their releases; a gate can hold resolves back.

#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/sources/source_remote_access.h"
#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// Entry ids are paths from the root, such as "/Movies/007.mkv", and a folder's id comes back as
// the parent of the next browse. A path outside the tree lists as empty, just as "/Empty" does.
class FolderTreeSource : public SourceCapability {
 public:
  explicit FolderTreeSource(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override {
    auto log = log_;
    ++log->running;
    if (log->gate) co_await log->gate->promise->future();
    // Lowered before the listing is built, so the failure of "/Broken" does not leave the count
    // too high.
    --log->running;
    const QString instance = context.instanceId;
    const QString parent = request.parent ? request.parent->id : QString();
    QList<SourceEntry> all;
    if (parent.isEmpty()) {
      for (const QString& folder :
           {QStringLiteral("Movies"), QStringLiteral("Broken"), QStringLiteral("Empty")})
        all.append(SourceEntry{std::nullopt, {instance, "/" + folder}, folder, true, false, {}});
      all.append(
          SourceEntry{std::nullopt, {instance, "/intro.mkv"}, "intro.mkv", false, false, 10});
    } else if (parent == QLatin1String("/Movies")) {
      for (int i = 0; i < 250; ++i) {
        // Padded to three digits, "000.mkv" to "249.mkv", so that sorting by name keeps the order
        // of the numbers.
        const QString name = QStringLiteral("%1.mkv").arg(i, 3, 10, QChar('0'));
        all.append(SourceEntry{std::nullopt, {instance, "/Movies/" + name}, name, false, false, 1});
      }
    } else if (parent == QLatin1String("/Broken")) {
      throw PluginException(ErrorCode::notFound, QStringLiteral("The folder is gone."), false);
    }
    BrowseResult result;
    // Cuts the page out of the full listing. For "/Movies" with limit 100, offset 0 gives entries
    // 0 to 99 and nextOffset 100; offset 200 gives end = min(250, 300) = 250, so entries 200 to
    // 249 and no nextOffset. An offset past the end gives an empty last page.
    const qint64 end = std::min<qint64>(all.size(), request.offset + request.limit);
    for (qint64 i = request.offset; i < end; ++i) result.entries.append(all[i]);
    if (end < all.size()) result.nextOffset = end;
    co_return result;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext) override {
    auto log = log_;
    // Unlike SlowSource, resolves count as running here too, so the number covers browses and
    // resolves together.
    ++log->running;
    if (log->gate) co_await log->gate->promise->future();
    --log->running;
    PlayableStream::ReleaseCallback release = [log]() -> QCoro::Task<void> {
      ++log->releases;
      co_return;
    };
    co_return PlayableStream::create(QUrl("file:///" + request.ref.id), {}, release);
  }
  QCoro::Task<void> dispose() override {
    ++log_->disposed;
    co_return;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

// A remote access service with a connector catalogue, a hidden set and a session the test sets.
class ScreenRemoteAccess : public SourceRemoteAccess {
 public:
  QCoro::Task<void> load() override { co_return; }
  std::optional<RemoteAccessConfig> routeFor(const SourceRemote&) override { return std::nullopt; }
  std::optional<RemoteNetwork> platformNetwork() override { return std::nullopt; }
  // Every source counts as owned and authorized, so a test needs no account; what the screens see
  // varies through the fields below.
  bool ownsSource(const std::optional<SourceRemote>&) override { return true; }
  bool sourceAuthorized(const SourceRemote&) override { return true; }
  QList<DiscoveredSource> discoveredSources() override { return offered; }
  bool isSourceHidden(const DiscoveredSource& source) override {
    return hidden.contains(source.identity());
  }
  QCoro::Task<void> setSourceHidden(DiscoveredSource source, bool hide) override {
    // The set changes before the callback runs, so a listener that asks isSourceHidden() gets the
    // new answer. Hiding an offer twice leaves one entry but calls back both times.
    if (hide)
      hidden.insert(source.identity());
    else
      hidden.remove(source.identity());
    if (changed) changed();
    co_return;
  }
  bool profileValid() override { return true; }
  bool signedIn() override { return session; }
  std::optional<QString> refreshError() override { return error; }
  std::optional<QString> catalogError() override { return catalogFailure; }
  QCoro::Task<void> refreshPlatform() override {
    // Only counts the request: neither the offers nor the errors change, and the changed callback
    // is not called.
    ++refreshes;
    co_return;
  }
  QCoro::Task<std::optional<QString>> openConnectorSecret(DiscoveredSource) override {
    co_return std::nullopt;
  }
  void startSubscription() override {}
  void setChangedCallback(std::function<void()> callback) override {
    changed = std::move(callback);
  }
  void dispose() override {}

  // Setting these fields tells nobody. A test that wants a listener to follow calls changed
  // itself, which is empty until a callback has been set and holds just the latest one.
  QList<DiscoveredSource> offered;
  QSet<QString> hidden;
  bool session = false;
  std::optional<QString> error;
  std::optional<QString> catalogFailure;
  int refreshes = 0;
  std::function<void()> changed;
};

// The space and the connector are the same for each offer made here, so give offers different
// service ids to tell them apart.
inline DiscoveredSource screenOffer(const QString& service, const QString& name,
                                    const QString& type = "webdav",
                                    const QString& status = "enabled") {
  DiscoveredSource source;
  source.spaceId = "space_a";
  source.connectorId = "c1";
  source.serviceId = service;
  source.name = name;
  source.connectorName = "Home Connector";
  source.type = type;
  source.status = status;
  return source;
}

class SourcesScreenFixture {
 public:
  // A factory or openConfiguration in the options is kept; the library, secure store and capture
  // are replaced. Without the library there is no scanner either, and both accessors return null.
  explicit SourcesScreenFixture(bool withLibrary = true, SourceManagerOptions options = {},
                                std::shared_ptr<ScreenRemoteAccess> remote = nullptr)
      : remote_(std::move(remote)) {
    if (remote_) {
      // The manager gets the test's own object, so fields set after construction reach it as well.
      auto access = remote_;
      options.remoteAccess = [access](SourceConfigurationService&) { return access; };
    }
    QDir().mkpath(media());
    const QString path = dir_.path();
    if (withLibrary) {
      LibraryService::OpenOptions open;
      // The same folder as the manager's databases, so the library service and the manager work on
      // the same library.
      open.directory = path;
      open.watchExternalChanges = false;
      library_ = run(LibraryService::open(open));
      scanner_ = new LibraryScanner(*library_);
    }
    if (!options.openConfiguration)
      options.openConfiguration = [path] {
        return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
      };
    options.openLibrary = [path] { return LibraryDatabase::openIn(path); };
    options.secureStorage = storage_;
    options.capture = [](QString, OrderedJson) {};
    if (!options.factory) {
      auto log = log_;
      options.factory = [log](const SourceConfig&, const QString&,
                              std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
        ++log->created;
        return std::make_shared<FolderTreeSource>(log);
      };
    }
    sources_ = std::make_unique<SourceManager>(options);
    run(sources_->load());
    if (scanner_) scanner_->followSources(*sources_);
  }
  ~SourcesScreenFixture() {
    // Null after closeSources(). The manager must finish its work while the library is still open.
    if (sources_) run(sources_->dispose());
    sources_.reset();
    if (library_) library_->close();
    library_.reset();
    // SQLite keeps -wal and -shm files beside a database in WAL mode and removes them when the
    // last connection closes cleanly. Their absence shows that the connections are gone before the
    // folder is deleted; the wait is bounded, so a leftover file cannot hang the test.
    waitUntil(
        [this] {
          return QDir(dir_.path())
              .entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden)
              .isEmpty();
        },
        10000);
  }

  QString media() const { return dir_.path() + "/media"; }
  SourceManager& sources() { return *sources_; }
  LibraryScanner* scanner() { return scanner_; }
  LibraryService* library() { return library_.get(); }
  const std::shared_ptr<FakeLog>& log() const { return log_; }
  platform::MemorySecureStorage& storage() { return *storage_; }
  const std::shared_ptr<ScreenRemoteAccess>& remote() const { return remote_; }
  QString directory() const { return dir_.path(); }
  // A second window's manager on the same databases.
  std::unique_ptr<SourceManager> otherWindow() const {
    // Shares the files and the secrets but not the fake factory, and is returned before load().
    // The caller disposes and destroys it before the fixture ends, as its open connections would
    // hold up the wait in the destructor.
    SourceManagerOptions other;
    const QString path = dir_.path();
    other.openConfiguration = [path] {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    other.openLibrary = [path] { return LibraryDatabase::openIn(path); };
    other.secureStorage = storage_;
    other.capture = [](QString, OrderedJson) {};
    return std::make_unique<SourceManager>(other);
  }
  // Disposes and destroys the source manager, as a closing window does.
  void closeSources() {
    // sources() must not be used after this, as it dereferences the pointer that is reset here.
    if (sources_) run(sources_->dispose());
    sources_.reset();
  }
  // Saves a configuration and returns it as loaded.
  SourceConfig save(const SourceConfig& config, const QString& secret = {}) {
    run(sources_->save(config, secret));
    // Looked up again so that the caller gets the values the manager holds now. If the id is not
    // among them, the configuration passed in comes back unchanged.
    for (const SourceConfig& c : sources_->configs())
      if (c.id == config.id) return c;
    return config;
  }

  // A saved local source (its kind needs no secret) named after its id.
  SourceConfig addLocal(const QString& id, bool enabled = true) {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = id;
    // A real folder, but with the default factory its contents do not matter: the listing is
    // FolderTreeSource's tree.
    config.address = media();
    config.enabled = enabled;
    run(sources_->save(config, QString()));
    for (const SourceConfig& c : sources_->configs())
      if (c.id == id) return c;
    return config;
  }
  QString addFileSource(const QString& connection, const QString& name) {
    // Needs a fixture made with the library, since the scanner is null otherwise.
    return run(scanner_->addFileSourceAsync(connection, name, std::nullopt));
  }

 private:
  // Declared first and so destroyed last, after the members that may have files open in it.
  QTemporaryDir dir_ = makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<SourceManager> sources_;
  std::shared_ptr<ScreenRemoteAccess> remote_;
};

}  // namespace cdl::test
