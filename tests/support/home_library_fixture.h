#pragma once

// A window's library service in a temporary folder, filled by real scans of local folders
// through a source manager: what the home screen reads. Header only.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/metadata/metadata_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/capabilities/metadata_types.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::test {

class HomeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibraryService::OpenOptions options;
    options.directory = homeDir_.path();
    options.watchExternalChanges = false;
    library_ = run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*library_);
    SourceManagerOptions managerOptions;
    const QString path = homeDir_.path();
    managerOptions.openConfiguration = [path]() {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    managerOptions.secureStorage = homeStorage_;
    sources_ = std::make_unique<SourceManager>(managerOptions);
    run(sources_->load());
    scanner_->followSources(*sources_);
  }

  void TearDown() override {
    if (sources_) run(sources_->dispose());
    sources_.reset();
    if (library_) library_->close();
    library_.reset();
    waitUntil(
        [&] {
          return QDir(homeDir_.path())
              .entryList({"*-wal", "*-shm"}, QDir::Files | QDir::Hidden)
              .isEmpty();
        },
        10000);
  }

  QString homeFolder(const QString& name) const { return homeDir_.path() + "/media/" + name; }

  // A local connection over a folder holding the given files (relative paths), added as a file
  // source named `name` and scanned to its end; the file source id. Files come from `copyFrom`
  // when given, else they hold a few bytes.
  QString scanFolder(const QString& name, const QStringList& files, const QString& copyFrom = {}) {
    const QString root = homeFolder(name);
    QDir().mkpath(root);
    for (const QString& relative : files) {
      const QString path = root + "/" + relative;
      QDir().mkpath(QFileInfo(path).path());
      if (!copyFrom.isEmpty()) {
        QFile::copy(copyFrom, path);
        continue;
      }
      QFile file(path);
      if (file.open(QIODevice::WriteOnly)) file.write("not really a film");
    }
    SourceConfig config;
    config.id = QStringLiteral("local-") + name;
    config.kind = SourceKind::local;
    config.name = name;
    config.address = root;
    run(sources_->save(config, QString()));
    const QString fileSource = run(scanner_->addFileSourceAsync(config.id, name, std::nullopt));
    run(scanner_->scan(fileSource, sources_.get()));
    return fileSource;
  }

  // Adds files to a scanned folder and scans it again.
  void rescan(const QString& fileSource, const QString& name, const QStringList& files) {
    for (const QString& relative : files) {
      const QString path = homeFolder(name) + "/" + relative;
      QDir().mkpath(QFileInfo(path).path());
      QFile file(path);
      if (file.open(QIODevice::WriteOnly)) file.write("not really a film");
    }
    run(scanner_->scan(fileSource, sources_.get()));
  }

  // The media id of a scanned file name.
  QString mediaOf(const QString& fileName) {
    return library_->repository()
        .library()
        .queryText("SELECT media_id FROM resources WHERE name=?", fileName)
        .value_or(QString());
  }
  QString resourceOf(const QString& fileName) {
    return library_->repository()
        .library()
        .queryText("SELECT id FROM resources WHERE name=?", fileName)
        .value_or(QString());
  }

  // Identifies a scanned file as a film or a series through the metadata store, as an NFO
  // sidecar would, with the given title.
  void identify(const QString& fileName, const QString& kind, const QString& title) {
    const QString mediaId = mediaOf(fileName);
    ASSERT_FALSE(mediaId.isEmpty()) << fileName.toStdString();
    MetadataRef ref;
    ref.provider = QStringLiteral("nfo");
    ref.kind = kind == QLatin1String("series") ? MediaKind::series : MediaKind::movie;
    ref.id = mediaId;
    MetadataRecord record;
    record.ref = ref;
    record.fields = OrderedJson{{"title", title.toStdString()}, {"kind", kind.toStdString()}};
    auto write = [mediaId, record](LibraryWriteScope& scope) {
      MetadataRepository& store = scope.get<LibraryService>().repository().metadata();
      return store.apply(mediaId, record, 200, store.revision(mediaId),
                         QStringLiteral("home-test-") + mediaId, QStringLiteral("nfo"), true);
    };
    run(library_->write(std::move(write)));
  }

  // A poster beside a scanned file ("<name>-poster.png" in one colour), imported as the metadata
  // runner imports sidecar files.
  void poster(const QString& folder, const QString& fileName, const QColor& colour) {
    const QString stem = QFileInfo(fileName).completeBaseName();
    QImage image(200, 300, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(homeFolder(folder) + "/" + stem + "-poster.png"));
    MetadataService service(library_.get(), sources_.get());
    run(service.importSidecars(mediaOf(fileName), true));
  }

  // Plays the file to `positionMs` of `durationMs`, as the player's history saves it.
  void watch(const QString& fileName, qint64 positionMs, qint64 durationMs = 3'600'000) {
    const QString resource = resourceOf(fileName);
    ASSERT_FALSE(resource.isEmpty()) << fileName.toStdString();
    const QString session = run(library_->beginSessionAsync(resource));
    run(library_->saveProgressAsync(resource, session, std::chrono::milliseconds(positionMs),
                                    std::chrono::milliseconds(durationMs), false));
  }

  // Stores a scan state as the scanner writes it: "scanning" keeps the last batch in force so
  // that its files count as seen by the running scan.
  void setScanStatus(const QString& fileSource, const QString& status,
                     const std::optional<QString>& error = std::nullopt) {
    auto write = [fileSource, status, error](LibraryWriteScope& scope) {
      sql::Database& db = scope.get<LibraryService>().repository().library();
      if (status == scan_status::scanning) {
        const QString batch =
            db.queryText("SELECT seen FROM evidence WHERE file_source_id=? LIMIT 1", fileSource)
                .value_or(QStringLiteral("batch"));
        LibraryScanStore::beginScan(db, fileSource, batch, 1, QString());
        LibraryScanStore::markScanRunning(db, fileSource);
      } else {
        LibraryScanStore::setScanState(db, fileSource, status, error);
      }
    };
    run(library_->write(std::move(write)));
  }

  // The source's files went missing and its new scan has seen them again but not written them
  // back yet: the shelves have none of them while the scan counts them.
  void setScanningUnlisted(const QString& fileSource) {
    auto write = [fileSource](LibraryWriteScope& scope) {
      LibraryRepository& repository = scope.get<LibraryService>().repository();
      sql::Database& db = repository.library();
      const QString batch =
          db.queryText("SELECT seen FROM evidence WHERE file_source_id=? LIMIT 1", fileSource)
              .value_or(QStringLiteral("batch"));
      LibraryScanStore::markUnseenResourcesMissing(repository, fileSource,
                                                   QStringLiteral("missing"));
      LibraryScanStore::beginScan(db, fileSource, batch, 1, QString());
      LibraryScanStore::markScanRunning(db, fileSource);
    };
    run(library_->write(std::move(write)));
  }

  QTemporaryDir homeDir_ = makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> homeStorage_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<SourceManager> sources_;
};

}  // namespace cdl::test
