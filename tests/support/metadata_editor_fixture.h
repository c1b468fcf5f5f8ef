#pragma once

// A real library (writer thread included), a real source manager with a local folder, the fake
// TMDB on loopback and a window, for the metadata screens. Header only (features tests).

#include <QDir>
#include <QFile>

#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "data/sources/config/system_source_secure_store.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"

namespace cdl::test {

class MetadataEditorTest : public SourceManagerTest {
 public:
  void SetUp() override {
    SourceManagerTest::SetUp();
    static const TestCa* ca = [] {
      auto* made = new TestCa();
      made->trustInThisProcess();
      return made;
    }();
    ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
    tmdb_ = std::make_unique<FakeHttpsServer>(*ca);
    ASSERT_TRUE(tmdb_->listen(0));
    tmdb_->setHandler(fakeTmdbAnswer);
    sources_ = manager(false);
    run(sources_->save(local(QStringLiteral("lib")), QString()));
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = run(LibraryService::open(options));
    QDir().mkpath(cacheParent());
  }

  void TearDown() override {
    host_.reset();
    // Services the screens handed off end on the event loop.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (library_) library_->close();
    run(sources_->dispose());
    library_.reset();
    sources_.reset();
    // The writer and reader threads close their connections after close(): before the folder goes.
    EXPECT_TRUE(waitDatabasesClosed(dir_.path()));
  }

  QString cacheParent() const { return dir_.path() + QStringLiteral("/cache"); }
  static QCoro::Task<QString> cacheParentAt(QString parent) { co_return parent; }
  std::function<QCoro::Task<QString>()> cacheParentFn() const {
    const QString parent = cacheParent();
    return [parent] { return cacheParentAt(parent); };
  }
  SystemSourceSecureStore secure() const {
    return SystemSourceSecureStore(
        storage_, [](const QString& key) { return QStringLiteral("environment.test.") + key; });
  }
  // Local import with a token, so the screens reach the fake TMDB.
  void configureTmdb() {
    run(storage_->write(QStringLiteral("environment.test.metadata.tmdbToken"),
                        QStringLiteral("test-token")));
    store().setSetting(QStringLiteral("tmdbMode"), QStringLiteral("local"));
  }
  QUrl tmdbOrigin() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tmdb_->port()));
  }

  void sql(const QString& statement, QList<QString> values = {}) {
    const std::string text = statement.toStdString();
    run(library_->write([text, values](LibraryWriteScope& scope) {
      auto prepared = scope.database().prepare(text);
      for (int i = 0; i < values.size(); ++i) prepared.bind(i + 1, values[i]);
      prepared.execute();
    }));
  }

  // A library member with one file of the local source (a path below its folder), the file
  // written into the folder.
  void media(const QString& id, const QString& relative, const QString& source = "lib") {
    const QString name = relative.section('/', -1);
    const QString path = folder() + QLatin1Char('/') + relative;
    const QString item = path;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly)) file.write("video");
    sql("INSERT INTO media(id,title) VALUES (?,?)", {id, name});
    sql("INSERT INTO memberships(media_id,added_at) VALUES (?,1)", {id});
    sql("INSERT INTO resources(id,media_id,source,item,name) VALUES (?,?,?,?,?)",
        {"r-" + id, id, source, item, name});
    sql("INSERT OR IGNORE INTO metadata_state(media_id,fallback_title) VALUES (?,?)", {id, name});
  }

  // One observation of a provider, written through the library writer.
  void observe(const QString& mediaId, const MetadataRecord& record,
               const QString& sourceKey = QStringLiteral("tmdb:test"), int authority = 100) {
    const QString id = mediaId;
    const MetadataRecord copy = record;
    const QString key = sourceKey;
    run(library_->write([id, copy, key, authority](LibraryWriteScope& scope) {
      MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
      metadata.ensure(id);
      metadata.apply(id, copy, authority, metadata.revision(id),
                     QStringLiteral("seed-") + LibraryService::newId(), key);
    }));
  }

  MetadataRepository& store() { return library_->repository().metadata(); }

  std::unique_ptr<FakeHttpsServer> tmdb_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<UiHost> host_;
};

}  // namespace cdl::test
