/*
 * Exercises the environment's life cycle: the first read settles it, later calls repeat that
 * outcome, and a save changes the marker file and the selected target but not the active one. The
 * fixture clears the shared process state around each test and gives it a support directory under
 * a temporary path. A reset in the middle of a test stands for a new process, which is how a saved
 * choice is read back.
 */
#include "data/storage/server_environment.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace cdl {
namespace {

class ServerEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerEnvironment::resetForTesting();
    ASSERT_TRUE(temp.isValid());
    root = temp.path() + "/support";
    QDir().mkpath(root);
  }
  // The state outlives the fixture, so it is cleared here too for tests in other fixtures.
  void TearDown() override { ServerEnvironment::resetForTesting(); }

  void writeMarker(const QString& directory, const QByteArray& text) {
    QDir().mkpath(directory);
    QFile file(directory + "/server-environment.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QByteArray readMarker() {
    QFile file(root + "/server-environment.txt");
    // The placeholder text tells a file that cannot be opened from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir temp = test::makeTempDir();
  QString root;
};

TEST_F(ServerEnvironmentTest, NoFileMeansProductionEverywhere) {
  test::run(ServerEnvironment::initialize(root));
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::production);
  EXPECT_FALSE(ServerEnvironment::restartRequired());
  EXPECT_EQ(ServerEnvironment::directoryFor("C:\\Users\\x\\AppData"), "C:\\Users\\x\\AppData");
  EXPECT_EQ(ServerEnvironment::secureKey("metadata.tmdbToken"), "metadata.tmdbToken");
  EXPECT_EQ(ServerEnvironment::origin(), ServerEnvironment::originFor(ServerTarget::production));
  EXPECT_EQ(ServerEnvironment::origin().scheme(), "https");
  EXPECT_EQ(ServerEnvironment::originFor(ServerTarget::test).scheme(), "https");
  EXPECT_NE(ServerEnvironment::originFor(ServerTarget::test), ServerEnvironment::origin());
}

TEST_F(ServerEnvironmentTest, FileContentsDecideTheTarget) {
  struct Case {
    QByteArray text;
    ServerTarget expected;
  };
  // Unknown names (letter case included) fall back to production rather than stopping start-up.
  const Case cases[] = {
      {"test\n", ServerTarget::test},           {"  test \r\n", ServerTarget::test},
      {"production", ServerTarget::production}, {"Test", ServerTarget::production},
      {"", ServerTarget::production},           {"staging\n", ServerTarget::production}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // Without this the first case would settle the outcome and the later markers would go unread.
    ServerEnvironment::resetForTesting();
    writeMarker(root, c.text);
    ServerEnvironment::initializeSync(root);
    EXPECT_EQ(ServerEnvironment::active(), c.expected);
    EXPECT_EQ(ServerEnvironment::selected(), c.expected);
    EXPECT_FALSE(ServerEnvironment::restartRequired());
  }
}

TEST_F(ServerEnvironmentTest, TestTargetMapsDirectoriesKeysAndOrigin) {
  writeMarker(root, "test\n");
  test::run(ServerEnvironment::initialize(root));
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::test);
  EXPECT_EQ(ServerEnvironment::directoryFor("/d/Cinderlux"), "/d/Cinderlux/environments/test");
  // Appended as text: a Windows path keeps its separators and gets a forward slash.
  EXPECT_EQ(ServerEnvironment::directoryFor("C:\\Users\\x\\Cinderlux"),
            "C:\\Users\\x\\Cinderlux/environments/test");
  EXPECT_EQ(ServerEnvironment::secureKey("metadata.tmdbToken"),
            "environment.test.metadata.tmdbToken");
  // Holds while CDL_TEST_PLATFORM_ORIGIN is unset or empty, since a value there would replace the
  // test origin.
  EXPECT_EQ(ServerEnvironment::origin(), ServerEnvironment::originFor(ServerTarget::test));
}

// The mapping follows the active target, so with test selected but production active the directory
// gets no suffix.
TEST_F(ServerEnvironmentTest, OverrideReplacesActiveButNotSelected) {
  writeMarker(root, "test");
  test::run(ServerEnvironment::initialize(root, ServerTarget::production));
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::test);
  EXPECT_TRUE(ServerEnvironment::restartRequired());
  EXPECT_EQ(ServerEnvironment::directoryFor(root), root);
}

// The root has no marker, so the first call settles on production. The three later calls name a
// directory marked test, two of them with a test override, and must change neither target; the
// synchronous form shares the same state.
TEST_F(ServerEnvironmentTest, LaterInitializeCallsChangeNothing) {
  const QString other = temp.path() + "/other";
  writeMarker(other, "test");
  test::run(ServerEnvironment::initialize(root));
  test::run(ServerEnvironment::initialize(other));
  test::run(ServerEnvironment::initialize(other, ServerTarget::test));
  ServerEnvironment::initializeSync(other, ServerTarget::test);
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::production);
}

// The path exists, so it is not taken for a missing file, and opening it fails. The error is
// remembered: the later calls throw it too, although their directory holds a valid marker. The
// active target keeps its starting value.
TEST_F(ServerEnvironmentTest, UnreadableFileFailsEveryCall) {
  QDir().mkpath(root + "/server-environment.txt");  // a directory cannot be read as the marker
  EXPECT_THROW(test::run(ServerEnvironment::initialize(root)), ServerEnvironmentError);
  const QString good = temp.path() + "/good";
  writeMarker(good, "test");
  EXPECT_THROW(test::run(ServerEnvironment::initialize(good)), ServerEnvironmentError);
  EXPECT_THROW(ServerEnvironment::initializeSync(good), ServerEnvironmentError);
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
}

TEST_F(ServerEnvironmentTest, SelectSavesForNextStartAndCanBeUndone) {
  test::run(ServerEnvironment::initialize(root));
  test::run(ServerEnvironment::select(ServerTarget::test, root));
  EXPECT_EQ(readMarker(), "test");
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::test);
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  EXPECT_TRUE(ServerEnvironment::restartRequired());
  EXPECT_FALSE(QFile::exists(root + "/server-environment.txt.tmp"));

  // Going back to the active target clears the restart request, since that is only a comparison of
  // the two targets.
  test::run(ServerEnvironment::select(ServerTarget::production, root));
  EXPECT_EQ(readMarker(), "production");
  EXPECT_FALSE(ServerEnvironment::restartRequired());

  // The next process reads what was saved.
  test::run(ServerEnvironment::select(ServerTarget::test, root));
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(root);
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::test);
}

// No directory means no marker, so initialisation settles on production before the save creates
// the path. The name is written without a newline.
TEST_F(ServerEnvironmentTest, SelectInitializesAndCreatesTheRoot) {
  const QString fresh = temp.path() + "/not/yet/there";
  test::run(ServerEnvironment::select(ServerTarget::test, fresh));
  EXPECT_TRUE(ServerEnvironment::isInitialized());
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  QFile file(fresh + "/server-environment.txt");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "test");
}

// A directory at the temporary path makes the open fail before the rename. The newline in the old
// marker shows that the file was not rewritten, because a save would write the bare name.
TEST_F(ServerEnvironmentTest, FailedSelectKeepsOldFileAndSelection) {
  writeMarker(root, "production\n");
  test::run(ServerEnvironment::initialize(root));
  QDir().mkpath(root + "/server-environment.txt.tmp");  // blocks the temporary file
  EXPECT_THROW(test::run(ServerEnvironment::select(ServerTarget::test, root)),
               ServerEnvironmentError);
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::production);
  EXPECT_EQ(readMarker(), "production\n");
}

// The parser trims nothing and respects letter case; the marker reader trims before calling it, so
// " test" is rejected here but accepted in a file.
TEST(ServerTargetTest, NamesRoundTripExactly) {
  for (auto target : {ServerTarget::production, ServerTarget::test}) {
    EXPECT_EQ(parseServerTarget(serverTargetName(target)), target);
  }
  EXPECT_EQ(parseServerTarget("PRODUCTION"), std::nullopt);
  EXPECT_EQ(parseServerTarget(" test"), std::nullopt);
}

}  // namespace
}  // namespace cdl
