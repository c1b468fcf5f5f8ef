/*
 * Checks how the directory look-ups combine the platform's directories with the server
 * environment. Each test starts from a reset process-wide environment and from support and cache
 * paths inside its own temporary directory; a marker file written there decides the mapping at the
 * first look-up that needs the environment. The look-ups only compute paths, so some checks also
 * confirm that nothing appears on disk.
 */
#include "data/storage/app_directories.h"

#include "data/storage/server_environment.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cdl {
namespace {

class AppDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is settled once per process, so an outcome left by an earlier test would
    // hide this test's marker.
    ServerEnvironment::resetForTesting();
    ASSERT_TRUE(temp.isValid());
    support = temp.path() + "/support";
    cache = temp.path() + "/cache";
    setPlatformDirectoriesForTesting(support, cache);
  }
  void TearDown() override {
    clearPlatformDirectoriesForTesting();
    ServerEnvironment::resetForTesting();
  }
  void writeMarker(const QString& directory, const QByteArray& text) {
    QDir().mkpath(directory);
    QFile file(directory + "/server-environment.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  QTemporaryDir temp = test::makeTempDir();
  QString support;
  QString cache;
};

TEST_F(AppDirectoriesTest, ProductionUsesThePlatformDirectoriesAndCreatesNothing) {
  EXPECT_EQ(test::run(appRootSupportDirectory()), support);
  EXPECT_EQ(test::run(appSupportDirectory()), support);
  EXPECT_EQ(test::run(appCacheDirectory()), cache);
  EXPECT_FALSE(QFileInfo::exists(support));
  EXPECT_FALSE(QFileInfo::exists(cache));
}

TEST_F(AppDirectoriesTest, TestEnvironmentMapsSupportAndCacheButNotTheRoot) {
  writeMarker(support, "test\n");
  EXPECT_EQ(test::run(appSupportDirectory()), support + "/environments/test");
  EXPECT_EQ(test::run(appRootSupportDirectory()), support);
  EXPECT_EQ(test::run(appCacheDirectory()), cache + "/environments/test");
  EXPECT_FALSE(QFileInfo::exists(support + "/environments"));
  EXPECT_FALSE(QFileInfo::exists(cache));
  // The environment was read once: a changed file does not move this process.
  writeMarker(support, "production");
  EXPECT_EQ(test::run(appSupportDirectory()), support + "/environments/test");
}

// The file selects production while the override makes test active. The later look-up initialises
// again, which changes nothing, and the two differing targets ask for a restart.
TEST_F(AppDirectoriesTest, PlayerWindowOverrideWinsOverTheFile) {
  writeMarker(support, "production");
  test::run(
      ServerEnvironment::initialize(test::run(appRootSupportDirectory()), ServerTarget::test));
  EXPECT_EQ(test::run(appSupportDirectory()), support + "/environments/test");
  EXPECT_TRUE(ServerEnvironment::restartRequired());
}

// The two markers disagree, so the expected test suffix shows that the cache look-up settles the
// environment from the support root and not from the cache directory.
TEST_F(AppDirectoriesTest, CacheFirstStillReadsTheMarkerFromTheRootSupportDirectory) {
  writeMarker(support, "test");
  writeMarker(cache, "production");
  EXPECT_EQ(test::run(appCacheDirectory()), cache + "/environments/test");
}

// The missing root stops each look-up before the environment is settled, so no failure is
// remembered. With support back, the last check fails for the missing cache directory alone.
TEST_F(AppDirectoriesTest, MissingPlatformDirectoryFailsTheCallers) {
  setPlatformDirectoriesForTesting(QString(), cache);
  EXPECT_THROW(test::run(appRootSupportDirectory()), AppDirectoryError);
  EXPECT_THROW(test::run(appSupportDirectory()), AppDirectoryError);
  EXPECT_THROW(test::run(appCacheDirectory()), AppDirectoryError);
  EXPECT_FALSE(ServerEnvironment::isInitialized());
  setPlatformDirectoriesForTesting(support, QString());
  EXPECT_THROW(test::run(appCacheDirectory()), AppDirectoryError);
}

#ifdef Q_OS_LINUX
TEST_F(AppDirectoriesTest, PlatformDirectoriesAreNamedAfterTheApplication) {
  // The directories set in SetUp would win over the variables below, so they have to be cleared
  // first.
  clearPlatformDirectoriesForTesting();
  const QByteArray oldData = qgetenv("XDG_DATA_HOME");
  const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_DATA_HOME", (temp.path() + "/xdg-data").toUtf8());
  qputenv("XDG_CACHE_HOME", (temp.path() + "/xdg-cache").toUtf8());
  const QString root = test::run(appRootSupportDirectory());
  const QString cacheDir = test::run(appCacheDirectory());
  auto restore = [](const char* name, const QByteArray& value) {
    if (value.isEmpty())
      qunsetenv(name);
    else
      qputenv(name, value);
  };
  restore("XDG_DATA_HOME", oldData);
  restore("XDG_CACHE_HOME", oldCache);
  EXPECT_EQ(root, temp.path() + "/xdg-data/Cinderlux");
  EXPECT_EQ(cacheDir, temp.path() + "/xdg-cache/Cinderlux");
}
#endif

}  // namespace
}  // namespace cdl
