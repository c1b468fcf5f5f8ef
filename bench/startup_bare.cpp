// The start-up benchmark's anchor: a bare Qt Widgets program, linked with nothing but Qt Widgets
// and SQLite so that its own load is what any such program pays. It opens the SQLite file named by
// CDL_STARTUP_BENCH_BARE, shows the 20 most recently added titles as placeholder posters in a
// QListView, and prints "bare list painted" once the frame that first painted the list went out.
#include <sqlite3.h>

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>
#include <QTimer>
#include <cstdio>

namespace {

constexpr char kStartupBareMark[] = "bare list painted";

// Prints the mark once the frame that first painted the list has gone out.
class StartupBareMark : public QObject {
 public:
  explicit StartupBareMark(QWidget* viewport) : QObject(viewport) {
    viewport->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, [] {
        std::printf("%s\n", kStartupBareMark);
        std::fflush(stdout);
      });
    }
    return false;
  }
};

QPixmap startupBarePoster(const QString& title) {
  QPixmap poster(120, 180);
  poster.fill(QColor(0x30, 0x34, 0x40));
  QPainter painter(&poster);
  painter.setPen(Qt::white);
  painter.drawText(poster.rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWordWrap, title);
  return poster;
}

int startupBenchBare(const QString& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return 1;
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT m.title FROM memberships b JOIN media m ON m.id=b.media_id "
                     "ORDER BY b.added_at DESC, m.id LIMIT 20",
                     -1, &rows, nullptr);
  auto* model = new QStandardItemModel;
  while (rows && sqlite3_step(rows) == SQLITE_ROW) {
    const QString title =
        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
    auto* item = new QStandardItem(QIcon(startupBarePoster(title)), title);
    item->setEditable(false);
    model->appendRow(item);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  QListView view;
  view.setWindowTitle(QStringLiteral("Bare"));
  view.setViewMode(QListView::IconMode);
  view.setFlow(QListView::LeftToRight);
  view.setWrapping(false);
  view.setIconSize(QSize(120, 180));
  view.setGridSize(QSize(136, 220));
  view.setModel(model);
  view.resize(1280, 800);
  new StartupBareMark(view.viewport());
  view.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return startupBenchBare(qEnvironmentVariable("CDL_STARTUP_BENCH_BARE"));
}
