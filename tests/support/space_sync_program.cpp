/*
 * Sets up what a program under test reads from its home and environment, then observes it from
 * outside. The server choice, the CA file, the platform origin and a signed-in session must be in
 * place before that program starts, since a child process copies its environment at start.
 * Afterwards a route handler notes the time of each space lookup, and the sync store is read back
 * straight from the database file.
 */
#include "tests/support/space_sync_program.h"

#include <sqlite3.h>
#include <QDateTime>
#include <QFileInfo>

#include "data/configuration/configuration_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/sync/sync_store.h"
#include "tests/support/test_support.h"

namespace cdl::test {

void selectTestServers() {
  const QString root = run(appRootSupportDirectory());
  ServerEnvironment::selectSync(ServerTarget::test, root);
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(root, ServerTarget::test);
}

// Relies on ca_ being declared before platform_: members are built in declaration order, so the
// platform gets a finished CA.
ProgramPlatform::ProgramPlatform() : platform_(ca_) {}

bool ProgramPlatform::start() {
  if (!ca_.error().isEmpty()) {
    error_ = ca_.error();
    return false;
  }
  if (!platform_.listen()) {
    error_ = QStringLiteral("the fake platform does not listen");
    return false;
  }
  // Set only once listen() has succeeded, so a failed start leaves both variables as they were.
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca_.caFile().toUtf8());
  qputenv("CDL_TEST_PLATFORM_ORIGIN", platform_.origin().toString().toUtf8());
  return true;
}

void seedSpaceSession(const QString& space, const QString& accessToken,
                      const QString& refreshToken) {
  sql::Database db = run(ConfigurationDatabase::open());
  const Json record = {
      {"identityType", "sync-space"},
      {"userId", toStd(space)},
      {"spaceId", toStd(space)},
      {"accessToken", toStd(accessToken)},
      {"refreshToken", toStd(refreshToken)},
      {"expiresAt", toStd(relayExpiryText(QDateTime::currentDateTimeUtc().addDays(1)))}};
  ConfigurationDatabase::writeSetting(db, QStringLiteral("sync_space"), QStringLiteral("session"),
                                      record);
  SyncStore store(db);
  store.put(space, QStringLiteral("meta"), QStringLiteral("consent"), {{"enabled", true}});
  db.close();
}

ProgramSyncedSpace::ProgramSyncedSpace(FakePlatform& platform) : space(platform.addSpace()) {
  clock.start();
  // The handler keeps `this`, so the object must stay in place while programs can still call the
  // route.
  platform.route("GET", "/v1/spaces/current", [this](const PlatformRequest&) {
    cycles << clock.elapsed();
    PlatformAnswer answer;
    answer.body = {{"spaceId", toStd(space)}};
    return answer;
  });
  const FakePlatform::Session& seeded = platform.issue(space, true);
  seedSpaceSession(space, seeded.access, seeded.refresh);
}

std::vector<ProgramSyncRecord> programSyncRecords(const QString& file, const QString& kind) {
  std::vector<ProgramSyncRecord> records;
  // An empty result rather than an error, so a caller can poll before the program has created its
  // database.
  if (file.isEmpty() || !QFileInfo::exists(file)) return records;
  sql::Database db = sql::Database::open(file, sql::OpenMode::ReadOnly);
  // Read while the program writes: wait out its write locks as its own connections do.
  sqlite3_busy_timeout(db.handle(), 10000);
  if (!db.tableExists(QStringLiteral("account_sync"))) return records;
  auto rows =
      db.prepare("SELECT account,id,data FROM account_sync WHERE kind=? ORDER BY account,id");
  rows.bindAll(kind);
  while (rows.step())
    records.push_back({rows.textAt(0), rows.textAt(1), OrderedJson::parse(rows.stringAt(2))});
  return records;
}

}  // namespace cdl::test
