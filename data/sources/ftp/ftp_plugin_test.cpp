/*
 * Runs the FTP source against proftpd, vsftpd and two small scripted servers, and checks the
 * listing parser on literal text. The parameterised cases put the same files on a real server and
 * browse, read and stream them through one plugin. Scripted servers supply what real ones cannot
 * be made to do: a listing broken off midway and a transfer that stays silent. They live on the
 * test's own thread, so they answer only while its event loop runs. The transfer tests count
 * threads through the system as well as through the pool, so they first wait until threads of
 * earlier tests have ended.
 */
#include "data/sources/ftp/ftp_plugin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <algorithm>
#include <atomic>

#include "core/async/timeout_error.h"
#include "data/sources/gateway/stream_gateway.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/ftp_server.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::drain;
using test::FtpServer;
using test::pluginFailure;

// The letters repeat every 26 bytes, since 7 and 26 share no factor: a, h, o, v, c and so on. A
// range that starts at a wrong offset therefore differs unless the error is a multiple of 26, and
// then its length differs if it runs to the end.
QByteArray movie() {
  QByteArray bytes;
  for (int i = 0; i < 200'000; ++i) bytes += char('a' + (i * 7) % 26);
  return bytes;
}

SourceConfig ftpConfig(int port, const QString& user) {
  SourceConfig config;
  config.id = "ftp";
  config.kind = SourceKind::ftp;
  config.name = "ftp";
  config.address = QStringLiteral("ftp://127.0.0.1:%1").arg(port);
  config.username = user;
  // Long enough for the real servers; tests that wait for a stall or a pause to run out set 2
  // seconds instead.
  config.requestTimeoutSeconds = 10;
  return config;
}

struct ServerCase {
  FtpServer::Kind kind;
  // The test name is built from this too: an empty string gives the suffix "_anonymous", anything
  // else "_user".
  const char* user;  // "" = anonymous
};

// Gives every case a freshly filled server of its own. A skip or a failed start in SetUp keeps the
// test body from running, so the bodies use server_ without checking it.
class FtpServerTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    const QString why = FtpServer::unavailableReason(GetParam().kind);
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    server_ = std::make_unique<FtpServer>(GetParam().kind);
    server_->putFile("Films/movie.mkv", movie());
    server_->putFile("Films/movie.nfo", "<movie/>");
    server_->putFile("Films/Season 1/e1.mkv", "episode");
    server_->putFile("Films/a b.jpg", "picture");
    ASSERT_TRUE(server_->start()) << server_->error().toStdString();
  }
  // Reads the port of the running server, so it belongs after SetUp. The anonymous cases pass the
  // password as well, with an empty username.
  std::unique_ptr<FtpPlugin> plugin(
      const QString& password = QString::fromLatin1(FtpServer::kPassword)) {
    return std::make_unique<FtpPlugin>(
        ftpConfig(server_->port(), QString::fromLatin1(GetParam().user)), password);
  }
  BrowseResult browse(FtpPlugin& p, const QString& path) {
    return test::run(p.browse(BrowseRequest{ResourceRef{"ftp", path}, std::nullopt, 0, 50},
                              CallContext::forInstance("ftp")));
  }
  // Outlives the plugins, which are locals of the test bodies, so the server still answers while
  // they are disposed.
  std::unique_ptr<FtpServer> server_;
};

TEST_P(FtpServerTest, ListsReadsAndRetrievesRanges) {
  auto p = plugin();
  const BrowseResult films = browse(*p, "/Films");
  QStringList names;
  // The slash marks folders, so one comparison checks names, kinds and order together.
  for (const auto& e : films.entries) names << e.name + (e.isFolder ? "/" : "");
  // Folders come first, then files by name, although SetUp created them in another order. "a
  // b.jpg" also shows that a space does not cut the name short.
  EXPECT_EQ(names, (QStringList{"Season 1/", "a b.jpg", "movie.mkv", "movie.nfo"}));
  // Index 2 is movie.mkv in the order just checked.
  EXPECT_EQ(films.entries.at(2).size, movie().size());
  EXPECT_EQ(browse(*p, "/Films/Season 1").entries.size(), 1);

  EXPECT_EQ(
      test::run(p->readAttachment({"ftp", "/Films/a b.jpg"}, CallContext::forInstance("ftp"), 100)),
      "picture");
  // The file holds 8 bytes and the limit is 3: the read must fail rather than return the first 3
  // bytes as if they were the whole file.
  EXPECT_EQ(
      pluginFailure([&] {
        test::run(
            p->readAttachment({"ftp", "/Films/movie.nfo"}, CallContext::forInstance("ftp"), 3));
      }),
      std::make_pair(QStringLiteral("quotaExceeded"), QStringLiteral("Attachment too large")));
  EXPECT_EQ(test::run(p->size("/Films/movie.mkv")), movie().size());
  // For a size query a missing file is an empty result, not an error; open() below turns that into
  // its own message.
  EXPECT_FALSE(test::run(p->size("/Films/none.mkv")).has_value());

  // Ranges as the gateway asks for them: from an offset, each on its own connection.
  EXPECT_EQ(drain(p->retrieve("/Films/movie.mkv", 0)), movie());
  EXPECT_EQ(drain(p->retrieve("/Films/movie.mkv", 150'000)), movie().mid(150'000));
  // Offset 10 yields "szgnu": 10 * 7 % 26 is 18, an "s", and each next letter is 7 further on. The
  // stream is dropped long before the file's end, and left(5) cuts what a chunk brings beyond the
  // five bytes.
  EXPECT_EQ(drain(p->retrieve("/Films/movie.mkv", 10), 5).left(5), movie().mid(10, 5));

  EXPECT_EQ(pluginFailure([&] { browse(*p, "/Missing"); }),
            std::make_pair(QStringLiteral("notFound"),
                           QStringLiteral("The folder does not exist or you lack access.")));
  // After a failed listing the next one works on a new control connection.
  EXPECT_EQ(browse(*p, "/Films").entries.size(), 4);
  EXPECT_EQ(
      pluginFailure([&] { drain(p->retrieve("/Films/none.mkv", 0)); }),
      std::make_pair(QStringLiteral("notFound"), QStringLiteral("Cannot read this FTP file.")));
  // Playing needs the size first, so a missing file is reported here as one without a size, not as
  // notFound as in the retrieve above.
  EXPECT_EQ(pluginFailure([&] { test::run(p->open("/Films/none.mkv", "none.mkv")); }),
            std::make_pair(
                QStringLiteral("unsupported"),
                QStringLiteral("The FTP server did not report the file size, so it cannot play.")));
  // CR LF ends an FTP command, so this path would reach the server as two commands, the second a
  // DELE. It has to be refused before anything is sent.
  EXPECT_EQ(pluginFailure([&] { test::run(p->size("/Films/a\r\nDELE movie.mkv")); }),
            std::make_pair(QStringLiteral("invalidInput"),
                           QStringLiteral("The path contains unsupported characters.")));
  test::run(p->dispose());
}

TEST_P(FtpServerTest, PlaysThroughTheGatewayWithTheSameBytes) {
  const auto dir = test::makeTempDir();
  const QByteArray clip = test::makeTestClip(dir.path());
  ASSERT_FALSE(clip.isEmpty());
  // The space in the name has to survive both the FTP path and the address the gateway hands to
  // the player.
  server_->putFile("Films/clip one.mp4", clip);
  auto p = plugin();
  auto stream = test::run(
      p->resolve(ResolveRequest{{"ftp", "/Films/clip one.mp4"}}, CallContext::forInstance("ftp")));
  ASSERT_TRUE(stream);
  // Comparing with an empty string instead of testing a flag makes a failure print the returned
  // text.
  EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString());
  // The stream still reads through the plugin, so it is released before the plugin is disposed.
  test::run(stream->release());
  test::run(p->dispose());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpServerTest,
                         ::testing::Values(ServerCase{FtpServer::Kind::proftpd, "tester"},
                                           ServerCase{FtpServer::Kind::proftpd, ""},
                                           ServerCase{FtpServer::Kind::vsftpd, ""}),
                         [](const auto& info) {
                           // Yields proftpd_mlsd_user, proftpd_mlsd_anonymous and
                           // vsftpd_list_anonymous. GoogleTest needs these names to be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.kind == FtpServer::Kind::proftpd
                                                  ? "proftpd_mlsd"
                                                  : "vsftpd_list") +
                                  (*info.param.user ? "_user" : "_anonymous");
                         });

TEST(FtpServerFailures, WrongPasswordAndRefusedResume) {
  if (!FtpServer::unavailableReason(FtpServer::Kind::proftpd).isEmpty() ||
      !FtpServer::unavailableReason(FtpServer::Kind::vsftpd).isEmpty())
    GTEST_SKIP() << "proftpd or vsftpd is not available";
  FtpServer server(FtpServer::Kind::proftpd);
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  // This server refuses REST, which the plugin needs only for offsets above 0.
  FtpServer noRest(FtpServer::Kind::vsftpd, true);
  noRest.putFile("movie.mkv", movie());
  ASSERT_TRUE(noRest.start()) << noRest.error().toStdString();
  FtpPlugin wrong(ftpConfig(server.port(), "tester"), "wrong");
  EXPECT_EQ(pluginFailure([&] {
              test::run(wrong.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 50},
                                     CallContext::forInstance("ftp")));
            }),
            std::make_pair(QStringLiteral("authRequired"),
                           QStringLiteral("FTP sign-in failed. Check the username and password.")));
  FtpPlugin p(ftpConfig(noRest.port(), ""), "");
  // Offset 10 needs REST. Were the refusal ignored, the bytes from 0 on would pass for those from
  // 10 on, so the transfer must fail instead.
  EXPECT_EQ(
      pluginFailure([&] { drain(p.retrieve("/movie.mkv", 10)); }),
      std::make_pair(
          QStringLiteral("unsupported"),
          QStringLiteral("The FTP server does not support resuming, so seeking is unavailable.")));
  // Playing from the start still works.
  EXPECT_EQ(drain(p.retrieve("/movie.mkv", 0)), movie());
  test::run(p.dispose());
  test::run(wrong.dispose());
}

// A server that breaks off its MLSD answer: no real server can be made to, so this one is scripted.
class AbortingListingServer : public QObject {
 public:
  AbortingListingServer() {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    control_.listen(QHostAddress::LocalHost, 0);
    data_.listen(QHostAddress::LocalHost, 0);
    connect(&control_, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = control_.nextPendingConnection();
      s->write("220 scripted\r\n");
      // One readyRead can bring several commands or only part of one; canReadLine leaves an
      // unfinished line in the buffer for the next signal.
      connect(s, &QTcpSocket::readyRead, s, [this, s] {
        while (s->canReadLine()) answer(s, s->readLine().trimmed());
      });
    });
  }
  int port() const { return control_.serverPort(); }

 private:
  // Answers just the commands a sign-in and a listing need. The verb is the upper-cased first
  // word, so "user tester" counts as USER. The EPSV reply carries only a port, as in (|||40001|),
  // and the client connects to it on the host it already uses.
  void answer(QTcpSocket* s, const QByteArray& line) {
    const QByteArray verb = line.split(' ').first().toUpper();
    if (verb == "USER")
      s->write("331 password\r\n");
    else if (verb == "PASS")
      s->write("230 in\r\n");
    else if (verb == "PWD")
      s->write("257 \"/\"\r\n");
    else if (verb == "CWD" || verb == "TYPE" || verb == "OPTS")
      s->write("200 ok\r\n");
    else if (verb == "EPSV")
      s->write("229 Entering Extended Passive Mode (|||" + QByteArray::number(data_.serverPort()) +
               "|)\r\n");
    else if (verb == "MLSD") {
      s->write("150 listing\r\n");
      // The data connection may arrive before or after the MLSD command is handled. Waiting here
      // blocks the event loop, so it is bounded to 3 seconds.
      if (!data_.hasPendingConnections()) data_.waitForNewConnection(3000);
      QTcpSocket* d = data_.nextPendingConnection();
      if (d) {
        // A valid entry goes out before the failure, so a plugin that looked only at the data
        // would return a plausible list of one file.
        d->write("type=file;size=1; first.mkv\r\n");
        d->waitForBytesWritten(1000);
        d->disconnectFromHost();
      }
      // 426 stands where a finished transfer would get 226; this reply is the only sign that the
      // listing was cut off.
      s->write("426 Connection closed; transfer aborted.\r\n");
    } else if (verb == "QUIT")
      s->write("221 bye\r\n");
    else
      s->write("500 unknown\r\n");
  }

  QTcpServer control_;
  // Listens from the start and serves whichever transfer comes next; EPSV merely names its port.
  QTcpServer data_;
};

TEST(FtpListing, AListingThatEndsInAnErrorIsNotTakenAsComplete) {
  AbortingListingServer server;
  FtpPlugin p(ftpConfig(server.port(), "tester"), "pw1");
  EXPECT_EQ(
      pluginFailure([&] {
        test::run(p.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 50},
                           CallContext::forInstance("ftp")));
      }),
      std::make_pair(
          QStringLiteral("networkUnavailable"),
          QStringLiteral(
              "The FTP server ended the folder listing with an error, so it may be incomplete.")));
  test::run(p.dispose());
}

// Signs in and starts every transfer, then sends nothing: a server that stalls mid-file.
class StallingServer : public QObject {
 public:
  StallingServer() {
    control_.listen(QHostAddress::LocalHost, 0);
    data_.listen(QHostAddress::LocalHost, 0);
    connect(&control_, &QTcpServer::newConnection, this, [this] {
      // A single newConnection signal may stand for several waiting sockets, and the test opens
      // two reads at once, so the loop takes them until none is left.
      while (QTcpSocket* s = control_.nextPendingConnection()) {
        s->write("220 scripted\r\n");
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          while (s->canReadLine()) answer(s, s->readLine().trimmed());
        });
      }
    });
    // Accepted data sockets are kept open and never written to. Closing them would look like the
    // end of the file, and the reads would not run into their time-out.
    connect(&data_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* d = data_.nextPendingConnection()) d->setParent(this);
    });
  }
  int port() const { return control_.serverPort(); }
  // Counts RETR commands, which tells the test when its reads really wait for data. A plain int is
  // enough, as server and test share a thread.
  int transfers = 0;

 private:
  // Signs the client in and accepts SIZE, REST and EPSV, so that a read gets as far as RETR. The
  // reported 1000 bytes stay below the test's limit of 1 MiB; the size gives no reason to refuse
  // the file.
  void answer(QTcpSocket* s, const QByteArray& line) {
    const QByteArray verb = line.split(' ').first().toUpper();
    if (verb == "USER")
      s->write("331 password\r\n");
    else if (verb == "PASS")
      s->write("230 in\r\n");
    else if (verb == "PWD")
      s->write("257 \"/\"\r\n");
    else if (verb == "CWD" || verb == "TYPE" || verb == "OPTS")
      s->write("200 ok\r\n");
    else if (verb == "SIZE")
      s->write("213 1000\r\n");
    else if (verb == "REST")
      s->write("350 ok\r\n");
    else if (verb == "EPSV")
      s->write("229 Entering Extended Passive Mode (|||" + QByteArray::number(data_.serverPort()) +
               "|)\r\n");
    else if (verb == "RETR") {
      // The transfer is announced, but neither data nor a final reply follows.
      s->write("150 sending\r\n");
      ++transfers;
    } else
      s->write("500 unknown\r\n");
  }

  QTcpServer control_;
  QTcpServer data_;
};

// Turns the end of a read into text that the test can poll; an empty outcome means that it is
// still running. The parameters are held by value, so they stay valid in the suspended coroutine
// after the caller's copies are gone. The time-out has its own handler ahead of the general one,
// which would reduce it to its message.
QCoro::Task<void> settle(QCoro::Task<QByteArray> reading, std::shared_ptr<QString> outcome) {
  try {
    co_await std::move(reading);
    *outcome = "read";
  } catch (const TimeoutError&) {
    *outcome = "timeout";
  } catch (const std::exception& e) {
    *outcome = QString::fromUtf8(e.what());
  }
}

TEST(FtpTransfers, StalledReadsTimeOutAndHoldNoSharedThread) {
  StallingServer server;
  QThreadPool* pool = QThreadPool::globalInstance();
  // The process's pool gets its size back however the test ends, or later tests starve.
  struct PoolSize {
    QThreadPool* pool;
    // Initialised after `pool`, which it reads, because members are set up in declaration order.
    // It must also take the old size before the line below the struct changes it.
    int threads = pool->maxThreadCount();
    ~PoolSize() { pool->setMaxThreadCount(threads); }
  } restore{pool};
  pool->setMaxThreadCount(2);  // as on a two-core machine
  SourceConfig config = ftpConfig(server.port(), "tester");
  // Makes the stalled reads give up after about 2 seconds instead of 10.
  config.requestTimeoutSeconds = 2;
  FtpPlugin p(config, "pw1");
  QList<std::shared_ptr<QString>> outcomes;
  for (int i = 0; i < 2; ++i) {
    outcomes << std::make_shared<QString>();
    settle(p.readAttachment(ResourceRef{"ftp", QStringLiteral("/side%1.nfo").arg(i)},
                            CallContext::forInstance("ftp"), 1 << 20),
           outcomes.last());
  }
  ASSERT_TRUE(test::waitUntil([&] { return server.transfers == 2; }, 60'000));
  // Other work of the process still gets a thread while both reads wait on the server.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  pool->start([ran] { *ran = true; });
  EXPECT_TRUE(test::waitUntil([&] { return ran->load(); }, 30'000));
  EXPECT_TRUE(
      test::waitUntil([&] { return !outcomes[0]->isEmpty() && !outcomes[1]->isEmpty(); }, 60'000));
  EXPECT_EQ(*outcomes[0], "timeout");
  EXPECT_EQ(*outcomes[1], "timeout");
  test::run(p.dispose());
}

// The transfer threads of this process as the system lists them (the pool's own count aside).
// Those of an earlier test in the same process end once idle for a few seconds.
int systemTransferThreads() {
  int count = 0;
  // Linux keeps one directory per thread here, with the thread's name in its comm file. Where
  // /proc does not exist the list is empty and the count is 0.
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    // The file ends in a newline, hence trimmed(). Linux keeps at most 15 characters of a name,
    // and this one has 12, so it compares whole. A thread that ends between listing and opening is
    // simply not counted.
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == kFtpTransferThreadName)
      ++count;
  }
  return count;
}

// A player that seeks fifty times in a row on a slow server: every seek replaces the range before
// it, the source never runs more transfer threads than its pool allows, and the last seek reads.
TEST(FtpTransfers, QuickSeeksReplaceTheirRangesWithinThePool) {
  const QString why = FtpServer::unavailableReason(FtpServer::Kind::proftpd);
  if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  FtpServer server(FtpServer::Kind::proftpd);
  server.throttle(32);  // a whole film would take seconds
  server.putFile("Films/movie.mkv", movie());
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  // The count covers the whole process, so leftover threads of an earlier test would be charged to
  // this plugin's pool.
  ASSERT_TRUE(test::waitUntil([] { return systemTransferThreads() == 0; }));
  FtpPlugin p(ftpConfig(server.port(), "tester"), QString::fromLatin1(FtpServer::kPassword));
  const StreamGateway::Reader reader = p.rangeReader("/Films/movie.mkv");
  const qint64 size = movie().size();
  constexpr int kSeeks = 50;
  // Holding on to the replaced streams makes sure they end because of the next seek, not because
  // they were destroyed.
  QList<std::shared_ptr<SourceByteStream>> ranges;
  // An idle pool thread lives for seconds, so sampling after every seek sees each one started.
  int seen = 0;
  for (int i = 0; i < kSeeks; ++i) {
    ranges << std::shared_ptr(reader(i * 3000, size - 1));
    seen = std::max(seen, systemTransferThreads());
  }
  // The last range starts at 49 * 3000 = 147,000 and was replaced by nothing, so it must deliver
  // its own bytes despite the 49 ranges cancelled before it.
  EXPECT_EQ(drain(ranges.last(), 2000).left(2000), movie().mid((kSeeks - 1) * 3000, 2000));
  seen = std::max(seen, systemTransferThreads());
  // The replaced ranges ended short of the file's end instead of reading on.
  for (int i = 0; i < kSeeks - 1; ++i)
    EXPECT_LT(drain(ranges[i]).size(), size - i * 3000) << "range " << i;
  seen = std::max(seen, systemTransferThreads());
  // Without this lower bound, a count that finds no threads at all would satisfy the upper bound
  // below.
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, p.transfers()->bound());
  // The pool's own peak also covers the moments between two samples.
  EXPECT_LE(p.transfers()->peakThreads(), p.transfers()->bound());
  EXPECT_LE(p.transfers()->bound(), 8);
  test::run(p.dispose());
}

// A failure is stored as text in `bytes`, so the comparison in the test shows its cause; `done` is
// set on either path, and the waiting test need not run into its limit.
QCoro::Task<void> ftpAttachmentInto(QCoro::Task<QByteArray> reading,
                                    std::shared_ptr<QByteArray> bytes, std::shared_ptr<bool> done) {
  try {
    *bytes = co_await std::move(reading);
  } catch (const std::exception& e) {
    *bytes = QByteArray("failed: ") + e.what();
  }
  *done = true;
}

// Catches nothing: if the stream throws, `ended` stays false and the test's wait fails.
QCoro::Task<void> ftpStreamToEnd(std::shared_ptr<SourceByteStream> stream,
                                 std::shared_ptr<QByteArray> bytes, std::shared_ptr<bool> ended) {
  while (std::optional<QByteArray> chunk = co_await stream->next()) *bytes += *chunk;
  *ended = true;
}

// Two films paused on a source of two transfers: their players read nothing while several MiB
// wait for them, yet a cover of that source still loads; a film goes on with the right bytes
// where it stopped, and one closed while paused ends.
TEST(FtpTransfers, PausedRangesLeaveTheSourceToItsOtherTransfers) {
  const QString why = FtpServer::unavailableReason(FtpServer::Kind::proftpd);
  if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  FtpServer server(FtpServer::Kind::proftpd);
  QByteArray film;
  // The running numbers "0,1,2," make the text differ along the film, so a resume at a wrong
  // offset shows, which the 26-byte cycle of movie() could hide. More than 10 MiB is well above
  // the few MiB that may wait unread.
  for (int i = 0; film.size() < (10 << 20); ++i) film += QByteArray::number(i) + ',';
  server.putFile("Films/one.mkv", film);
  server.putFile("Films/two.mkv", film);
  server.putFile("Films/poster.jpg", "picture");
  ASSERT_TRUE(server.start()) << server.error().toStdString();
  SourceConfig config = ftpConfig(server.port(), "tester");
  // Two transfers for two films: the cover can load only after one of the paused films has given
  // its thread back.
  config.maxConcurrentRequests = 2;
  config.requestTimeoutSeconds = 2;
  ASSERT_TRUE(test::waitUntil([] { return systemTransferThreads() == 0; }));
  FtpPlugin p(config, QString::fromLatin1(FtpServer::kPassword));
  ASSERT_EQ(p.transfers()->bound(), 2);
  const qint64 size = film.size();
  const StreamGateway::Reader one = p.rangeReader("/Films/one.mkv");
  const StreamGateway::Reader two = p.rangeReader("/Films/two.mkv");
  const std::shared_ptr<SourceByteStream> first(one(0, size - 1));
  // Starts at 1000, so its bytes are compared with film.mid(1000) further down.
  const std::shared_ptr<SourceByteStream> second(two(1000, size - 1));
  // Taking one chunk proves that both transfers are under way; from here on nobody reads, which is
  // the pause.
  QByteArray played = test::run(first->next()).value_or(QByteArray());
  QByteArray playedSecond = test::run(second->next()).value_or(QByteArray());
  ASSERT_FALSE(played.isEmpty());
  ASSERT_FALSE(playedSecond.isEmpty());

  auto cover = std::make_shared<QByteArray>();
  auto done = std::make_shared<bool>(false);
  ftpAttachmentInto(
      p.readAttachment({"ftp", "/Films/poster.jpg"}, CallContext::forInstance("ftp"), 1 << 20),
      cover, done);
  EXPECT_TRUE(test::waitUntil([&] { return *done; }, 60'000));
  EXPECT_EQ(*cover, "picture");
  EXPECT_LE(systemTransferThreads(), p.transfers()->bound());
  // Both films gave their transfers up: no thread is left once idle ones have ended.
  ASSERT_TRUE(test::waitUntil([&] { return p.transfers()->threads() == 0; }, 60'000));

  // Reading again makes the stream sign in anew and go on behind the bytes it had already
  // received, with none lost or repeated.
  played += drain(first);
  EXPECT_EQ(played.size(), size);
  // Compared as a bool, since EXPECT_EQ would print both 10 MiB arrays on a mismatch.
  EXPECT_TRUE(played == film) << "the first film's bytes differ";
  second->cancel();
  auto ended = std::make_shared<bool>(false);
  auto rest = std::make_shared<QByteArray>();
  ftpStreamToEnd(second, rest, ended);
  EXPECT_TRUE(test::waitUntil([&] { return *ended; }, 30'000));
  playedSecond += *rest;
  // How much was still buffered at the cancel is open, so any prefix of the film from 1000 on is
  // right.
  EXPECT_TRUE(film.mid(1000).startsWith(playedSecond)) << "the second film's bytes differ";
  test::run(p.dispose());
}

TEST(FtpListing, ParsesMlsdUnixAndDosLines) {
  // Mixes CR LF, LF and a lone CR. "untyped" and "nofacts" yield nothing whether or not the lone
  // CR counts as a line end. The entries for the folder itself and its parent are dropped, and so
  // is "a/b", whose slash would point into another folder.
  const QString mlsd =
      "type=cdir;perm=el; .\r\n"
      "type=pdir;perm=el; ..\r\n"
      "Type=DIR;Modify=20240101; Season 1\r\n"
      "type=file;size=1234;UNIX.mode=0644; movie name.mkv\r\n"
      "type=file;size=big; odd.nfo\n"
      "size=5; untyped\r"
      "nofacts\r\n"
      "type=file; a/b\r\n"
      "\r\n";
  const QList<RemoteFile> m = parseFtpListing(mlsd, "/media", true);
  // Lines without a type fact ("untyped", "nofacts") are no entries.
  ASSERT_EQ(m.size(), 3);
  // "Type=DIR" matches in any letter case, and the name is everything after the space that ends
  // the facts, inner spaces included.
  EXPECT_EQ(m[0].path, "/media/Season 1");
  EXPECT_TRUE(m[0].folder);
  EXPECT_EQ(m[1].path, "/media/movie name.mkv");
  EXPECT_EQ(m[1].size, 1234);
  EXPECT_EQ(m[2].path, "/media/odd.nfo");
  EXPECT_EQ(m[2].size, std::nullopt);  // unknown, not empty

  // Covers UNIX lines with a time or a year, a symbolic link, DOS lines with four- and two-digit
  // years, and the "total" line, which is no entry.
  const QString list =
      "drwxr-xr-x    2 0        0            4096 Jan 01 10:00 Season 1\r\n"
      "-rw-r--r--    1 ftp      ftp        123456 Mar 5  2023 movie.mkv\r\n"
      "lrwxrwxrwx    1 0        0              12 Jan 01 10:00 movies -> /data/movies\r\n"
      "01-02-2024  10:00PM       <DIR>          Season 2\r\n"
      "01-02-24  09:15AM              777 dos file.nfo\r\n"
      "total 12\r\n";
  const QList<RemoteFile> l = parseFtpListing(list, "/", false);
  ASSERT_EQ(l.size(), 5);
  // The root gives "/Season 1" and not "//Season 1".
  EXPECT_EQ(l[0].path, "/Season 1");
  EXPECT_TRUE(l[0].folder);
  EXPECT_EQ(l[1].size, 123456);
  // The name stops before " -> ". A link is listed as a file, and its size is the 12 from the
  // line, the length of "/data/movies", not the size of what it points to.
  EXPECT_EQ(l[2].path, "/movies");
  EXPECT_FALSE(l[2].folder);
  EXPECT_EQ(l[2].size, 12);
  EXPECT_EQ(l[3].path, "/Season 2");
  EXPECT_TRUE(l[3].folder);
  EXPECT_EQ(l[4].path, "/dos file.nfo");
  EXPECT_EQ(l[4].size, 777);
}

}  // namespace
}  // namespace cdl::sources
