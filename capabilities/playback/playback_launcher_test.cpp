/*
 * Checks the launcher against a real source manager. The first two tests use the fixture's log_ to
 * count how often a source was created and a stream released, covering local references, unwanted
 * picks and failed opens. The last one plays a file from a Samba share and looks at the open
 * stream count and the gateway's port. Each coroutine is driven to its end by test::run, so the
 * checks after it see the finished state.
 */
#include "capabilities/playback/playback_launcher.h"

#include <QFile>
#include <QTcpSocket>

#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl {
namespace {

using LauncherTest = test::SourceManagerTest;

// Turns the two expected exception types into text that can be compared; any other exception
// escapes and fails the test.
QString launcherFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const MediaUnavailable& e) {
    return QString::fromStdString(e.what());
  } catch (const PluginException& e) {
    return e.code();
  }
  return QStringLiteral("no failure");
}

TEST_F(LauncherTest, LocalReferencesOpenTheFileItselfOrFailAsUnavailable) {
  auto m = manager();
  PlaybackLauncher launcher(*m);
  const QString path = folder() + "/clip one.mkv";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  file.close();

  auto stream = test::run(launcher.open({QStringLiteral("@local"), path}));
  EXPECT_EQ(stream->uri(), QUrl::fromLocalFile(path));
  EXPECT_FALSE(stream->canRetry());
  EXPECT_FALSE(stream->released());
  // Releasing a local stream must leave the user's file on disk.
  test::run(stream->release());
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(log_->created, 0);  // the source manager was never asked

  ASSERT_TRUE(QFile::remove(path));
  // Written out instead of using launcherFailure, because the reference inside the exception is
  // checked as well.
  try {
    test::run(launcher.open({QStringLiteral("@local"), path}));
    ADD_FAILURE() << "a deleted file opened";
  } catch (const MediaUnavailable& e) {
    EXPECT_EQ(QString::fromStdString(e.what()), "MediaUnavailable(" + path + ")");
    EXPECT_EQ(e.ref().instance, "@local");
    EXPECT_EQ(e.ref().id, path);
  }
  // The folder exists, so this failure comes from the directory check and not from a missing path.
  EXPECT_EQ(launcherFailure([&] {
              test::run(launcher.open({"@local", folder()}));
            }),
            "MediaUnavailable(" + folder() + ")");

  // Only the exact marker is local: these are instance ids the source manager does not know.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // The file exists again, so a spelling wrongly taken as local would open and answer "no
  // failure"; "notFound" shows that the manager was asked.
  for (const QString& instance : {QStringLiteral("@Local"), QStringLiteral("@local "),
                                  QStringLiteral("@LOCAL"), QStringLiteral(" @local")}) {
    SCOPED_TRACE(instance.toStdString());
    EXPECT_EQ(launcherFailure([&] { test::run(launcher.open({instance, path})); }), "notFound");
  }
  test::run(m->dispose());
}

TEST_F(LauncherTest, AnUnwantedSelectionIsReleasedOnceAndAWantedOneCarriesItsEntry) {
  auto m = manager();
  test::run(m->save(local("films"), QString()));
  PlaybackLauncher launcher(*m);
  const ResourceRef ref{QStringLiteral("films"), QStringLiteral("a.mkv")};

  int asked = 0;
  auto unwanted = test::run(launcher.select(ref, QStringLiteral("A"), [&] {
    ++asked;
    EXPECT_EQ(m->liveRuntime("films")->openStreams, 1);  // asked once the stream is open
    return false;
  }));
  EXPECT_FALSE(unwanted.has_value());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log_->releases, 1);
  EXPECT_EQ(m->liveRuntime("films")->openStreams, 0);

  auto bare = test::run(launcher.select(ref, QStringLiteral("A"), [] { return true; }));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->entry.has_value());
  EXPECT_EQ(bare->ref.id, "a.mkv");
  EXPECT_EQ(bare->name, "A");
  EXPECT_FALSE(bare->stream->released());
  EXPECT_EQ(log_->releases, 1);  // the caller owns it now

  const SourceEntry entry{std::nullopt, ref, QStringLiteral("a.mkv"), false, false, 42};
  auto listed = test::run(launcher.select(
      ref, QStringLiteral("A"), [] { return true; }, entry));
  ASSERT_TRUE(listed && listed->entry);
  EXPECT_EQ(listed->entry->name, "a.mkv");
  EXPECT_EQ(listed->entry->size, 42);
  test::run(bare->stream->release());
  test::run(listed->stream->release());
  // One release from the unwanted selection plus the two just made.
  EXPECT_EQ(log_->releases, 3);

  // A failed open reaches the caller and asks nothing.
  EXPECT_EQ(launcherFailure([&] {
              // The callback would raise the counter if it ran; it must stay at 1 from the first
              // selection.
              test::run(launcher.select({"gone", "a.mkv"}, "A", [&] { return ++asked > 0; }));
            }),
            "notFound");
  EXPECT_EQ(asked, 1);
  test::run(m->dispose());
}

TEST_F(LauncherTest, AnUnwantedSambaStreamFreesItsSlotAndGatewayBeforeSelectReturns) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  QFile film(server->sharePath() + "/launcher film.mkv");
  ASSERT_TRUE(film.open(QIODevice::WriteOnly));
  film.write(QByteArray(64 * 1024, 'f'));
  film.close();
  auto m = manager(false);
  SourceConfig smb = test::loopbackSambaConfig();
  // With the limit at one, a request slot kept by the unwanted stream could leave none for the
  // wanted one below.
  smb.maxConcurrentRequests = 1;
  test::run(m->save(smb, test::SambaServer::kPassword));
  PlaybackLauncher launcher(*m);
  const ResourceRef ref{QStringLiteral("nas"), QStringLiteral("/media/launcher film.mkv")};

  QUrl address;
  auto unwanted = test::run(launcher.select(ref, QStringLiteral("Film"), [&] {
    EXPECT_EQ(m->impact("nas").openStreams, 1);
    return false;
  }));
  EXPECT_FALSE(unwanted.has_value());
  // Read right after select returns with no further waiting, so a release merely started in the
  // background could still show 1 here.
  EXPECT_EQ(m->impact("nas").openStreams, 0);

  // The wanted one is served by the gateway until its owner releases it.
  auto wanted = test::run(launcher.select(ref, QStringLiteral("Film"), [] { return true; }));
  ASSERT_TRUE(wanted.has_value());
  // Copied while the stream is live, because the port is probed after the release.
  address = wanted->stream->uri();
  EXPECT_EQ(address.host(), "127.0.0.1");
  EXPECT_EQ(m->impact("nas").openStreams, 1);
  test::run(wanted->stream->release());
  EXPECT_EQ(m->impact("nas").openStreams, 0);
  QTcpSocket probe;
  probe.connectToHost("127.0.0.1", quint16(address.port()));
  // A refused or unanswered connection shows that nothing listens on the stream's port any more.
  EXPECT_FALSE(probe.waitForConnected(500));
  test::run(m->dispose());
}

}  // namespace
}  // namespace cdl
