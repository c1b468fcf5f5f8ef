#pragma once

#include <QDir>
#include <memory>

#include "data/library/library_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_routes.h"
#include "data/sync/sync_store.h"
#include "tests/support/relay_fixture.h"

namespace cdl::test {

// A sync engine over a configuration and a library database in a temporary folder, signed in
// with an e-mail account of the fake platform and with sync switched on, for the engine's
// clock, sample and flush flows.
struct SyncFlushFixture : RelayFixture {
  sql::Database library;
  std::unique_ptr<AccountSyncService> sync;
  QString account;

  SyncFlushFixture() {
    library = LibraryDatabase::openPath(QDir(dir.path()).filePath("library.sqlite3"));
    LibraryDatabase::initialize(library, false);
    sync =
        std::make_unique<AccountSyncService>(db, library, AccountSyncService::ExecutorProvider{},
                                             AccountSyncService::WriterProvider{}, engineOptions());
    platform.addAccount(QStringLiteral("ann@example.org"), QStringLiteral("pw-1"));
    run(sync->emailClient().login(QStringLiteral("ann@example.org"), QStringLiteral("pw-1")));
    account = sync->accountId().value_or(QString());
    store().put(account, QStringLiteral("meta"), QStringLiteral("consent"),
                OrderedJson{{"enabled", true}});
  }
  ~SyncFlushFixture() {
    if (sync) sync->dispose();
    sync.reset();
  }

  AccountSyncService::Options engineOptions() const {
    AccountSyncService::Options options;
    options.origin = platform.origin();
    options.secureStorage = secure;
    options.relayEngine = RelayFixture::engine;
    return options;
  }
  SyncStore& store() { return sync->store(); }

  // An open playback of a local resource: its "active" and "session" records, bound to the
  // resource uid when one is given. Gives the session id.
  QString openSession(const QString& localId, const std::optional<QString>& uid,
                      const QString& localSession = QStringLiteral("ls-1")) {
    const QString session = SyncStore::newId();
    const OrderedJson record{{"owner", toStd(account)},
                             {"local_id", toStd(localId)},
                             {"local_session", toStd(localSession)},
                             {"resource_uid", uid ? OrderedJson(toStd(*uid)) : OrderedJson()},
                             {"session_id", toStd(session)},
                             {"playback_epoch", nullptr},
                             {"report_epoch", nullptr},
                             {"pending_online", true},
                             {"seq", 0},
                             {"closed", false},
                             {"runtime_id", toStd(sync->runtimeId())},
                             {"active_at", SyncStore::nowMillis()},
                             {"created", SyncStore::nowMicros()}};
    store().put(account, QStringLiteral("active"), localId, record);
    store().put(account, QStringLiteral("session"), session, record);
    return session;
  }

  // A queued playback request; gives its mutation id.
  QString enqueue(const QString& uid, const QString& tail, OrderedJson body,
                  std::optional<qint64> created = std::nullopt) {
    const QString id = SyncStore::newId();
    OrderedJson full{{"mutation_id", toStd(id)}};
    full.update(body);
    store().enqueue(account, SyncRoutes::playback(uid, tail), full, created);
    return id;
  }

  // The wire bodies the fake received on a path, in order.
  QList<Json> received(const QByteArray& path) const {
    QList<Json> bodies;
    for (const PlatformRequest& request : platform.log())
      if (request.path == path) bodies << request.body;
    return bodies;
  }
  static QByteArray playbackPath(const QString& uid, const char* tail) {
    return "/v1/data/playback/resources/" + uid.toUtf8() + "/" + tail;
  }
};

}  // namespace cdl::test
