// Helpers of the running-program check of background identification (run by hand, see
// tests/support/metadata_running_program.sh): one fills the program's own library with a scanned
// folder, the other serves the fake TMDB until told to stop. Skipped unless
// CDL_RUNNING_PROGRAM_DIR names the check's folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_service.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

QString runningProgramDir() { return qEnvironmentVariable("CDL_RUNNING_PROGRAM_DIR"); }

TEST(MetadataRunningProgram, FillsTheProgramsLibraryWithAScannedFolder) {
  const QString dir = runningProgramDir();
  if (dir.isEmpty()) GTEST_SKIP() << "only for the running-program check";
  ServerEnvironment::initializeSync(test::run(appRootSupportDirectory()));
  auto library = test::run(LibraryService::open());
  auto* scanner = new LibraryScanner(*library);
  SourceManager sources;
  test::run(sources.load());
  scanner->followSources(sources);
  SourceConfig local;
  local.id = QStringLiteral("films");
  local.kind = SourceKind::local;
  local.name = QStringLiteral("Films");
  local.address = dir + "/media";
  test::run(sources.save(local, QString()));
  const QString fileSource = test::run(scanner->addFileSourceAsync("films", "Films", std::nullopt));
  test::run(scanner->scan(fileSource, &sources));
  // Local import without a token yet: what the user sets up in Settings → TMDB.
  library->repository().metadata().setSetting(QStringLiteral("tmdbMode"), QStringLiteral("local"));
  EXPECT_GT(
      library->repository().library().queryInt("SELECT COUNT(*) FROM memberships").value_or(0), 0);
  test::run(sources.dispose());
  delete scanner;
  library->close();
}

TEST(MetadataRunningProgram, ServesTheFakeTmdbUntilStopped) {
  const QString dir = runningProgramDir();
  if (dir.isEmpty()) GTEST_SKIP() << "only for the running-program check";
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  QFile::remove(dir + "/ca.pem");
  ASSERT_TRUE(QFile::copy(ca.caFile(), dir + "/ca.pem"));
  test::FakeHttpsServer tmdb(ca);
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  QFile port(dir + "/port");
  ASSERT_TRUE(port.open(QIODevice::WriteOnly));
  port.write(QByteArray::number(tmdb.port()));
  port.close();
  test::waitUntil([&] { return QFile::exists(dir + "/stop"); }, 3'600'000);
  std::printf("fake TMDB answered %lld requests\n", static_cast<long long>(tmdb.requests().size()));
}

}  // namespace
}  // namespace cdl
