#pragma once

#include <QDir>
#include <memory>

#include "core/async/await_future.h"
#include "data/library/library_database.h"
#include "data/library/library_write_worker.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"
#include "tests/support/relay_fixture.h"

namespace cdl::test {

// An engine signed in to a space of the fake platform with a device session and sync on, over a
// library database in a temporary folder; with `worker` its catalogue work goes through a
// library writer worker of its own over the same files. Helpers write library rows and bind a
// local source to the space.
struct SpaceEngineFixture {
  RelayFixture relay;
  sql::Database library;
  std::unique_ptr<RelaySubscription> spaceSession;
  QString space;
  std::shared_ptr<LibraryWriteWorker> worker;
  std::unique_ptr<AccountSyncService> engine;

  // `storage`: the secure store (the real keyring for tests of stored keys); in memory by default.
  explicit SpaceEngineFixture(bool withWorker = false,
                              std::shared_ptr<platform::SecureStorage> storage = {})
      : relay(std::move(storage)) {
    library = LibraryDatabase::openIn(relay.dir.path());
    LibraryDatabase::initialize(library, false);
    spaceSession = relay.client(QStringLiteral("sync_space"));
    space = relay.createSpace(*spaceSession);
    AccountSyncService::ExecutorProvider executor;
    if (withWorker) {
      worker = std::make_shared<LibraryWriteWorker>(
          QDir(relay.dir.path()).filePath(QStringLiteral("library.sqlite3")),
          QDir(relay.dir.path()).filePath(QStringLiteral("configuration.sqlite3")));
      run(worker->request(QStringLiteral("initialize"), Json{{"recover", false}}));
      executor = [this] { return worker; };
    }
    AccountSyncOptions options;
    options.origin = relay.platform.origin();
    options.secureStorage = relay.secure;
    options.relayEngine = relay.engine;
    engine = std::make_unique<AccountSyncService>(relay.db, library, std::move(executor),
                                                  AccountSyncService::WriterProvider{}, options);
    store().put(space, QStringLiteral("meta"), QStringLiteral("consent"),
                OrderedJson{{"enabled", true}});
  }
  ~SpaceEngineFixture() {
    if (engine) engine->dispose();
    engine.reset();
    if (worker) worker->close();
  }

  // A player window's engine over its own connections to the same files: it runs no cycles.
  std::unique_ptr<AccountSyncService> playerWindowEngine(sql::Database& configuration,
                                                         sql::Database& library) {
    AccountSyncOptions options;
    options.origin = relay.platform.origin();
    options.secureStorage = relay.secure;
    options.relayEngine = relay.engine;
    options.runsCycles = false;
    return std::make_unique<AccountSyncService>(configuration, library,
                                                AccountSyncService::ExecutorProvider{},
                                                AccountSyncService::WriterProvider{}, options);
  }

  SyncStore& store() { return engine->store(); }
  FakePlatform& platform() { return relay.platform; }
  void cycle() { run(awaitFuture(engine->synchronize())); }
  OrderedJson record(const char* kind, const QString& id) {
    return store().get(space, QString::fromLatin1(kind), id).value_or(OrderedJson());
  }

  // A library resource of its own media; the association is the media's metadata reference.
  void addResource(const QString& id, const QString& item, const QString& name,
                   const std::optional<QString>& association = std::nullopt,
                   const QString& source = QStringLiteral("src")) {
    library.execute("INSERT OR IGNORE INTO media(id,title) VALUES (?,?)", QStringLiteral("m-") + id,
                    name);
    library.execute("INSERT INTO resources(id,media_id,source,item,name) VALUES (?,?,?,?,?)", id,
                    QStringLiteral("m-") + id, source, item, name);
    if (association) setAssociation(QStringLiteral("m-") + id, *association);
  }
  void setAssociation(const QString& media, const QString& association) {
    // Not an upsert: its conflict clause would override the triggers' own.
    if (library.execute("UPDATE metadata_state SET association=? WHERE media_id=?", association,
                        media) == 0)
      library.execute(
          "INSERT INTO metadata_state(media_id,fallback_title,association) VALUES (?,?,?)", media,
          media, association);
  }
  static QString tmdb(const char* kind, int id) {
    return QStringLiteral(R"({"provider":"tmdb","kind":"%1","id":%2})")
        .arg(QString::fromLatin1(kind))
        .arg(id);
  }
  // Binds the local source to a space source of the protocol.
  void bindSource(const QString& root = QString(), const QString& local = QStringLiteral("src"),
                  const QString& uid = QStringLiteral("S1"),
                  const QString& protocol = QStringLiteral("smb")) {
    store().put(space, QStringLiteral("source"), uid,
                OrderedJson{{"source_uid", toStd(uid)}, {"protocol", toStd(protocol)}});
    store().put(
        space, QStringLiteral("source_binding"), local,
        OrderedJson{{"local_id", toStd(local)}, {"source_uid", toStd(uid)}, {"root", toStd(root)}});
  }
  qint64 catalogRevision() {
    return library.queryInt("SELECT revision FROM library_revision WHERE domain='catalog'")
        .value_or(-1);
  }
  // The wire bodies the fake received for a method and path, in order.
  QList<Json> received(const QByteArray& method, const QByteArray& path) const {
    QList<Json> bodies;
    for (const PlatformRequest& request : relay.platform.log())
      if (request.method == method && request.path == path) bodies << request.body;
    return bodies;
  }
  QList<Json> batches() const { return received("POST", "/v1/data/resources/batch"); }
};

}  // namespace cdl::test
