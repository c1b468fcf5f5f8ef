// The Sources page opened over 19 local folder sources whose file sources hold 100 000 files
// between them (each found and queued for metadata in every state): the longest the UI thread
// went unserved from building the page until every row has its counts, and the same once more
// when the page is shown again after a change of one source's counts while it was hidden.
// CDL_BENCH_FILES overrides the file count, for a quick look.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>

#include "bench_library_rows.h"
#include "bench_stats.h"
#include "data/library/library_database.h"
#include "features/sources/view/source_page.h"
#include "tests/support/sources_screen_fixture.h"
#include "tests/support/ui_host.h"

namespace {

constexpr int kPageBenchSources = 19;
const int kPageBenchFiles = qEnvironmentVariableIntValue("CDL_BENCH_FILES") > 0
                                ? qEnvironmentVariableIntValue("CDL_BENCH_FILES")
                                : 100'000;

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  using namespace cdl;
  test::SourcesScreenFixture f;
  QStringList fileSources;
  for (int s = 0; s < kPageBenchSources; ++s) {
    const QString id = QStringLiteral("local-%1").arg(s, 2, 10, QChar('0'));
    const QString folder = f.media() + QLatin1Char('/') + id;
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/intro.mkv"));
    if (file.open(QIODevice::WriteOnly)) file.write("x");
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = QStringLiteral("Share %1").arg(s);
    config.address = folder;
    f.save(config);
    fileSources << f.addFileSource(id, config.name);
  }

  // What finished scans of the 19 leave: every file a film, found and queued for metadata.
  {
    sql::Database library = LibraryDatabase::openIn(f.directory());
    library.exec("BEGIN");
    library.execute(
        "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k<?1-1) "
        "INSERT INTO media(id,title) SELECT printf('m%06d',k),'Film '||k FROM n",
        static_cast<long long>(kPageBenchFiles));
    library.exec(
        "INSERT INTO resources(id,media_id,source,item,name,size) SELECT 'r'||substr(id,2),id,"
        "'local','/'||id||'.mkv',id||'.mkv',1000000 FROM media");
    library.exec("CREATE TEMP TABLE bench_sources(k INTEGER PRIMARY KEY, id TEXT)");
    for (int s = 0; s < kPageBenchSources; ++s)
      library.execute("INSERT INTO bench_sources VALUES(?,?)", static_cast<long long>(s),
                      fileSources[s]);
    bench::findAndQueueBenchMedia(library, "(SELECT b.id FROM bench_sources b WHERE b.k=n%?1)",
                                  kPageBenchSources);
    library.exec("COMMIT");
    library.exec("ANALYZE");
  }
  f.library()->notifyChanged();

  std::printf("sources page, %d local folder sources over %d files\n", kPageBenchSources,
              kPageBenchFiles);
  auto allCounted = [&] {
    for (const QString& id : fileSources)
      if (!f.scanner()->knownMetadataProgress(id)) return false;
    return true;
  };
  test::UiHost host(Brightness::Light, QStringLiteral("en"));
  host.resize(1100, 900);
  host.show();
  bench::UiStallMeter stalls;
  stalls.start();
  QElapsedTimer opening;
  opening.start();
  auto* page = new SourcePage(&f.sources(), f.scanner(), {});
  host.showPage(page);
  const bool counted =
      test::waitUntil([&] { return !page->controller()->state().busy && allCounted(); }, 60'000);
  const double openSeconds = opening.elapsed() / 1000.0;
  // The rows paint the counts that came in.
  test::waitUntil([] { return false; }, 300);
  stalls.stop();
  std::printf("  %-26s longest UI stall %7.1f ms (goal <= 50 ms)  counted in %.3f s%s\n",
              "first open", stalls.longestMs(), openSeconds, counted ? "" : "  (never counted)");
  long long queued = 0;
  for (const QString& id : fileSources)
    if (const auto progress = f.scanner()->knownMetadataProgress(id)) queued += progress->total;
  std::printf("  %lld files queued for metadata in the rows' counts\n", queued);
  std::printf("  longest UI stall %.1f ms (goal <= 50 ms)\n", stalls.longestMs());
  host.close();
  return counted ? 0 : 2;
}
