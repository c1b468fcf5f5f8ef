/*
 * Runs SftpPlugin against a real SSH server and compares what the plugin reports with the files on
 * disk. The fixture starts one server for the suite and gives each test its own folder, host key
 * store and plugin; tests that need special server options or a changed host key start a server of
 * their own. Most tests prepare files first, then call plugin(), which opens up the folders and
 * builds the plugin, and then send requests. Connection counts show whether requests shared a
 * connection or a dropped one was replaced. The default host key store is tested apart, on
 * temporary platform directories.
 */
#include "data/sources/sftp/sftp_plugin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "data/configuration/configuration_database.h"
#include "data/sources/common/file_source_texts.h"
#include "data/storage/app_directories.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/sshd_server.h"
#include "tests/support/stream_probe.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::ChunkStream;
using test::pluginError;

// Makes missing parent folders first. The ASSERT ends only this helper, so the calling test goes
// on after a failed open. The bytes are flushed when f closes at the end of the scope.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Fixtures are made as root; the server's user must be able to write into them.
void openUp(const QString& dir) {
  ::chmod(QFile::encodeName(dir).constData(), 0777);
  // Links are left out so the walk stays inside the tree; a link to a parent folder would
  // otherwise make it recurse without end.
  for (const QFileInfo& info :
       QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
    openUp(info.filePath());
  }
}

// A missing file and an empty one both give an empty array, so a comparison with empty bytes does
// not prove that the file exists.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The id must be the one used by context() and by the ResourceRefs below, since host keys are
// stored under it as well. The root folder travels inside the address.
SourceConfig sftpConfig(const test::SshdServer& server, const QString& root) {
  SourceConfig config;
  config.id = QStringLiteral("sftp-1");
  config.kind = SourceKind::sftp;
  config.address = server.address(root);
  config.username = test::SshdServer::kUser;
  config.requestTimeoutSeconds = 10;
  return config;
}

CallContext context() { return CallContext::forInstance(QStringLiteral("sftp-1")); }

// The limit of 100 is far above the number of entries a test puts into a folder, so one page holds
// the whole listing.
BrowseRequest folder(const QString& path) {
  BrowseRequest request;
  request.parent = ResourceRef{QStringLiteral("sftp-1"), path};
  request.limit = 100;
  return request;
}

// Hidden files are included so that a leftover temporary file shows up even if its name starts
// with a dot. Folders are not listed, and the order is by name, which lets tests compare whole
// lists.
QStringList namesIn(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The server is shared by the suite because starting it is costly next to a request; the rest is
// made anew for each test. Where no server can run the tests are skipped, but a server that could
// run and failed to start makes them fail with its error.
class SftpPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QString why = test::SshdServer::unavailableReason();
    // Leaves server_ null without a failure text; SetUp asks for the same reason again and skips
    // the test before it looks at the pointer.
    if (!why.isEmpty()) return;
    server_ = new test::SshdServer();
    if (!server_->start()) {
      // The error text is copied before the server is deleted, because SetUp prints it later for
      // each test.
      failure_ = server_->error();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    const QString why = test::SshdServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_NE(server_, nullptr) << failure_.toStdString();
    // A random folder name keeps the files of one test out of the listings of another, as they
    // share the server's data path.
    root_ = server_->dataPath() + QStringLiteral("/") +
            QString::number(QRandomGenerator::global()->generate());
    QDir().mkpath(root_);
    ::chmod(QFile::encodeName(root_).constData(), 0777);
    // An empty store makes the first connection of each test a first use. It belongs to the
    // fixture, so pinned keys survive when plugin() replaces the plugin within a test.
    keys_ = std::make_shared<MemorySftpHostKeys>();
  }
  // Also runs after a skipped SetUp, when there is no plugin and root_ is empty. The empty check
  // matters: QDir takes an empty path as the current directory, which would then be deleted. The
  // plugin is disposed first, so its sessions end before their folder goes.
  void TearDown() override {
    if (plugin_) test::run(plugin_->dispose());
    if (!root_.isEmpty()) QDir(root_).removeRecursively();
  }
  // Disposes the previous plugin, then builds a new one over the same key store. Permissions are
  // opened only for folders that exist at this moment, so a test that adds a folder later and
  // wants the server to write there must call openUp again.
  SftpPlugin& plugin(const QString& password = QString::fromLatin1(test::SshdServer::kPassword)) {
    if (plugin_) test::run(plugin_->dispose());
    openUp(root_);
    plugin_ = std::make_unique<SftpPlugin>(sftpConfig(*server_, root_), password, keys_);
    return *plugin_;
  }
  // Gives folders as "Extras/" and files as "movie.mkv:1234", with -1 for an unknown size, so one
  // comparison covers name, kind and size. Needs an earlier call of plugin().
  QStringList listNames(const QString& path) {
    QStringList out;
    for (const SourceEntry& e : test::run(plugin_->browse(folder(path), context())).entries) {
      out << e.name + (e.isFolder ? QStringLiteral("/")
                                  : QString::number(e.size.value_or(-1)).prepend(QLatin1Char(':')));
    }
    return out;
  }

  // Null until the suite's setup succeeds; failure_ then tells why it did not.
  static test::SshdServer* server_;
  static QString failure_;
  QString root_;
  std::shared_ptr<MemorySftpHostKeys> keys_;
  std::unique_ptr<SftpPlugin> plugin_;
};

test::SshdServer* SftpPluginTest::server_ = nullptr;
QString SftpPluginTest::failure_;

// The folder holds two files, a subfolder, a link to that subfolder, a dangling link, a pipe and a
// socket. Only the first four may appear, and the link counts as a folder because its target is
// one.
TEST_F(SftpPluginTest, ListsFilesFoldersAndLinkTargetsButNoSpecialFiles) {
  writeFile(root_ + "/Films/movie.mkv", QByteArray(1234, 'm'));
  writeFile(root_ + "/Films/movie.nfo", "<movie/>");
  QDir().mkpath(root_ + "/Films/Extras");
  ASSERT_EQ(::symlink(QFile::encodeName(root_ + "/Films/Extras").constData(),
                      QFile::encodeName(root_ + "/Films/linked").constData()),
            0);
  ASSERT_EQ(
      ::symlink("/nonexistent/target", QFile::encodeName(root_ + "/Films/dangling").constData()),
      0);
  ASSERT_EQ(::mkfifo(QFile::encodeName(root_ + "/Films/pipe").constData(), 0644), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray socketPath = QFile::encodeName(root_ + "/Films/sock");
  // The path must fit into the fixed array before it is copied. Strictly less leaves room for the
  // terminating zero, which the zeroed struct already holds.
  ASSERT_LT(socketPath.size(), int(sizeof(address.sun_path)));
  std::memcpy(address.sun_path, socketPath.constData(), socketPath.size());
  // Binding is what creates the socket file in the folder; the descriptor stays open until the
  // listing was compared.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  plugin();
  EXPECT_EQ(listNames(root_ + "/Films"),
            (QStringList{"Extras/", "linked/", "movie.mkv:1234", "movie.nfo:8"}));
  EXPECT_EQ(plugin_->connectionsOpened(), 1);
  ::close(fd);

  const QByteArray nfo = test::run(
      plugin_->readAttachment(ResourceRef{"sftp-1", root_ + "/Films/movie.nfo"}, context(), 1024));
  EXPECT_EQ(nfo, QByteArray("<movie/>"));
  // The file has 8 bytes and the limit is 4: the read must fail as a whole instead of returning
  // the first 4 bytes.
  const PluginException tooLarge = pluginError(
      plugin_->readAttachment(ResourceRef{"sftp-1", root_ + "/Films/movie.nfo"}, context(), 4));
  EXPECT_EQ(tooLarge.code(), "quotaExceeded");
  EXPECT_EQ(tooLarge.message(), "Attachment too large");
  const PluginException missing = pluginError(
      plugin_->readAttachment(ResourceRef{"sftp-1", root_ + "/Films/gone.nfo"}, context(), 1024));
  EXPECT_EQ(missing.code(), "notFound");
  EXPECT_EQ(missing.message(), "The file or folder does not exist.");
  EXPECT_EQ(plugin_->connectionsOpened(), 1);  // every request shared the one connection
}

TEST_F(SftpPluginTest, PlaysThroughTheGatewayByteForByte) {
  ASSERT_TRUE(test::makeSeekingVideo(root_ + "/film.mp4"));
  const QByteArray bytes = fileBytes(root_ + "/film.mp4");
  // Makes sure that the range requested below, which ends at byte 4099, lies fully inside the
  // file.
  ASSERT_GT(bytes.size(), 5000);
  plugin();
  auto stream = test::run(
      plugin_->resolve(ResolveRequest{ResourceRef{"sftp-1", root_ + "/film.mp4"}}, context()));
  EXPECT_TRUE(stream->uri().toString().endsWith("/film.mp4"));
  int status = 0;
  // Both ends of an HTTP range are inclusive, so 100-4099 means 4000 bytes from offset 100,
  // answered with status 206. The request without a range gets the whole file and status 200.
  EXPECT_EQ(test::httpGet(stream->uri(), "bytes=100-4099", &status), bytes.mid(100, 4000));
  EXPECT_EQ(status, 206);
  EXPECT_EQ(test::httpGet(stream->uri(), {}, &status), bytes);
  EXPECT_EQ(status, 200);
  QByteArray log;
  EXPECT_TRUE(test::playsWithMpv(stream->uri(), &log)) << log.right(3000).toStdString();
  test::run(stream->release());
  EXPECT_EQ(plugin_->connectionsOpened(), 1);  // the ranges share the source's connection
}

// Calls open directly with a path that exists but is a folder, so the failure comes from the kind
// of the entry and not from a missing path.
TEST_F(SftpPluginTest, OpeningAFolderForPlaybackFails) {
  QDir().mkpath(root_ + "/Films");
  const PluginException e = pluginError(plugin().open(root_ + "/Films", "Films"));
  EXPECT_EQ(e.code(), "notFound");
  EXPECT_EQ(e.message(), "Cannot play this SFTP file.");
}

TEST_F(SftpPluginTest, WrongPasswordFailsAsSignInAndTheNextCallConnectsAgain) {
  const PluginException e = pluginError(plugin("wrong").browse(folder(root_), context()));
  EXPECT_EQ(e.code(), "authRequired");
  EXPECT_EQ(e.message(), "SFTP sign-in failed. Check the username and password.");
  EXPECT_FALSE(e.retryable());
  EXPECT_EQ(keys_->size(), 0);  // nothing is trusted from a failed sign-in

  writeFile(root_ + "/a.mkv", "x");
  // Replaces the plugin with one that has the right password but the same key store, which the
  // failed sign-in left empty; the listing then shows that the failure has no lasting effect.
  plugin();
  EXPECT_EQ(listNames(root_), QStringList{"a.mkv:1"});
}

TEST_F(SftpPluginTest, ServerWithoutSftpSubsystemIsRefused) {
  test::SshdServer bare(test::SshdServer::Options{.sftp = false});
  ASSERT_TRUE(bare.start()) << bare.error().toStdString();
  // This plugin is local to the test, so TearDown does not know it and the test has to dispose it
  // itself. The requests here have no parent and therefore list the source's root.
  SftpPlugin sftp(sftpConfig(bare, "/"), test::SshdServer::kPassword, keys_);
  BrowseRequest request;
  request.limit = 10;
  const PluginException e = pluginError(sftp.browse(request, context()));
  EXPECT_EQ(e.code(), "unsupported");
  EXPECT_EQ(e.message(), "SFTP is not enabled on the server.");
  test::run(sftp.dispose());
}

TEST_F(SftpPluginTest, HostKeyIsPinnedAtFirstUseAndAChangedKeyIsRefused) {
  // A server of its own, because a new host key on the shared one would disturb the other tests.
  test::SshdServer own;
  ASSERT_TRUE(own.start()) << own.error().toStdString();
  QDir().mkpath(own.dataPath() + "/x");
  auto keys = std::make_shared<MemorySftpHostKeys>();
  // Each call builds a new plugin, so the only thing carried from one call to the next is the key
  // store. Returns the plugin's failure, or nothing when the listing worked, and disposes the
  // plugin in both cases.
  auto connect = [&]() {
    SftpPlugin sftp(sftpConfig(own, own.dataPath()), test::SshdServer::kPassword, keys);
    BrowseRequest request;
    request.limit = 10;
    std::optional<PluginException> failure;
    try {
      test::run(sftp.browse(request, context()));
    } catch (const PluginException& e) {
      failure = e;
    }
    test::run(sftp.dispose());
    return failure;
  };
  EXPECT_FALSE(connect());
  ASSERT_EQ(keys->size(), 1);
  // Keys are looked up by source id together with host and port.
  const QString pinned =
      test::run(keys->known("sftp-1", QStringLiteral("127.0.0.1:%1").arg(own.port())));
  EXPECT_TRUE(pinned.startsWith("SHA256:")) << pinned.toStdString();
  EXPECT_FALSE(connect());  // the same key again

  ASSERT_TRUE(own.restartWithNewHostKey()) << own.error().toStdString();
  const auto refused = connect();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), "serviceIdentityMismatch");
  // The refused key must not overwrite the pin: the store still holds the fingerprint from the
  // first connection.
  EXPECT_EQ(test::run(keys->known("sftp-1", QStringLiteral("127.0.0.1:%1").arg(own.port()))),
            pinned);
}

TEST_F(SftpPluginTest, DroppedSessionIsReplacedAtTheNextRequest) {
  writeFile(root_ + "/a.mkv", "x");
  plugin();
  EXPECT_EQ(listNames(root_), QStringList{"a.mkv:1"});
  // A count above zero proves that a connection was really cut; without it the test could pass on
  // the old one.
  ASSERT_GT(server_->dropConnections(), 0);
  // Written after the drop, so a result of two entries can only come from a new listing.
  writeFile(root_ + "/b.mkv", "yy");
  BrowseRequest request = folder(root_);
  EXPECT_EQ(test::run(plugin_->browse(request, context())).entries.size(), 2);
  EXPECT_EQ(plugin_->connectionsOpened(), 2);
}

TEST_F(SftpPluginTest, KeyboardInteractiveAnswersOnlyOneHiddenPrompt) {
  // Each element says whether the server would show the typed answer. The stored secret fits one
  // hidden question only, so one visible prompt, two prompts or none must all be declined.
  EXPECT_TRUE(answersKeyboardInteractive({false}));
  EXPECT_FALSE(answersKeyboardInteractive({true}));  // a visible question (a code, a user name)
  EXPECT_FALSE(answersKeyboardInteractive({false, false}));  // password and one-time code
  EXPECT_FALSE(answersKeyboardInteractive({}));
}

// The default store keeps pinned keys beside the source, in the configuration database.
TEST(SftpHostKeysTest, ConfigurationStoreKeepsOneKeyPerSourceAndEndpoint) {
  const QTemporaryDir support = test::makeTempDir();
  const QTemporaryDir cache = test::makeTempDir();
  // Points the configuration database at temporary folders, so the test starts without stored keys
  // and leaves the user's own settings alone.
  setPlatformDirectoriesForTesting(support.path(), cache.path());
  SftpHostKeys::setShared(nullptr);  // the configuration store again
  auto keys = SftpHostKeys::shared();
  EXPECT_EQ(test::run(keys->known("sftp-1", "nas:22")), QString());
  test::run(keys->remember("sftp-1", "nas:22", "SHA256:abc"));
  EXPECT_EQ(test::run(keys->known("sftp-1", "nas:22")), "SHA256:abc");
  EXPECT_EQ(test::run(keys->known("sftp-1", "other:22")), QString());  // the address was edited
  EXPECT_EQ(test::run(keys->known("sftp-2", "nas:22")), QString());
  sql::Database db = test::run(ConfigurationDatabase::open());
  // The setting is named after the source id alone, without the endpoint, so a source has room for
  // one pinned key.
  const Json stored = ConfigurationDatabase::readSetting(db, "sources", "sftpHostKey.sftp-1");
  EXPECT_EQ(stored.value("fingerprint", ""), "SHA256:abc");
  // Has to come before the temporary folders are deleted at the end of the scope.
  clearPlatformDirectoriesForTesting();
}

// Writes.

SourceEntry write(SftpPlugin& sftp, const QByteArray& bytes, const QString& name,
                  std::optional<QString> folder = QStringLiteral("in"),
                  std::shared_ptr<SourceWriteCancellation> cancellation = nullptr,
                  qint64 chunk = 64 * 1024, std::function<void(int)> onChunk = {},
                  std::optional<qint64> length = std::nullopt) {
  // The callback runs while the upload is under way, which lets a test cancel it or cut its
  // connection in the middle.
  auto stream = std::make_shared<ChunkStream>(bytes, chunk, std::move(onChunk));
  return test::run(sftp.writeNewStream(stream, length.value_or(bytes.size()), name, context(),
                                       cancellation, folder));
}

TEST_F(SftpPluginTest, WritesTakeTheFirstFreeNameAndNeverReplaceAFile) {
  writeFile(root_ + "/in/movie.mkv", "old");
  plugin();
  const SourceEntry entry = write(*plugin_, "new bytes", "movie.mkv");
  // The wanted name is taken, so the number goes in front of the extension: movie.mkv becomes
  // movie (2).mkv.
  EXPECT_EQ(entry.ref.id, root_ + "/in/movie (2).mkv");
  EXPECT_EQ(entry.name, "movie (2).mkv");
  EXPECT_EQ(entry.size, 9);
  EXPECT_EQ(fileBytes(root_ + "/in/movie.mkv"), QByteArray("old"));
  EXPECT_EQ(fileBytes(root_ + "/in/movie (2).mkv"), QByteArray("new bytes"));
  EXPECT_EQ(namesIn(root_ + "/in"), (QStringList{"movie (2).mkv", "movie.mkv"}));

  // Folders on the way are made; the default folder is Cinderlux/Downloads.
  const SourceEntry deep = write(*plugin_, "d", "x.srt", std::nullopt);
  EXPECT_EQ(deep.ref.id, root_ + "/Cinderlux/Downloads/x.srt");
  EXPECT_EQ(fileBytes(root_ + "/Cinderlux/Downloads/x.srt"), QByteArray("d"));

  // Fills the folder with 99 numbered names so that the write finds no free one and has to give
  // up.
  for (int n = 1; n <= 99; ++n) writeFile(root_ + "/full/" + numberedWriteName("a.mkv", n), "");
  // The folder was made after plugin() ran, so the server's user cannot write into it yet; without
  // this the write would fail for lack of permission instead of names.
  openUp(root_);
  const PluginException full =
      pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>("z", 1), 1, "a.mkv",
                                          context(), nullptr, QStringLiteral("full")));
  EXPECT_EQ(full.code(), "conflict");
  EXPECT_EQ(full.message(), "Too many files with the same name.");
  EXPECT_EQ(namesIn(root_ + "/full").size(), 99);  // the temporary file is gone again
}

TEST_F(SftpPluginTest, FailedWritesLeaveNoFile) {
  QDir().mkpath(root_ + "/in");
  plugin();
  // More bytes than announced.
  PluginException larger =
      pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>(QByteArray(12, 'a'), 6), 10,
                                          "a.mkv", context(), nullptr, QStringLiteral("in")));
  EXPECT_EQ(larger.code(), "lengthMismatch");
  EXPECT_EQ(larger.message(), "File is larger than expected.");
  PluginException shorter =
      pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>(QByteArray(8, 'a'), 6), 10,
                                          "a.mkv", context(), nullptr, QStringLiteral("in")));
  EXPECT_EQ(shorter.message(), "File transfer was incomplete.");
  EXPECT_TRUE(namesIn(root_ + "/in").isEmpty());

  // Cancelled in the middle of the upload.
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  // Ten chunks of 64 KiB, cancelled from inside the stream at index 4, when data has already been
  // handed over and more is still to come.
  auto stream = std::make_shared<ChunkStream>(QByteArray(10 * 65536, 'c'), 65536, [&](int index) {
    if (index == 4) cancellation->cancel();
  });
  PluginException cancelled = pluginError(plugin_->writeNewStream(
      stream, 10 * 65536, "c.mkv", context(), cancellation, QStringLiteral("in")));
  EXPECT_EQ(cancelled.code(), "cancelled");
  EXPECT_EQ(cancelled.message(), "Transfer cancelled.");
  EXPECT_TRUE(namesIn(root_ + "/in").isEmpty());

  // Bad names and folders are refused before anything is touched; a link on the way is not a
  // folder.
  EXPECT_EQ(pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>("x", 1), 1, "a:b.mkv",
                                                context()))
                .message(),
            "Invalid destination filename.");
  EXPECT_EQ(pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>("x", 1), 1, "a.mkv",
                                                context(), nullptr, QStringLiteral("../up")))
                .message(),
            "Folder must be relative to the source root.");
  // The link leads to a folder the server may write into, so the refusal can only come from the
  // link itself.
  ASSERT_EQ(::symlink(QFile::encodeName(root_ + "/in").constData(),
                      QFile::encodeName(root_ + "/link").constData()),
            0);
  const PluginException link =
      pluginError(plugin_->writeNewStream(std::make_shared<ChunkStream>("x", 1), 1, "a.mkv",
                                          context(), nullptr, QStringLiteral("link/sub")));
  EXPECT_EQ(link.code(), "permissionDenied");
  EXPECT_EQ(link.message(), "Destination is not a directory.");
  EXPECT_TRUE(namesIn(root_ + "/in").isEmpty());
}

TEST_F(SftpPluginTest, WriteResumesOnANewConnectionAfterTheConnectionDrops) {
  plugin();
  QByteArray bytes(10 * 65536, Qt::Uninitialized);
  // Random content makes a lost, repeated or shifted chunk visible in the final comparison, which
  // a constant fill would hide.
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(QRandomGenerator::global()->generate());
  int dropped = 0;
  const SourceEntry entry =
      write(*plugin_, bytes, "big.mkv", QStringLiteral("in"), nullptr, 65536, [&](int index) {
        // Cuts the connections in mid-upload and keeps the number cut; the check for more than
        // zero below ensures that the write really had to resume.
        if (index == 3) dropped = server_->dropConnections();
      });
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(entry.name, "big.mkv");
  EXPECT_EQ(fileBytes(root_ + "/in/big.mkv"), bytes);
  EXPECT_EQ(namesIn(root_ + "/in"), QStringList{"big.mkv"});
  // A lower bound, as the test fixes only that a second connection was needed, not how many
  // attempts the resume took.
  EXPECT_GE(plugin_->connectionsOpened(), 2);
}

}  // namespace
}  // namespace cdl::sources
