// The first page of the library grid (60 poster tiles, artwork already in the disk cache) built
// and painted, and a metadata-only patch of one tile repainted, beside a plain QListView in icon
// mode that shows the same titles and images in the same run. Prints the median of each and the
// ratios (goal: at most 1.3 for the first page's main-thread CPU), and the longest the UI thread
// went without its loop while a page was built and painted. CDL_BENCH_RUNS sets the runs per case
// (40). Then a grid of 5 000 rows scrolled a page at a time to its end and back: the tiles that
// exist at most and the growth of the process's resident memory; and a grid over a listing of
// 100 000 crossed by the scroll bar, End and Home: the longest UI stall, the pages read and the
// resident memory after crossing and after leaving it.
#include <malloc.h>
#include <time.h>
#include <QApplication>
#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "capabilities/artwork/artwork_service.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/grid/adaptive_tile_grid.h"
#include "features/library/grid/library_grid_page.h"
#include "features/library/grid/library_grid_rows.h"
#include "ui/components/media_shelf.h"
#include "ui/theme/app_theme.h"

namespace {

using namespace cdl;

constexpr int kTiles = 60;
constexpr QSize kWindow(900, 760);
const int kRuns = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                      : 40;

// The window the page lives in, as the shell gives it a theme.
class GridBenchWindow : public QWidget, public ThemeProvider {
 public:
  GridBenchWindow() : theme_(AppTheme::build(Brightness::Dark)) { resize(kWindow); }
  const AppTheme& providedTheme() const override { return theme_; }

 private:
  AppTheme theme_;
};

bool gridBenchSpin(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

QCoro::Task<QString> gridBenchCacheParent(QString parent) { co_return parent; }
QCoro::Task<LibraryRows> gridBenchRows(LibraryRows rows) { co_return rows; }

// One page of a long listing, made on another thread and handed back on the next turn of the
// loop, as the library's query thread answers.
QCoro::Task<LibraryRows> gridBenchHugePage(int offset, int limit, int total,
                                           std::function<LibraryRow(int)> make) {
  QFuture<LibraryRows> made = QtConcurrent::run([offset, limit, total, make] {
    LibraryRows rows;
    for (int i = offset; i < std::min(total, offset + limit); ++i) rows.push_back(make(i));
    return rows;
  });
  LibraryRows rows = co_await made;  // g++ 12: see docs/ARCHITECTURE.md
  co_return rows;
}

QImage gridBenchPoster(int index) {
  QImage image(300, 450, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((index * 47) % 360, 160, 180));
  QPainter painter(&image);
  painter.setPen(Qt::white);
  painter.drawText(image.rect(), Qt::AlignCenter, QString::number(index));
  return image;
}

ArtworkDescriptor gridBenchDescriptor(int index) {
  ArtworkDescriptor descriptor;
  descriptor.id = QStringLiteral("tmdb:poster:/bench%1.png").arg(index);
  descriptor.type = QStringLiteral("poster");
  descriptor.remote =
      QUrl(QStringLiteral("https://image.tmdb.org/t/p/original/bench%1.png").arg(index));
  return descriptor;
}

QString gridBenchTitle(int index) { return QStringLiteral("Film number %1").arg(index); }

LibraryRow gridBenchRow(int index, const QString& title) {
  const OrderedJson fields = {{"title", title.toStdString()},
                              {"kind", "movie"},
                              {"year", 1950 + index},
                              {"ratings", {{"tmdb", {{"value", 6.5}}}}}};
  return LibraryRow{{"id", QStringLiteral("m%1").arg(index, 3, 10, QLatin1Char('0')).toStdString()},
                    {"title", title.toStdString()},
                    {"added_at", 100000 - index},
                    {"version_group", QStringLiteral("m%1").arg(index).toStdString()},
                    {"metadata_fields", fields.dump()},
                    {"total", kTiles},
                    {"poster_artwork", gridBenchDescriptor(index).toJson().dump()},
                    {"thumbnail_artwork", nullptr},
                    {"backdrop_artwork", nullptr}};
}

// CPU time of the calling thread: the machine's other load does not count.
double gridBenchThreadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// VmRSS of this process in KiB.
qint64 gridBenchRssKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Bytes the allocator has handed out and not taken back.
size_t gridBenchHeapBytes() { return mallinfo2().uordblks; }

double gridBenchMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  const QString parent = dir.path();
  ArtworkServiceOptions options;
  options.cacheParent = [parent] { return gridBenchCacheParent(parent); };
  ArtworkService artwork(nullptr, options);

  // The posters in the artwork cache, as after an earlier visit.
  QDir().mkpath(parent + QStringLiteral("/artwork"));
  std::vector<QString> files;
  for (int i = 0; i < kTiles; ++i) {
    const QString file =
        parent + QStringLiteral("/artwork/") + artwork.cacheKey(gridBenchDescriptor(i));
    gridBenchPoster(i).save(file, "PNG");
    files.push_back(file);
  }
  auto rows = std::make_shared<LibraryRows>();
  for (int i = 0; i < kTiles; ++i) rows->push_back(gridBenchRow(i, gridBenchTitle(i)));
  // The library's query thread makes a page's rows and hands them over: a measured page is
  // given rows made before it opens (`handRows`), so that it times taking them, as the program
  // does, and not copying them on the UI thread. The options hold the rows shared, as the
  // program's hold no rows.
  auto handed = std::make_shared<LibraryRows>();
  auto handRows = [rows, handed] { *handed = *rows; };
  LibraryGridOptions gridOptions;
  gridOptions.loader = [rows, handed](int offset, int) {
    if (offset != 0) return gridBenchRows(LibraryRows());
    return gridBenchRows(handed->empty() ? *rows : std::exchange(*handed, LibraryRows()));
  };
  gridOptions.detailsLoader = [](QStringList) { return gridBenchRows(LibraryRows()); };
  // As the shelves' "All" opens it.
  gridOptions.wholeListing = true;

  // One warm-up page: the cache directory is known and every poster decoded once.
  {
    GridBenchWindow window;
    auto* page =
        new LibraryGridPage(QStringLiteral("Movies"), nullptr, &artwork, gridOptions, &window);
    page->resize(kWindow);
    window.show();
    if (!gridBenchSpin(
            [&] {
              for (int i = 0; i < page->grid()->count(); ++i) {
                auto* tile = qobject_cast<LibraryTile*>(page->grid()->builtItem(i));
                if (!tile) continue;
                auto* view = qobject_cast<MetadataArtwork*>(tile->artworkView());
                if (!view || !view->loaded()) return false;
              }
              return page->grid()->builtCount() > 0;
            },
            60000)) {
      std::fprintf(stderr, "the posters did not show\n");
      return 1;
    }
  }

  // The list view's icons come from the same files, decoded once at the tile size, as a plain
  // icon view would keep them.
  const AdaptiveTileLayout layout = AdaptiveTileLayout::compute(
      kWindow.width() - 48, 88, 3, 2.0 / 3.0, ShelfMetrics::captionHeight(1.0, false));
  const QSize iconSize(int(layout.tileWidth), int(layout.tileWidth * 1.5));
  std::vector<QPixmap> icons;
  for (const QString& file : files) {
    QImageReader reader(file);
    reader.setScaledSize(iconSize);
    icons.push_back(QPixmap::fromImage(reader.read()));
  }

  // Both are built inside windows that stay open, as the shell opens a page in its window: the
  // window's own buffers are made once, and what is measured is the page and its first frame.
  GridBenchWindow gridWindow;
  gridWindow.show();
  QWidget listWindow;
  listWindow.resize(kWindow);
  listWindow.show();
  QCoreApplication::processEvents();

  std::vector<double> gridBuild, listBuild, gridPatch, listPatch;
  // From the page's construction to its first frame the UI thread does not return to its loop.
  bench::StallMeter gridStall;
  std::vector<double> gridBuildCpu, listBuildCpu, gridPatchCpu, listPatchCpu;
  for (int run = 0; run < kRuns; ++run) {
    {
      handRows();
      QElapsedTimer timer;
      timer.start();
      double cpu = gridBenchThreadMs();
      gridStall.start();
      auto* page = new LibraryGridPage(QStringLiteral("Movies"), nullptr, &artwork, gridOptions,
                                       &gridWindow);
      page->resize(kWindow);
      page->show();
      QCoreApplication::processEvents();
      gridStall.tick();
      gridStall.stop();
      const QPixmap shot = gridWindow.grab();
      gridBuild.push_back(timer.nsecsElapsed() / 1e6);
      gridBuildCpu.push_back(gridBenchThreadMs() - cpu);
      if (run == 0) shot.save(QDir(CDL_BINARY_DIR).filePath("bench/library_grid_bench.png"));

      LibraryRow changed = gridBenchRow(7, QStringLiteral("Renamed film %1").arg(run));
      timer.restart();
      cpu = gridBenchThreadMs();
      page->applyTileDetails({changed});
      gridWindow.repaint();
      gridPatch.push_back(timer.nsecsElapsed() / 1e6);
      gridPatchCpu.push_back(gridBenchThreadMs() - cpu);
      if (page->tileFor(QStringLiteral("m007"))->title() != rowText(changed, "title")) {
        std::fprintf(stderr, "the patch did not reach the tile\n");
        return 1;
      }
      delete page;
    }
    {
      QElapsedTimer timer;
      timer.start();
      double cpu = gridBenchThreadMs();
      auto* model = new QStandardItemModel;
      for (int i = 0; i < kTiles; ++i) {
        auto* item = new QStandardItem(QIcon(icons[size_t(i)]), gridBenchTitle(i));
        item->setEditable(false);
        model->appendRow(item);
      }
      auto* view = new QListView(&listWindow);
      view->setViewMode(QListView::IconMode);
      view->setResizeMode(QListView::Adjust);
      view->setUniformItemSizes(true);
      view->setIconSize(iconSize);
      view->setGridSize(QSize(int(layout.tileWidth) + 12, int(layout.cellHeight) + 18));
      view->setSpacing(0);
      view->setModel(model);
      view->setGeometry(0, 64, kWindow.width(), kWindow.height() - 64);
      view->show();
      QCoreApplication::processEvents();
      const QPixmap shot = listWindow.grab();
      listBuild.push_back(timer.nsecsElapsed() / 1e6);
      listBuildCpu.push_back(gridBenchThreadMs() - cpu);
      if (run == 0)
        shot.save(QDir(CDL_BINARY_DIR).filePath("bench/library_grid_bench_listview.png"));

      timer.restart();
      cpu = gridBenchThreadMs();
      model->item(7)->setText(QStringLiteral("Renamed film %1").arg(run));
      listWindow.repaint();
      listPatch.push_back(timer.nsecsElapsed() / 1e6);
      listPatchCpu.push_back(gridBenchThreadMs() - cpu);
      delete view;
      delete model;
    }
  }
  auto report = [](const char* what, const std::vector<double>& grid,
                   const std::vector<double>& list, const std::vector<double>& gridCpu,
                   const std::vector<double>& listCpu) {
    const double g = gridBenchMedian(grid);
    const double l = gridBenchMedian(list);
    const double gc = gridBenchMedian(gridCpu);
    const double lc = gridBenchMedian(listCpu);
    std::printf("%s (median of %d):\n", what, kRuns);
    std::printf("  wall: grid %.2f ms, QListView %.2f ms, ratio %.2f\n", g, l, g / l);
    std::printf("  main-thread CPU: grid %.2f ms, QListView %.2f ms, ratio %.2f\n", gc, lc,
                gc / lc);
  };
  report("first page of 60 tiles, built and painted", gridBuild, listBuild, gridBuildCpu,
         listBuildCpu);
  std::printf(
      "  goal for the first page's main-thread CPU ratio: at most 1.3; longest UI stall "
      "while a page was built and painted: %.1f ms (goal: at most 50)\n",
      gridStall.longestMs());
  report("metadata-only patch of one tile, repainted", gridPatch, listPatch, gridPatchCpu,
         listPatchCpu);

  // The pages above take the tiles a closed page left; a window's first grid page has none to
  // take. Tiles of a builder of the page's own are never kept, so these pages build every tile.
  {
    LibraryGridOptions unkept = gridOptions;
    unkept.itemBuilder = [&artwork](const LibraryRow& row, const MediaTileDetails& details) {
      return new LibraryPosterTile(nullptr, &artwork, row, details, {}, true, false);
    };
    std::vector<double> firstCpu;
    for (int run = 0; run < std::max(1, kRuns / 4); ++run) {
      handRows();
      const double cpu = gridBenchThreadMs();
      auto* page =
          new LibraryGridPage(QStringLiteral("Movies"), nullptr, &artwork, unkept, &gridWindow);
      page->resize(kWindow);
      page->show();
      QCoreApplication::processEvents();
      const QPixmap shot = gridWindow.grab();
      firstCpu.push_back(gridBenchThreadMs() - cpu);
      delete page;
    }
    const double first = gridBenchMedian(firstCpu);
    std::printf(
        "first page without kept tiles (median of %d): main-thread CPU %.2f ms, ratio %.2f to "
        "the QListView's\n",
        int(firstCpu.size()), first, first / gridBenchMedian(listBuildCpu));
  }
  std::printf("poster decodes: %d for %d runs\n", ArtworkImageCache::instance().decodeCount(),
              kRuns + 1);

  // What 20 000 loaded rows and their tile details cost to keep: as decoded JSON rows, and as
  // the grid keeps them.
  {
    constexpr int kKept = 20000;
    auto listingRow = [](int i) {
      LibraryRow row = gridBenchRow(i, gridBenchTitle(i));
      row["id"] = QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0')).toStdString();
      row["version_group"] = row["id"];
      row["version_rank"] = 1;
      return row;
    };
    auto detailsRow = [&](int i) {
      const LibraryRow row = listingRow(i);
      return LibraryRow{{"id", row["id"]},
                        {"title", row["title"]},
                        {"metadata_fields", row["metadata_fields"]},
                        {"poster_artwork", row["poster_artwork"]},
                        {"thumbnail_artwork", nullptr},
                        {"backdrop_artwork", nullptr},
                        {"child_count", 0},
                        {"season_count", 0}};
    };
    size_t start = gridBenchHeapBytes();
    size_t decoded = 0;
    {
      LibraryRows rows;
      QHash<QString, MediaTileDetails> details;
      for (int i = 0; i < kKept; ++i) {
        rows.push_back(listingRow(i));
        MediaTileDetails tile = MediaTileDetails::fromRow(detailsRow(i));
        details.insert(tile.id, std::move(tile));
      }
      decoded = gridBenchHeapBytes() - start;
    }
    start = gridBenchHeapBytes();
    size_t packed = 0;
    {
      LibraryGridRows rows;
      LibraryGridDetails details;
      for (int i = 0; i < kKept; ++i) {
        rows.append(listingRow(i));
        details.insert(detailsRow(i));
      }
      packed = gridBenchHeapBytes() - start;
    }
    std::printf(
        "%d rows and their tile details kept: %.1f MiB decoded, %.1f MiB as the grid "
        "keeps them (%.0f and %.0f bytes a row)\n",
        kKept, decoded / 1048576.0, packed / 1048576.0, double(decoded) / kKept,
        double(packed) / kKept);
  }

  // A long list scrolled through: its posters are the 60 cached ones, in turn.
  {
    constexpr int kLong = 5000;
    LibraryRows longRows;
    for (int i = 0; i < kLong; ++i) {
      LibraryRow row = gridBenchRow(i, gridBenchTitle(i));
      row["id"] = QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0')).toStdString();
      row["version_group"] = row["id"];
      row["poster_artwork"] = gridBenchDescriptor(i % kTiles).toJson().dump();
      longRows.push_back(std::move(row));
    }
    LibraryGridOptions longOptions = gridOptions;
    longOptions.wholeListing = false;
    longOptions.loader = [longRows](int offset, int limit) {
      const auto begin = longRows.begin() + std::min<size_t>(size_t(offset), longRows.size());
      const auto end = begin + std::min<ptrdiff_t>(limit, longRows.end() - begin);
      return gridBenchRows(LibraryRows(begin, end));
    };
    GridBenchWindow window;
    auto* page =
        new LibraryGridPage(QStringLiteral("Movies"), nullptr, &artwork, longOptions, &window);
    page->resize(kWindow);
    window.show();
    QScrollBar* bar = page->scrollArea()->verticalScrollBar();
    gridBenchSpin([&] { return !page->loading() && bar->maximum() > 0; }, 60000);
    const qint64 before = gridBenchRssKib();
    int peak = 0;
    QElapsedTimer timer;
    timer.start();
    auto step = [&](int delta) {
      bar->setValue(bar->value() + delta);
      QCoreApplication::processEvents();
      // Settled: nothing loads, and what is left below is loaded or beyond the prefetch distance.
      gridBenchSpin(
          [&] {
            return !page->loading() && (!page->hasMore() || bar->maximum() - bar->value() >=
                                                                LibraryGridPage::kPrefetchDistance);
          },
          60000);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      peak = std::max(peak, int(page->findChildren<LibraryTile*>().size()));
    };
    for (int guard = 0; guard < 100000 && (page->hasMore() || bar->value() < bar->maximum());
         ++guard)
      step(bar->pageStep());
    const qint64 atEnd = gridBenchRssKib();
    while (bar->value() > 0) step(-bar->pageStep());
    const qint64 after = gridBenchRssKib();
    std::printf("%d rows scrolled to the end and back, a page at a time, in %.0f ms:\n",
                page->rowCount(), double(timer.elapsed()));
    std::printf("  tiles at most %d; VmRSS +%lld KiB at the end, +%lld KiB back at the top\n", peak,
                static_cast<long long>(atEnd - before), static_cast<long long>(after - before));
    delete page;
  }

  // A listing of 100 000 read a page at a time off the UI thread, as the library's query thread
  // answers; its posters are the 60 cached ones, in turn.
  {
    static constexpr int kHuge = 100000;
    auto hugeRow = [](int i) {
      LibraryRow row = gridBenchRow(i, gridBenchTitle(i));
      row["id"] = QStringLiteral("m%1").arg(i, 6, 10, QLatin1Char('0')).toStdString();
      row["version_group"] = row["id"];
      row["added_at"] = kHuge - i;
      row["total"] = kHuge;
      row["poster_artwork"] = gridBenchDescriptor(i % kTiles).toJson().dump();
      return row;
    };
    int pagesRead = 0;
    LibraryGridOptions hugeOptions = gridOptions;
    hugeOptions.loader = [&pagesRead, hugeRow](int offset, int limit) {
      ++pagesRead;
      return gridBenchHugePage(offset, limit, kHuge, hugeRow);
    };
    malloc_trim(0);
    const qint64 resting = gridBenchRssKib();
    auto* window = new GridBenchWindow;
    auto* page =
        new LibraryGridPage(QStringLiteral("Movies"), nullptr, &artwork, hugeOptions, window);
    page->resize(kWindow);
    window->show();
    QScrollBar* bar = page->scrollArea()->verticalScrollBar();
    auto settled = [&] {
      return gridBenchSpin(
          [&] {
            if (page->loading()) return false;
            const QRect seen = page->scrollArea()->viewport()->rect();
            for (QWidget* tile : page->grid()->findChildren<LibraryTile*>()) {
              if (tile->isVisible() &&
                  seen.intersects(
                      QRect(tile->mapTo(page->scrollArea()->viewport(), QPoint()), tile->size())))
                return true;
            }
            return false;
          },
          60000);
    };
    if (!gridBenchSpin([&] { return page->itemCount() == kHuge && bar->maximum() > 0; }, 60000) ||
        !settled()) {
      std::fprintf(stderr, "the listing of %d did not show\n", kHuge);
      return 1;
    }
    bench::StallMeter stall;
    QElapsedTimer timer;
    timer.start();
    auto probe = std::make_unique<bench::LoopStallProbe>(&stall);
    // The scroll bar dragged down in 100 steps, each waiting for its screen, then End and Home.
    constexpr int kSteps = 100;
    const int maximum = bar->maximum();
    for (int step = 1; step <= kSteps; ++step) {
      bar->setValue(int(qint64(maximum) * step / kSteps));
      settled();
    }
    // Home, End and Home again: jumps across the whole listing.
    for (const Qt::Key key : {Qt::Key_Home, Qt::Key_End, Qt::Key_Home}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QCoreApplication::sendEvent(page->grid(), &press);
      settled();
    }
    const qint64 crossed = gridBenchRssKib();
    const int loadedAtTop = page->rowCount();
    probe.reset();
    const double crossMs = double(timer.elapsed());
    delete window;
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    malloc_trim(0);
    const qint64 left = gridBenchRssKib();
    std::printf(
        "%d rows crossed by the scroll bar in %d steps, then Home, End and Home, in %.0f ms, "
        "%d pages read, %d rows kept at the top:\n",
        kHuge, kSteps, crossMs, pagesRead, loadedAtTop);
    std::printf(
        "  longest UI stall %.1f ms (goal: at most 50); VmRSS %lld KiB at rest, +%lld KiB "
        "after crossing, +%lld KiB after leaving the grid\n",
        stall.longestMs(), static_cast<long long>(resting),
        static_cast<long long>(crossed - resting), static_cast<long long>(left - resting));
  }
  artwork.dispose();
  return 0;
}
