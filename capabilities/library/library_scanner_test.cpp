#include "capabilities/library/library_scanner.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <csignal>

#include "capabilities/metadata/metadata_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/ids.h"
#include "data/analytics/analytics_service.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_errors.h"
#include "data/library/library_ingest.h"
#include "data/library/library_repository.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "data/sources/media/jellyfin_plugin.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/hostile_script.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/metadata_runner_fixture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

void touch(const QString& path, int bytes = 0) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  if (bytes > 0) file.write(QByteArray(bytes, 'x'));
}

// A media tree: nested folders, dot files, a file in capitals, a non-media file, an excluded
// folder, a Blu-ray folder and one folder of 250 files (three pages). Gives the root-relative
// paths of the files a scan must take in.
QStringList writeTree(const QString& root, bool discDetected) {
  QStringList taken;
  auto file = [&](const QString& relative, bool expected, int bytes = 1) {
    touch(root + "/" + relative, bytes);
    if (expected) taken << relative;
  };
  file("Films/A.mkv", true, 10);
  file("Films/B.MP4", true, 20);
  file("Films/.hidden.mkv", false);
  file("Films/notes.txt", false);
  file("Films/Sub/Deep/C.avi", true);
  file(".config/E.mkv", true);
  file("Excluded/X.mkv", false);
  file("Excluded/Inner/Y.mkv", false);
  for (const char* part : {"BDMV/index.bdmv", "BDMV/MovieObject.bdmv"})
    file(QString("Disc/") + part, false);
  QDir().mkpath(root + "/Disc/BDMV/PLAYLIST");
  QDir().mkpath(root + "/Disc/BDMV/CLIPINF");
  file("Disc/BDMV/STREAM/00000.m2ts", !discDetected);
  if (discDetected) taken << "Disc";
  for (int i = 0; i < 250; ++i) file(QString("Big/%1.mkv").arg(i, 3, 10, QChar('0')), true);
  return taken;
}

// The writer thread closes its connections after the service has gone; the last connection to
// each database removes its write-ahead log and shared-memory file.
void waitForWriterClosed(const QString& directory) {
  test::waitUntil(
      [&] {
        return QDir(directory).entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden).isEmpty();
      },
      10000);
}

struct Pass {
  QString node;
  qint64 offset;
};

class LibraryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { QDir().mkpath(media()); }
  void TearDown() override {
    if (manager_) test::run(manager_->dispose());
    manager_.reset();
    if (service_) service_->close();
    service_.reset();
    waitForWriterClosed(dir_.path());
  }

  QString media() const { return dir_.path() + "/media"; }
  QString library() const { return dir_.path() + "/library.sqlite3"; }

  void open(bool recover = true) {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.recoverInterrupted = recover;
    options.watchExternalChanges = false;
    options.syncFactory = syncFactory_;
    service_ = test::run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*service_);
    SourceManagerOptions managerOptions;
    const QString path = dir_.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.secureStorage = storage_;
    if (factory_) managerOptions.factory = factory_;
    manager_ = std::make_unique<SourceManager>(managerOptions);
    test::run(manager_->load());
    scanner_->followSources(*manager_);
  }

  SourceConfig localConfig(const QString& id = "local") {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = id;
    config.address = media();
    config.scanExclusions = {"Excluded"};
    return config;
  }

  QString addSource(const SourceConfig& config, const QString& secret = {}) {
    test::run(manager_->save(config, secret));
    return test::run(scanner_->addFileSourceAsync(config.id, "Media", std::nullopt));
  }

  QString query(const QString& sql) {
    // A writer thread that is closing its connection may hold the file for a moment.
    QString out;
    test::waitUntil(
        [&] { return !(out = test::sqlite3CliQuery(library(), sql)).contains("locked"); });
    return out;
  }
  int count(const QString& sql) { return query(sql).toInt(); }

  // Whether the writer's connection, between writes, checks foreign keys (a batch of new files
  // is written without).
  bool writerChecksForeignKeys() {
    auto checks = [](LibraryWriteScope& scope) {
      return scope.database().queryInt("PRAGMA foreign_keys").value_or(0) == 1;
    };
    return test::run(service_->writer().write(std::move(checks), false));
  }

  // Relative paths (below the connection root) of the available files of a file source.
  QStringList availableFiles(const QString& fileSource, const QString& prefix) {
    auto& db = service_->repository().library();
    auto statement = db.prepare(
        "SELECT r.item FROM evidence e JOIN resources r ON r.id=e.resource_id "
        "WHERE e.file_source_id=? AND e.available=1 ORDER BY r.item");
    statement.bindAll(fileSource);
    QStringList items;
    while (statement.step()) items << statement.textAt(0).mid(prefix.size() + 1);
    items.sort();
    return items;
  }

  QString scanError(const QString& fileSource) {
    return test::pluginFailure([&] { test::run(scanner_->scan(fileSource, manager_.get())); })
        .second;
  }

  // A full scan: its rows, the pages it listed, and progress while it ran.
  void expectTreeScanned(const QString& fileSource, const QString& prefix, QStringList expected) {
    QList<Pass> passes;
    QList<int> progress;
    bool progressMatchesCount = true;
    auto onPass = QObject::connect(scanner_, &LibraryScanner::scanPass,
                                   [&](const QString&, const QString& node, qint64 offset) {
                                     passes.append({node, offset});
                                   });
    auto onProgress = QObject::connect(
        scanner_, &LibraryScanner::scanProgress, [&](const QString& id, int items) {
          progress << items;
          progressMatchesCount = progressMatchesCount && scanner_->scannedMediaCount(id) == items;
        });
    test::run(scanner_->scan(fileSource, manager_.get()));
    QObject::disconnect(onPass);
    QObject::disconnect(onProgress);

    expected.sort();
    EXPECT_EQ(availableFiles(fileSource, prefix), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), expected.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), expected.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence"), expected.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM resource_locators"), expected.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue"), expected.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE state='queued' AND phase=0"),
              expected.size());
    EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::complete);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_tasks") + count("SELECT COUNT(*) FROM scan_queue"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_clocks WHERE file_source_id='" + fileSource + "'"),
              1);
    EXPECT_EQ(query("SELECT size FROM resources WHERE name='A.mkv'"), "10");

    // Folders in ascending order of their item ids, the 250-file folder in three pages.
    QStringList nodes;
    QList<qint64> bigOffsets;
    for (const Pass& pass : passes) {
      nodes << pass.node;
      if (pass.node.endsWith("/Big")) bigOffsets << pass.offset;
    }
    EXPECT_TRUE(nodes.first().isEmpty());
    QStringList sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(nodes, sorted);
    EXPECT_EQ(bigOffsets, (QList<qint64>{0, 100, 200}));
    EXPECT_FALSE(nodes.contains(prefix + "/Excluded"));

    // The tree fits one batch: progress comes with every written batch.
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.last(), expected.size());
    EXPECT_TRUE(progressMatchesCount);
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  SourceProviderFactory factory_;
  LibrarySyncFactory syncFactory_;
  std::unique_ptr<LibraryService> service_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<SourceManager> manager_;
};

// What a library tells its sync engine, in order.
class RecordingLibrarySync : public QObject, public LibrarySync {
 public:
  QStringList calls;
  QObject* notifier() override { return this; }
  void start() override { calls << "start"; }
  void dispose() override { calls << "dispose"; }
  bool enabled() override { return true; }
  std::optional<Json> beginLocalPlayback(const QString&, const QString&) override {
    return std::nullopt;
  }
  void sampleLocalPlayback(const QString&, const QString&, qint64, qint64, bool,
                           std::optional<QString>) override {}
  void end(const QString&, const QString&) override {}
  void recordLocalCheckpoint(const QString& id, const QString&) override {
    calls << "checkpoint " + id;
  }
  void captureScanClock(const QString& id) override { calls << "scan " + id; }
  void captureSourceConfigurationEdit(const QString& id) override { calls << "switch " + id; }
  void captureSourceEditClock(const QString&, qint64) override { calls << "edit"; }
  void scheduleDataSync() override { calls << "sync"; }
  void notifyDataChanged() override {}
  void setForgetHook(std::function<QCoro::Task<void>(QString)> hook) override {
    forget = std::move(hook);
  }
  std::function<QCoro::Task<void>(QString)> forget;
};

TEST_F(LibraryScanTest, TheLibraryTellsItsSyncEngineOfEditsScansSwitchesAndProgress) {
  writeTree(media(), true);
  RecordingLibrarySync* sync = nullptr;
  syncFactory_ = [&sync](LibraryService&) {
    auto engine = std::make_unique<RecordingLibrarySync>();
    sync = engine.get();
    return std::unique_ptr<LibrarySync>(std::move(engine));
  };
  open();
  ASSERT_NE(sync, nullptr);
  const QString fileSource = addSource(localConfig());
  test::run(scanner_->scan(fileSource, manager_.get()));
  scanner_->setFileSourceEnabled(fileSource, false);
  const QString resource = query("SELECT id FROM resources WHERE name='A.mkv'");
  const QString session = test::run(service_->beginSessionAsync(resource));
  test::run(service_->saveProgressAsync(resource, session, std::chrono::seconds(5),
                                        std::chrono::seconds(60), false));
  // The switch is timed under the connection's id, not the file source's.
  EXPECT_EQ(sync->calls, (QStringList{"start", "edit", "scan " + fileSource,
                                      "switch " + localConfig().id, "sync",
                                      "checkpoint " + resource}));
  // Forgetting another space keeps this device's own source.
  ASSERT_TRUE(sync->forget);
  test::run(sync->forget("space_other"));
  EXPECT_EQ(manager_->configs().size(), 1);
  service_->close();
  EXPECT_EQ(service_->sync(), nullptr);
}

TEST_F(LibraryScanTest, LocalTreeRoundTripAndRescanMarksDeletedFilesMissing) {
  const QStringList expected = writeTree(media(), true);
  open();
  const QString fileSource = addSource(localConfig());
  const QString root = QFileInfo(media()).canonicalFilePath();
  expectTreeScanned(fileSource, root, expected);
  EXPECT_EQ(query("SELECT COUNT(*) FROM local_identity"), QString::number(expected.size()));
  EXPECT_TRUE(writerChecksForeignKeys());
  EXPECT_EQ(query("PRAGMA foreign_key_check"), QString());

  // Ingesting again keeps the rows; a deleted file becomes unavailable and loses its evidence
  // and membership, but its resource stays.
  ASSERT_TRUE(QFile::remove(media() + "/Films/A.mkv"));
  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), expected.size());
  EXPECT_EQ(query("SELECT e.available FROM evidence e JOIN resources r ON r.id=e.resource_id WHERE "
                  "r.name='A.mkv'"),
            "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships m JOIN resources r ON r.media_id=m.media_id "
                  "WHERE r.name='A.mkv'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence"), expected.size() - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), expected.size() - 1);

  // The file comes back: available again, with its evidence and membership.
  touch(media() + "/Films/A.mkv", 10);
  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), expected.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), expected.size());
}

// A first scan writes its first batches at the usual size (the first decides the bulk load, the
// second is gathered while the first is written) and, once a batch held only new files, larger
// ones; each batch's progress is committed before it is told.
TEST_F(LibraryScanTest, NewFilesGoInLargerBatchesAfterTheFirstOnes) {
  constexpr int kFolders =
      (2 * LibraryScanner::kBatchFiles + LibraryScanner::kBulkBatchFiles) / 100;
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < 100; ++file)
      touch(QString("%1/F%2/e%3.mkv").arg(media()).arg(folder, 2, 10, QChar('0')).arg(file));
  }
  open();
  const QString fileSource = addSource(localConfig());
  QList<int> progress;
  bool committed = true;
  const auto onProgress =
      QObject::connect(scanner_, &LibraryScanner::scanProgress, [&](const QString&, int files) {
        progress << files;
        committed = committed && count("SELECT COUNT(*) FROM evidence") == files;
      });
  ASSERT_EQ(scanError(fileSource), QString());
  QObject::disconnect(onProgress);
  const QList<int> expected{LibraryScanner::kBatchFiles, 2 * LibraryScanner::kBatchFiles,
                            kFolders * 100};
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(committed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_search WHERE library_search MATCH 'mkv'"),
            kFolders * 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_display"), kFolders * 100);
}

// A tree of one file per folder fills the larger batches too: past the first batch its pages do
// not each cost a batch of their own.
TEST_F(LibraryScanTest, OneFileFoldersGoInLargerBatchesAfterTheFirstOne) {
  constexpr int kFolders = 1000;
  for (int folder = 0; folder < kFolders; ++folder)
    touch(QString("%1/F%2/e.mkv").arg(media()).arg(folder, 4, 10, QChar('0')));
  open();
  const QString fileSource = addSource(localConfig());
  QList<int> progress;
  const auto onProgress = QObject::connect(scanner_, &LibraryScanner::scanProgress,
                                           [&](const QString&, int files) { progress << files; });
  ASSERT_EQ(scanError(fileSource), QString());
  QObject::disconnect(onProgress);
  // The root's pages of folders fill the first batch; the second, gathered while the first is
  // written, takes the usual number of pages; the rest goes in one.
  EXPECT_EQ(progress, QList<int>({0, LibraryScanner::kBatchPages, kFolders}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_display"), kFolders);
}

// A file whose availability something other than a scan took (a synced replacement does) leaves
// its media without a file here; the next scan drops that media's evidence even when it lists
// every page as before and confirms them unchanged.
TEST_F(LibraryScanTest, AnUnchangedRescanDropsTheEvidenceOfMediaLeftWithoutAFile) {
  const QStringList expected = writeTree(media(), true);
  open();
  const QString fileSource = addSource(localConfig());
  ASSERT_EQ(scanError(fileSource), QString());
  ASSERT_EQ(count("SELECT COUNT(*) FROM media_evidence"), expected.size());
  auto retire = [](LibraryWriteScope& scope) {
    scope.database().execute(
        "UPDATE evidence SET available=0 WHERE resource_id=(SELECT id FROM resources WHERE "
        "name='007.mkv')");
  };
  test::run(service_->writer().write(std::move(retire)));

  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_pages WHERE node LIKE '%/Big' AND batch<>ingested"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence me JOIN resources r ON "
                  "r.media_id=me.media_id WHERE r.name='007.mkv'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence"), expected.size() - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), expected.size() - 1);
}

// Pages that hold folders (the root's, and Films beside its files) are only confirmed by an
// unchanged rescan, their folders still walked, and every file stays as it was.
TEST_F(LibraryScanTest, AnUnchangedRescanTakesInNoPageAgainWithFoldersOnIt) {
  const QStringList expected = writeTree(media(), true);
  open();
  const QString fileSource = addSource(localConfig());
  ASSERT_EQ(scanError(fileSource), QString());
  ASSERT_GT(count("SELECT COUNT(*) FROM scan_pages WHERE node LIKE '%/Films'"), 0);

  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_pages WHERE batch=ingested"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM scan_pages WHERE node LIKE '%/Deep'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), expected.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence"), expected.size());
}

// A signed-in account whose space binds the connection to a shared source with scan roots and
// exclusions: the scan lists and takes in only what the rules allow, keeps the availability of
// what they hide, and reads show only the allowed files.
TEST_F(LibraryScanTest, SharedSourceRulesLimitScansAndReads) {
  const QStringList expected = writeTree(media(), true);
  open();
  auto& configuration = service_->repository().configuration();
  ConfigurationDatabase::writeSetting(
      configuration, "sync_space", "session",
      Json{{"userId", "u1"}, {"accessToken", "a"}, {"refreshToken", "r"}});
  const QString fileSource = addSource(localConfig());
  ASSERT_EQ(scanError(fileSource), QString());
  ASSERT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), expected.size());

  const QString root = QFileInfo(media()).canonicalFilePath();
  configuration.execute(
      "INSERT INTO account_sync(account,kind,id,data) VALUES ('u1','source_binding','local',?),"
      "('u1','config','source:shared',?)",
      QString::fromStdString(Json{{"source_uid", "shared"}, {"root", root.toStdString()}}.dump()),
      QString(R"({"values":{"scan_roots":["Films"],"scan_exclusions":["Films/Sub"]}})"));
  QStringList nodes;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString& node, qint64) { nodes << node; });
  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(nodes, QStringList({"", root + "/Films"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), expected.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE seen=(SELECT MAX(seen) FROM evidence)"), 2);

  LibraryIngest reads(service_->repository());
  auto mediaOf = [&](const QString& name) {
    return query("SELECT media_id FROM resources WHERE name='" + name + "'");
  };
  EXPECT_EQ(reads.resources(mediaOf("A.mkv")).size(), 1);
  EXPECT_TRUE(reads.resources(mediaOf("C.avi")).isEmpty());
  EXPECT_TRUE(reads.resources(mediaOf("007.mkv")).isEmpty());

  // Another account sees neither the connection nor its file source.
  ConfigurationDatabase::writeSetting(
      configuration, "sync_space", "session",
      Json{{"userId", "u2"}, {"accessToken", "a"}, {"refreshToken", "r"}});
  EXPECT_TRUE(scanner_->fileSourceList().isEmpty());
  EXPECT_TRUE(service_->repository().enabledFileSourceIds().isEmpty());
}

TEST_F(LibraryScanTest, SambaTreeRoundTrip) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  const QString share = server->sharePath() + "/scan-tree";
  QDir(share).removeRecursively();
  const QStringList expected = writeTree(share, false);
  open();
  SourceConfig smb = test::loopbackSambaConfig("scan-tree");
  smb.scanExclusions = {"Excluded"};
  const QString fileSource = addSource(smb, test::SambaServer::kPassword);
  expectTreeScanned(fileSource, "/media/scan-tree", expected);

  // A broken connection fails the rescan; nothing that could not be listed is marked missing.
  server->stop();
  const QString error = scanError(fileSource);
  ASSERT_TRUE(server->start()) << server->error().toStdString();
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::failed);
  EXPECT_EQ(query("SELECT error FROM file_source_state"), error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), expected.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), expected.size());
  QDir(share).removeRecursively();
}

// A scripted source: folder "/" with `files` files, paged by `pageSize`, failing or stalling on
// request.
struct Script {
  int files = 250;
  int pageSize = 100;
  std::optional<qint64> failAtOffset;
  bool stall = false;          // next offset equal to the requested one
  QSet<qint64> omitted;        // files left out of their page, the paging unchanged
  QList<qint64> repeatedLast;  // files listed once more at the end of the last page
  int browses = 0;
};

QString scriptedName(qint64 file) { return QString("f%1.mkv").arg(file, 4, 10, QChar('0')); }

class ScriptedSource : public SourceCapability {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override {
    auto script = script_;
    ++script->browses;
    if (script->failAtOffset && request.offset >= *script->failAtOffset) {
      throw PluginException(ErrorCode::networkUnavailable, "The server sent an incomplete reply.",
                            true);
    }
    BrowseResult result;
    const qint64 end = std::min<qint64>(request.offset + script->pageSize, script->files);
    QList<qint64> listed;
    for (qint64 i = request.offset; i < end; ++i) {
      if (!script->omitted.contains(i)) listed << i;
    }
    if (end == script->files) listed += script->repeatedLast;
    for (const qint64 i : listed) {
      const QString name = scriptedName(i);
      result.entries.append(
          SourceEntry{std::nullopt, {context.instanceId, "/" + name}, name, false, false, i});
    }
    if (script->stall) {
      result.nextOffset = request.offset;
    } else if (end < script->files) {
      result.nextOffset = end;
    }
    co_return result;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    throw PluginException(ErrorCode::unsupported, "no");
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedScanTest : public LibraryScanTest {
 protected:
  void SetUp() override {
    LibraryScanTest::SetUp();
    auto script = script_;
    factory_ = [script](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                        bool) -> SourceObject { return std::make_shared<ScriptedSource>(script); };
    open();
    fileSource_ = addSource(localConfig("scripted"));
  }
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  QString fileSource_;
};

QCoro::Task<void> recordEvent(QStringList* events, QString event, OrderedJson properties) {
  *events << event + " " + QString::fromStdString(properties.dump());
  co_return;
}

TEST_F(ScriptedScanTest, IncompleteListingFailsTheScanWithoutMarkingFilesMissing) {
  QStringList events;
  AnalyticsService::instance().forwarder = [&events](QString event, OrderedJson properties) {
    return recordEvent(&events, event, properties);
  };
  const std::shared_ptr<void> restore(
      nullptr, [](void*) { AnalyticsService::instance().forwarder = nullptr; });
  ASSERT_EQ(scanError(fileSource_), QString());
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }));
  EXPECT_TRUE(events[0].startsWith(R"(library_scan_completed {"success":true,"duration_ms":)"))
      << events[0].toStdString();
  EXPECT_TRUE(events[0].endsWith(R"("item_count":250})")) << events[0].toStdString();
  ASSERT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 250);

  script_->failAtOffset = 100;
  EXPECT_EQ(scanError(fileSource_), "The server sent an incomplete reply.");
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }));
  EXPECT_TRUE(events[1].contains(R"("success":false)") &&
              events[1].endsWith(R"("item_count":100})"))
      << events[1].toStdString();
  EXPECT_EQ(query("SELECT status||'|'||error FROM file_source_state"),
            scan_status::failed + "|The server sent an incomplete reply.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 250);
  // The task stays: the node kept its offset, and the next scan continues with the same batch.
  const QString batch = query("SELECT batch FROM scan_tasks");
  EXPECT_EQ(query("SELECT offset||'|'||done FROM scan_queue"), "100|0");
  script_->failAtOffset.reset();
  const int before = script_->browses;
  ASSERT_EQ(scanError(fileSource_), QString());
  EXPECT_EQ(script_->browses - before, 2);  // offsets 100 and 200 only
  // The batch found every page as the first scan took it in: it confirmed them, and wrote no file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_pages WHERE batch='" + batch + "'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE seen='" + batch + "'"), 0);
}

// The end of a rescan finds gone exactly the files no page it listed holds: a file of the source
// that no page lists, one that its page dropped while another still lists it (a server may list
// an item in two places) only once both dropped it, and the files of a page no longer listed.
TEST_F(ScriptedScanTest, ARescanFindsGoneOnlyTheFilesNoListedPageHolds) {
  script_->repeatedLast = {50};
  ASSERT_EQ(scanError(fileSource_), QString());
  ASSERT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 250);
  auto stray = [id = fileSource_](LibraryWriteScope& scope) {
    sql::Database& db = scope.database();
    db.execute("INSERT INTO media(id,title) VALUES ('stray-media','Stray')");
    db.execute(
        "INSERT INTO resources(id,media_id,source,item,name) VALUES "
        "('stray','stray-media','scripted','/stray.mkv','stray.mkv')");
    db.execute("INSERT INTO evidence VALUES (?,'stray','elsewhere',1)", id);
    db.execute("INSERT INTO media_evidence VALUES (?,'stray-media')", id);
  };
  test::run(service_->writer().write(std::move(stray)));
  const auto available = [this](const QString& name) {
    return query(
        "SELECT group_concat(e.available) FROM evidence e JOIN resources r ON "
        "r.id=e.resource_id WHERE r.name='" +
        name + "'");
  };

  struct Step {
    const char* change;
    std::function<void(Script&)> apply;
    std::string expected;  // available: the stray, f0050, f0200; then available files
  };
  const std::vector<Step> steps = {
      {"nothing listed changes", [](Script&) {}, "0|1|1|250"},
      {"f0050 leaves its own page", [](Script& script) { script.omitted = {50}; }, "0|1|1|250"},
      {"and the last page", [](Script& script) { script.repeatedLast.clear(); }, "0|0|1|249"},
      {"the last page goes", [](Script& script) { script.files = 150; }, "0|0|0|149"},
  };
  for (const Step& step : steps) {
    step.apply(*script_);
    ASSERT_EQ(scanError(fileSource_), QString()) << step.change;
    EXPECT_EQ(QStringList({available("stray.mkv"), available(scriptedName(50)),
                           available(scriptedName(200)),
                           query("SELECT COUNT(*) FROM evidence WHERE available=1")})
                  .join('|')
                  .toStdString(),
              step.expected)
        << step.change;
  }
  // The stray's media, left without a file, lost this source's evidence at the first rescan.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence WHERE media_id='stray-media'"), 0);
}

TEST_F(ScriptedScanTest, StalledCursorAndChangedSourceStopTheScan) {
  script_->stall = true;
  EXPECT_EQ(scanError(fileSource_), "The source paging cursor did not advance");
  EXPECT_EQ(query("SELECT error FROM file_source_state"),
            "The scan did not finish. Check the source and try again");
  EXPECT_EQ(query("SELECT offset FROM scan_queue"), "0");
  script_->stall = false;

  // The connection's settings change while the scan runs.
  bool changed = false;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString&, qint64 offset) {
                     if (offset == 100 && !changed) {
                       changed = true;
                       SourceConfig edited = manager_->configs().first();
                       edited.name = "renamed";
                       manager_->save(edited, QString());
                     }
                   });
  EXPECT_EQ(scanError(fileSource_), "The source or binding changed. Please scan again");
  EXPECT_TRUE(changed);
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::failed);

  // The file source itself goes away while its scan runs.
  const QString second =
      test::run(scanner_->addFileSourceAsync("scripted", "Second", std::nullopt));
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString& id, const QString&, qint64 offset) {
                     if (id == second && offset == 100) {
                       service_->repository().configuration().execute(
                           "DELETE FROM file_sources WHERE id=?", second);
                     }
                   });
  EXPECT_EQ(scanError(second), "The source or binding changed. Please scan again");

  // A disabled or missing file source refuses.
  scanner_->setFileSourceEnabled(fileSource_, false);
  EXPECT_EQ(scanError(fileSource_), "The file source is disabled");
  EXPECT_EQ(scanError("missing"), "The file source does not exist");
}

TEST_F(ScriptedScanTest, AScanOfTheSameFileSourceWhileOneRunsFailsAtOnce) {
  std::optional<QCoro::Task<void>> second;
  bool settledAtOnce = false;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString&, qint64 offset) {
                     if (offset != 100 || second) return;
                     second.emplace(scanner_->scan(fileSource_, manager_.get()));
                     settledAtOnce = second->isReady();
                   });
  EXPECT_EQ(scanError(fileSource_), QString());  // the first scan goes on to its end
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(settledAtOnce);
  EXPECT_EQ(test::pluginFailure([&] { test::run(std::move(*second)); }).second,
            "A scan is already running");
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 250);
}

// A scripted tree: each folder's children by name, a folder's name ending in "/"; it records the
// folders it was asked to list, in order. The listing of `held` waits until `awaited` is asked
// for too (or ten seconds have passed), and notes whether it was.
struct ScriptedTree {
  QMap<QString, QStringList> folders;
  QStringList requested;
  QString held;
  QString awaited;
  bool awaitedWhileHeld = false;
};

class ScriptedTreeSource : public SourceCapability {
 public:
  explicit ScriptedTreeSource(std::shared_ptr<ScriptedTree> tree) : tree_(std::move(tree)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override {
    auto tree = tree_;
    const QString folder = request.parent ? request.parent->id : QString();
    tree->requested << folder;
    if (!tree->held.isEmpty() && folder == tree->held) {
      QElapsedTimer waited;
      waited.start();
      while (!tree->requested.contains(tree->awaited) && waited.elapsed() < 10'000)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
      tree->awaitedWhileHeld = tree->requested.contains(tree->awaited);
    }
    BrowseResult result;
    for (QString name : tree->folders.value(folder)) {
      const bool isFolder = name.endsWith('/');
      if (isFolder) name.chop(1);
      result.entries.append(SourceEntry{std::nullopt,
                                        {context.instanceId, folder + "/" + name},
                                        name,
                                        isFolder,
                                        false,
                                        isFolder ? std::nullopt : std::optional<qint64>(7)});
    }
    co_return result;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    throw PluginException(ErrorCode::unsupported, "no");
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<ScriptedTree> tree_;
};

// The next folders are listed while the walk takes in one, and their pages still reach it in the
// order of the queue, a subfolder found late included; an unchanged rescan confirms every page.
TEST_F(LibraryScanTest, FoldersAreListedAheadAndTakenInQueueOrder) {
  auto tree = std::make_shared<ScriptedTree>();
  tree->folders[""] = {"B/", "A/", "C/", "D/"};
  tree->folders["/A"] = {"x/", "a1.mkv", "a2.mkv"};
  tree->folders["/A/x"] = {"x1.mkv"};
  tree->folders["/B"] = {"b1.mkv"};
  tree->folders["/C"] = {"c1.mkv", "c2.mkv"};
  tree->folders["/D"] = {"d1.mkv"};
  factory_ = [tree](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                    bool) -> SourceObject { return std::make_shared<ScriptedTreeSource>(tree); };
  open();
  const QString fileSource = addSource(localConfig("tree"));
  QStringList passes;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString& node, qint64) { passes << node; });
  tree->held = "/A";
  tree->awaited = "/B";
  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_TRUE(tree->awaitedWhileHeld);
  tree->held.clear();
  const QStringList order{"", "/A", "/A/x", "/B", "/C", "/D"};
  EXPECT_EQ(passes, order);
  QStringList requested = tree->requested;
  requested.sort();
  EXPECT_EQ(requested, order);  // each folder listed once
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 7);

  passes.clear();
  tree->requested.clear();
  ASSERT_EQ(scanError(fileSource), QString());
  EXPECT_EQ(passes, order);
  const QString batch = query("SELECT batch FROM scan_pages LIMIT 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_pages WHERE batch='" + batch + "'"), 6);
  // Pages with folders too were only confirmed: no file was written again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE seen='" + batch + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), 7);
}

TEST_F(ScriptedScanTest, ClosingTheLibraryEndsARunningScanBeforeTheDatabasesClose) {
  script_->files = 1000;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString&, qint64 offset) {
                     if (offset == 300) service_->close();
                   });
  EXPECT_EQ(scanError(fileSource_), "The library is closing");
  EXPECT_TRUE(service_->databasesClosed());
  // The failure was still stored: the databases stayed open until the scan had ended.
  EXPECT_EQ(query("SELECT status||'|'||error FROM file_source_state"),
            scan_status::failed + "|The scan did not finish. Check the source and try again");
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence"), 300);
  EXPECT_EQ(count("SELECT offset FROM scan_queue"), 300);
}

// --- removal --------------------------------------------------------------------------------

TEST_F(ScriptedScanTest, RemovalDeletesInBatchesAndKeepsWhatOthersHold) {
  script_->files = 4500;
  script_->pageSize = 200;
  ASSERT_EQ(scanError(fileSource_), QString());
  ASSERT_EQ(count("SELECT COUNT(*) FROM resources"), 4500);
  auto& db = service_->repository().library();
  // Another file source also saw one file; progress of two accounts on another; an episode with
  // its season and series built by the metadata hierarchy; a dropped membership kept in ignored.
  db.exec(
      "INSERT INTO evidence(file_source_id,resource_id,seen) SELECT 'other',id,'b' FROM resources "
      "WHERE name='f0000.mkv';"
      "INSERT INTO media(id,title) VALUES ('series','S'),('season','S1');"
      "INSERT INTO metadata_relations(parent_id,child_id) VALUES ('series','season');"
      "INSERT INTO metadata_relations(parent_id,child_id) SELECT 'season',media_id FROM resources "
      "WHERE name='f0001.mkv';"
      "INSERT INTO account_progress(account_id,resource_id,session,updated_at) "
      "SELECT a.value,r.id,'s',1 FROM resources r, json_each('[\"local\",\"u2\"]') a WHERE "
      "r.name='f0002.mkv';"
      "INSERT INTO ignored(media_id) SELECT media_id FROM resources WHERE name='f0003.mkv';");
  int batches = 0;
  for (;;) {
    const QString id = fileSource_;
    auto batch = [id](LibraryWriteScope& scope) {
      return LibraryFileSourceStore::deleteFileSourceBatch(scope.database(), id);
    };
    const bool more = test::run(service_->writer().write(std::move(batch)));
    if (!more) break;
    ++batches;
    EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), std::max(1, 4500 - 2000 * batches));
  }
  EXPECT_EQ(batches, 3);
  test::run(scanner_->removeFileSourceAsync(fileSource_));
  EXPECT_EQ(query("SELECT name FROM resources"), "f0000.mkv");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM metadata_relations") + count("SELECT COUNT(*) FROM ignored"), 0);
  EXPECT_EQ(query("SELECT group_concat(account_id) FROM account_progress"), "u2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_evidence") +
                count("SELECT COUNT(*) FROM file_source_state"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), 0);  // no evidence vouches for the kept file
  EXPECT_TRUE(scanner_->fileSourceList().isEmpty());
  test::run(scanner_->removeFileSourceAsync(fileSource_));  // nothing left: succeeds
}

// A media server whose library never ends: each scan stops at a listing limit with its text,
// keeps the pages it listed (the node's offset matches what was taken in), and the next scan
// continues from there.
TEST_F(LibraryScanTest, AnEndlessMediaServerLibraryStopsAtTheListingLimits) {
  using namespace std::chrono_literals;
  test::HostileScript server("hostile_server", {"endless-jellyfin"});
  ASSERT_NE(server.port(), 0) << server.errors().toStdString();
  factory_ = [](const SourceConfig& config, const QString& secret,
                std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<sources::JellyfinPlugin>(
        config, std::make_shared<sources::SourceHttp>(config, secret));
  };
  open();
  const QString fileSource = addSource(
      test::mediaSourceConfig(SourceKind::jellyfin,
                              QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()))),
      "tok");
  struct Case {
    int pages;
    qint64 entries;
    std::chrono::milliseconds time;
    QString message;
    qint64 taken;  // -1: as many as the time allowed
  };
  const Case cases[] = {
      {20, 100'000, 600s, "The server's folder listing went on past 20 pages or 600 seconds.",
       2000},
      {1000, 1500, 600s, "The server's folder listing holds more than 1500 entries.", 1500},
      {1'000'000, 10'000'000, 1500ms,
       "The server's folder listing went on past 1000000 pages or 1.5 seconds.", -1},
  };
  qint64 offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    scanner_->setListingLimits(c.pages, c.entries, c.time);
    EXPECT_EQ(scanError(fileSource), c.message);
    EXPECT_EQ(query("SELECT status||'|'||error FROM file_source_state"),
              scan_status::failed + "|" + c.message);
    const qint64 now = query("SELECT offset FROM scan_queue WHERE done=0").toLongLong();
    if (c.taken >= 0) {
      EXPECT_EQ(now - offset, c.taken);
    }
    EXPECT_GT(now, offset);
    offset = now;
    EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), offset);
  }
}

// What a tile and the detail page show of a media: the projected fields and the poster's id.
struct ShownMetadata {
  Json tile;
  Json detail;
  QString poster;
  QString detailPoster;
};

// The id of a poster descriptor (JSON text).
QString scannedPosterId(const QString& descriptor) {
  return QString::fromStdString(parseJson(descriptor).value("id", ""));
}

// A media server's own description reaches the library with the scan, outranks a TMDB match that
// comes later and yields to the user's edit.
TEST_F(LibraryScanTest, AMediaServerFilmScansInWithTheServersMetadata) {
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa();
    made->trustInThisProcess();
    return made;
  }();
  ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
  test::FakeMediaServer jellyfin;
  jellyfin.json("GET", "/Users/u7/Items", R"json({"Items": [
    {"Id": "m1", "Name": "Heat (Server Cut)", "Type": "Movie", "MediaType": "Video",
     "ProductionYear": 1995, "Overview": "A crew of thieves in Los Angeles.",
     "ProviderIds": {"Tmdb": "949"}, "ImageTags": {"Primary": "p"}}]})json");
  factory_ = [](const SourceConfig& config, const QString& secret,
                std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<sources::JellyfinPlugin>(
        config, std::make_shared<sources::SourceHttp>(config, secret));
  };
  open();
  const QString fileSource =
      addSource(test::mediaSourceConfig(SourceKind::jellyfin, jellyfin.url()), "tok");
  test::run(scanner_->scan(fileSource, manager_.get()));
  const QString mediaId = query("SELECT media_id FROM resources WHERE item='m1'");
  ASSERT_FALSE(mediaId.isEmpty());

  auto shown = [&] {
    ShownMetadata out;
    const LibraryRows tiles = service_->repository().tileDetails({mediaId});
    if (tiles.size() != 1) return out;
    out.tile = parseJson(QString::fromStdString(tiles[0].value("metadata_fields", "{}")));
    const Json poster = tiles[0].value("poster_artwork", Json(nullptr));
    if (poster.is_string())
      out.poster = scannedPosterId(QString::fromStdString(poster.get<std::string>()));
    Json request = Json::object();
    request["mediaId"] = mediaId.toStdString();
    const LibraryRow detail = service_->repository().detailRead(request);
    out.detail = parseJson(QString::fromStdString(detail.value("fields", "{}")));
    // The page's artwork: a "type=descriptor" line per selection, then the candidates' ids.
    const Json artwork = detail.value("artwork", Json::object());
    const QString key = QString::fromStdString(artwork.value(mediaId.toStdString(), ""));
    for (const QString& line : key.split('\n'))
      if (line.startsWith("poster=")) out.detailPoster = scannedPosterId(line.mid(7));
    return out;
  };
  const auto expectShown = [&](const ShownMetadata& now, const char* title, const char* overview) {
    for (const Json& fields : {now.tile, now.detail}) {
      EXPECT_EQ(fields.value("title", ""), title) << fields.dump();
      EXPECT_EQ(fields.value("year", 0), 1995) << fields.dump();
      EXPECT_EQ(fields.value("overview", ""), overview) << fields.dump();
    }
    EXPECT_EQ(now.poster, "server:srv:poster:m1");
    EXPECT_EQ(now.detailPoster, "server:srv:poster:m1");
  };
  expectShown(shown(), "Heat (Server Cut)", "A crew of thieves in Los Angeles.");
  EXPECT_EQ(query("SELECT authority||'|'||source_key FROM metadata_observations"),
            "300|server:srv");
  // The grid's rows, kept by the scan's set-based upkeep, sort and filter by the same fields.
  const QString displayed =
      "SELECT kind||'|'||year||'|'||json_extract(fields,'$.title') FROM library_display";
  EXPECT_EQ(query(displayed), "movie|1995|Heat (Server Cut)");

  // The same work matched online later: searched at TMDB and its candidate confirmed.
  test::FakeHttpsServer tmdb(*ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::runnerTmdbAnswer);
  TmdbTransportOptions transport;
  transport.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()));
  auto client = TmdbTransport::create(TmdbConfig::of("test-token", "local"), transport);
  MetadataService metadata(service_.get(), manager_.get());
  metadata.registry().registerCapability(
      "tmdb", std::make_shared<TmdbMetadataPlugin>(TmdbTransport::getter(client),
                                                   TmdbTransport::closer(client)));
  const QString job =
      test::run(metadata.search(mediaId, MediaKind::movie, "Heat", std::nullopt, 1995));
  test::run(metadata.confirm(job, MetadataRef{"tmdb", MediaKind::movie, "949", {}, {}, {}}));
  test::run(metadata.dispose());
  ShownMetadata now = shown();
  expectShown(now, "Heat (Server Cut)", "A crew of thieves in Los Angeles.");
  EXPECT_EQ(now.detail.value("runtime", 0), 170);  // the match fills a gap only
  EXPECT_EQ(query("SELECT group_concat(authority||'|'||source_key) FROM "
                  "(SELECT * FROM metadata_observations ORDER BY authority)"),
            "100|tmdb,300|server:srv");

  // Scanning again changes nothing; the user's own title then wins over the server's.
  test::run(scanner_->scan(fileSource, manager_.get()));
  expectShown(shown(), "Heat (Server Cut)", "A crew of thieves in Los Angeles.");
  auto edit = [mediaId](LibraryWriteScope& scope) {
    MetadataRepository& store = scope.get<LibraryService>().repository().metadata();
    store.overrideField(mediaId, "title", OrderedJson("My Heat"), store.revision(mediaId));
  };
  test::run(service_->write(std::move(edit)));
  test::run(scanner_->scan(fileSource, manager_.get()));
  expectShown(shown(), "My Heat", "A crew of thieves in Los Angeles.");
  EXPECT_EQ(query(displayed), "movie|1995|My Heat");
}

TEST_F(LibraryScanTest, RemovedConnectionTakesItsFileSourcesAlong) {
  touch(media() + "/a.mkv");
  open();
  const QString first = addSource(localConfig("one"));
  const QString second =
      test::run(scanner_->addToHomeAsync("one", std::nullopt, "Again", std::nullopt));
  EXPECT_EQ(second, first);
  scanner_->setFileSourceEnabled(first, false);
  EXPECT_EQ(test::run(scanner_->addToHomeAsync("one", std::nullopt, "", QString())), first);
  EXPECT_TRUE(scanner_->fileSourceList().first().enabled);
  EXPECT_THROW(scanner_->renameFileSource(first, "  "), LibraryArgumentError);
  scanner_->renameFileSource(first, "  Films ");
  EXPECT_EQ(scanner_->fileSourceList().first().name, "Films");
  const QString other = addSource(localConfig("two"));
  ASSERT_EQ(scanError(first), QString());
  ASSERT_EQ(scanError(other), QString());
  EXPECT_EQ(scanner_->fileSourceImpact(first), 1);

  const qint64 revision = [&] {
    for (const SourceConfig& c : manager_->configs())
      if (c.id == "one") return c.revision;
    return qint64{-1};
  }();
  test::run(manager_->remove("one", revision));
  ASSERT_TRUE(test::waitUntil([&] { return scanner_->fileSourcesOf("one").isEmpty(); }));
  EXPECT_EQ(scanner_->fileSourcesOf("two"), QStringList{other});
  // Both connections cover the same folder: the file is one resource with two locators, and it
  // stays for the remaining file source.
  EXPECT_EQ(count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence"), 1);
}

TEST_F(LibraryScanTest, AfterCloseAFollowedManagerRecordsStateOnItsOwnConnection) {
  open();
  SourceManagerOptions options;
  const QString path = dir_.path();
  options.openConfiguration = [path]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  options.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
  options.secureStorage = storage_;
  SourceManager manager(options);
  test::run(manager.load());
  scanner_->followSources(manager);
  ASSERT_NE(manager.libraryWriter(), nullptr);
  service_->close();
  EXPECT_EQ(manager.libraryWriter(), nullptr);
  EXPECT_EQ(manager.stateStore()->writer(), nullptr);
  test::run(manager.save(localConfig("late"), QString()));
  EXPECT_EQ(query("SELECT status FROM source_state WHERE instance_id='late'"), "pending");
  test::run(manager.dispose());
}

QString libraryRows(const QString& path);

// --- the batch path against the per-row triggers ----------------------------------------------

// The derived tables of a library with generated ids replaced by file paths, times dropped and
// revisions told only as "moved past `before`" (the batch path takes one step per batch, the
// triggers one per row). Search is checked against its content table.
QString derivedRows(const QString& path, const QString& listingBefore,
                    const QString& catalogBefore) {
  const QString media =
      "ifnull((SELECT group_concat(item) FROM (SELECT item FROM resources WHERE media_id=%1 "
      "ORDER BY item)),(SELECT title FROM media WHERE id=%1))";
  const QString sql =
      "INSERT INTO library_search(library_search,rank) VALUES ('integrity-check',1);"
      "SELECT 'display|'||" +
      media.arg("d.media_id") +
      "||'|'||d.title||'|'||d.kind||'|'||ifnull(d.year,'')||'|'||ifnull(d.fields,'')||'|'||"
      "(d.version_group=d.media_id) FROM library_display d UNION ALL "
      "SELECT 'change|'||" +
      media.arg("c.media_id") + "||'|'||(c.revision>" + listingBefore +
      ")||'|'||(c.structural_revision>" + listingBefore +
      ") FROM library_changes c UNION ALL "
      "SELECT 'dirty|'||" +
      media.arg("x.media_id") +
      " FROM metadata_dirty x UNION ALL "
      "SELECT 'queue|'||" +
      media.arg("q.media_id") +
      "||'|'||q.state||'|'||q.phase FROM metadata_queue q UNION ALL "
      "SELECT 'catalog|'||r.item||'|'||(c.revision>" +
      catalogBefore +
      ") FROM sync_resource_changes c JOIN resources r ON r.id=c.resource_id UNION ALL "
      "SELECT 'search|'||m.title FROM library_search s JOIN media m ON m.rowid=s.rowid WHERE "
      "library_search MATCH 'mkv' UNION ALL "
      "SELECT 'projection|'||COUNT(*) FROM sync_catalog_projection UNION ALL "
      "SELECT 'gate|'||COUNT(*) FROM library_write_gate ORDER BY 1;";
  QString rows;
  test::waitUntil([&] {
    rows = test::sqlite3CliQuery(path, sql);
    return !rows.contains("locked");
  });
  return rows;
}

// One library scanned either way, with what listings, search and change tracking showed after
// every batch.
class ScanLibrary {
 public:
  ScanLibrary(const SourceConfig& config, bool rowTriggers) {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    service_ = test::run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*service_);
    scanner_->setRowTriggers(rowTriggers);
    SourceManagerOptions managerOptions;
    const QString path = dir_.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
    managerOptions.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    manager_ = std::make_unique<SourceManager>(managerOptions);
    test::run(manager_->save(config, QString()));
    fileSource_ = test::run(scanner_->addFileSourceAsync(config.id, "Media", std::nullopt));
    QObject::connect(scanner_, &LibraryScanner::scanProgress, [this](const QString&, int) {
      LibraryRepository& repository = service_->repository();
      LibraryListingRequest all;
      all.limit = 100000;
      QStringList titles;
      for (const Json& row : repository.query(all)) {
        auto title = row.find("title");
        titles << (title != row.end() && title->is_string()
                       ? QString::fromStdString(title->get<std::string>())
                       : QString());
      }
      titles.sort();
      LibraryListingRequest search = all;
      search.search = "pisode 0";
      const LibraryListingChanges changes = repository.listingChangesSince(listingSeen_);
      listingSeen_ = listing();
      batches_ << QString("%1 tiles (%2), %3 found, %4 changed%5")
                      .arg(titles.size())
                      .arg(qHash(titles.join('|')))
                      .arg(repository.query(search).size())
                      .arg(changes.mediaIds.size())
                      .arg(changes.structural ? " structurally" : "");
    });
  }
  ~ScanLibrary() {
    test::run(manager_->dispose());
    service_->close();
    service_.reset();
    waitForWriterClosed(dir_.path());
  }

  qint64 revision(const char* domain) {
    return service_->repository()
        .library()
        .queryInt("SELECT revision FROM library_revision WHERE domain=?", domain)
        .value_or(-1);
  }
  qint64 listing() { return revision("listing"); }

  // Scans once; gives the derived rows and the per-batch views.
  QString scan() {
    const QString listingBefore = QString::number(listing());
    const QString catalogBefore = QString::number(revision("catalog"));
    listingSeen_ = listing();
    batches_.clear();
    test::run(scanner_->scan(fileSource_, manager_.get()));
    return derivedRows(dir_.path() + "/library.sqlite3", listingBefore, catalogBefore) + "\n" +
           libraryRows(dir_.path() + "/library.sqlite3") + "\n" + batches_.join('\n');
  }

 private:
  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<LibraryService> service_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<SourceManager> manager_;
  QString fileSource_;
  qint64 listingSeen_ = 0;
  QStringList batches_;
};

// First scans and rescans with changed, deleted and returning files leave the same derived
// tables, and show the same listings, search hits and changes after every batch, whether the
// batch keeps them set-based or the per-row triggers do.
TEST_F(LibraryScanTest, BatchUpkeepMatchesTheRowTriggers) {
  // Folders of files only, batched across pages, beside folders with subfolders, written at once.
  for (int show = 0; show < 4; ++show) {
    for (int season = 0; season < 3; ++season) {
      for (int episode = 0; episode < 130; ++episode) {
        touch(QString("%1/Show %2/Season %3/Episode %4.mkv")
                  .arg(media())
                  .arg(show)
                  .arg(season)
                  .arg(episode, 3, 10, QChar('0')),
              episode % 7);
      }
    }
    touch(QString("%1/Show %2/Extra.mkv").arg(media()).arg(show), 3);
  }
  touch(media() + "/Loose.mkv");
  const SourceConfig config = localConfig();
  ScanLibrary batched(config, false);
  ScanLibrary rowByRow(config, true);
  auto expectSame = [&](const char* round) {
    const QString expected = rowByRow.scan();
    EXPECT_EQ(batched.scan(), expected) << round;
    EXPECT_TRUE(expected.contains("gate|0")) << expected.toStdString();
  };
  expectSame("first scan");
  expectSame("unchanged rescan");

  // Changed sizes, deleted files and a folder, new files.
  touch(media() + "/Show 1/Season 2/Episode 005.mkv", 99);
  ASSERT_TRUE(QFile::remove(media() + "/Show 0/Season 0/Episode 010.mkv"));
  ASSERT_TRUE(QDir(media() + "/Show 2/Season 1").removeRecursively());
  touch(media() + "/Show 3/Season 0/Episode 500.mkv", 5);
  touch(media() + "/New/Episode 001.mkv", 1);
  expectSame("changed rescan");

  // The deleted files come back.
  touch(media() + "/Show 0/Season 0/Episode 010.mkv", 3);
  for (int episode = 0; episode < 130; ++episode) {
    touch(QString("%1/Show 2/Season 1/Episode %2.mkv").arg(media()).arg(episode, 3, 10, QChar('0')),
          episode % 7);
  }
  expectSame("returning files");
}

// --- recovery after SIGKILL -------------------------------------------------------------------

constexpr const char* kChildDir = "CDL_SCAN_CHILD_DIR";

// Not a test of its own: the scanning process the recovery test kills. It scans the tree of the
// directory it is given and stops dead in the middle, after 90 of its 101 pages: the first batch
// of files went out after page 39 and was written before the second left after page 79, while the
// third one is being gathered.
TEST_F(LibraryScanTest, ChildScansUntilKilled) {
  const QString directory = qEnvironmentVariable(kChildDir);
  if (directory.isEmpty()) GTEST_SKIP() << "runs only as the child of the recovery test";
  LibraryService::OpenOptions options;
  options.directory = directory;
  options.watchExternalChanges = false;
  auto service = test::run(LibraryService::open(options));
  auto* scanner = new LibraryScanner(*service);
  SourceManagerOptions managerOptions;
  managerOptions.openConfiguration = [directory]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(directory));
  };
  managerOptions.secureStorage = storage_;
  SourceManager manager(managerOptions);
  test::run(manager.load());
  int passes = 0;
  QObject::connect(scanner, &LibraryScanner::scanPass, [&](const QString&, const QString&, qint64) {
    if (++passes == 90) {
      QFile marker(directory + "/paused");
      (void)marker.open(QIODevice::WriteOnly);
      for (;;) ::pause();  // holds here until killed
    }
  });
  const QString fileSource = scanner->fileSourceList().first().id;
  test::run(scanner->scan(fileSource, &manager));
  FAIL() << "the scan should not finish";
}

// Rows of a library that do not depend on generated ids or times.
QString libraryRows(const QString& path) {
  // A writer thread that is still closing its connection may hold the file for a moment.
  QString rows;
  test::waitUntil([&] {
    rows = test::sqlite3CliQuery(
        path,
        "SELECT group_concat(x, char(10)) FROM (SELECT "
        "r.source||'|'||r.item||'|'||r.name||'|'||ifnull(r.size,'')||'|'||"
        "(SELECT COUNT(*) FROM resource_locators l WHERE l.resource_id=r.id)||'|'||"
        "(SELECT group_concat(e.available) FROM evidence e WHERE e.resource_id=r.id)||'|'||"
        "(SELECT COUNT(*) FROM memberships m WHERE m.media_id=r.media_id)||'|'||"
        "(SELECT COUNT(*) FROM media_evidence me WHERE me.media_id=r.media_id)||'|'||"
        "(SELECT COUNT(*) FROM media m WHERE m.id=r.media_id) AS x FROM resources r ORDER BY "
        "r.item);");
    return !rows.contains("locked");
  });
  return rows;
}

// The title search's automatic merge setting (4 unless set).
constexpr char kSearchAutomerge[] =
    "SELECT ifnull((SELECT v FROM library_search_config WHERE k='automerge'),4)";

// The indexes of a library file, whether any is still listed as deferred, and the title
// search's merge setting.
QString libraryIndexes(const QString& path) {
  return test::sqlite3CliQuery(
      path,
      "SELECT group_concat(name||':'||ifnull(sql,''),char(10)) FROM (SELECT name,sql FROM "
      "sqlite_master WHERE type='index' ORDER BY name);"
      "SELECT COUNT(*) FROM scan_deferred_indexes;" +
          QString::fromLatin1(kSearchAutomerge));
}

// Those of a library that was never bulk-loaded.
QString plainLibraryIndexes() {
  QTemporaryDir plainDir = test::makeTempDir();
  {
    sql::Database plain = LibraryDatabase::openIn(plainDir.path());
    LibraryDatabase::initialize(plain, false);
  }
  const QString indexes = libraryIndexes(plainDir.path() + "/library.sqlite3");
  EXPECT_TRUE(indexes.contains("library_display_order")) << indexes.toStdString();
  return indexes;
}

TEST_F(LibraryScanTest, KilledScanResumesItsBatchAndEndsLikeACleanScan) {
  // 80 folders of 30 files, every fourth with a subfolder of 5: 101 pages, three batches, and
  // folders queued by pages listed after the last written batch.
  constexpr int kFiles = 80 * 30 + 20 * 5;
  for (int folder = 0; folder < 80; ++folder) {
    const QString path = QString("%1/F%2").arg(media()).arg(folder, 2, 10, QChar('0'));
    for (int file = 0; file < 30; ++file) touch(QString("%1/e%2.mkv").arg(path).arg(file));
    if (folder % 4 == 0) {
      for (int file = 0; file < 5; ++file) touch(QString("%1/Sub/s%2.mkv").arg(path).arg(file));
    }
  }
  open();
  const QString fileSource = addSource(localConfig());
  const QString config = dir_.path();
  manager_.reset();
  service_->close();
  service_.reset();

  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kChildDir, config);
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=LibraryScanTest.ChildScansUntilKilled"});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(config + "/paused"); }, 60000))
      << child.readAllStandardOutput().toStdString();
  ::kill(child.processId(), SIGKILL);
  ASSERT_TRUE(child.waitForFinished());

  const QString batch = query("SELECT batch FROM scan_tasks");
  ASSERT_FALSE(batch.isEmpty());
  QSet<QString> done;
  for (const QString& node :
       query("SELECT group_concat(node, char(10)) FROM scan_queue WHERE done=1").split('\n')) {
    if (!node.isEmpty()) done.insert(node);
  }
  ASSERT_GE(done.size(), 5);
  const int seenBefore = count("SELECT COUNT(*) FROM evidence");
  ASSERT_GT(seenBefore, 0);
  ASSERT_LT(seenBefore, kFiles);
  // Its first full batch went into an empty library as a bulk load: the indexes it dropped are
  // still missing, and listed for the next opening; the title search merges nothing meanwhile.
  EXPECT_GT(count("SELECT COUNT(*) FROM scan_deferred_indexes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='library_display_order'"), 0);
  EXPECT_EQ(count(kSearchAutomerge), 0);

  // Opening with recovery marks the scan interrupted; recovery resumes the same batch and lists
  // no folder that was already done.
  open(true);
  EXPECT_EQ(query("SELECT status||'|'||error FROM file_source_state"),
            scan_status::interrupted + "|" + scan_status::scanAgain);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_deferred_indexes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='library_display_order'"), 1);
  EXPECT_EQ(count(kSearchAutomerge), 4);
  EXPECT_EQ(scanStatusError(scan_status::scanAgain), "Please scan again");
  QStringList listed;
  QObject::connect(scanner_, &LibraryScanner::scanPass,
                   [&](const QString&, const QString& node, qint64) { listed << node; });
  bool finished = false;
  QObject::connect(scanner_, &LibraryScanner::scanFinished, [&](const QString&, bool success) {
    EXPECT_TRUE(success);
    finished = true;
  });
  test::run(scanner_->recoverScans(manager_.get()));
  ASSERT_TRUE(test::waitUntil([&] { return finished; }, 60000));
  for (const QString& node : listed) EXPECT_FALSE(done.contains(node)) << node.toStdString();
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE seen='" + batch + "'"), kFiles);
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::complete);
  const QString recovered = libraryRows(library());
  const QString recoveredDerived = derivedRows(library(), "0", "0");

  // A clean scan of the same tree in a library of its own gives the same rows.
  QTemporaryDir cleanDir = test::makeTempDir();
  {
    LibraryService::OpenOptions options;
    options.directory = cleanDir.path();
    options.watchExternalChanges = false;
    auto clean = test::run(LibraryService::open(options));
    auto* cleanScanner = new LibraryScanner(*clean);
    SourceManagerOptions managerOptions;
    const QString path = cleanDir.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.secureStorage = storage_;
    SourceManager cleanManager(managerOptions);
    test::run(cleanManager.save(localConfig(), QString()));
    const QString id = test::run(cleanScanner->addFileSourceAsync("local", "Media", std::nullopt));
    test::run(cleanScanner->scan(id, &cleanManager));
    test::run(cleanManager.dispose());
    clean->close();
  }
  waitForWriterClosed(cleanDir.path());
  EXPECT_EQ(recovered, libraryRows(cleanDir.path() + "/library.sqlite3"));
  EXPECT_EQ(recoveredDerived, derivedRows(cleanDir.path() + "/library.sqlite3", "0", "0"));
  // Both end with every index of a library that was never bulk-loaded.
  const QString expectedIndexes = plainLibraryIndexes();
  EXPECT_EQ(libraryIndexes(library()), expectedIndexes);
  EXPECT_EQ(libraryIndexes(cleanDir.path() + "/library.sqlite3"), expectedIndexes);
  EXPECT_EQ(recovered.count('\n') + 1, kFiles);
}

TEST_F(LibraryScanTest, AScanFailingAfterItsBulkLoadBeganLeavesIndexesAndTriggersInPlace) {
  // 60 folders of 30 files: the first full batch drops the indexes, the second is refused.
  constexpr int kFiles = 60 * 30;
  for (int folder = 0; folder < 60; ++folder) {
    for (int file = 0; file < 30; ++file)
      touch(QString("%1/F%2/e%3.mkv").arg(media()).arg(folder, 2, 10, QChar('0')).arg(file));
  }
  open();
  const QString fileSource = addSource(localConfig());
  bool disabled = false;
  const auto disable =
      QObject::connect(scanner_, &LibraryScanner::scanProgress, [&](const QString& id, int files) {
        // The first batch is in: it was full and went in as a bulk load.
        if (disabled || files == 0) return;
        disabled = true;
        EXPECT_GT(count("SELECT COUNT(*) FROM scan_deferred_indexes"), 0);
        service_->repository().configuration().execute(
            "UPDATE file_sources SET enabled=0 WHERE id=?", id);
      });
  EXPECT_FALSE(scanError(fileSource).isEmpty());
  QObject::disconnect(disable);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::failed);
  const int written = count("SELECT COUNT(*) FROM evidence");
  EXPECT_GT(written, 0);
  EXPECT_LT(written, kFiles);
  const QString expectedIndexes = plainLibraryIndexes();
  EXPECT_EQ(libraryIndexes(library()), expectedIndexes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_write_gate"), 0);
  // The batches bumped the file source's metadata progress, as the queue's trigger would have.
  EXPECT_GT(count("SELECT revision FROM metadata_progress_revision WHERE file_source_id='" +
                  fileSource + "'"),
            0);

  // The writer's connection runs its triggers again: a renamed media reaches search and display.
  auto rename = [](LibraryWriteScope& scope) {
    scope.database().exec(
        "UPDATE media SET title='Zebra Crossing' WHERE id=(SELECT media_id FROM resources "
        "ORDER BY item LIMIT 1)");
  };
  test::run(service_->write(std::move(rename)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_search WHERE library_search MATCH 'Zebra'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_display WHERE title='Zebra Crossing'"), 1);
  EXPECT_TRUE(writerChecksForeignKeys());

  // Reopened, the library is the same; the file source, enabled again, scans to its end.
  manager_.reset();
  service_->close();
  service_.reset();
  waitForWriterClosed(dir_.path());
  open(true);
  EXPECT_EQ(libraryIndexes(library()), expectedIndexes);
  service_->repository().configuration().execute("UPDATE file_sources SET enabled=1 WHERE id=?",
                                                 fileSource);
  test::run(scanner_->scan(fileSource, manager_.get()));
  EXPECT_EQ(query("SELECT status FROM file_source_state"), scan_status::complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM evidence WHERE available=1"), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_display"), kFiles);
  EXPECT_EQ(libraryIndexes(library()), expectedIndexes);
}

}  // namespace
}  // namespace cdl
