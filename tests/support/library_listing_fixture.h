/*
 * Builds a pair of real SQLite files for listing tests and fills them row by row. Media, files,
 * metadata and progress go to the library database; file sources, the signed-in session and watch
 * groups go to the configuration database. The two are tied together only by the ids a test passes
 * in, so the same source, media and resource ids must be used across calls. The repository under
 * test opens its own connections to the same paths and sees what was written here.
 */
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <optional>

#include "core/util/json.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_repository.h"
#include "data/storage/sqlite_database.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// A library and configuration file pair in a temporary directory, filled by plain SQL on
// connections of its own (the code under test reads through its own connections).
class ListingLibrary {
 public:
  // The schema has to exist before any helper writes, and the sync tables are added separately
  // because watchGroup() needs them.
  ListingLibrary() {
    library = LibraryDatabase::openPath(libraryPath());
    LibraryDatabase::initialize(library, false);
    // Skips waiting for the disk on commit; the files last only as long as the test, so durability
    // after a power loss does not matter.
    library.exec("PRAGMA synchronous=OFF");
    configuration = openConfigurationIn(dir.path());
    ensureSyncStoreTables(configuration);
    configuration.exec("PRAGMA synchronous=OFF");
  }

  QString libraryPath() const {
    return QDir(dir.path()).filePath(QStringLiteral("library.sqlite3"));
  }
  QString configurationPath() const {
    return QDir(dir.path()).filePath(QStringLiteral("configuration.sqlite3"));
  }

  // A repository over new connections of both files, as the main thread has one.
  std::unique_ptr<LibraryRepository> repository() {
    auto lib = LibraryDatabase::openPath(libraryPath());
    auto cfg = sql::Database::open(configurationPath());
    return std::make_unique<LibraryRepository>(std::move(lib), std::move(cfg), nullptr);
  }

  // The id doubles as the display name. The counter gives a later call a higher created value, so
  // sources have a definite order; replacing a source also moves it to the end of that order.
  void source(const QString& id, const QString& connection = QStringLiteral("conn"),
              bool enabled = true) {
    configuration.execute(
        "INSERT OR REPLACE INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
        "(?,?,NULL,?,?,?)",
        id, connection, id, enabled ? 1 : 0, static_cast<long long>(++created_));
  }
  // Changes only the flag and keeps the created value, unlike a second source() call. An unknown
  // id changes nothing.
  void setSourceEnabled(const QString& id, bool enabled) {
    configuration.execute("UPDATE file_sources SET enabled=? WHERE id=?", enabled ? 1 : 0, id);
  }
  void media(const QString& id, const QString& title) {
    library.execute("INSERT INTO media(id,title) VALUES (?,?)", id, title);
  }
  // Adds the media row itself, so do not call media() for the same id as well.
  void member(const QString& id, const QString& title, long long addedAt) {
    media(id, title);
    library.execute("INSERT INTO memberships(media_id,added_at) VALUES (?,?)", id, addedAt);
  }
  // Writes the resource, its locator and the evidence that ties it to a file source. Resource "r1"
  // named "a.mkv" gets the item "/r1/a.mkv", which must be identical in the resource and the
  // locator. fileSource is the id given to source(), while connection matches that source's
  // source_id.
  void file(const QString& resource, const QString& mediaId, const QString& fileSource,
            const QString& name, std::optional<long long> size = std::nullopt,
            bool available = true, const QString& connection = QStringLiteral("conn")) {
    library.execute("INSERT INTO resources(id,media_id,source,item,name,size) VALUES (?,?,?,?,?,?)",
                    resource, mediaId, connection,
                    QStringLiteral("/") + resource + QStringLiteral("/") + name, name, size);
    library.execute("INSERT INTO resource_locators(source,item,resource_id) VALUES (?,?,?)",
                    connection, QStringLiteral("/") + resource + QStringLiteral("/") + name,
                    resource);
    library.execute(
        "INSERT INTO evidence(file_source_id,resource_id,seen,available) VALUES (?,?,'batch',?)",
        fileSource, resource, available ? 1 : 0);
  }
  // Matches the media with a film or episode (or any kind) of the provider "tmdb".
  void match(const QString& mediaId, const QString& kind, const QString& workId) {
    const std::string association = Json{
        {"provider", "tmdb"},
        {"kind", kind.toStdString()},
        {"id", workId.toStdString()}}.dump();
    // Matching the same media again replaces only the association; the fallback title stays as it
    // was.
    library.execute(
        "INSERT INTO metadata_state(media_id,fallback_title,association) VALUES (?,'',?) "
        "ON CONFLICT(media_id) DO UPDATE SET association=excluded.association",
        mediaId, association);
  }
  // A second call replaces the whole fields object and does not merge it with the earlier one.
  void fields(const QString& mediaId, const Json& values) {
    library.execute(
        "INSERT INTO metadata_projection(media_id,fields,provenance) VALUES (?,?,'{}') "
        "ON CONFLICT(media_id) DO UPDATE SET fields=excluded.fields",
        mediaId, values.dump());
  }
  void relation(const QString& parent, const QString& child) {
    library.execute("INSERT INTO metadata_relations(parent_id,child_id) VALUES (?,?)", parent,
                    child);
  }
  // The caller supplies updatedAt, so a test controls which entry counts as the latest without
  // depending on the clock.
  void progress(const QString& owner, const QString& resource, long long position,
                long long duration, long long updatedAt, bool completed,
                const QString& session = QStringLiteral("s")) {
    library.execute(
        "INSERT OR REPLACE INTO "
        "account_progress(account_id,resource_id,session,position,duration,updated_at,"
        "completed) VALUES (?,?,?,?,?,?,?)",
        owner, resource, session, position, duration, updatedAt, completed ? 1 : 0);
  }
  // Signs a sync-space account in: it becomes the data owner.
  void signIn(const QString& userId) {
    Json session = {{"userId", userId.toStdString()}, {"refreshDigest", "digest"}};
    ConfigurationDatabase::writeSetting(configuration, QStringLiteral("sync_space"),
                                        QStringLiteral("session"), session);
  }
  void watchGroup(const QString& owner, const QString& group) {
    // Kind and id are fixed, so each account has one such row and a later group replaces the
    // earlier one.
    configuration.execute(
        "INSERT OR REPLACE INTO account_sync(account,kind,id,data) VALUES (?,'meta','device',?)",
        owner, QString::fromStdString(Json{{"watch_group_id", group.toStdString()}}.dump()));
  }

  // Declared before the databases: it exists when the constructor opens them, and since members
  // are destroyed in reverse order, both connections close before the directory is removed.
  QTemporaryDir dir = makeTempDir();
  sql::Database library;
  sql::Database configuration;

 private:
  long long created_ = 0;
};

}  // namespace cdl::test
