#pragma once

// A real library (writer thread included) with a local source, an artwork service and a window,
// filled with films and series for the detail page's tests. Header only.

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSaveFile>

#include "capabilities/artwork/artwork_service.h"
#include "data/storage/sqlite_database.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_page.h"
#include "tests/support/metadata_editor_fixture.h"

namespace cdl::test {

class MediaDetailPageTest : public MetadataEditorTest {
 public:
  void SetUp() override {
    MetadataEditorTest::SetUp();
    // One enabled scan scope over the local source: its files are visible in the listings.
    auto configuration =
        sql::Database::open(dir_.path() + QStringLiteral("/configuration.sqlite3"));
    configuration.execute(
        "INSERT OR REPLACE INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
        "('fs-lib','lib',NULL,'lib',1,1)");
    // The library reads its enabled scopes once: open it again to see the new one.
    library_->close();
    library_.reset();
    LibraryService::OpenOptions reopen;
    reopen.directory = dir_.path();
    reopen.watchExternalChanges = false;
    library_ = run(LibraryService::open(reopen));
    ArtworkServiceOptions options;
    options.cacheParent = cacheParentFn();
    artwork_ = std::make_unique<ArtworkService>(sources_.get(), options);
  }

  void TearDown() override {
    host_.reset();
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    artwork_.reset();
    MetadataEditorTest::TearDown();
  }

  // A container (series or season) without files.
  void container(const QString& id, const QString& title, const std::optional<QString>& parent,
                 Json fields) {
    sql("INSERT INTO media(id,title) VALUES (?,?)", {id, title});
    if (!parent) sql("INSERT INTO memberships(media_id,added_at) VALUES (?,1)", {id});
    if (parent)
      sql("INSERT INTO metadata_relations(parent_id,child_id) VALUES (?,?)", {*parent, id});
    setFields(id, std::move(fields));
  }

  // A library item with `files` visible versions (none: an episode without versions).
  void item(const QString& id, const QString& title, const std::optional<QString>& parent,
            Json fields, int files = 1) {
    sql("INSERT INTO media(id,title) VALUES (?,?)", {id, title});
    if (!parent) sql("INSERT INTO memberships(media_id,added_at) VALUES (?,1)", {id});
    if (parent)
      sql("INSERT INTO metadata_relations(parent_id,child_id) VALUES (?,?)", {*parent, id});
    for (int i = 1; i <= files; ++i) {
      const QString name = QStringLiteral("%1 v%2.mkv").arg(title).arg(i);
      const QString path = folder() + QLatin1Char('/') + id + QLatin1Char('/') + name;
      QDir().mkpath(QFileInfo(path).path());
      QFile file(path);
      if (file.open(QIODevice::WriteOnly)) file.write("video");
      const QString resource = QStringLiteral("r-%1-%2").arg(id).arg(i);
      sql("INSERT INTO resources(id,media_id,source,item,name,size) VALUES (?,?,?,?,?,?)",
          {resource, id, QStringLiteral("lib"), path, name, QString::number(1500000000LL * i)});
      sql("INSERT INTO resource_locators(source,item,resource_id) VALUES ('lib',?,?)",
          {path, resource});
      sql("INSERT INTO evidence(file_source_id,resource_id,seen,available) VALUES "
          "('fs-lib',?,'batch',1)",
          {resource});
    }
    setFields(id, std::move(fields));
  }

  void setFields(const QString& id, Json fields) {
    sql("INSERT INTO metadata_projection(media_id,fields,provenance) VALUES (?,?,'{}') "
        "ON CONFLICT(media_id) DO UPDATE SET fields=excluded.fields",
        {id, QString::fromStdString(fields.dump())});
  }

  void progress(const QString& resource, qint64 position, qint64 duration, bool completed,
                qint64 updatedAt = 1000) {
    const QString owner = library_->repository().progressOwner();
    auto db = sql::Database::open(dir_.path() + QStringLiteral("/library.sqlite3"));
    db.execute(
        "INSERT OR REPLACE INTO account_progress(account_id,resource_id,session,position,"
        "duration,updated_at,completed) VALUES (?,?,'s',?,?,?,?)",
        owner, resource, static_cast<long long>(position), static_cast<long long>(duration),
        static_cast<long long>(updatedAt), completed ? 1 : 0);
  }

  // A picture in the source folder selected as the item's artwork of that type.
  void artworkOf(const QString& id, const QString& type, QColor from, QColor to,
                 QSize size = {1280, 720}) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(image.rect(), g);
    p.setPen(QPen(QColor(255, 255, 255, 90), 18));
    for (int x = -size.height(); x < size.width(); x += 160)
      p.drawLine(x, size.height(), x + size.height(), 0);
    p.end();
    const QString path = folder() + QStringLiteral("/art-%1-%2.png").arg(id, type);
    QDir().mkpath(folder());
    image.save(path);
    ArtworkDescriptor d;
    d.id = QStringLiteral("local:%1:%2").arg(id, type);
    d.type = type;
    d.source = ResourceRef{QStringLiteral("lib"), path};
    sql("INSERT OR REPLACE INTO artwork_selections(media_id,type,descriptor,locked) VALUES "
        "(?,?,?,0)",
        {id, type, QString::fromStdString(d.toJson().dump())});
  }

  struct Played {
    QList<MediaVersion> versions;
    int started = 0;
    // While set, a play waits until the test releases it.
    std::shared_ptr<QPromise<void>> gate;
  };

  static QCoro::Task<void> recordPlay(std::shared_ptr<Played> played, MediaVersion version) {
    played->versions << version;
    ++played->started;
    if (played->gate) {
      auto gate = played->gate;
      co_await gate->future();
    }
  }

  // The page of a row pushed in a window of the given size; made runs before its first build.
  MediaDetailPage* open(const QString& id, QSize size = {1000, 800},
                        Brightness brightness = Brightness::Dark, const QString& locale = "en",
                        const std::function<void(MediaDetailPage*)>& made = {}) {
    host_ = std::make_unique<UiHost>(brightness, locale);
    host_->resize(size);
    host_->show();
    auto played = played_;
    MediaDetailPage::PlayCallback play = [played](QWidget*, MediaVersion v) {
      return recordPlay(played, v);
    };
    MediaDetailPage::VersionLabelCallback label = [](const MediaVersion& v) {
      return QStringLiteral("Local · ") + v.name;
    };
    const Json row = {{"id", id.toStdString()}, {"title", "row title"}, {"kind", nullptr}};
    page_ = new MediaDetailPage(library_.get(), sources_.get(), artwork_.get(), row, play, label);
    if (made) made(page_);
    // A first page below, so that the detail page can be popped.
    host_->navigator()->push(new QWidget, QStringLiteral("/"));
    host_->showPage(page_);
    waitRebuilt();
    return page_;
  }

  // Waits until no rebuild is pending and the page has built once more than before.
  void waitRebuilt() {
    QApplication::processEvents();
    EXPECT_TRUE(
        waitUntil([this] { return page_->rebuilds() > 0 && page_->controller()->loaded(); }));
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  template <typename W = QWidget>
  W* find(const QString& name) {
    return host_->findChild<W*>(name);
  }
  QWidget* dialog() { return host_->findChild<QWidget*>("settings-form-dialog"); }

  std::unique_ptr<ArtworkService> artwork_;
  std::shared_ptr<Played> played_ = std::make_shared<Played>();
  QPointer<MediaDetailPage> page_;
};

}  // namespace cdl::test
