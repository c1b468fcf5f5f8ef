#include "data/net/http_server.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <limits>
#include <random>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include "data/net/http_file_body.h"
#include "tests/support/event_loop_process.h"
#include "tests/support/hostile_script.h"
#include "tests/support/test_support.h"

using namespace cdl::net;
using namespace std::chrono_literals;

namespace {

QByteArray pattern(qint64 size) {
  QByteArray data(qsizetype(size), Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) data[qsizetype(i)] = char('a' + (i * 7 + i / 251) % 26);
  return data;
}

// Yields its bytes in small pieces after a timer, like a network source would.
class SlowBody : public HttpBody {
 public:
  SlowBody(QByteArray data, qint64 shortBy)
      : data_(std::move(data)), end_(data_.size() - shortBy) {}
  QCoro::Task<QByteArray> read(qint64 maxBytes) override {
    co_await QCoro::sleepFor(1ms);
    const qint64 n = std::min<qint64>({maxBytes, 300, end_ - pos_});
    QByteArray out = data_.mid(qsizetype(pos_), qsizetype(n));
    pos_ += n;
    co_return out;
  }

 private:
  QByteArray data_;
  qint64 end_;
  qint64 pos_ = 0;
};

class FileBody : public HttpSyncBody {
 public:
  FileBody(const QString& path, qint64 first) : file_(path) {
    file_.open(QIODevice::ReadOnly);
    file_.seek(first);
  }
  QByteArray readChunk(qint64 maxBytes) override { return file_.read(maxBytes); }

 private:
  QFile file_;
};

class EndlessBody : public HttpBody {
 public:
  QCoro::Task<QByteArray> read(qint64 maxBytes) override {
    co_await QCoro::sleepFor(1ms);
    co_return QByteArray(qsizetype(std::min<qint64>(maxBytes, 4096)), 'x');
  }
  void cancel() override { ++cancels; }
  static inline int cancels = 0;
};

// Gives one piece, then no more until it is let go, like a source waiting on its network.
class GatedBody : public HttpBody {
 public:
  QCoro::Task<QByteArray> read(qint64) override {
    if (reads_++ == 0) co_return pattern(2000).left(1000);
    while (!letGo) co_await QCoro::sleepFor(5ms);
    co_return pattern(2000).mid(1000);
  }
  static inline bool letGo = false;

 private:
  int reads_ = 0;
};

// The server's end of the client's connection, among this process's descriptors.
int serverSideOf(const QTcpSocket& client) {
  const QDir fds(QStringLiteral("/proc/self/fd"));
  for (const QString& name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
    const int fd = name.toInt();
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == client.peerPort() && ntohs(peer.sin_port) == client.localPort())
      return fd;
  }
  return -1;
}

// Blocks the connection thread that reads it until it is let go.
class StuckBody : public HttpSyncBody {
 public:
  QByteArray readChunk(qint64) override {
    entered = true;
    while (!letGo) QThread::msleep(1);
    return "x";
  }
  static inline std::atomic<bool> entered = false;
  static inline std::atomic<bool> letGo = false;
  // Held while a test may block threads; lets every stuck or gated body go at its end.
  struct Release {
    Release() { entered = false, letGo = false, GatedBody::letGo = false; }
    ~Release() { letGo = true, GatedBody::letGo = true; }
  };
};

// Gives its bytes in one read, then fails or ends, short of the length announced for it.
class CutBody : public HttpSyncBody {
 public:
  CutBody(QByteArray data, bool fails) : data_(std::move(data)), fails_(fails) {}
  QByteArray readChunk(qint64) override {
    if (!data_.isEmpty()) return std::exchange(data_, {});
    if (fails_) throw std::runtime_error("source gone");
    return {};
  }

 private:
  QByteArray data_;
  bool fails_;
};

struct Fixture {
  QByteArray small = pattern(1000);
  QString bigPath;
  qint64 bigSize = 24 * 1024 * 1024 + 17;
  int shortBy = 0;
  std::shared_ptr<std::atomic<bool>> fileLive = std::make_shared<std::atomic<bool>>(true);

  QCoro::Task<HttpResponse> handle(HttpRequest request) {
    const QStringList segments = request.pathSegments();
    if (segments == QStringList{"small"}) {
      co_return rangedResponse(request, small.size(), "application/octet-stream",
                               [this](HttpResponse& r, ByteRange range) {
                                 r.body = std::make_shared<SlowBody>(
                                     small.mid(qsizetype(range.first)), shortBy);
                               });
    }
    if (segments == QStringList{"empty"}) {
      co_return rangedResponse(request, 0, "video/mp4", [](HttpResponse&, ByteRange) { FAIL(); });
    }
    if (segments == QStringList{"big"}) {
      co_return rangedResponse(request, bigSize, "application/octet-stream",
                               [this](HttpResponse& r, ByteRange range) {
                                 r.syncBody = std::make_shared<FileBody>(bigPath, range.first);
                               });
    }
    if (segments == QStringList{"file"}) {
      const std::shared_ptr<HttpFileBody> file = HttpFileBody::open(bigPath);
      file->stopWhenCleared(fileLive);
      co_return rangedResponse(request, file->size(), "application/octet-stream",
                               [file](HttpResponse& r, ByteRange range) {
                                 file->setRange(range.first, range.last - range.first + 1);
                                 r.fileBody = file;
                               });
    }
    if (segments == QStringList{"chunked"}) {
      HttpResponse r;
      r.body = std::make_shared<SlowBody>(small, 0);
      co_return r;
    }
    if (segments == QStringList{"endless"}) {
      HttpResponse r;
      r.body = std::make_shared<EndlessBody>();
      co_return r;
    }
    if (segments == QStringList{"gated"}) {
      HttpResponse r;
      r.contentLength = 2000;
      r.body = std::make_shared<GatedBody>();
      co_return r;
    }
    if (segments == QStringList{"stuck"}) {
      HttpResponse r;
      r.contentLength = 1;
      r.syncBody = std::make_shared<StuckBody>();
      co_return r;
    }
    if (segments.size() == 1 && segments[0].startsWith(QStringLiteral("cut-"))) {
      HttpResponse r;
      r.contentLength = 2 * small.size();
      r.syncBody = std::make_shared<CutBody>(small, segments[0] == QStringLiteral("cut-fails"));
      co_return r;
    }
    if (segments == QStringList{"fail"}) throw std::runtime_error("source down");
    co_return HttpResponse::empty(404);
  }
};

}  // namespace

class HttpServerTest : public ::testing::Test {
 protected:
  // A server of its own with other limits (before its first listen).
  void restart(const HttpServerLimits& limits) {
    server = std::make_unique<HttpServer>(
        [this](HttpRequest r) { return fixture.handle(std::move(r)); });
    server->setLimits(limits);
    server->listen();
    base = QStringLiteral("http://127.0.0.1:%1/").arg(server->port());
  }
  QString port() const { return QString::number(server->port()); }

  // A server of its own whose connections alternate between two connection threads in the order
  // they come (it sees four processors); false when this machine cannot give it that.
  bool restartOnTwoThreads(const HttpServerLimits& limits) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 4) return false;
    cpu_set_t four;
    CPU_ZERO(&four);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, &four);
      ++taken;
    }
    if (sched_setaffinity(0, sizeof four, &four) != 0) return false;
    const int seen = QThread::idealThreadCount();
    restart(limits);
    EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    return seen == 4;
  }
  // A client connected, its request (if any) sent, and accepted by the server, so that the
  // thread it went to is known.
  QTcpSocket* connectOne(const QByteArray& request) {
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, server->port());
    EXPECT_TRUE(client->waitForConnected(5000));
    if (!request.isEmpty()) {
      client->write(request);
      client->waitForBytesWritten(5000);
    }
    QTcpSocket* raw = client.get();
    EXPECT_TRUE(cdl::test::waitUntil([&] {
      raw->waitForReadyRead(0);
      // Or turned away at once.
      return serverSideOf(*raw) >= 0 || raw->bytesAvailable() > 0 ||
             raw->state() != QAbstractSocket::ConnectedState;
    }));
    clients.push_back(std::move(client));
    return raw;
  }

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    fixture.bigPath = dir.path() + "/big.bin";
    QFile big(fixture.bigPath);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    const QByteArray block = pattern(1 << 20);
    for (qint64 written = 0; written < fixture.bigSize; written += block.size())
      big.write(block.left(qsizetype(std::min<qint64>(block.size(), fixture.bigSize - written))));
    big.close();
    server = std::make_unique<HttpServer>(
        [this](HttpRequest r) { return fixture.handle(std::move(r)); });
    server->listen();
    base = QStringLiteral("http://127.0.0.1:%1/").arg(server->port());
  }

  QTemporaryDir dir = cdl::test::makeTempDir();
  Fixture fixture;
  std::unique_ptr<HttpServer> server;
  QString base;
  std::vector<std::unique_ptr<QTcpSocket>> clients;
};

TEST_F(HttpServerTest, RangesOfAOneThousandByteResource) {
  struct Case {
    QString range;
    QString status;
    QByteArray contentRange;
    qint64 first;
    qint64 length;
  };
  const std::vector<Case> cases = {
      {"", "200", "", 0, 1000},
      {"bytes=0-", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=500-2000", "206", "bytes 500-999/1000", 500, 500},
      {"bytes=-300", "206", "bytes 700-999/1000", 700, 300},
      {"bytes=-2000", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", "206", "bytes 999-999/1000", 999, 1},
      {"bytes=-0", "416", "bytes */1000", 0, 0},
      {"bytes=1000-", "416", "bytes */1000", 0, 0},
      {"bytes=5-4", "416", "bytes */1000", 0, 0},
      {"bytes=-", "416", "bytes */1000", 0, 0},
      {"bytes=0-1,5-9", "416", "bytes */1000", 0, 0},
      {"Bytes=0-9", "416", "bytes */1000", 0, 0},
      {"bytes= 0-9", "416", "bytes */1000", 0, 0},
      {"bytes=0-99999999999999999999", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=99999999999999999999-", "416", "bytes */1000", 0, 0},
      {"bytes=-99999999999999999999", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=10-18446744073709551616", "206", "bytes 10-999/1000", 10, 990},
      {"bytes=-1001", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=0-\u0661", "416", "bytes */1000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.toStdString());
    QStringList extra;
    if (!c.range.isEmpty())
      extra << "-H"
            << "Range: " + c.range;
    const cdl::test::CurlFetch r = cdl::test::curlFetch(base + "small", extra, dir.path());
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.headers.contains("content-length: " + QByteArray::number(c.length) + "\r\n"))
        << r.headers.toStdString();
    if (!c.contentRange.isEmpty()) {
      EXPECT_TRUE(r.headers.contains("content-range: " + c.contentRange + "\r\n"))
          << r.headers.toStdString();
    }
    EXPECT_EQ(r.body, fixture.small.mid(qsizetype(c.first), qsizetype(c.length)));
  }
}

TEST_F(HttpServerTest, HeadSendsHeadersWithoutBodyOrRead) {
  const cdl::test::CurlFetch r =
      cdl::test::curlFetch(base + "small", {"-I", "-H", "Range: bytes=10-19"}, dir.path());
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.status, "206");
  EXPECT_TRUE(r.headers.contains("content-length: 10\r\n"));
  EXPECT_TRUE(r.headers.contains("content-range: bytes 10-19/1000\r\n"));
  EXPECT_FALSE(r.body.contains(fixture.small.mid(10, 10)));  // -I writes only the headers there

  // An empty resource: a range cannot be satisfied, a plain GET is 200 with nothing.
  EXPECT_EQ(cdl::test::curlFetch(base + "empty", {"-H", "Range: bytes=0-"}, dir.path()).status,
            "416");
  const cdl::test::CurlFetch empty = cdl::test::curlFetch(base + "empty", {}, dir.path());
  EXPECT_EQ(empty.status, "200");
  EXPECT_TRUE(empty.headers.contains("content-length: 0\r\n"));
}

TEST_F(HttpServerTest, UnknownPathsFailuresAndChunkedBodies) {
  EXPECT_EQ(cdl::test::curlFetch(base + "nothing", {}, dir.path()).status, "404");
  EXPECT_EQ(cdl::test::curlFetch(base + "fail", {}, dir.path()).status, "500");
  server->setFailureStatus(502);
  EXPECT_EQ(cdl::test::curlFetch(base + "fail", {}, dir.path()).status, "502");

  const cdl::test::CurlFetch chunked = cdl::test::curlFetch(base + "chunked", {}, dir.path());
  EXPECT_EQ(chunked.exit, 0);
  EXPECT_TRUE(chunked.headers.contains("transfer-encoding: chunked"));
  EXPECT_EQ(chunked.body, fixture.small);
}

TEST_F(HttpServerTest, ShortSourceTruncatesTheAnnouncedBody) {
  fixture.shortBy = 10;
  const cdl::test::CurlFetch r = cdl::test::curlFetch(base + "small", {}, dir.path());
  EXPECT_EQ(r.status, "200");
  EXPECT_NE(r.exit, 0);  // curl: transfer closed with bytes remaining
  EXPECT_EQ(r.body, fixture.small.left(990));
  // The server goes on serving.
  fixture.shortBy = 0;
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).body, fixture.small);
}

// A source that fails or ends part-way, in the same turn as the bytes it gave: the status and
// those bytes still reach the client before the connection closes short of the length.
TEST_F(HttpServerTest, ASourceCutPartWayStillDeliversWhatItGave) {
  for (const char* path : {"cut-fails", "cut-ends"}) {
    SCOPED_TRACE(path);
    const cdl::test::CurlFetch r = cdl::test::curlFetch(base + path, {}, dir.path());
    EXPECT_EQ(r.status, "200");
    EXPECT_NE(r.exit, 0);
    EXPECT_EQ(r.body, fixture.small);
  }
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).body, fixture.small);
}

TEST_F(HttpServerTest, LargeFileStreamsWholeAndFromAnOffset) {
  QFile big(fixture.bigPath);
  ASSERT_TRUE(big.open(QIODevice::ReadOnly));
  const QByteArray whole = big.readAll();
  const cdl::test::CurlFetch all = cdl::test::curlFetch(base + "big", {}, dir.path());
  EXPECT_EQ(all.exit, 0);
  EXPECT_EQ(all.body.size(), whole.size());
  EXPECT_TRUE(all.body == whole);
  const cdl::test::CurlFetch tail =
      cdl::test::curlFetch(base + "big", {"-H", "Range: bytes=20000000-"}, dir.path());
  EXPECT_EQ(tail.status, "206");
  EXPECT_TRUE(tail.body == whole.mid(20000000));
  // A slow reader: curl throttled to 2 MB/s for a moment, then drops; the server survives.
  cdl::test::curlFetch(base + "big", {"--limit-rate", "2M", "--max-time", "1"}, dir.path());
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).status, "200");
}

// A local file goes from the page cache to the socket: whole, from an offset, to a client that
// reads slower than the server sends (the socket fills), and as pipelined ranges on one kept-alive
// connection, each after its own head. A file cut short while sent, or a body its owner stops,
// ends the connection short of the announced length.
TEST_F(HttpServerTest, FileBodiesGoFromThePageCacheWithRangesAndKeepAlive) {
  QFile big(fixture.bigPath);
  ASSERT_TRUE(big.open(QIODevice::ReadOnly));
  auto slice = [&big](qint64 from, qint64 length) {
    big.seek(from);
    return big.read(length);
  };
  {
    // The whole file, hashed as it comes (two copies of it would crowd the memory bound of the
    // tests after this one).
    QCryptographicHash expected(QCryptographicHash::Sha256);
    for (qint64 at = 0; at < fixture.bigSize; at += 1 << 20) expected.addData(slice(at, 1 << 20));
    QTcpSocket client;
    client.setReadBufferSize(2 << 20);
    client.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray head;
    QCryptographicHash got(QCryptographicHash::Sha256);
    qint64 received = 0;
    ASSERT_TRUE(cdl::test::waitUntil([&] {
      QByteArray data = client.read(2 << 20);
      if (!head.endsWith("\r\n\r\n")) {
        head += data;
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) return false;
        data = head.mid(end + 4);
        head.truncate(end + 4);
      }
      got.addData(data);
      received += data.size();
      return received >= fixture.bigSize;
    })) << received;
    EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(fixture.bigSize)));
    EXPECT_EQ(received, fixture.bigSize);
    EXPECT_EQ(got.result(), expected.result());
  }
  const cdl::test::CurlFetch tail =
      cdl::test::curlFetch(base + "file", {"-H", "Range: bytes=20000000-"}, dir.path());
  EXPECT_EQ(tail.status, "206");
  EXPECT_TRUE(tail.body == slice(20000000, fixture.bigSize));
  const cdl::test::CurlFetch head =
      cdl::test::curlFetch(base + "file", {"-I", "-H", "Range: bytes=5-9"}, dir.path());
  EXPECT_EQ(head.status, "206");
  EXPECT_EQ(head.header("content-length"), "5");

  QTcpSocket client;
  client.setReadBufferSize(64 * 1024);
  client.connectToHost(QHostAddress::LocalHost, server->port());
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write(
      "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=3-3000002\r\n\r\n"
      "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=-7\r\n\r\n");
  QByteArray got;
  qsizetype firstBody = -1;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    // Taken slowly: the server meets a full socket many times over.
    got += client.read(512 * 1024);
    if (firstBody < 0 && got.contains("\r\n\r\n")) firstBody = got.indexOf("\r\n\r\n") + 4;
    if (firstBody < 0 || got.size() < firstBody + 3000000) return false;
    const qsizetype secondBody = got.indexOf("\r\n\r\n", firstBody + 3000000);
    return secondBody >= 0 && got.size() >= secondBody + 4 + 7;
  })) << got.size();
  EXPECT_TRUE(got.endsWith(slice(fixture.bigSize - 7, 7)));
  EXPECT_TRUE(got.mid(firstBody, 3000000) == slice(3, 3000000));
  const QByteArray rest = got.mid(firstBody + 3000000);
  EXPECT_TRUE(rest.startsWith("HTTP/1.1 206")) << rest.left(100).toStdString();
  EXPECT_TRUE(rest.contains("Content-Range: bytes " + QByteArray::number(fixture.bigSize - 7) +
                            '-' + QByteArray::number(fixture.bigSize - 1)));

  // A client that goes away part-way: the server goes on serving.
  cdl::test::curlFetch(base + "file", {"--limit-rate", "4M", "--max-time", "0.3"}, dir.path());
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).status, "200");

  fixture.fileLive->store(false);
  const cdl::test::CurlFetch stopped = cdl::test::curlFetch(base + "file", {}, dir.path());
  EXPECT_EQ(stopped.status, "200");
  EXPECT_NE(stopped.exit, 0);
  EXPECT_LT(stopped.body.size(), fixture.bigSize);
  fixture.fileLive->store(true);
}

// A direct handler's answers leave from the connection's own thread, in turn with the handler's
// on one kept-alive connection; a request it declines, or throws on, goes to the handler.
TEST_F(HttpServerTest, ADirectHandlerAnswersOnTheConnectionThreadAndLeavesTheRestToTheHandler) {
  QThread* const mainThread = QThread::currentThread();
  std::atomic<int> direct = 0;
  std::atomic<bool> onMain = false;
  server =
      std::make_unique<HttpServer>([this](HttpRequest r) { return fixture.handle(std::move(r)); });
  server->setDirectHandler([&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (QThread::currentThread() == mainThread) onMain = true;
    if (r.rawPath() == "/throws") throw std::runtime_error("not here");
    if (r.rawPath() != "/direct") return std::nullopt;
    ++direct;
    HttpResponse out;
    out.content = "direct " + r.header("x-n").value_or(QByteArray());
    return out;
  });
  server->listen();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, server->port());
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write(
      "GET /direct HTTP/1.1\r\nHost: 127.0.0.1\r\nX-N: 1\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n"
      "GET /throws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /direct HTTP/1.1\r\nHost: 127.0.0.1\r\nX-N: 2\r\nConnection: close\r\n\r\n");
  QByteArray got;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    client.waitForReadyRead(0);
    got += client.readAll();
    return client.state() == QAbstractSocket::UnconnectedState;
  })) << got.toStdString();
  const qsizetype first = got.indexOf("\r\n\r\ndirect 1");
  const qsizetype second = got.indexOf("\r\n\r\n" + fixture.small.left(10));
  const qsizetype third = got.indexOf("HTTP/1.1 404");
  const qsizetype fourth = got.indexOf("\r\n\r\ndirect 2");
  EXPECT_TRUE(first >= 0 && first < second && second < third && third < fourth)
      << got.toStdString();
  EXPECT_EQ(direct, 2);
  EXPECT_FALSE(onMain);
}

TEST_F(HttpServerTest, AFileCutShortWhileSentEndsTheConnectionShort) {
  QTcpSocket client;
  client.setReadBufferSize(128 * 1024);
  client.connectToHost(QHostAddress::LocalHost, server->port());
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray got;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    got += client.read(128 * 1024);
    return got.size() > 1024 * 1024;
  }));
  ASSERT_TRUE(QFile::resize(fixture.bigPath, 2 * 1024 * 1024));
  client.setReadBufferSize(0);
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    client.waitForReadyRead(0);
    got += client.readAll();
    return client.state() == QAbstractSocket::UnconnectedState;
  }));
  got += client.readAll();
  EXPECT_LT(got.size(), fixture.bigSize);
}

// Bodies go out in whole segments, but what a waiting source gave is never held back for the
// next piece: the connection is uncorked while the source is silent (else the kernel would keep
// the bytes up to 200 ms).
TEST_F(HttpServerTest, BytesOfASourceThatWaitsAreNotHeldBack) {
  GatedBody::letGo = false;
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, server->port());
  ASSERT_TRUE(client.waitForConnected(5000));
  client.write("GET /gated HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray got;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    got += client.readAll();
    return got.endsWith(pattern(2000).left(1000));
  })) << got.left(200).toStdString();
  const int fd = serverSideOf(client);
  ASSERT_GE(fd, 0);
  int corked = -1;
  socklen_t size = sizeof corked;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &size), 0);
  EXPECT_EQ(corked, 0);
  GatedBody::letGo = true;
  // The answer ends whole and the connection serves the next request.
  client.write("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(cdl::test::waitUntil([&] {
    got += client.readAll();
    return got.contains(pattern(2000) + "HTTP/1.1 200") && got.endsWith(fixture.small);
  })) << got.size();
}

TEST_F(HttpServerTest, AbandonedAsyncBodyIsCancelledAndCloseRefusesConnections) {
  EndlessBody::cancels = 0;
  cdl::test::curlFetch(base + "endless", {"--limit-rate", "10K", "--max-time", "1"}, dir.path());
  EXPECT_TRUE(cdl::test::waitUntil([] { return EndlessBody::cancels == 1; }));
  server->close();
  const cdl::test::CurlFetch r = cdl::test::curlFetch(base + "small", {}, dir.path());
  EXPECT_EQ(r.exit, 7);  // couldn't connect
}

// The server's own refusals: two Host headers (400) and a request that does not end in time
// (408) get the JSON error body and the fixed headers of every other answer.
TEST_F(HttpServerTest, TwoHostHeadersAndLateRequestsAreRefusedInTheServersJsonForm) {
  HttpServerLimits limits;
  limits.requestTimeout = 300ms;
  server = std::make_unique<HttpServer>([this](HttpRequest r) { return fixture.handle(std::move(r)); });
  server->setLimits(limits);
  server->setErrorHeaders({{"X-Content-Type-Options", "nosniff"}});
  server->listen();
  struct Case {
    QByteArray request;
    QByteArray status;
    QByteArray body;
  } cases[] = {
      {"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400 Bad Request",
       R"({"error":"invalid_request"})"},
      {"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n", "408 Request Timeout",
       R"({"error":"timeout"})"},
  };
  for (const Case& c : cases) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write(c.request);
    QByteArray answer;
    ASSERT_TRUE(cdl::test::waitUntil([&] {
      client.waitForReadyRead(10);
      answer += client.readAll();
      return answer.endsWith(c.body) || client.state() == QAbstractSocket::UnconnectedState;
    }));
    answer += client.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + c.status + "\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("\r\n\r\n" + c.body)) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\r\nX-Content-Type-Options: nosniff\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    EXPECT_TRUE(answer.contains("\r\nContent-Length: " + QByteArray::number(c.body.size()) + "\r\n"));
  }
  // One Host header is served.
  EXPECT_EQ(cdl::test::curlFetch(QStringLiteral("http://127.0.0.1:%1/small").arg(server->port()), {},
                                 dir.path())
                .body,
            fixture.small);
}

TEST_F(HttpServerTest, SlowSilentAndIdleClientsAreDroppedWhileOthersAreServed) {
  HttpServerLimits limits;
  limits.requestTimeout = 1500ms;
  limits.idleTimeout = 2500ms;
  restart(limits);
  cdl::test::HostileScript slow("hostile_client", {"slow", port(), "/small"});
  cdl::test::HostileScript silent("hostile_client", {"silent", port()});
  cdl::test::HostileScript idle("hostile_client", {"idle", port(), "/empty"});
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).body, fixture.small);

  const auto slowEnd = slow.line("CLOSED");
  ASSERT_TRUE(slowEnd) << slow.errors().toStdString();
  // Dropped with a 408 before the whole head was out (about 75 bytes at five a second).
  EXPECT_TRUE(slowEnd->contains("status=HTTP/1.1 408")) << slowEnd->toStdString();
  const QByteArray sent = slowEnd->split(' ')[1].mid(5);
  const QByteArray of = slowEnd->split(' ')[2].mid(3);
  EXPECT_LT(sent.toInt(), of.toInt());
  EXPECT_EQ(silent.line("CLOSED"), "CLOSED");
  const auto idleEnd = idle.line("CLOSED");
  ASSERT_TRUE(idleEnd);
  EXPECT_EQ(*idleEnd, "CLOSED status=HTTP/1.1 200 OK");  // answered first, dropped when idle
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).status, "200");
}

// At the bound a new client takes the place of one that is not being answered (silent, idle,
// slow to send); only connections being answered turn it away.
TEST_F(HttpServerTest, AtTheBoundUnansweredConnectionsMakeRoomAndOnlyAnsweredOnesRefuse) {
  HttpServerLimits limits;
  limits.maxConnections = 4;
  restart(limits);
  cdl::test::HostileScript slow("hostile_client", {"slow", port(), "/small"});
  cdl::test::HostileScript idle("hostile_client", {"idle", port(), "/empty"});
  cdl::test::HostileScript hold("hostile_client", {"hold", port(), "6"});
  ASSERT_EQ(hold.line("HELD"), "HELD 6") << hold.errors().toStdString();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).body, fixture.small) << i;
  hold.finish();

  // Four answers in flight that their clients never read: a fifth client is refused.
  cdl::test::HostileScript stall("hostile_client", {"stall", port(), "/endless", "4"});
  ASSERT_EQ(stall.line("HELD"), "HELD 4") << stall.errors().toStdString();
  EXPECT_TRUE(cdl::test::waitUntil(
      [&] { return cdl::test::curlFetch(base + "small", {}, dir.path()).status == "503"; }));
  stall.finish();  // the held connections close: room again
  EXPECT_TRUE(cdl::test::waitUntil(
      [&] { return cdl::test::curlFetch(base + "small", {}, dir.path()).status == "200"; }));
}

// A connection thread that was busy while new clients went over the bound: the places it was asked
// to make are taken from the connections that waited longest across all threads, never from one
// that came to it meanwhile.
TEST_F(HttpServerTest, ABusyConnectionThreadMakesRoomFromTheOldestConnectionsOnly) {
  HttpServerLimits limits;
  limits.maxConnections = 4;
  limits.requestTimeout = std::chrono::minutes(10);  // only making room closes them
  if (!restartOnTwoThreads(limits)) GTEST_SKIP() << "needs four processors";
  StuckBody::Release release;
  auto closed = [](QTcpSocket* client) {
    client->waitForReadyRead(0);
    return client->state() == QAbstractSocket::UnconnectedState;
  };
  // Thread 0: an answer in flight. Thread 1: a silent client, the oldest.
  QTcpSocket* answered = connectOne("GET /gated HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray got;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    got += answered->readAll();
    return got.endsWith(pattern(2000).left(1000));
  }));
  QTcpSocket* oldest = connectOne({});
  QTcpSocket* older = connectOne({});  // thread 0
  // Thread 1 is kept busy: its sockets wait, and so do the places it is asked to make.
  connectOne("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(cdl::test::waitUntil([] { return StuckBody::entered.load(); }));
  // Over the bound: the first newcomer (thread 0) asks thread 1 for a place; the second comes
  // to thread 1 itself; the third (thread 0) asks thread 1 again.
  QTcpSocket* first = connectOne({});
  QTcpSocket* second = connectOne({});
  QTcpSocket* third = connectOne({});
  StuckBody::letGo = true;
  // Three places, from the three that waited longest: the two old clients, then the first newcomer.
  EXPECT_TRUE(cdl::test::waitUntil(
      [&] { return closed(oldest) && closed(older) && closed(first); }))
      << closed(oldest) << closed(older) << closed(first) << closed(second) << closed(third);
  EXPECT_FALSE(closed(second));
  EXPECT_FALSE(closed(third));
  EXPECT_FALSE(closed(answered));
}

// Connections still on their way to a busy connection thread are not being answered: a client
// over the bound meanwhile takes the place of one of them instead of being turned away.
TEST_F(HttpServerTest, ConnectionsNotYetTakenUpByTheirThreadStillMakeRoom) {
  HttpServerLimits limits;
  limits.maxConnections = 4;
  limits.requestTimeout = std::chrono::minutes(10);
  if (!restartOnTwoThreads(limits)) GTEST_SKIP() << "needs four processors";
  StuckBody::Release release;
  // Thread 0 answers; thread 1 is kept busy before a silent client comes to it.
  const QByteArray gated = "GET /gated HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  QTcpSocket* answered = connectOne(gated);
  connectOne("GET /stuck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(cdl::test::waitUntil([] { return StuckBody::entered.load(); }));
  QTcpSocket* alsoAnswered = connectOne(gated);
  QByteArray got;
  ASSERT_TRUE(cdl::test::waitUntil([&] {
    got += alsoAnswered->readAll();
    return got.endsWith(pattern(2000).left(1000));
  }));
  QTcpSocket* silent = connectOne({});  // thread 1, not taken up yet
  // Over the bound on thread 0, where every connection is being answered.
  QTcpSocket* newcomer = connectOne("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  StuckBody::letGo = true;
  QByteArray answer;
  EXPECT_TRUE(cdl::test::waitUntil([&] {
    answer += newcomer->readAll();
    return answer.size() >= 12 || newcomer->state() == QAbstractSocket::UnconnectedState;
  }));
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(60).toStdString();
  EXPECT_TRUE(cdl::test::waitUntil([&] {
    silent->waitForReadyRead(0);
    return silent->state() == QAbstractSocket::UnconnectedState;
  }));
  EXPECT_EQ(answered->state(), QAbstractSocket::ConnectedState);
}

TEST_F(HttpServerTest, InputSentWhileAnAnswerIsInFlightIsBounded) {
  // The endless answer is never read by the flooding client, so its request stays in flight.
  cdl::test::HostileScript flood("hostile_client", {"flood", port(), "/endless", "256"});
  EXPECT_TRUE(cdl::test::waitUntil(
      [&] { return cdl::test::curlFetch(base + "small", {}, dir.path()).body == fixture.small; }));
  const auto end = flood.line("CLOSED", 300000);
  ASSERT_TRUE(end) << "the server took all 256 MB";
  EXPECT_LT(end->mid(12).toLongLong(), 64LL << 20) << end->toStdString();
  EXPECT_EQ(cdl::test::curlFetch(base + "small", {}, dir.path()).status, "200");
  if (!cdl::test::sanitizedBuild()) {
    EXPECT_LT(cdl::test::peakResidentBytes(), 100LL << 20);
  }
}

// Seeded random Range values from the pieces of real ones, against empty, small and huge
// resources: what is accepted lies inside the resource and is answered 206 with its length,
// whatever is not is malformed and answered 416, and nothing crashes.
TEST(HttpRange, RandomValuesStayInsideTheResourceOrAreRefused) {
  std::mt19937 random(4603);
  const char* pieces[] = {"bytes=", "bytes", "Bytes=", "=", "-", "-", ",", " ", "\t", "0", "1",
                          "7", "999", "1000", "00", "9223372036854775807", "9223372036854775808",
                          "99999999999999999999", "18446744073709551616", "\xff", "\xd9\xa1", "+",
                          "x", "bytes=-", "bytes=0-", "bytes=1-2"};
  const qint64 sizes[] = {0, 1, 2, 1000, std::numeric_limits<qint64>::max()};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int accepted = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    QByteArray value;
    const int length = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 400 : 6)(random);
    for (int i = 0; i < length; ++i)
      value += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(random)];
    const qint64 size =
        sizes[std::uniform_int_distribution<size_t>(0, std::size(sizes) - 1)(random)];
    SCOPED_TRACE(value.toStdString() + " of " + std::to_string(size));
    bool malformed = false;
    const std::optional<ByteRange> range = parseStrictRange(value, size, &malformed);
    EXPECT_EQ(malformed, !range);
    HttpRequest request;
    request.method = "GET";
    request.headers.append({"Range", value});
    const HttpResponse answer =
        rangedResponse(request, size, "video/mp4", [](HttpResponse&, ByteRange) {});
    if (!range) {
      EXPECT_EQ(answer.status, 416);
      continue;
    }
    ++accepted;
    EXPECT_GE(range->first, 0);
    EXPECT_LE(range->first, range->last);
    EXPECT_LT(range->last, size);
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.contentLength, range->last - range->first + 1);
  }
  EXPECT_GT(accepted, 0);
}

TEST(HttpServerBind, OnlyLoopbackOrPrivateIpv4AddressesMayBeBound) {
  struct Case {
    const char* address;
    bool bindable;
  };
  const Case cases[] = {{"127.0.0.1", true},   {"10.0.0.1", true},    {"172.16.0.1", true},
                        {"172.31.255.255", true}, {"192.168.1.1", true}, {"172.15.0.1", false},
                        {"172.32.0.1", false}, {"8.8.8.8", false},    {"0.0.0.0", false},
                        {"::", false},         {"fd00::1", false},    {"::1", true}};
  for (const Case& c : cases)
    EXPECT_EQ(isBindableAddress(QHostAddress(QString::fromLatin1(c.address))), c.bindable)
        << c.address;
  EXPECT_FALSE(isPrivateIpv4(QHostAddress(QStringLiteral("127.0.0.1"))));
  HttpServer server([](HttpRequest) -> QCoro::Task<HttpResponse> { co_return HttpResponse::empty(204); });
  EXPECT_THROW(server.listen(QHostAddress(QHostAddress::AnyIPv4), 0), std::invalid_argument);
  EXPECT_FALSE(server.isListening());
  EXPECT_NE(server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0), 0);
  EXPECT_EQ(server.address(), QHostAddress(QStringLiteral("127.0.0.1")));
}

// A body past what the handler takes is answered 413 by the server itself, in the same JSON
// form and with the same fixed headers as its other refusals, and never reaches the handler;
// cookies are read from every Cookie header and written as Set-Cookie.
TEST(HttpServerBody, TheCapRefusesALongBodyAndCookiesTravelBothWays) {
  QTemporaryDir dir = cdl::test::makeTempDir();
  int handled = 0;
  HttpServer server([&handled](HttpRequest r) -> QCoro::Task<HttpResponse> {
    ++handled;
    HttpResponse answer;
    answer.content = QByteArray::number(r.body.size()) + ' ' + r.cookie("cdl").value_or("(none)");
    answer.addCookie({"cdl", "abc", "/", 60});
    answer.addCookie({"gone", "", "/", 0, true, "Strict"});
    co_return answer;
  });
  HttpServerLimits limits;
  limits.maxRequestBody = 4096;
  server.setLimits(limits);
  server.setErrorHeaders({{"Cache-Control", "no-store"}});
  server.listen();
  const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(server.port());
  const auto fits = cdl::test::curlFetch(
      url, {"-H", "Cookie: a=1; cdl=first", "-H", "Cookie: cdl=second", "--data-binary",
            QString(4096, 'x')},
      dir.path());
  EXPECT_EQ(fits.status, "200");
  EXPECT_EQ(fits.body, "4096 first");
  EXPECT_TRUE(fits.headers.contains("set-cookie: cdl=abc; path=/; max-age=60; httponly; "
                                    "samesite=strict\r\n"))
      << fits.headers.toStdString();
  EXPECT_TRUE(fits.headers.contains("set-cookie: gone=; path=/; max-age=0; httponly; samesite=strict"));
  EXPECT_EQ(handled, 1);
  // A GET with a body over the cap too, as sent with or without a declared length.
  const QString big = dir.filePath("big.txt");
  ASSERT_TRUE(cdl::test::writeFile(big, QByteArray(2 << 20, 'x')));
  for (const QStringList& args :
       {QStringList{"--data-binary", QString(4097, 'x')},
        QStringList{"-X", "GET", "--data-binary", "@" + big},
        QStringList{"-H", "Transfer-Encoding: chunked", "--data-binary", QString(8192, 'x')}}) {
    const auto over = cdl::test::curlFetch(url, args, dir.path());
    EXPECT_EQ(over.status, "413") << args.first().toStdString();
    EXPECT_EQ(over.body, R"({"error":"body_too_large"})");
    EXPECT_TRUE(over.headers.contains("cache-control: no-store\r\n")) << over.headers.toStdString();
    EXPECT_TRUE(over.headers.contains("content-type: application/json; charset=utf-8\r\n"));
  }
  EXPECT_EQ(handled, 1);
  EXPECT_THROW(HttpCookie({"bad name", "v"}).headerValue(), std::invalid_argument);
}
