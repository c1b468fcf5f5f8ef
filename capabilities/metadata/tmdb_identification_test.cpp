// Release-named files on a real samba share, listed through the source manager, parsed, searched
// at the fake TMDB through the real transport and provider, and matched without asking anyone.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "packages/cinderlux_recognition/media_name_parser.h"
#include "packages/cinderlux_recognition/recognition_matcher.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl {
namespace {

// Every file below the folder, as (path inside the source, name), listed page by page.
QCoro::Task<QList<std::pair<QString, QString>>> tmdbE2eListAll(SourceManager* manager,
                                                               QString instance) {
  QList<std::pair<QString, QString>> files;
  QList<std::optional<ResourceRef>> folders{std::nullopt};
  while (!folders.isEmpty()) {
    const std::optional<ResourceRef> parent = folders.takeFirst();
    qint64 offset = 0;
    while (true) {
      BrowseRequest request{parent, std::nullopt, offset, 100};
      QCoro::Task<BrowseResult> browsing = manager->browse(instance, request);
      const BrowseResult page = co_await std::move(browsing);
      for (const SourceEntry& entry : page.entries) {
        if (entry.isFolder)
          folders.append(entry.ref);
        else
          files.append({entry.ref.id, entry.name});
      }
      if (!page.nextOffset) break;
      offset = *page.nextOffset;
    }
  }
  co_return files;
}

// What the queue runner does with one file's evidence: search its film or series and take the
// candidate the matcher accepts.
QCoro::Task<std::optional<QString>> tmdbE2eIdentify(TmdbMetadataPlugin* plugin,
                                                    MediaNameEvidence evidence) {
  const MediaKind kind = evidence.kind == MediaKind::movie ? MediaKind::movie : MediaKind::series;
  MetadataRequestOptions options;
  options.query = evidence.title;
  if (kind == MediaKind::movie && evidence.year) options.year = *evidence.year;
  options.language = QStringLiteral("en-US");
  const MetadataRequest request(MetadataAction::search, kind, options);
  QCoro::Task<MetadataResult> searching =
      plugin->lookup(request, CallContext::forInstance(QStringLiteral("tmdb")));
  const MetadataResult result = co_await std::move(searching);
  const auto match =
      RecognitionMatcher::uniqueMatch(evidence, result.children, !result.nextPage.has_value());
  if (!match) co_return std::nullopt;
  co_return match->ref.id;
}

class TmdbIdentificationTest : public test::SourceManagerTest {};

TEST_F(TmdbIdentificationTest, ReleaseNamedFilesOnSambaFindTheirTmdbWorksOrNoneWhenAmbiguous) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa();
    made->trustInThisProcess();
    return made;
  }();
  ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();

  // Each file and the TMDB id it must end with; empty where the evidence fits several works.
  const std::vector<std::pair<QString, QString>> expected = {
      {"Films/The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", "603"},
      {"Films/The.Matrix.Reloaded.2003.720p.WEB-DL.DDP5.1.H.264.mkv", "604"},
      {"Films/Inception (2010)/Inception.2010.2160p.UHD.BluRay.HDR10.x265-TERMiNAL.mkv", "27205"},
      {"Films/Parasite.2019.KOREAN.1080p.BluRay.x264.DTS-FGT.mkv", "496243"},
      {"Films/Dune.2021.2160p.WEB-DL.DV.HDR.DDP5.1.Atmos.mkv", "438631"},
      // Two films called Dune, neither popular enough to stand out: left to the user.
      {"Films/Dune.1080p.BluRay.x264.mkv", ""},
      {"Shows/Game of Thrones/Season 1/Game.of.Thrones.S01E01.1080p.BluRay.mkv", "1399"},
      {"Shows/Breaking Bad/Season 2/[SubGroup] Breaking Bad - S02E03 [1080p].mkv", "1396"},
      // Nothing at TMDB goes by this name.
      {"Films/Home.Video.2015.mkv", ""},
  };
  const QString root = samba->sharePath() + "/tmdb-e2e";
  QDir(root).removeRecursively();
  for (const auto& [path, id] : expected) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(root + "/" + path).path()));
    QFile file(root + "/" + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not really a film");
  }

  auto manager = this->manager(false);
  SourceConfig smb = test::loopbackSambaConfig("tmdb-e2e");
  test::run(manager->save(smb, test::SambaServer::kPassword));
  const auto files = test::run(tmdbE2eListAll(manager.get(), "nas"));
  ASSERT_EQ(files.size(), qsizetype(expected.size()));

  test::FakeHttpsServer tmdb(*ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  TmdbTransportOptions options;
  options.cloudOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()));
  auto transport = TmdbTransport::create(TmdbConfig{}, options);  // cloud mode
  TmdbMetadataPlugin plugin(TmdbTransport::getter(transport), TmdbTransport::closer(transport));
  const MediaNameParser parser([] { return 2026; });

  QStringList outcome;
  QStringList wanted;
  QStringList parsed;
  for (const auto& [path, id] : expected) wanted << QFileInfo(path).fileName() + " -> " + id;
  for (const auto& [path, name] : files) {
    const MediaNameEvidence evidence = parser.parse(name, path);
    const auto id = test::run(tmdbE2eIdentify(&plugin, evidence));
    outcome << name + " -> " + id.value_or(QString());
    parsed << name + ": " + evidence.title + " " + QString::number(evidence.year.value_or(0)) +
                  " " + media_kind::name(evidence.kind);
  }
  outcome.sort();
  wanted.sort();
  EXPECT_EQ(outcome, wanted) << parsed.join("\n").toStdString();
  EXPECT_GT(tmdb.count("/v1/tmdb/search/movie"), 0);
  EXPECT_GT(tmdb.count("/v1/tmdb/search/tv"), 0);
  test::run(plugin.dispose());
  QDir(root).removeRecursively();
}

}  // namespace
}  // namespace cdl
