/*
 * Checks how file sources turn a path into a playable stream: who may ask, which paths are
 * admitted and which object opens the file. The remote tests drive RemoteFilePlugin through a fake
 * kind that logs opens, releases and disposals, so comparing the log proves both who acted and in
 * what order. With a managed session the work goes to a temporary object, if the kind offers one,
 * which must be disposed even when opening or releasing fails. The local test runs the real plugin
 * on a temporary folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "data/sources/common/file_source_texts.h"
#include "data/sources/common/file_sources.h"
#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/local/local_folder_plugin.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginError;

// The co_return makes this a coroutine, so the exception is held in the task and surfaces when the
// release is awaited, not when the callback is called.
QCoro::Task<void> failingRelease() {
  throw std::runtime_error("release failed");
  co_return;
}
QCoro::Task<void> quietRelease(std::shared_ptr<QStringList> log, QString who) {
  log->append(who + " released");
  co_return;
}

// A kind whose open hands out a made-up address and writes down who did what.
class FakeKind : public RemoteFilePlugin {
 public:
  FakeKind(SourceConfig config, std::shared_ptr<QStringList> log, QString who, bool temporaries)
      : RemoteFilePlugin(std::move(config)),
        log_(std::move(log)),
        who_(std::move(who)),
        temporaries_(temporaries) {}

  bool failOpen = false;
  bool failRelease = false;
  std::shared_ptr<FakeKind> lastTemporary;

  // Logs only the explicit call; destroying the object leaves no line, so a forgotten disposal
  // shows up in the log.
  QCoro::Task<void> dispose() override {
    log_->append(who_ + " disposed");
    co_return;
  }

 protected:
  QCoro::Task<QList<RemoteFile>> list(QString) override { co_return QList<RemoteFile>(); }
  QCoro::Task<QByteArray> read(QString, qint64) override { co_return QByteArray(); }
  QCoro::Task<std::shared_ptr<PlayableStream>> open(QString path, QString name) override {
    log_->append(who_ + " open " + path + " as " + name);
    if (failOpen) throw PluginException(ErrorCode::notFound, "gone");
    PlayableStream::ReleaseCallback release;
    if (failRelease) {
      release = [] { return failingRelease(); };
    } else {
      // Captures copies instead of the object, so a stream can be released without its plugin.
      release = [log = log_, who = who_] { return quietRelease(log, who); };
    }
    co_return PlayableStream::create(QUrl("http://127.0.0.1:1/" + name), {}, release);
  }
  std::shared_ptr<RemoteFilePlugin> playbackObject(const SourceConfig& config) override {
    // Null means the kind has no playback objects and resolving stays on its own object; otherwise
    // the config handed in needs a managed session, since its key is read below.
    if (!temporaries_) return nullptr;
    const QString key = config.remoteAccess->managedSession->value("playbackKey");
    log_->append(QStringLiteral("temporary with key ") + (key.contains('_') ? "set" : "missing"));
    lastTemporary = std::make_shared<FakeKind>(config, log_, "temporary", false);
    // The flags are copied at this moment, so a test sets them on the owner before it resolves.
    lastTemporary->failOpen = failOpen;
    lastTemporary->failRelease = failRelease;
    return lastTemporary;
  }

 private:
  std::shared_ptr<QStringList> log_;
  QString who_;
  bool temporaries_;
};

// The address makes /media the root that paths must lie under; managed adds a route whose session
// has no playbackKey yet.
SourceConfig managedDavConfig(bool managed) {
  SourceConfig config;
  config.id = "dav-1";
  config.kind = SourceKind::webdav;
  config.address = "https://dav.example/media";
  if (managed) {
    RemoteAccessConfig route;
    route.managedSession = QMap<QString, QString>{{"session", "s1"}};
    config.remoteAccess = route;
  }
  return config;
}

// Instance and caller are separate so that a test can make either one foreign on its own.
std::shared_ptr<PlayableStream> resolve(RemoteFilePlugin& plugin, const QString& instance,
                                        const QString& path, const QString& caller = "dav-1") {
  return test::run(
      plugin.resolve(ResolveRequest{{instance, path}}, CallContext::forInstance(caller)));
}

TEST(RemoteResolve, OpensTheAdmittedFileOnTheInstancesOwnObject) {
  auto log = std::make_shared<QStringList>();
  FakeKind plugin(managedDavConfig(false), log, "own", true);
  auto stream = resolve(plugin, "dav-1", "/media/Films/a b.mkv");
  EXPECT_EQ(stream->uri().toString(), "http://127.0.0.1:1/a b.mkv");
  test::run(stream->release());
  // The fake could supply a temporary object, yet without a managed session every line is from the
  // own object.
  EXPECT_EQ(*log, (QStringList{"own open /media/Films/a b.mkv as a b.mkv", "own released"}));

  const auto foreign = pluginError([&] { resolve(plugin, "dav-1", "/media/a.mkv", "other"); });
  EXPECT_EQ(foreign.code(), "permissionDenied");
  EXPECT_EQ(foreign.message(), fileText(FileText::NotThisSource));
  EXPECT_EQ(pluginError([&] { resolve(plugin, "other", "/media/a.mkv"); }).code(),
            "permissionDenied");
  const auto outside = pluginError([&] { resolve(plugin, "dav-1", "/elsewhere/a.mkv"); });
  EXPECT_EQ(outside.message(), fileText(FileText::OutsideRoot));
}

TEST(RemoteResolve, AManagedSessionPlaysThroughATemporaryObjectDisposedWithTheStream) {
  auto log = std::make_shared<QStringList>();
  FakeKind plugin(managedDavConfig(true), log, "own", true);
  auto stream = resolve(plugin, "dav-1", "/media/a.mkv");
  test::run(stream->release());
  EXPECT_EQ(*log, (QStringList{"temporary with key set", "temporary open /media/a.mkv as a.mkv",
                               "temporary released", "temporary disposed"}));
  // The instance's own route is left as it was.
  EXPECT_FALSE(plugin.config().remoteAccess->managedSession->contains("playbackKey"));

  // A failing release still disposes the temporary object and reports the failure.
  log->clear();
  plugin.failRelease = true;
  stream = resolve(plugin, "dav-1", "/media/a.mkv");
  EXPECT_THROW(test::run(stream->release()), std::runtime_error);
  EXPECT_EQ(log->last(), "temporary disposed");

  // A failing open disposes it at once.
  log->clear();
  plugin.failRelease = false;
  plugin.failOpen = true;
  EXPECT_EQ(pluginError([&] { resolve(plugin, "dav-1", "/media/a.mkv"); }).code(), "notFound");
  // No released line: the open threw before there was a stream to release.
  EXPECT_EQ(*log, (QStringList{"temporary with key set", "temporary open /media/a.mkv as a.mkv",
                               "temporary disposed"}));
}

TEST(RemoteResolve, AKindWithoutPlaybackObjectsResolvesOnItsOwnObject) {
  auto log = std::make_shared<QStringList>();
  FakeKind plugin(managedDavConfig(true), log, "own", false);  // as S3 does
  test::run(resolve(plugin, "dav-1", "/media/a.mkv")->release());
  // A managed session alone does not call for a temporary object: playbackObject() gave null, so
  // the own object opened the file.
  EXPECT_EQ(*log, (QStringList{"own open /media/a.mkv as a.mkv", "own released"}));
}

TEST(RemoteResolve, APlaybackCopyOfARouteGetsItsOwnKey) {
  RemoteAccessConfig route;
  EXPECT_FALSE(route.forPlaybackSession().managedSession.has_value());
  route.managedSession = QMap<QString, QString>{{"session", "s1"}};
  const auto a = route.forPlaybackSession();
  const auto b = route.forPlaybackSession();
  EXPECT_EQ(a.managedSession->value("session"), "s1");
  EXPECT_TRUE(QRegularExpression("^\\d{16,}_\\d+$")
                  .match(a.managedSession->value("playbackKey"))
                  .hasMatch())
      << a.managedSession->value("playbackKey").toStdString();
  // Two copies made in direct succession must still differ, or two streams would share one key.
  EXPECT_NE(a.managedSession->value("playbackKey"), b.managedSession->value("playbackKey"));
  EXPECT_FALSE(route.managedSession->contains("playbackKey"));
}

// Returns void because ASSERT_TRUE needs it; a failed open leaves only this helper, and the caller
// carries on.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}

TEST(LocalResolve, FilesPlayFromTheirOwnAddressDiscFoldersFromADiscAddress) {
  QTemporaryDir dir = test::makeTempDir();
  // Made canonical since the expected address below is the link's real target, and the temporary
  // folder may itself lie behind a link.
  const QString root = QFileInfo(dir.path()).canonicalFilePath();
  touch(root + "/Films/real film.mkv");
  // The link's relative target is resolved from the folder the link is in, so it points to
  // Films/real film.mkv under root.
  ASSERT_EQ(::symlink("Films/real film.mkv", QFile::encodeName(root + "/alias.mkv").constData()),
            0);
  // The disc folder is recognised by its layout alone: the files hold one byte each and the
  // directories are empty.
  for (const char* f : {"index.bdmv", "MovieObject.bdmv"}) touch(root + "/Disc/BDMV/" + f);
  for (const char* d : {"PLAYLIST", "CLIPINF", "STREAM"}) QDir().mkpath(root + "/Disc/BDMV/" + d);
  SourceConfig config;
  config.id = "local-1";
  config.kind = SourceKind::local;
  config.address = root;
  LocalFolderPlugin plugin(config, true);  // as the source manager makes it
  const CallContext ctx = CallContext::forInstance("local-1");
  auto resolveLocal = [&](const QString& path) {
    return test::run(plugin.resolve(ResolveRequest{{"local-1", path}}, ctx));
  };

  // A link inside the folder plays from its real target, never through a gateway.
  auto stream = resolveLocal(root + "/alias.mkv");
  EXPECT_EQ(stream->uri(), QUrl::fromLocalFile(root + "/Films/real film.mkv"));
  EXPECT_FALSE(stream->canRetry());
  test::run(stream->release());
  EXPECT_TRUE(stream->released());
  EXPECT_EQ(resolveLocal(root + "/Disc")->uri().scheme(), "bluray");

  // Films is an ordinary folder without a disc layout, so it is refused; a missing path gives
  // notFound instead.
  const auto folder = pluginError([&] { resolveLocal(root + "/Films"); });
  EXPECT_EQ(folder.code(), "invalidInput");
  EXPECT_EQ(folder.message(), fileText(FileText::ChooseFile));
  EXPECT_EQ(pluginError([&] { resolveLocal(root + "/none.mkv"); }).code(), "notFound");
  const auto foreign = pluginError([&] {
    test::run(plugin.resolve(ResolveRequest{{"local-1", root + "/alias.mkv"}},
                             CallContext::forInstance("other")));
  });
  EXPECT_EQ(foreign.code(), "permissionDenied");
  test::run(plugin.dispose());
}

}  // namespace
}  // namespace cdl::sources
