/*
 * Tests the visibility rules at two levels. The Databases fixture stores bindings and resources in
 * memory and works out each visible set twice, by the SQL predicate and by the C++ check, so the
 * two forms cannot drift apart unnoticed. The Repository fixture goes through LibraryRepository to
 * see which file sources count as enabled and how the exclusions reach a larger query.
 */
#include "data/library/source_visibility.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "data/configuration/configuration_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_errors.h"
#include "data/library/library_repository.h"

namespace cdl {
namespace {

// Settings and resources live in two separate in-memory databases, so a query on the library
// cannot join the settings and depends on the bound rules text.
struct Databases {
  sql::Database configuration = sql::Database::openInMemory();
  sql::Database library = sql::Database::openInMemory();

  Databases() {
    initializeConfiguration(configuration);
    ensureSyncStoreTables(configuration);
    library.exec("CREATE TABLE resources(id TEXT PRIMARY KEY, source TEXT, item TEXT)");
  }

  // Stores a binding and, if values are given, the settings row it points to through uid. A null
  // root leaves the key out of the binding; std::nullopt leaves a binding whose settings do not
  // exist.
  void bind(const QString& account, const QString& source, const Json& root, const QString& uid,
            const std::optional<QString>& values) {
    Json binding = {{"source_uid", uid.toStdString()}};
    if (!root.is_null()) binding["root"] = root;
    configuration.execute(
        "INSERT INTO account_sync(account,kind,id,data) VALUES (?,'source_binding',?,?)", account,
        source, QString::fromStdString(binding.dump()));
    if (values) {
      configuration.execute(
          "INSERT INTO account_sync(account,kind,id,data) VALUES (?,'config',?,?)", account,
          QStringLiteral("source:") + uid, *values);
    }
  }

  void resource(const QString& id, const QString& source, const QString& item) {
    library.execute("INSERT INTO resources VALUES (?,?,?)", id, source, item);
  }

  // The ids the SQL predicate keeps, checked against the C++ form of the same rules.
  QStringList visible(const QString& account = QStringLiteral("local")) {
    const VisibilityPredicate predicate = SourceVisibility::predicate(configuration, account);
    const Json rules = SourceVisibility::rules(configuration, account);
    // The predicate's text becomes part of the statement, while the rules are bound to its single
    // parameter.
    auto statement = library.prepare(
        ("SELECT r.id,r.source,r.item FROM resources r WHERE " + predicate.sql + " ORDER BY r.id")
            .toStdString());
    statement.bindAll(predicate.rules);
    QStringList ids;
    while (statement.step()) ids << statement.textAt(0);
    // Goes over the unfiltered table and lets the C++ check choose, in the same id order, so that
    // the two lists can be compared directly.
    auto all = library.prepare("SELECT id,source,item FROM resources ORDER BY id");
    QStringList evaluated;
    while (all.step()) {
      if (SourceVisibility::visible(rules, all.textAt(1), all.textAt(2)))
        evaluated << all.textAt(0);
    }
    EXPECT_EQ(ids, evaluated);
    return ids;
  }
};

TEST(SourceVisibility, RootsExclusionsAndSwitchedOffScanningRestrictOnlyTheirSource) {
  Databases db;
  // The paths of s1 are spelled differently on purpose: leading slash, backslashes, and none at
  // the start. "Actions" is there to catch a plain prefix match, and "Movies/Action" is the scan
  // root itself.
  db.resource("a1", "s1", "/Movies/Action/a.mkv");
  db.resource("a2", "s1", "\\Movies\\Actions\\b.mkv");
  db.resource("a3", "s1", "Movies/Action");
  db.resource("a4", "s1", "/Movies/Action/Old/c.mkv");
  db.resource("b1", "s2", "/x.mkv");
  db.resource("c1", "s3", "/Movies/Action/a.mkv");
  EXPECT_EQ(db.visible(), QStringList({"a1", "a2", "a3", "a4", "b1", "c1"}));

  // Root and lists combine to the scan root "Movies/Action" and the exclusion "Movies/Action/Old".
  // That drops a2, which is in "Actions", and a4, which is in the excluded folder; a3 stays
  // because a root covers itself.
  db.bind("local", "s1", "\\Movies\\", "u1",
          R"({"values":{"scan_roots":["Action/"],"scan_exclusions":["/Action/Old"]}})");
  EXPECT_EQ(db.visible(), QStringList({"a1", "a3", "b1", "c1"}));

  // Switching off s2 removes b1, and s3, which has no binding, keeps c1.
  db.bind("local", "s2", nullptr, "u2", R"({"values":{"scan_enabled":false}})");
  EXPECT_EQ(db.visible(), QStringList({"a1", "a3", "c1"}));
  // Other accounts' bindings do not apply.
  EXPECT_EQ(db.visible(QStringLiteral("someone")).size(), 6);
}

TEST(SourceVisibility, EmptyRootMatchesEverythingAndMissingSettingsDoNothing) {
  Databases db;
  db.resource("a", "s1", "/any/where.mkv");
  // "/" normalises to the empty path, and with no binding root in front of it the scan root covers
  // everything.
  db.bind("local", "s1", nullptr, "u1", R"({"values":{"scan_roots":["/"]}})");
  // This binding has no settings row, so the join skips it and no rule arises.
  db.bind("local", "s9", nullptr, "no-settings", std::nullopt);
  EXPECT_EQ(db.visible(), QStringList({"a"}));
  Databases excluded;
  excluded.resource("a", "s1", "/any/where.mkv");
  // The same empty path as an exclusion hides everything, even though no scan roots are set.
  excluded.bind("local", "s1", "", "u3", R"({"values":{"scan_exclusions":["//"]}})");
  EXPECT_TRUE(excluded.visible().isEmpty());
}

// Stored values never become SQL text: a quote or SQL in an id or a path is just a value.
TEST(SourceVisibility, HostileIdsAndPathsStayValues) {
  Databases db;
  db.resource("q", "it's", "/a/x.mkv");
  db.resource("o", "other", "/a/x.mkv");
  // Quotes and SQL fragments appear in the source id, the binding root, the uid and the scan root.
  // The resulting root matches no stored item, so "q" is hidden, while "o" belongs to a source
  // without a rule.
  db.bind("local", "it's", "') OR 1=1 --", "u'1", R"({"values":{"scan_roots":["' OR '1'='1"]}})");
  const VisibilityPredicate predicate =
      SourceVisibility::predicate(db.configuration, QStringLiteral("local"));
  EXPECT_FALSE(predicate.sql.contains(QLatin1String("it's")));
  EXPECT_FALSE(predicate.sql.contains(QLatin1String("1=1")));
  EXPECT_EQ(db.visible(), QStringList({"o"}));
}

TEST(SourceVisibility, MalformedSharedSettingsFailTheRead) {
  // The three cases are settings that are not an object, an object without "values", and a scan
  // root that is not text.
  for (const char* values : {"[1]", R"({"other":1})", R"({"values":{"scan_roots":[1]}})"}) {
    SCOPED_TRACE(values);
    Databases db;
    db.bind("local", "s1", nullptr, "u1", QString::fromUtf8(values));
    EXPECT_ANY_THROW(SourceVisibility::predicate(db.configuration, QStringLiteral("local")));
  }
}

TEST(SourceVisibility, ScanAllowsFoldersAboveARoot) {
  // The rule has no "base", which is read as the empty path, so the test is about roots and
  // exclusions alone.
  const Json rules = Json::parse(
      R"([{"source":"s","on":1,"roots":["Movies/Action"],"exclusions":["Movies/Action/Old"]}])");
  // "Movies" is outside the root "Movies/Action" but leads to it, so it passes as a folder and is
  // refused as a file on the next line.
  EXPECT_TRUE(SourceVisibility::scanAllows(rules, "s", "/Movies", true));
  EXPECT_FALSE(SourceVisibility::scanAllows(rules, "s", "/Movies", false));
  // The empty path is the top of the source and lies above every root; refusing it would stop a
  // scan before it started.
  EXPECT_TRUE(SourceVisibility::scanAllows(rules, "s", "", true));
  EXPECT_FALSE(SourceVisibility::scanAllows(rules, "s", "/TV", true));
  // Being a folder does not help against an exclusion.
  EXPECT_FALSE(SourceVisibility::scanAllows(rules, "s", "/Movies/Action/Old", true));
  EXPECT_TRUE(SourceVisibility::scanAllows(rules, "other", "/TV", true));
}

// Both databases are moved into the repository, so after construction they are reached through
// config() and repository->library() and no longer through configurationDb.
struct Repository {
  sql::Database configurationDb = sql::Database::openInMemory();
  std::unique_ptr<LibraryRepository> repository;

  Repository() {
    initializeConfiguration(configurationDb);
    ensureSyncStoreTables(configurationDb);
    auto library = sql::Database::openInMemory();
    library.exec("CREATE TABLE resources(id TEXT PRIMARY KEY, source TEXT, item TEXT)");
    repository = LibraryRepository::reader(std::move(library), std::move(configurationDb));
  }
  sql::Database& config() { return repository->configuration(); }

  void connection(const QString& id, const QString& owner, bool enabled,
                  const QString& json = "{}") {
    config().execute(
        "INSERT INTO "
        "plugin_instance_configs(instance_id,plugin_id,config_json,config_version,revision,"
        "enabled_desired,owner) VALUES (?,'source.local',?,1,1,?,?)",
        id, json, enabled ? 1 : 0, owner);
  }
  void fileSource(const QString& id, const QString& source, bool enabled = true) {
    // Static, so the created values keep rising across fixtures and no two rows get the same one.
    static int created = 0;
    config().execute("INSERT INTO file_sources(id,source_id,enabled,created) VALUES (?,?,?,?)", id,
                     source, enabled ? 1 : 0, ++created);
  }
};

TEST(SourceVisibility, EnabledFileSourcesFollowOwnerConnectionAndSyncPrefix) {
  Repository r;
  r.connection("mine", "local", true);
  r.connection("off", "local", false);
  r.connection("theirs", "u2", true);
  r.connection("bad", "local", true, "not json");
  r.connection("remote-other", "local", true, R"({"remote":{"accountId":"space_x"}})");
  r.fileSource("f1", "mine");
  r.fileSource("f2", "off");
  r.fileSource("f3", "theirs");
  r.fileSource("f4", "bad");
  r.fileSource("f5", "remote-other");
  r.fileSource("f6", "mine", false);
  r.fileSource("f7", "unknown-connection");
  r.fileSource("sync:local:f8", "mine");
  r.fileSource("sync:u2:f9", "mine");
  // f2 falls to its disabled connection, f3 to another owner, f4 to unreadable JSON, f5 to a
  // remote account other than the local one, f6 to its own switch and f9 to the account in its
  // sync prefix. f7 stays although its connection has no row.
  EXPECT_EQ(r.repository->enabledFileSourceIds(), QStringList({"f1", "f7", "sync:local:f8"}));

  // The callback refuses the connection "mine", which takes away f1 and sync:local:f8 and leaves
  // f7.
  r.repository->setAccountVisibility([](const QString& id) { return id != QLatin1String("mine"); });
  EXPECT_EQ(r.repository->enabledFileSourceIds(), QStringList({"f7"}));
  // A list set by hand replaces the computed one and is returned as it is, although no file source
  // has the id "preset".
  r.repository->setEnabledFileSources(QStringList{"preset"});
  EXPECT_EQ(r.repository->enabledFileSourceIds(), QStringList({"preset"}));
}

TEST(SourceVisibility, CteBindsEnabledSourcesAndExclusionsAsItsFirstParameter) {
  Repository r;
  r.connection("c", "local", true);
  r.fileSource("f1", "c");
  auto& library = r.repository->library();
  library.execute("INSERT INTO resources VALUES ('r1','c','/in/a.mkv'),('r2','c','/out/b.mkv')");
  // The scan root "in" keeps r1 and makes r2, under "/out", the one excluded resource.
  r.config().execute(
      "INSERT INTO account_sync(account,kind,id,data) VALUES "
      "('local','source_binding','c','{\"source_uid\":\"u\"}'),"
      "('local','config','source:u','{\"values\":{\"scan_roots\":[\"in\"]}}')");
  const auto cte = r.repository->enabledSourcesCte();
  // The trailing "?" stands for a parameter of the query that uses the CTE. Reading "next" back
  // from it shows that the CTE takes up exactly one parameter, ahead of the query's own.
  auto statement =
      library.prepare(("WITH " + cte.sql +
                       " SELECT (SELECT group_concat(id) FROM enabled_sources),(SELECT "
                       "group_concat(id) FROM excluded_resources), ?")
                          .toStdString());
  statement.bindAll(cte.argument, QStringLiteral("next"));
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.textAt(0), QStringLiteral("f1"));
  EXPECT_EQ(statement.textAt(1), QStringLiteral("r2"));
  EXPECT_EQ(statement.textAt(2), QStringLiteral("next"));
}

}  // namespace
}  // namespace cdl
