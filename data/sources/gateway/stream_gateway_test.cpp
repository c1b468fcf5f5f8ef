/*
 * Runs real stream gateways on the loopback address and checks what players such as curl, mpv or a
 * bare socket get from them. A test puts a byte source behind a gateway, takes the address from
 * the returned stream, sends HTTP requests to it and compares status, headers and body with bytes
 * computed from their offsets. The sources are a chunked file reader, an in-memory file, a plain
 * local file and an nginx upstream. Readers and fake files write into counters shared with the
 * test, which shows reads, openings, closings and cancellations that HTTP does not reveal. Streams
 * are released once their requests are done.
 */
#include "data/sources/gateway/stream_gateway.h"

#include <gtest/gtest.h>

#include <atomic>

#include <QCoroTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>

#include "tests/support/event_loop_process.h"
#include "tests/support/hostile_script.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using namespace std::chrono_literals;

// Each byte depends on its absolute offset, so pattern(n, k) equals the n bytes at offset k of a
// longer pattern and a range can be checked without the file. The /251 term breaks the 26-byte
// cycle that the *7 term alone would have: offsets 0 and 26 both give 'a', but offset 260 gives
// (1820 + 1) % 26 = 1, a 'b'. A chunk delivered twice or out of place therefore shows up.
QByteArray pattern(qint64 size, qint64 from = 0) {
  QByteArray data(qsizetype(size), Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i)
    data[qsizetype(i)] = char('a' + ((from + i) * 7 + (from + i) / 251) % 26);
  return data;
}

// Reads a local file from an offset in chunks; can end early or run past the end of the range.
struct FileReaderOptions {
  qint64 shortBy = 0;  // stop this many bytes before the end of the file
  // The most one next() returns. The reader does not know where the range ends, so a chunk larger
  // than the range hands the gateway more than was asked for.
  qint64 chunk = 4096;
  // next() throws before it reads anything, whatever the other options say.
  bool failAtOnce = false;
};

// Shared by the test, the callback that opens readers and the readers themselves. The callback
// fills calls and firsts, one entry per opened reader, and stopped() raises cancelled.
struct ReaderLog {
  int calls = 0;
  std::atomic<int> cancelled = 0;  // readers stopped by the gateway (on its thread)
  QList<qint64> firsts;            // where each range started
};

class FileChunks : public SourceByteStream {
 public:
  // The file must be open before its size is taken, so end_ is set in the body and not in the
  // initializer list. With shortBy 10 a 1000-byte file ends at 990 for this reader, while the
  // announced size can still be 1000.
  FileChunks(const QString& path, qint64 first, FileReaderOptions options,
             std::shared_ptr<ReaderLog> log, std::shared_ptr<const ReadCancellation> token)
      : file_(path), options_(options), log_(std::move(log)), token_(std::move(token)) {
    file_.open(QIODevice::ReadOnly);
    file_.seek(first);
    end_ = file_.size() - options_.shortBy;
  }
  QCoro::Task<std::optional<QByteArray>> next() override {
    // Suspends before every read, so a chunk arrives through the event loop and a cancellation can
    // come in between two of them.
    co_await QCoro::sleepFor(0ms);
    if (options_.failAtOnce) throw std::runtime_error("source gone");
    // The token may be null. Checked before reading, so a cancelled reader delivers no further
    // chunk; to the caller it looks like the end of the data, and the log keeps the difference.
    if (token_ && token_->cancelled()) {
      stopped();
      co_return std::nullopt;
    }
    // Whatever remains up to end_, capped by the chunk size: 1000 bytes with a chunk of 4096 give
    // one read of 1000, then n is 0 and the stream ends. A start beyond end_ makes n negative,
    // which ends it as well.
    const qint64 n = std::min(options_.chunk, end_ - file_.pos());
    if (n <= 0) co_return std::nullopt;
    co_return file_.read(n);
  }
  // A hang-up between two reads reaches the reader here, not through next(); a range read to its
  // end is no stop.
  void cancel() override {
    if (file_.pos() < end_) stopped();
  }

 private:
  QFile file_;
  FileReaderOptions options_;
  std::shared_ptr<ReaderLog> log_;
  std::shared_ptr<const ReadCancellation> token_;
  qint64 end_ = 0;
  bool stopped_ = false;

  // Both next() and cancel() can notice the same stop. The flag makes one reader count once, so
  // tests may compare cancelled with an exact number.
  void stopped() {
    if (stopped_) return;
    stopped_ = true;
    ++log_->cancelled;
  }
};

// Puts a file behind a gateway that opens a new FileChunks for each range it reads. The callback
// holds its own copies of path, options and log, since it is called long after this function has
// returned. It ignores the second number it is given, so cutting the data to the range is left to
// the gateway.
std::shared_ptr<PlayableStream> serveFile(const QString& name, const QString& path,
                                          std::shared_ptr<ReaderLog> log,
                                          FileReaderOptions options = {},
                                          std::optional<qint64> size = {}) {
  // The announced size is read once, here, so the file must be completely written and closed
  // before the call.
  const qint64 announced = size.value_or(QFileInfo(path).size());
  return test::run(StreamGateway::rangedCancellable(
      name, announced,
      [path, log, options](qint64 first, qint64, std::shared_ptr<const ReadCancellation> token) {
        ++log->calls;
        log->firsts << first;
        return std::make_unique<FileChunks>(path, first, options, log, std::move(token));
      }));
}

using Fetched = test::CurlFetch;

// The encoded form keeps escapes such as %20 and %2F as they go over the wire; a display form of
// the URL could decode some of them. It is pure ASCII, so Latin-1 loses nothing.
QString address(const std::shared_ptr<PlayableStream>& stream) {
  return QString::fromLatin1(stream->uri().toEncoded());
}

// A listening socket on the loopback address completes the connection in the kernel, without the
// server's help, so failing to connect means that nobody listens. Running into the one-second
// limit counts as a refusal too.
bool portRefuses(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return !socket.waitForConnected(1000);
}

class StreamGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp() keeps the test body from running, so the tests can rely on the
    // directory and the 1000-byte file.
    ASSERT_TRUE(dir.isValid());
    smallPath = dir.path() + "/small.bin";
    QFile f(smallPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pattern(1000));
  }
  QString scratch() { return dir.path(); }

  // Removed with its contents when the fixture goes, so every test starts with a fresh directory
  // and may change or delete small.bin.
  QTemporaryDir dir = test::makeTempDir();
  QString smallPath;
};

// Many players at once, on different ranges and spread over the server's connection threads, each
// get exactly their own bytes.
TEST_F(StreamGatewayTest, ConcurrentClientsEachGetTheirRange) {
  constexpr qint64 kSize = 3 << 20;
  const QString path = dir.path() + "/big.bin";
  {
    // The inner block closes the file and flushes its buffer before serveFile() looks at its size.
    // The same block appears wherever a test writes a file.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pattern(kSize));
  }
  auto log = std::make_shared<ReaderLog>();
  FileReaderOptions options;
  options.chunk = 300 * 1024;
  auto stream = serveFile("big.bin", path, log, options);
  struct Range {
    qint64 first, last;
  };
  std::vector<Range> ranges;
  // The ranges overlap but no two are equal: i = 0 asks for 0-3145727, i = 11 for 2200000-3145650,
  // which is 945651 bytes. Bytes mixed up between two connections would fail the length or the
  // content check.
  for (int i = 0; i < 12; ++i) ranges.push_back({qint64(i) * 200'000, kSize - 1 - qint64(i) * 7});
  std::vector<std::unique_ptr<QProcess>> curls;
  QEventLoop loop;
  int running = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto curl = std::make_unique<QProcess>();
    // The loop is the context object, so the connection ends with it. Counting down works because
    // no event loop runs before exec(): all twelve processes are counted in before the first
    // finished signal is handled.
    QObject::connect(curl.get(), &QProcess::finished, &loop, [&] {
      if (--running == 0) loop.quit();
    });
    // -S makes curl print errors despite -s, which the exit code check below shows; -g keeps it
    // from reading brackets or braces in the address as patterns.
    curl->start("curl",
                {"-s", "-S", "-g", "-r", QString("%1-%2").arg(ranges[i].first).arg(ranges[i].last),
                 "-o", dir.path() + QString("/out%1").arg(i), address(stream)});
    ASSERT_TRUE(curl->waitForStarted(10000));
    ++running;
    curls.push_back(std::move(curl));
  }
  // Runs this thread's events while the processes work, which blocking on one process after the
  // other would not do.
  loop.exec();
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(curls[i]->exitCode(), 0) << curls[i]->readAllStandardError().toStdString();
    QFile out(dir.path() + QString("/out%1").arg(i));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QByteArray got = out.readAll();
    const qint64 length = ranges[i].last - ranges[i].first + 1;
    // The length is asserted first. The contents are then compared inside EXPECT_TRUE, so a
    // mismatch does not print megabytes of data.
    ASSERT_EQ(got.size(), length);
    EXPECT_TRUE(got == pattern(length, ranges[i].first));
  }
}

// Hundreds of silent local connections and five hundred players at once, more than the server
// keeps open together: the silent ones make room, and every player gets its own bytes.
TEST_F(StreamGatewayTest, FiveHundredPlayersAtOnceBesideHundredsOfSilentConnections) {
  constexpr qint64 kSize = 4 << 20;
  const QString path = dir.path() + "/big.bin";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(pattern(kSize));
  }
  auto log = std::make_shared<ReaderLog>();
  FileReaderOptions options;
  options.chunk = 256 * 1024;
  auto stream = serveFile("big.bin", path, log, options);
  const QString port = QString::number(stream->uri().port());
  // The script gets the path in its escaped form, as it has to stand in a request line.
  const QString target = QString::fromLatin1(stream->uri().path(QUrl::FullyEncoded).toLatin1());
  // Declared in the test's own scope, so the silent connections are still held while the single
  // player and then the five hundred send their requests.
  test::HostileScript hold("hostile_client", {"hold", port, "600"});
  ASSERT_EQ(hold.line("HELD"), "HELD 600") << hold.errors().toStdString();
  // The player's request carries the token: none of those connections turns it away.
  const Fetched player =
      test::curlFetch(address(stream), {"-H", "Range: bytes=1000-1999"}, dir.path());
  EXPECT_EQ(player.status, "206");
  EXPECT_TRUE(player.body == pattern(1000, 1000));

  test::HostileScript players("hostile_client",
                              {"ranges", port, target, "500", QString::number(kSize), "262144"});
  const auto got = players.line("RANGES");
  // The line is optional, so it must be known to exist before it is dereferenced below.
  ASSERT_TRUE(got) << players.errors().toStdString();
  // The space after the second 500 ends that number, so a longer one such as 5000 would not match.
  // What follows on the line is not compared.
  EXPECT_TRUE(got->startsWith("RANGES ok=500 of=500 ")) << got->toStdString();
}

TEST_F(StreamGatewayTest, AddressHasTokenAndEncodedName) {
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("a b/c.mkv", smallPath, log);
  // The slash inside the name has to come out as %2F. The name thus stays one path segment, and
  // the path is token and name, nothing more.
  const QRegularExpression shape("^http://127\\.0\\.0\\.1:(\\d+)/([0-9a-f]{64})/a%20b%2Fc\\.mkv$");
  const auto m = shape.match(address(stream));
  ASSERT_TRUE(m.hasMatch()) << address(stream).toStdString();
  const Fetched whole = test::curlFetch(address(stream), {}, scratch());
  EXPECT_EQ(whole.status, "200");
  EXPECT_EQ(whole.body, pattern(1000));
  // The type follows the served name, not the data: the range table below serves the same
  // small.bin as film.MP4 and gets video/mp4.
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  // Letters, digits and the marks !~*'()-_. stay as they are, while space, percent and slash are
  // escaped. The ü becomes its two UTF-8 bytes, C3 and BC.
  EXPECT_EQ(StreamGateway::encodeName("x!~*'()-_.y z%/ü"), "x!~*'()-_.y%20z%25%2F%C3%BC");

  // Every resolve gets its own server and token.
  auto other = serveFile("a b/c.mkv", smallPath, log);
  EXPECT_NE(address(other), address(stream));
  test::run(other->release());
  test::run(stream->release());
}

TEST_F(StreamGatewayTest, RangeTableOfAThousandByteFile) {
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("film.MP4", smallPath, log);
  const QByteArray data = pattern(1000);
  struct Case {
    QString range;  // empty: no Range header
    QString status;
    // header() gives "(none)" for a header that did not come, which is what a 200 answer must show
    // here.
    QByteArray contentRange;
    // The slice of the file expected as body. The 416 rows leave both numbers at zero and so
    // expect an empty body.
    qint64 first = 0;
    qint64 length = 0;
  };
  // An end past the file is cut to the last byte, so 500-2000 gives 500-999. A suffix counts from
  // the end: -300 starts at 1000 - 300 = 700, and -2000 covers the whole file. Numbers too big for
  // 64 bits count as very large: 18446744073709551616 is 2^64, and if it wrapped to 0 the range
  // 10-0 would be refused instead of giving 990 bytes. Anything malformed, a list of ranges, or a
  // unit in other letter case gets 416 rather than the whole file.
  const std::vector<Case> cases = {
      {"", "200", "(none)", 0, 1000},
      {"bytes=0-", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=500-2000", "206", "bytes 500-999/1000", 500, 500},
      {"bytes=-300", "206", "bytes 700-999/1000", 700, 300},
      {"bytes=-2000", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", "206", "bytes 999-999/1000", 999, 1},
      {"bytes=-0", "416", "bytes */1000"},
      {"bytes=1000-", "416", "bytes */1000"},
      {"bytes=5-4", "416", "bytes */1000"},
      {"bytes=-", "416", "bytes */1000"},
      {"bytes=0-1,5-9", "416", "bytes */1000"},
      {"bytes=0-99999999999999999999", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=-99999999999999999999", "206", "bytes 0-999/1000", 0, 1000},
      {"bytes=10-18446744073709551616", "206", "bytes 10-999/1000", 10, 990},
      {"Bytes=0-9", "416", "bytes */1000"},
      {"bytes= 0-9", "416", "bytes */1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.toStdString());
    const QStringList extra =
        c.range.isEmpty() ? QStringList{} : QStringList{"-H", "Range: " + c.range};
    const Fetched r = test::curlFetch(address(stream), extra, scratch());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.body, data.mid(qsizetype(c.first), qsizetype(c.length)));
    if (c.status != "416") {
      EXPECT_EQ(r.header("content-length"), QByteArray::number(c.length));
    }
  }
  // Two Range headers are two ranges.
  EXPECT_EQ(test::curlFetch(address(stream), {"-H", "Range: bytes=0-1", "-H", "Range: bytes=5-9"},
                            scratch())
                .status,
            "416");
  // A start past 64 bits is past the end of any file.
  EXPECT_EQ(
      test::curlFetch(address(stream), {"-H", "Range: bytes=99999999999999999999-"}, scratch())
          .status,
      "416");

  // HEAD: the same headers, no body, no read.
  const int callsBefore = log->calls;
  const Fetched head =
      test::curlFetch(address(stream), {"-I", "-H", "Range: bytes=-300"}, scratch());
  EXPECT_EQ(head.status, "206");
  EXPECT_EQ(head.header("content-range"), "bytes 700-999/1000");
  EXPECT_EQ(head.header("content-length"), "300");
  EXPECT_EQ(log->calls, callsBefore);
  test::run(stream->release());
}

TEST_F(StreamGatewayTest, MultiGigabyteSparseFile) {
  // In bytes, size is 5368709123 and marker 4294967301. A marker cut to 32 bits would be 5, where
  // the file holds zeros, so the MARK check would catch it.
  const qint64 size = 5LL * 1024 * 1024 * 1024 + 3;
  const qint64 marker = 4LL * 1024 * 1024 * 1024 + 5;  // past 32 bits
  const QString path = dir.path() + "/sparse.bin";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Extends the file without writing; the gap reads as zeros and need not take up disk space
    // where the file system supports holes.
    ASSERT_TRUE(f.resize(size));
    ASSERT_TRUE(f.seek(marker));
    f.write("MARK");
  }
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("sparse.mkv", path, log);
  const Fetched head = test::curlFetch(address(stream), {"-I"}, scratch());
  EXPECT_EQ(head.status, "200");
  EXPECT_EQ(head.header("content-length"), QByteArray::number(size));
  EXPECT_EQ(log->calls, 0);

  const QByteArray at = QByteArray::number(marker);
  Fetched r = test::curlFetch(address(stream),
                              {"-H", "Range: bytes=" + at + "-" + QByteArray::number(marker + 5)},
                              scratch());
  EXPECT_EQ(r.status, "206");
  EXPECT_EQ(r.header("content-range"),
            "bytes " + at + "-" + QByteArray::number(marker + 5) + "/" + QByteArray::number(size));
  // The length is given because the constructor would otherwise stop at the first zero byte. The
  // range takes in the four letters and two zeros from the gap behind them.
  EXPECT_EQ(r.body, QByteArray("MARK\0\0", 6));

  // The last three bytes are 5368709120-5368709122, so the start worked out from a suffix must be
  // 64 bits wide as well.
  r = test::curlFetch(address(stream), {"-H", "Range: bytes=-3"}, scratch());
  EXPECT_EQ(r.header("content-range"), "bytes " + QByteArray::number(size - 3) + "-" +
                                           QByteArray::number(size - 1) + "/" +
                                           QByteArray::number(size));
  EXPECT_EQ(r.body, QByteArray(3, '\0'));
  // The first offset past the end equals the size, and it is already refused.
  r = test::curlFetch(address(stream), {"-H", "Range: bytes=" + QByteArray::number(size) + "-"},
                      scratch());
  EXPECT_EQ(r.status, "416");
  EXPECT_EQ(r.header("content-range"), "bytes */" + QByteArray::number(size));
  test::run(stream->release());
}

TEST_F(StreamGatewayTest, OnlyTheExactPathAndGetOrHeadAreServed) {
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("a b.mkv", smallPath, log);
  const QString url = address(stream);
  // Takes the address apart from the right: the name, then the token, then scheme, host and port.
  // This works because a slash within the name would be escaped.
  const QString base = url.left(url.lastIndexOf('/'));
  const QString token = base.mid(base.lastIndexOf('/') + 1);
  const QString root = base.left(base.lastIndexOf('/'));
  struct Case {
    QString url;
    QStringList extra;
    QString status;
  };
  // A query string does not matter, and the name is compared after unescaping. Any other path, and
  // any method besides GET and HEAD, gets the same bare 404, so the answer does not tell which
  // part was wrong. The 64 letters 'a' have a token's length but not its value.
  const std::vector<Case> cases = {
      {url + "?x=1&y", {}, "200"},
      {base + "/a%20b%2Emkv", {}, "200"},  // another escaping of the same name
      {url, {"-X", "POST"}, "404"},
      {url, {"-X", "DELETE"}, "404"},
      {url + "/more", {}, "404"},
      {url + "/", {}, "404"},
      {root + "/" + QString(64, 'a') + "/a%20b.mkv", {}, "404"},
      {base + "/other.mkv", {}, "404"},
      {base, {}, "404"},
      {root + "/", {}, "404"},
      // The token compared whole: a near miss, a prefix and a longer one are all refused.
      {root + "/" + token.chopped(1) + (token.endsWith('0') ? "1" : "0") + "/a%20b.mkv", {}, "404"},
      {root + "/" + token.chopped(1) + "/a%20b.mkv", {}, "404"},
      {root + "/" + token + "0/a%20b.mkv", {}, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.url + " " + c.extra.join(' ')).toStdString());
    const Fetched r = test::curlFetch(c.url, c.extra, scratch());
    EXPECT_EQ(r.status, c.status);
    if (c.status == "404") {
      EXPECT_TRUE(r.body.isEmpty());
    }
  }
  // The near-miss rows mean something only if a token was really cut out of the address.
  EXPECT_FALSE(token.isEmpty());
  test::run(stream->release());
}

TEST_F(StreamGatewayTest, EmptyShortLongAndFailingReaders) {
  const QString emptyPath = dir.path() + "/empty.bin";
  // Opening for writing creates the file with no bytes; the temporary closes it at the end of the
  // statement.
  QFile(emptyPath).open(QIODevice::WriteOnly);
  auto log = std::make_shared<ReaderLog>();
  auto empty = serveFile("empty.mkv", emptyPath, log);
  Fetched r = test::curlFetch(address(empty), {"-H", "Range: bytes=0-"}, scratch());
  // An empty file has no byte a range could start at, so even 0- is refused, while a request
  // without a range is a normal 200 of length zero.
  EXPECT_EQ(r.status, "416");
  EXPECT_EQ(r.header("content-range"), "bytes */0");
  r = test::curlFetch(address(empty), {}, scratch());
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_TRUE(r.body.isEmpty());
  // All the streams in this test share one log, so this check has to come before the first of them
  // that really reads.
  EXPECT_EQ(log->calls, 0);

  // Ends 10 bytes early: the player gets a truncated body and a closed connection.
  auto shortStream = serveFile("short.mkv", smallPath, log, {.shortBy = 10});
  r = test::curlFetch(address(shortStream), {}, scratch());
  // The headers promised 1000 bytes and 990 came. curl reports a body cut short through its exit
  // code, as the status had already been sent.
  EXPECT_NE(r.exit, 0);
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, pattern(990));

  // Delivers more than the range (a 64 KiB chunk for 20 bytes): cut to the exact length.
  auto longStream = serveFile("long.mkv", smallPath, log, {.chunk = 65536});
  // The reader starts at 10 and returns min(65536, 990) = 990 bytes at once, of which 20 may reach
  // the player.
  r = test::curlFetch(address(longStream), {"-H", "Range: bytes=10-29"}, scratch());
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.body, pattern(1000).mid(10, 20));

  // Fails before its first byte: the status is already out, the body is empty and cut.
  auto failing = serveFile("fail.mkv", smallPath, log, {.failAtOnce = true});
  r = test::curlFetch(address(failing), {}, scratch());
  EXPECT_EQ(r.status, "200");
  EXPECT_NE(r.exit, 0);
  EXPECT_TRUE(r.body.isEmpty());
  // The server goes on serving.
  EXPECT_EQ(test::curlFetch(address(longStream), {}, scratch()).body, pattern(1000));
  for (auto& s : {empty, shortStream, longStream, failing}) test::run(s->release());
}

TEST_F(StreamGatewayTest, ReleaseCancelsReadsClosesConnectionsAndRefusesNewOnes) {
  const QString bigPath = dir.path() + "/big.bin";
  {
    QFile f(bigPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The body must still be on its way when release() is called, hence 64 MiB; resize() provides
    // them without writing.
    ASSERT_TRUE(f.resize(64 * 1024 * 1024));
  }
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("big.mkv", bigPath, log);
  const quint16 port = stream->uri().port();
  // A player that reads slowly holds the range open.
  QTcpSocket player;
  player.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(player.waitForConnected(2000));
  player.write("GET " + stream->uri().path(QUrl::FullyEncoded).toLatin1() +
               " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits for the first bytes of the answer and for the one reader, so the release hits a transfer
  // that has really begun.
  ASSERT_TRUE(test::waitUntil([&] { return player.bytesAvailable() > 0 && log->calls == 1; }));
  QByteArray head = player.readAll();
  EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.left(100).toStdString();
  bool disconnected = false;
  QObject::connect(&player, &QTcpSocket::disconnected, [&] { disconnected = true; });

  test::run(stream->release());
  EXPECT_TRUE(stream->released());
  // The socket learns of the closing through events, so the test keeps them going and drains what
  // was already sent until the signal comes.
  EXPECT_TRUE(test::waitUntil([&] {
    player.readAll();
    return disconnected;
  }));
  EXPECT_TRUE(portRefuses(port));
  test::run(stream->release());  // once only
}

// A local file goes from the page cache under the same token, path and range rules; each request
// opens it again, so a file that grew is served at its new size and one gone answers 502.
TEST_F(StreamGatewayTest, ALocalFileIsServedWithRangesAndOpenedPerRequest) {
  // The gateway opens this file itself, with no reader of the test in between, so only the HTTP
  // answers can be checked.
  auto stream = test::run(StreamGateway::localFile(QStringLiteral("film.mp4"), smallPath));
  const QString url = address(stream);
  const QByteArray data = pattern(1000);
  const Fetched whole = test::curlFetch(url, {}, scratch());
  EXPECT_EQ(whole.status, "200");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.body, data);
  const Fetched part = test::curlFetch(url, {"-H", "Range: bytes=-300"}, scratch());
  EXPECT_EQ(part.status, "206");
  EXPECT_EQ(part.header("content-range"), "bytes 700-999/1000");
  EXPECT_EQ(part.body, data.mid(700));
  EXPECT_EQ(test::curlFetch(url, {"-H", "Range: bytes=1000-"}, scratch()).status, "416");
  // The path begins with a slash, so section 0 is empty and section 1 is the token.
  const QString token = stream->uri().path().section(QLatin1Char('/'), 1, 1);
  QString wrong = url;
  // A token of the right length but the wrong value, so the refusal cannot come from the length.
  wrong.replace(token, QString(token.size(), QLatin1Char('0')));
  EXPECT_EQ(test::curlFetch(wrong, {}, scratch()).status, "404");
  {
    QFile f(smallPath);
    ASSERT_TRUE(f.open(QIODevice::Append));
    // Continues the pattern at offset 1000, so the grown file equals pattern(1024) from start to
    // end.
    f.write(pattern(24, 1000));
  }
  EXPECT_EQ(test::curlFetch(url, {}, scratch()).body, pattern(1024));
  ASSERT_TRUE(QFile::remove(smallPath));
  // Token and name still match, so this is not the 404 of a wrong path: the address is known but
  // its source cannot be opened.
  EXPECT_EQ(test::curlFetch(url, {}, scratch()).status, "502");
  const quint16 port = stream->uri().port();
  test::run(stream->release());
  EXPECT_TRUE(portRefuses(port));
}

TEST_F(StreamGatewayTest, AClosedPlayerConnectionCancelsItsRead) {
  const QString bigPath = dir.path() + "/big.bin";
  {
    QFile f(bigPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(64 * 1024 * 1024));
  }
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("big.mkv", bigPath, log, {.chunk = 1024});
  // The player hangs up once the body has begun, with most of the file unsent; the read behind
  // it stops.
  QTcpSocket player;
  player.connectToHost(QHostAddress::LocalHost, quint16(stream->uri().port()));
  ASSERT_TRUE(player.waitForConnected(10000));
  player.write("GET " + stream->uri().path(QUrl::FullyEncoded).toLatin1() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray received;
  // The answer may come in pieces, so they are collected until the blank line that ends the
  // headers is there and at least one byte follows its four characters.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        received += player.readAll();
        const qsizetype head = received.indexOf("\r\n\r\n");
        return head >= 0 && received.size() > head + 4;
      },
      30000));
  ASSERT_EQ(log->calls, 1);
  EXPECT_EQ(log->cancelled.load(), 0);
  // abort() drops the connection at once, without first finishing what is pending as an orderly
  // close would.
  player.abort();
  // The stop may be noticed by cancel() or by the token check in next(). Either way this one
  // reader adds exactly one.
  EXPECT_TRUE(test::waitUntil([&] { return log->cancelled == 1; }, 30000));
  EXPECT_EQ(test::curlFetch(address(stream), {"-H", "Range: bytes=0-9"}, scratch()).status, "206");
  test::run(stream->release());
}

// mpv (the real player) opens a gateway address, starts in the middle and plays to its end point.
TEST_F(StreamGatewayTest, MpvPlaysAndSeeksAGatewayAddress) {
  const QString clip = dir.path() + "/clip.mp4";
  // The noise makes the picture hard to compress, so the clip has enough data for second 6 to lie
  // far into it. +faststart moves the index to the front; with the index at the end, a player
  // would have to fetch from there anyway, and a range far into the file would prove no seek.
  ASSERT_EQ(
      test::runProgram("ffmpeg",
                       {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=duration=10:size=320x240:rate=25", "-vf", "noise=alls=60:allf=t",
                        "-c:v", "mpeg4", "-b:v", "4M", "-movflags", "+faststart", clip}),
      0);
  const qint64 size = QFileInfo(clip).size();
  auto log = std::make_shared<ReaderLog>();
  auto stream = serveFile("clip one.mp4", clip, log, {.chunk = 65536});
  QByteArray out;
  QByteArray err;
  // Keeps this thread's events running while mpv plays. Playback starts at second 6 of 10, past
  // the middle, and ends at second 7.
  const int exit = test::runProgramWithEvents(
      "mpv",
      {"--no-config", "--vo=null", "--ao=null", "--cache=no", "--start=6", "--end=7",
       "--msg-level=all=info", "--term-playing-msg=PLAYING ${duration}", address(stream)},
      &out, &err, 60000);
  EXPECT_EQ(exit, 0) << out.toStdString() << err.toStdString();
  EXPECT_TRUE(out.contains("PLAYING 00:00:10")) << out.toStdString();
  EXPECT_TRUE(out.contains("(End of file)")) << out.toStdString();
  // The start point past the middle came as a range far into the file.
  const bool seeked = std::any_of(log->firsts.begin(), log->firsts.end(),
                                  [size](qint64 f) { return f > size / 2; });
  EXPECT_TRUE(seeked) << "ranges started at: "
                      << QStringList([&] {
                           QStringList t;
                           for (qint64 f : log->firsts) t << QString::number(f);
                           return t;
                         }())
                             .join(' ')
                             .toStdString();
  test::run(stream->release());
}

// --- progressive reads ---------------------------------------------------------------------------

TEST(ProgressiveReadSession, CursorsInheritRampsAndKeepTheNewestFour) {
  ProgressiveReadSession session;
  EXPECT_THROW(session.begin(-1), std::out_of_range);
  // No cursor ends at 0 yet, so the ramp starts at zero and the first chunk is the small one, 64
  // KiB.
  auto first = session.begin(0);
  EXPECT_EQ(progressiveChunkSize(*first->ramp), 65536);
  first->ramp->add(65536);
  // The test moves the cursor by hand, as a reader would after delivering those bytes. begin()
  // compares this position with the new start.
  first->position = 65536;
  EXPECT_EQ(progressiveChunkSize(*first->ramp), 262144);
  // The count stops at its maximum instead of growing on. The suggestion may then go up to
  // kLargeRead, while the chunk size keeps its own lower limit.
  first->ramp->add(10 * 1024 * 1024);
  EXPECT_EQ(first->ramp->count, ReadRamp::kMaxCount);
  EXPECT_EQ(first->ramp->suggestion(), ReadRamp::kLargeRead);
  EXPECT_EQ(progressiveChunkSize(*first->ramp), 262144);  // never more than 256 KiB

  // The new start is exactly where the first cursor stands, so it counts as a continuation and
  // takes over the count. The new cursor replaces the old one, which is why one remains.
  auto next = session.begin(65536);
  EXPECT_EQ(next->ramp->count, ReadRamp::kMaxCount);
  EXPECT_NE(next->ramp, first->ramp);  // a copy
  EXPECT_EQ(session.cursors().size(), 1u);
  // One byte further matches no cursor and starts from zero.
  EXPECT_EQ(session.begin(65537)->ramp->count, 0);

  // Each begin() at an unmatched offset adds a cursor, and beyond four the oldest goes: 3000
  // pushes out 65536 and 4000 pushes out 65537. The count of 70000 marks these ramps, so an
  // inherited one can be recognised.
  for (qint64 offset : {1000, 2000, 3000, 4000}) session.begin(offset)->ramp->count = 70000;
  ASSERT_EQ(session.cursors().size(), 4u);
  EXPECT_EQ(session.cursors().front()->position, 1000);
  // This adds a new cursor itself and so pushes out 1000; 4000 is still there for the next line.
  EXPECT_EQ(session.begin(65536)->ramp->count, 0);  // pushed out
  EXPECT_EQ(session.begin(4000)->ramp->count, 70000);
}

// A file in memory that records the size of every read and follows the ramp rules of the client.
struct FakeFiles {
  QByteArray data;
  // The sizes asked for, not those delivered; a read at the end of the data is recorded with its
  // full request.
  QList<qint64> reads;
  // Raised when an opening begins, before any delay, while closed goes up in close(). Equal
  // numbers mean that no file is left open or half opened.
  int opened = 0;
  int closed = 0;
  std::chrono::milliseconds openDelay{0};
};

class FakeFile : public RandomAccessFile {
 public:
  FakeFile(FakeFiles* files, std::shared_ptr<ReadRamp> ramp)
      : files_(files), ramp_(std::move(ramp)) {}
  QCoro::Task<void> setPosition(qint64 position) override {
    // Placing the file before its first read is no seek and must keep the ramp: a range that
    // continues at 1048576 opens a new file at 0 and moves it there with the inherited ramp. A
    // jump after a read starts the ramp over.
    if (position != position_ && readOnce_) ramp_->reset();
    position_ = position;
    co_return;
  }
  QCoro::Task<QByteArray> read(qint64 n) override {
    co_await QCoro::sleepFor(0ms);
    files_->reads << n;
    QByteArray out = files_->data.mid(qsizetype(position_), qsizetype(n));
    // Position and ramp advance by what was delivered. Past the end that is zero, and the empty
    // result tells the caller that the data is over.
    position_ += out.size();
    ramp_->add(out.size());
    readOnce_ = true;
    co_return out;
  }
  QCoro::Task<void> close() override {
    ++files_->closed;
    co_return;
  }

 private:
  // Not owned. The test declares its FakeFiles before the streams and releases them before it
  // ends, so the pointer outlives every file.
  FakeFiles* files_;
  std::shared_ptr<ReadRamp> ramp_;
  qint64 position_ = 0;
  bool readOnce_ = false;
};

// Counts before it waits, so a test can see that an opening is under way. The parameters are taken
// by value and live in the coroutine across the wait.
QCoro::Task<std::unique_ptr<RandomAccessFile>> openFake(FakeFiles* files,
                                                        std::shared_ptr<ReadRamp> ramp) {
  ++files->opened;
  if (files->openDelay.count() > 0) co_await QCoro::sleepFor(files->openDelay);
  co_return std::make_unique<FakeFile>(files, std::move(ramp));
}

TEST_F(StreamGatewayTest, ProgressiveReadSizesFollowTheCursors) {
  FakeFiles files;
  files.data = pattern(4 * 1024 * 1024);
  const qint64 announced = files.data.size();
  auto stream = test::run(StreamGateway::randomAccess(
      "film.mkv", announced,
      [&files](std::shared_ptr<ReadRamp> ramp) { return openFake(&files, std::move(ramp)); }));
  // Clears the record, fetches one range, checks its bytes and returns the read sizes that this
  // single request caused.
  auto get = [&](qint64 first, qint64 last) {
    files.reads.clear();
    const Fetched r = test::curlFetch(
        address(stream), {"-H", QStringLiteral("Range: bytes=%1-%2").arg(first).arg(last)},
        scratch());
    EXPECT_EQ(r.body, files.data.mid(qsizetype(first), qsizetype(last - first + 1)));
    return files.reads;
  };
  const QList<qint64> fromStart = get(0, 1048575);
  ASSERT_GE(fromStart.size(), 2);
  EXPECT_EQ(fromStart[0], 65536);
  EXPECT_EQ(fromStart[1], 262144);
  // The previous range ended at 1048575, so this one starts where its cursor stands. It runs to
  // 1348576 and leaves the cursor at 1348577; the next request starts at 1348578, misses it and
  // begins with a small read.
  EXPECT_EQ(get(1048576, 1048576 + 300000).first(), 262144);  // continues: keeps the grown ramp
  EXPECT_EQ(get(1048576 + 300002, 2000000).first(), 65536);   // a byte further: a seek
  // The last read is cut to what is left of the range, 100 bytes here, and no further read follows
  // to find the end.
  EXPECT_EQ(get(announced - 100, announced - 1), QList<qint64>{100});
  EXPECT_EQ(files.opened, files.closed);
  test::run(stream->release());

  // Shorter than announced: the read that returns nothing ends the body early.
  auto longer = test::run(StreamGateway::randomAccess(
      "film.mkv", announced + 500,
      [&files](std::shared_ptr<ReadRamp> ramp) { return openFake(&files, std::move(ramp)); }));
  // The range promises 510 bytes, but the data ends after 10. The next read comes back empty, and
  // the body stops there with the length unmet.
  const Fetched cut = test::curlFetch(
      address(longer), {"-H", QStringLiteral("Range: bytes=%1-").arg(announced - 10)}, scratch());
  EXPECT_EQ(cut.status, "206");
  EXPECT_NE(cut.exit, 0);
  EXPECT_EQ(cut.body, files.data.right(10));
  // The file may be closed a little after curl has returned, so this waits instead of comparing at
  // once.
  EXPECT_TRUE(test::waitUntil([&] { return files.opened == files.closed; }));

  // The player hangs up while the file is still opening: nothing is read, the file is closed.
  // It hangs up as soon as the opening has begun; the opening's delay is the time the gateway has
  // to see that (an event-loop turn or two on this thread).
  files.openDelay = 600ms;
  files.reads.clear();
  // Remembered because earlier requests have already raised the counter; exactly one more opening
  // is expected.
  const int opened = files.opened;
  {
    QTcpSocket player;
    player.connectToHost(QHostAddress::LocalHost, longer->uri().port());
    ASSERT_TRUE(player.waitForConnected(5000));
    player.write("GET " + longer->uri().path(QUrl::FullyEncoded).toLatin1() +
                 " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(test::waitUntil([&] { return files.opened == opened + 1; }, 10000));
    player.abort();
  }
  // Both halves are needed: the opening must run to its end and be closed again, and the lost
  // request must not cause a second one.
  EXPECT_TRUE(test::waitUntil(
      [&] { return files.opened == opened + 1 && files.opened == files.closed; }, 10000));
  EXPECT_TRUE(files.reads.isEmpty());
  test::run(longer->release());
}

// --- HTTP proxy against nginx -------------------------------------------------------------------

TEST_F(StreamGatewayTest, ProxyPassesUpstreamAnswersThrough) {
  // Skipped, not failed, where nginx cannot be run.
  if (const QString why = test::NginxServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QDir().mkpath(dir.path() + "/www/media");
  QFile::copy(smallPath, dir.path() + "/www/media/clip one.mkv");
  test::NginxServer nginx;
  // Adds two places to the server: one that answers with a redirect, and one that gives the media
  // files to requests with the right Authorization header and 401 to others.
  ASSERT_TRUE(nginx.start(
      dir.path() + "/www",
      "location = /moved { return 302 /media/x; }\n"
      "    location /private/ { if ($http_authorization != \"Bearer t0k\") { return 401; } "
      "alias " +
          dir.path() + "/www/media/; }"))
      << nginx.error().toStdString();

  auto stream = test::run(StreamGateway::http(QUrl(nginx.url("/media/clip%20one.mkv"))));
  // Without a name of its own the stream takes the last path segment of the upstream URL, with its
  // escapes kept.
  EXPECT_TRUE(address(stream).endsWith("/clip%20one.mkv")) << address(stream).toStdString();
  Fetched r = test::curlFetch(address(stream), {"-H", "Range: bytes=500-2000"}, scratch());
  EXPECT_EQ(r.status, "206");
  EXPECT_EQ(r.header("content-range"), "bytes 500-999/1000");
  EXPECT_EQ(r.header("content-length"), "500");
  EXPECT_EQ(r.header("server"), "(none)");  // only the four headers pass
  EXPECT_EQ(r.body, pattern(1000).mid(500));
  r = test::curlFetch(address(stream), {"-H", "Range: bytes=5000-"}, scratch());
  EXPECT_EQ(r.status, "416");
  EXPECT_EQ(r.header("content-range"), "bytes */1000");
  r = test::curlFetch(address(stream), {"-I"}, scratch());
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.header("content-length"), "1000");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(test::curlFetch(address(stream) + "/x", {}, scratch()).status, "404");
  test::run(stream->release());

  // The third argument replaces the name in the address. That address is right, so the 404 below
  // is the answer of nginx passed on.
  auto missing = test::run(
      StreamGateway::http(QUrl(nginx.url("/media/none.mkv")), {}, QStringLiteral("shown.mkv")));
  EXPECT_TRUE(address(missing).endsWith("/shown.mkv"));
  EXPECT_EQ(test::curlFetch(address(missing), {}, scratch()).status, "404");
  auto moved = test::run(StreamGateway::http(QUrl(nginx.url("/moved"))));
  r = test::curlFetch(address(moved), {}, scratch());
  // The redirect is neither followed nor passed on. Its target does not exist, so following it
  // would have ended in 404 instead.
  EXPECT_EQ(r.status, "502");
  EXPECT_TRUE(r.body.isEmpty());

  auto denied = test::run(StreamGateway::http(QUrl(nginx.url("/private/clip%20one.mkv"))));
  EXPECT_EQ(test::curlFetch(address(denied), {}, scratch()).status, "401");
  // The headers given here go to the upstream with each request. curl sends none of them, so the
  // 200 bytes below show that the gateway added them.
  auto allowed = test::run(StreamGateway::http(QUrl(nginx.url("/private/clip%20one.mkv")),
                                               {{"Authorization", "Bearer t0k"}}));
  EXPECT_EQ(test::curlFetch(address(allowed), {}, scratch()).body, pattern(1000));

  // An upstream that does not answer: 502.
  nginx.stop();
  // The same address delivered the whole file just before, so the 502 comes from the stopped
  // upstream alone.
  EXPECT_EQ(test::curlFetch(address(allowed), {}, scratch()).status, "502");
  for (auto& s : {missing, moved, denied, allowed}) test::run(s->release());
}

// A home service reached on the LAN path has a certificate no authority signed: its pin is the
// whole check, as for the source's own requests.
TEST_F(StreamGatewayTest, ProxyTrustsAPinnedUpstreamByItsPinAlone) {
  if (const QString why = test::NginxServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QDir().mkpath(dir.path() + "/www/media");
  QFile::copy(smallPath, dir.path() + "/www/media/clip.mkv");
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.startTls(dir.path() + "/www")) << nginx.error().toStdString();
  QSslSocket probe;
  // The probe only reads the certificate to compute its pin; with verification on, the handshake
  // would fail, as no authority signed it.
  probe.setPeerVerifyMode(QSslSocket::VerifyNone);
  probe.connectToHostEncrypted(QStringLiteral("127.0.0.1"), nginx.port());
  ASSERT_TRUE(probe.waitForEncrypted(10000)) << probe.errorString().toStdString();
  const QByteArray pin = net::certificateSha256(probe.peerCertificate());
  probe.abort();
  // A SHA-256 digest has 32 bytes, written as 64 hex digits.
  ASSERT_EQ(pin.size(), 64);

  const QUrl upstream(nginx.url("/media/clip.mkv"));
  // The gate is filled while it can still be changed and then handed on as a pointer to const.
  auto gateOf = [](QByteArray digest) {
    auto gate = std::make_shared<net::HttpRequestGate>();
    gate->pinSha256 = std::move(digest);
    return std::shared_ptr<const net::HttpRequestGate>(gate);
  };
  auto unpinned = test::run(StreamGateway::http(upstream));
  // The upper-case pin must match as well: the comparison may not depend on the letter case of the
  // hex digits.
  auto pinned = test::run(StreamGateway::http(upstream, {}, {}, nullptr, gateOf(pin.toUpper())));
  QByteArray other = pin;
  // Changes one digit and keeps the length, so the refusal below can come only from the value.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  auto wrong = test::run(StreamGateway::http(upstream, {}, {}, nullptr, gateOf(other)));

  // Without a pin the usual certificate check applies and rejects the upstream, which the player
  // sees as 502.
  EXPECT_EQ(test::curlFetch(address(unpinned), {}, scratch()).status, "502");
  Fetched r = test::curlFetch(address(pinned), {"-H", "Range: bytes=100-"}, scratch());
  EXPECT_EQ(r.status, "206");
  EXPECT_EQ(r.body, pattern(1000).mid(100));
  r = test::curlFetch(address(wrong), {}, scratch());
  EXPECT_EQ(r.status, "502");
  EXPECT_TRUE(r.body.isEmpty());
  for (auto& s : {unpinned, pinned, wrong}) test::run(s->release());
}

}  // namespace
}  // namespace cdl::sources
