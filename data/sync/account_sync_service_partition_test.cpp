/*
 * Runs adoptLocalPartition on an engine wired to a separate library write worker, then reads both
 * databases back. The rig seeds rows under "local", the space and a foreign account, so each check
 * can tell a moved row from a replaced or untouched one. The first test covers collisions, a
 * repeated call and a refused target; the second forces the configuration half to fail and checks
 * that neither database has changed.
 */
#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

using test::run;

// An engine whose library writes go through its own write worker, as a window's do.
struct PartitionRig {
  test::SpaceEngineFixture fixture{true};
  int notified = 0;

  // Disposes the fixture's own engine before putting another in its place over the same databases
  // and relay. The replacement differs in its writer callback, which hands out the fixture's
  // worker.
  PartitionRig() {
    fixture.engine->dispose();
    AccountSyncOptions options;
    options.origin = fixture.relay.platform.origin();
    options.secureStorage = fixture.relay.secure;
    options.relayEngine = fixture.relay.engine;
    // A raw pointer is enough for the callback, because the fixture keeps the worker it points to.
    LibraryWriteWorker* writer = fixture.worker.get();
    fixture.engine = std::make_unique<AccountSyncService>(
        fixture.relay.db, fixture.library, [this] { return fixture.worker; },
        [writer]() -> LibraryWriter* { return writer; }, options);
    // Without a context object the connection lasts as long as the engine, which the rig's fixture
    // owns.
    QObject::connect(fixture.engine.get(), &AccountSyncService::changed, [this] { ++notified; });
  }
  sql::Database& config() { return fixture.relay.db; }
  // Stores the value as JSON text, so the number 50 reads back as 50 and the string wide reads
  // back with its quotes.
  void setting(const QString& owner, const char* key, const Json& value,
               const char* scope = "user") {
    config().execute(
        "INSERT OR REPLACE INTO settings(namespace,scope,owner_id,key,value_json,revision) "
        "VALUES ('player',?,?,?,?,1)",
        QString::fromLatin1(scope), owner, QString::fromLatin1(key), fromStd(value.dump()));
  }
  std::optional<QString> settingOf(const QString& owner, const char* key,
                                   const char* scope = "user") {
    return config().queryText(
        "SELECT value_json FROM settings WHERE namespace='player' AND scope=? AND owner_id=? AND "
        "key=?",
        QString::fromLatin1(scope), owner, QString::fromLatin1(key));
  }
  void progress(const QString& owner, const char* resource, int position) {
    fixture.library.execute(
        "INSERT INTO account_progress(account_id,resource_id,session,position,updated_at) "
        "VALUES (?,?,'s',?,1)",
        owner, QString::fromLatin1(resource), position);
  }
  std::optional<qint64> positionOf(const QString& owner, const char* resource) {
    return fixture.library.queryInt(
        "SELECT position FROM account_progress WHERE account_id=? AND resource_id=?", owner,
        QString::fromLatin1(resource));
  }
  // The table name selects both the database and the owner column. A query without a value gives
  // -1, which cannot be mistaken for a count of zero.
  qint64 rowsOf(const char* table, const QString& owner) {
    const QString column = QString::fromLatin1(table) == QLatin1String("plugin_instance_configs")
                               ? QStringLiteral("owner")
                               : QStringLiteral("account_id");
    sql::Database& db = column == QLatin1String("owner") ? config() : fixture.library;
    return db
        .queryInt(toStd(QStringLiteral("SELECT count(*) FROM ") + QString::fromLatin1(table) +
                        QStringLiteral(" WHERE ") + column + QStringLiteral("=?")),
                  owner)
        .value_or(-1);
  }
};

TEST(AdoptLocalPartition, LocalDataMovesIntoTheSpaceAndReplacesWhatCollides) {
  PartitionRig rig;
  const QString space = rig.fixture.space;
  const QString local = QStringLiteral("local");
  auto plugin = [&](const char* id, const QString& owner) {
    rig.config().execute(
        "INSERT INTO plugin_instance_configs(instance_id,plugin_id,config_json,config_version,"
        "revision,enabled_desired,owner) VALUES (?,'smb','{}',1,1,1,?)",
        QString::fromLatin1(id), owner);
  };
  plugin("p-local", local);
  plugin("p-other", QStringLiteral("acct_1"));
  // Volume collides with the space's 80, speed exists only locally, and window has the device
  // scope that the move filters out.
  rig.setting(local, "volume", 50);
  rig.setting(space, "volume", 80);
  rig.setting(local, "speed", 1.5);
  rig.setting(local, "window", "wide", "device");
  // The same pattern for progress: r1 collides at 100 against 900, r2 exists only locally, and the
  // foreign account's r1 must stay at 300.
  rig.progress(local, "r1", 100);
  rig.progress(space, "r1", 900);
  rig.progress(local, "r2", 200);
  rig.progress(QStringLiteral("acct_1"), "r1", 300);
  rig.fixture.library.execute(
      "INSERT INTO account_subtitle_choices(account_id,resource_id,choice,updated_at) VALUES "
      "('local','r1','en',1),(?,'r1','fr',1)",
      space);

  run(rig.fixture.engine->adoptLocalPartition(space));
  EXPECT_EQ(rig.notified, 1);
  EXPECT_EQ(rig.config().queryText(
                "SELECT owner FROM plugin_instance_configs WHERE instance_id='p-local'"),
            space);
  EXPECT_EQ(rig.rowsOf("plugin_instance_configs", QStringLiteral("acct_1")), 1);
  // The local value of a key the space already had wins.
  EXPECT_EQ(rig.settingOf(space, "volume"), "50");
  EXPECT_EQ(rig.settingOf(space, "speed"), "1.5");
  EXPECT_EQ(rig.settingOf(local, "volume"), std::nullopt);
  // Device settings stay with the device.
  EXPECT_EQ(rig.settingOf(local, "window", "device"), "\"wide\"");
  // The local 100 beats the space's 900: a collision is settled by owner, not by the larger
  // position.
  EXPECT_EQ(rig.positionOf(space, "r1"), 100);
  EXPECT_EQ(rig.positionOf(space, "r2"), 200);
  EXPECT_EQ(rig.positionOf(QStringLiteral("acct_1"), "r1"), 300);
  EXPECT_EQ(rig.rowsOf("account_progress", local), 0);
  // The query has no owner filter, so this also shows that the space's earlier "fr" row is gone.
  EXPECT_EQ(rig.fixture.library.queryText(
                "SELECT group_concat(account_id||'='||choice) FROM account_subtitle_choices"),
            space + QStringLiteral("=en"));

  // Nothing left under "local": nothing changes, listeners still hear of it.
  run(rig.fixture.engine->adoptLocalPartition(space));
  EXPECT_EQ(rig.notified, 2);
  EXPECT_EQ(rig.positionOf(space, "r1"), 100);
  EXPECT_EQ(rig.settingOf(space, "volume"), "50");

  // Only a space takes the local data.
  rig.progress(local, "r3", 10);
  rig.setting(local, "volume", 20);
  try {
    run(rig.fixture.engine->adoptLocalPartition(QStringLiteral("acct_1")));
    ADD_FAILURE() << "an account took the local data";
  } catch (const RelayStateError& e) {
    EXPECT_EQ(e.code(), "space_required");
  }
  // The target is checked before the first write, so the refused call sends no signal and leaves
  // both new rows under "local".
  EXPECT_EQ(rig.notified, 2);
  EXPECT_EQ(rig.positionOf(local, "r3"), 10);
  EXPECT_EQ(rig.settingOf(local, "volume"), "20");
}

TEST(AdoptLocalPartition, AFailedConfigurationMoveRollsBackAndLeavesTheLibraryAlone) {
  PartitionRig rig;
  const QString local = QStringLiteral("local");
  rig.config().execute(
      "INSERT INTO plugin_instance_configs(instance_id,plugin_id,config_json,config_version,"
      "revision,enabled_desired,owner) VALUES ('p-local','smb','{}',1,1,1,'local')");
  // This row is needed for the failure: the trigger below fires per updated row, so an empty match
  // would let the move succeed.
  rig.setting(local, "volume", 50);
  rig.progress(local, "r1", 100);
  // The settings half fails after the plugin instances have moved.
  rig.config().exec(
      "CREATE TEMP TRIGGER refuse_settings BEFORE UPDATE ON settings "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(run(rig.fixture.engine->adoptLocalPartition(rig.fixture.space)));
  // The instance had already been given to the space when the settings update aborted; finding it
  // under "local" again proves the rollback.
  EXPECT_EQ(rig.rowsOf("plugin_instance_configs", local), 1);
  EXPECT_EQ(rig.settingOf(local, "volume"), "50");
  // The exception leaves the coroutine before the library write is started, so progress keeps its
  // owner and no signal follows.
  EXPECT_EQ(rig.positionOf(local, "r1"), 100);
  EXPECT_EQ(rig.notified, 0);
}

}  // namespace
}  // namespace cdl
