/*
 * Exercises the SMB source against a live Samba server: share and folder listings, side files,
 * refused logins, reconnects after a server restart, parallel listings and path admission. The
 * fixture fills the shares once per suite, and each test then drives a plugin, a worker pool or
 * bare connections and checks the results, the captured "DIAG smb" log lines and the connection
 * count. Those log lines are shared state, so they are drained before a test starts and again
 * wherever a test counts them. Path admission needs no server and stands outside the fixture, so
 * it also runs where Samba is unavailable.
 */
#include "data/sources/smb/smb_plugin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSemaphore>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "data/sources/common/directory_worker.h"
#include "data/sources/common/file_source_texts.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginError;

// Creates the parent folders first, since QFile does not. ASSERT_TRUE needs a void function and
// returns from this helper alone: the caller carries on after a failure.
void writeShareFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// The id set here must match the one in the ResourceRefs, which is why the tests build their refs
// from config.id.
SourceConfig smbConfig(const QString& address) {
  SourceConfig config;
  config.id = "smb-1";
  config.kind = SourceKind::smb;
  config.address = address;
  config.username = test::SambaServer::kUser;
  config.requestTimeoutSeconds = 10;
  return config;
}

// Keeps the order of the listing, so comparing with a literal list checks the sorting as well as
// the contents.
QStringList names(const BrowseResult& result) {
  QStringList out;
  for (const auto& e : result.entries) out << e.name;
  return out;
}

// The server and its files are shared by the whole suite and treated as read-only by the tests;
// some restart the server, but none changes a file.
class SmbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString why;
    server = test::sharedSambaServer(&why);
    // Leaves server null without failing; SetUp then decides for each test between a skip and a
    // failure.
    if (!server) return;
    test::startLogCapture({QStringLiteral("DIAG smb ")});
    QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.smb.debug=true"));
    const QString share = server->sharePath();
    writeShareFile(share + "/Films/b.mkv", "12345");
    writeShareFile(share + "/Films/A.mkv", "1");
    writeShareFile(share + "/Films/Sub/x.mkv", "x");
    writeShareFile(share + "/Films/.hidden.nfo", "h");
    // 307217 random bytes: large and not a round size, so a lost, repeated or swapped block would
    // show in the comparison.
    poster = QByteArray(300 * 1024 + 17, Qt::Uninitialized);
    for (char& c : poster) c = char(QRandomGenerator::global()->generate());
    // The name mixes non-ASCII letters, a space, '#' and '%', which would come back changed if a
    // path were treated as a URL anywhere on the way.
    writeShareFile(share + QString::fromUtf8("/Films/Ünï côde #1%.jpg"), poster);
    writeShareFile(share + "/big.nfo", QByteArray(2000, 'n'));
    writeShareFile(server->hiddenPath() + "/h.nfo", "hidden");
  }

  // A machine that cannot run Samba skips the test, while one that can but whose server did not
  // start fails it.
  void SetUp() override {
    QString why = test::SambaServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << "samba tests skipped: " << why.toStdString();
    test::sharedSambaServer(&why);
    ASSERT_NE(server, nullptr) << "samba did not start: " << why.toStdString();
    // Drops lines logged by earlier tests, so that a test sees its own.
    test::takeLogLines();
  }

  // Runs one browse to its end. Without a parent the request names no folder, and the plugin lists
  // its own root. The limit of 200 is far above the five entries of the largest folder here, so
  // one page holds everything.
  static BrowseResult list(SmbPlugin& plugin, const SourceConfig& config,
                           std::optional<QString> parent = {}) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{config.id, *parent};
    request.limit = 200;
    return test::run(plugin.browse(request, CallContext::forInstance(config.id)));
  }

  static inline test::SambaServer* server = nullptr;
  static inline QByteArray poster;
};

// With no share in the address, the entries are the server's shares, given as folders whose ids
// can be browsed in turn.
TEST_F(SmbTest, ShareListHidesDollarShares) {
  const auto config = smbConfig("smb://127.0.0.1/");
  SmbPlugin plugin(config, test::SambaServer::kPassword, false);
  const BrowseResult result = list(plugin, config);
  EXPECT_EQ(names(result), QStringList{"media"});  // not IPC$, hidden$ nor the browseable auto$
  // An ASSERT, because the next lines index the first entry.
  ASSERT_EQ(result.entries.size(), 1);
  EXPECT_EQ(result.entries[0].ref.id, "/media");
  EXPECT_TRUE(result.entries[0].isFolder);
  // A hidden share can still be named in the address.
  const auto hidden = smbConfig("smb://127.0.0.1/hidden$");
  SmbPlugin hiddenPlugin(hidden, test::SambaServer::kPassword, false);
  EXPECT_EQ(names(list(hiddenPlugin, hidden)), QStringList{"h.nfo"});
}

TEST_F(SmbTest, ListsFoldersAndReadsSideFilesByteForByteOnTheDirectoryWorker) {
  const auto config = smbConfig("smb://127.0.0.1/media/Films");
  SmbPlugin plugin(config, test::SambaServer::kPassword, true);  // as the source manager makes it
  const BrowseResult result = list(plugin, config);
  // Folders come first, then files without regard to case: A.mkv stands before b.mkv. A dot file
  // is listed like any other.
  EXPECT_EQ(names(result), (QStringList{"Sub", ".hidden.nfo", "A.mkv", "b.mkv",
                                        QString::fromUtf8("Ünï côde #1%.jpg")}));
  EXPECT_EQ(result.entries[0].ref.id, "/media/Films/Sub");
  EXPECT_TRUE(result.entries[0].isFolder);
  // Entry 3 is b.mkv, written as the five bytes "12345".
  EXPECT_EQ(result.entries[3].size, 5);
  EXPECT_EQ(names(list(plugin, config, "/media/Films/Sub")), QStringList{"x.mkv"});
  const CallContext ctx = CallContext::forInstance(config.id);
  const QByteArray bytes = test::run(plugin.readAttachment(
      {config.id, QString::fromUtf8("/media/Films/Ünï côde #1%.jpg")}, ctx, kMaxAttachmentBytes));
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of 300 KB of binary
  // data.
  EXPECT_TRUE(bytes == poster) << bytes.size();
  // The same file with a limit of 1000 bytes against its 307217: the read is refused, not cut
  // short.
  const auto tooLarge = pluginError([&] {
    test::run(plugin.readAttachment({config.id, QString::fromUtf8("/media/Films/Ünï côde #1%.jpg")},
                                    ctx, 1000));
  });
  EXPECT_EQ(tooLarge.code(), "quotaExceeded");
  const auto missing = pluginError([&] {
    test::run(plugin.readAttachment({config.id, "/media/Films/none.nfo"}, ctx, 100));
  });
  EXPECT_EQ(missing.code(), "notFound");
  EXPECT_EQ(missing.message(), fileText(FileText::AttachmentNotFound));
  const auto file = pluginError([&] { list(plugin, config, "/media/Films/b.mkv"); });
  EXPECT_EQ(file.message(), fileText(FileText::ChooseFolder));
  test::run(plugin.dispose());
}

// The same bad password surfaces in two ways: at the server root as a plugin error about the share
// list, inside a share as an SmbError carrying the errno.
TEST_F(SmbTest, WrongPasswordAndUnknownShare) {
  const auto root = smbConfig("smb://127.0.0.1/");
  SmbPlugin wrongRoot(root, "wrong-password-123", false);
  const auto shares = pluginError([&] { list(wrongRoot, root); });
  EXPECT_EQ(shares.code(), "permissionDenied");
  EXPECT_EQ(shares.message(), fileText(FileText::ShareListUnreadable));

  const auto media = smbConfig("smb://127.0.0.1/media");
  SmbPlugin wrongShare(media, "wrong-password-123", false);
  try {
    list(wrongShare, media);
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const SmbError& e) {
    EXPECT_TRUE(e.error() == EACCES || e.error() == EPERM) << e.what();
    EXPECT_FALSE(QString::fromUtf8(e.what()).contains("wrong-password"));
  }
  EXPECT_EQ(wrongShare.access().connectionsOpened(), 2);  // tried once more on a fresh connection

  const auto unknown = smbConfig("smb://127.0.0.1/nosuchshare");
  SmbPlugin unknownPlugin(unknown, test::SambaServer::kPassword, false);
  const auto error = pluginError([&] { list(unknownPlugin, unknown); });
  EXPECT_EQ(error.code(), "invalidInput");
  EXPECT_EQ(error.message(), fileText(FileText::ChooseFolder));
  // Covers the lines of all three plugins above, so neither the wrong nor the real password may
  // reach the log on a failure path.
  for (const QString& line : test::takeLogLines()) {
    EXPECT_FALSE(line.contains("wrong-password")) << line.toStdString();
    EXPECT_FALSE(line.contains(test::SambaServer::kPassword)) << line.toStdString();
  }
}

TEST_F(SmbTest, DroppedConnectionIsReopenedOnce) {
  const auto config = smbConfig("smb://127.0.0.1/media/Films");
  // Reused without a probe: the listing still answers. Its opendir finds the dropped connection
  // and dials again inside the client library; a failed operation would be run again once on a
  // new connection.
  SmbPlugin plugin(config, test::SambaServer::kPassword, false,
                   SmbAccessOptions{3'600'000, 3'000, 8'000});
  EXPECT_EQ(list(plugin, config).entries.size(), 5);
  ASSERT_TRUE(server->restart()) << server->error().toStdString();
  // Forgets the first listing's lines, so the counts below concern what follows the restart.
  test::takeLogLines();
  EXPECT_EQ(list(plugin, config).entries.size(), 5);
  QStringList diag = test::takeLogLines();
  EXPECT_LE(diag.filter("DIAG smb run failed ").size(), 1) << diag.join("\n").toStdString();
  // Each failed run costs one new connection: none leaves the count at 1, one makes it 2. A redial
  // inside the library is not counted.
  EXPECT_EQ(plugin.access().connectionsOpened(), 1 + diag.filter("DIAG smb run failed ").size());

  // Probed before reuse: the probe fails and the operation runs on a new connection.
  SmbPlugin probing(config, test::SambaServer::kPassword, false, SmbAccessOptions{0, 3'000, 8'000});
  EXPECT_EQ(list(probing, config).entries.size(), 5);
  ASSERT_TRUE(server->restart()) << server->error().toStdString();
  test::takeLogLines();
  EXPECT_EQ(list(probing, config).entries.size(), 5);
  diag = test::takeLogLines();
  EXPECT_EQ(diag.filter("DIAG smb idle=").size(), 1) << diag.join("\n").toStdString();
  EXPECT_EQ(diag.filter("DIAG smb probe failed ").size(), 1) << diag.join("\n").toStdString();
  // The probe catches the dead connection before the listing starts, so the listing itself does
  // not fail: one connection before the restart and one after give 2.
  EXPECT_EQ(diag.filter("DIAG smb run failed ").size(), 0) << diag.join("\n").toStdString();
  EXPECT_EQ(probing.access().connectionsOpened(), 2);
}

// A source that runs two requests at once lists two folders side by side, each on a connection of
// its own: a scan's folders listed ahead do not queue behind one another on one connection.
TEST_F(SmbTest, ListingsGoSideBySideOnConnectionsOfTheirOwn) {
  const auto config = smbConfig("smb://127.0.0.1/media/Films");
  DirectoryWorkers workers(2, config, test::SambaServer::kPassword);
  auto request = [&config](const QString& folder) {
    return BrowseRequest{ResourceRef{config.id, folder}, std::nullopt, 0, 200};
  };
  // The first worker stays busy until the test lets it go (the bound only keeps a failing run
  // finite).
  QSemaphore release;
  workers.first().occupy([&release] { release.tryAcquire(1, 60000); });
  // The task starts when it is called, so this request is already waiting behind the busy first
  // worker when the next one is made.
  QCoro::Task<BrowseResult> held = workers.browse(request("/media/Films"));
  QCoro::Task<BrowseResult> beside = workers.browse(request("/media/Films/Sub"));
  // Must finish while the first worker is still blocked. Were both requests queued on one worker,
  // this would wait for the 60-second bound, and held would no longer be pending below.
  EXPECT_EQ(names(test::run(std::move(beside))), QStringList{"x.mkv"});
  EXPECT_FALSE(held.isReady());
  release.release();
  EXPECT_EQ(test::run(std::move(held)).entries.size(), 5);
  test::run(workers.close());
  // Closed, even a worker that never started refuses.
  DirectoryWorkers unused(2, config, test::SambaServer::kPassword);
  test::run(unused.close());
  EXPECT_THROW(test::run(unused.browse(request("/media/Films"))), DirectoryWorkerError);
}

// Nothing here connects, so the host name need not exist and the password can stay empty.
TEST(SmbPaths, AdmissionKeepsToTheShareAndTheScopes) {
  auto config = smbConfig("smb://nas/media/films/");
  config.allowedPaths = {"Kids"};
  SmbPlugin plugin(config, {}, false);
  EXPECT_EQ(plugin.root(), "/media/films");
  // The root is admitted as a directory although the scope names just Kids beneath it.
  EXPECT_EQ(plugin.admit(std::nullopt, true), "/media/films");
  // An id without its leading slash is accepted and comes back with one.
  EXPECT_EQ(plugin.admit(QString("media/films/Kids/a.nfo")), "/media/films/Kids/a.nfo");
  // Dot segments and backslashes are refused rather than resolved, even where "./Kids" would end
  // up inside the root. "/media/filmsx" shares the root's characters but not its last segment, so
  // a plain prefix test would wrongly let it in. Adults lies inside the root but outside the
  // scope, hence the different text.
  const struct {
    const char* path;
    FileText text;
  } refused[] = {
      {"/media", FileText::OutsideSmbShare},
      {"/media/films/../x", FileText::OutsideSmbShare},
      {"/media/films/./Kids", FileText::OutsideSmbShare},
      {"/media/filmsx/Kids", FileText::OutsideSmbShare},
      {"/media/films/Kids\\..\\..\\x", FileText::OutsideSmbShare},
      {"/media/films/Adults/a.nfo", FileText::OutsideScope},
  };
  for (const auto& c : refused) {
    const auto error = pluginError([&] { plugin.admit(QString::fromUtf8(c.path)); });
    EXPECT_EQ(error.code(), "permissionDenied") << c.path;
    EXPECT_EQ(error.message(), fileText(c.text)) << c.path;
  }
  EXPECT_EQ(smbRootOf("smb://nas"), "/");
  // Port and trailing slash are not part of the path.
  EXPECT_EQ(smbRootOf("smb://nas:445/share/"), "/share");
}

// Accepts SMB connections on 127.0.0.2:445 and never answers.
class SilentSmbServer {
 public:
  SilentSmbServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(445);
    address.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    // accept blocks, so it runs on its own thread and hands the descriptor over through the
    // promise. On a failed bind the constructor has already returned and no thread exists.
    acceptor_ = std::thread([this] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      accepted_.set_value(peer);
    });
  }
  // The shutdown wakes an accept that is still waiting; without it the join could block forever
  // when no client came.
  ~SilentSmbServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    if (peer_ >= 0) ::close(peer_);
  }
  const std::string& error() const { return error_; }
  // Waits until a client has connected.
  bool waitForClient() {
    // A promise gives out its future once, so this may be called a single time per server.
    auto accepted = accepted_.get_future();
    if (accepted.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
    peer_ = accepted.get();
    return peer_ >= 0;
  }
  // Ends the client's wait.
  void hangUp() {
    // Resets peer_ to -1 so that the destructor does not close the same descriptor again.
    if (peer_ >= 0) ::close(std::exchange(peer_, -1));
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::thread acceptor_;
  std::promise<int> accepted_;
  std::string error_;
};

// One thread stalls on the silent server, then a second lists a folder on the real one. If
// connections shared a lock held during a blocking call, the second could not finish before the
// first, and the order in finished would differ.
TEST_F(SmbTest, ASilentServerDoesNotHoldUpAnotherServer) {
  SilentSmbServer silent;
  // The whole 127/8 block is loopback and the samba fixture already holds port 445 here: a bind
  // that fails is a fault of the machine the test must report, not a reason to pass.
  ASSERT_TRUE(silent.error().empty()) << "cannot listen on 127.0.0.2:445: " << silent.error();
  std::mutex mutex;
  QStringList finished;
  const auto done = [&](const QString& who) {
    const std::lock_guard lock(mutex);
    finished << who;
  };
  std::thread stalled([&] {
    // An exception leaving a thread function would end the process. How this call ends does not
    // matter, just when, so done runs after either outcome.
    try {
      SmbConnection connection(QStringLiteral("127.0.0.2"), {QString(), "tester", "secret1"},
                               20'000);
      connection.listShares();
    } catch (const std::exception&) {
    }
    done(QStringLiteral("silent"));
  });
  ASSERT_TRUE(silent.waitForClient());
  std::promise<void> healthyDone;
  std::thread healthy([&] {
    try {
      SmbConnection connection(QStringLiteral("127.0.0.1"),
                               {QString(), test::SambaServer::kUser, test::SambaServer::kPassword},
                               10'000);
      connection.listDirectory(QStringLiteral("/media/Films"));
      done(QStringLiteral("healthy"));
    } catch (const std::exception& e) {
      // Records the reason in place of "healthy", so the final comparison fails and shows it.
      done(QStringLiteral("healthy failed: ") + QString::fromUtf8(e.what()));
    }
    // Set after success and failure alike; otherwise the wait below would not return.
    healthyDone.set_value();
  });
  healthyDone.get_future().wait();
  // Hanging up after the healthy thread has reported is what proves the overlap: until here the
  // stalled client had no answer. It then lets that thread end, so it can be joined.
  silent.hangUp();
  healthy.join();
  stalled.join();
  // Read without the mutex, as both writers have been joined.
  EXPECT_EQ(finished, (QStringList{"healthy", "silent"}));
}

}  // namespace
}  // namespace cdl::sources
