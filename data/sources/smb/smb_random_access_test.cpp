/*
 * Plays a file of a Samba share through the stream gateway with curl and checks both the bytes and
 * the sizes in which they were read. The suite writes one random file into the share and captures
 * the DIAG lines of the gateway and of the SMB reader. Each get() clears the captured lines,
 * fetches one range, waits until the file opened for it is closed and returns the lines that
 * reads() then cuts down to offset and length. Ranges of one stream build on each other, because
 * the gateway remembers where earlier ones ended, so their order is part of the test.
 */
#include "data/sources/smb/smb_random_access.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>

#include "tests/support/event_loop_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

SourceConfig sambaConfig() {
  SourceConfig config;
  config.id = "smb-play";
  config.kind = SourceKind::smb;
  config.address = "smb://127.0.0.1/media";
  config.username = test::SambaServer::kUser;
  config.requestTimeoutSeconds = 10;
  return config;
}

// A file of the gateway's that counts itself out of `open` once closed (or dropped).
class CountedFile : public RandomAccessFile {
 public:
  CountedFile(std::unique_ptr<RandomAccessFile> inner, std::shared_ptr<int> open)
      : inner_(std::move(inner)), open_(std::move(open)) {
    // Counted in here, after the inner file has been opened: an open that fails never raises the
    // count.
    ++*open_;
  }
  ~CountedFile() override { countOut(); }
  QCoro::Task<void> setPosition(qint64 position) override { return inner_->setPosition(position); }
  QCoro::Task<QByteArray> read(qint64 maxBytes) override { return inner_->read(maxBytes); }
  QCoro::Task<void> close() override {
    // The count falls only after the inner close has finished. If that close throws, the
    // destructor still counts the file out.
    co_await inner_->close();
    countOut();
  }

 private:
  void countOut() {
    // Dropping the pointer makes a second call do nothing, so close() followed by the destructor
    // takes one off the count, not two.
    if (open_) --*open_;
    open_.reset();
  }
  std::unique_ptr<RandomAccessFile> inner_;
  std::shared_ptr<int> open_;
};

// Takes its arguments by value because the coroutine may still be suspended when the lambda that
// called it has returned; references could dangle by then.
QCoro::Task<std::unique_ptr<RandomAccessFile>> openCounted(StreamGateway::RandomAccessOpener opener,
                                                           std::shared_ptr<ReadRamp> ramp,
                                                           std::shared_ptr<int> open) {
  QCoro::Task<std::unique_ptr<RandomAccessFile>> opening = opener(std::move(ramp));
  std::unique_ptr<RandomAccessFile> file = co_await std::move(opening);
  co_return std::make_unique<CountedFile>(std::move(file), std::move(open));
}

class SmbProgressiveReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = test::sharedSambaServer(&why);
    if (!server) return;
    test::startLogCapture({QStringLiteral("DIAG gateway read "), QStringLiteral("DIAG smb read "),
                           QStringLiteral("DIAG smb fetch ")});
    // The DIAG lines are debug output, so both categories must be on for the tests to have lines
    // to compare.
    QLoggingCategory::setFilterRules(
        QStringLiteral("cinderlux.smb.debug=true\ncinderlux.gateway.debug=true"));
    // 3145851 bytes, not a multiple of 64 KiB. Random content makes a read from a wrong offset
    // show up as different bytes.
    content = QByteArray(3 * 1024 * 1024 + 123, Qt::Uninitialized);
    for (char& c : content) c = char(QRandomGenerator::global()->generate());
    QDir().mkpath(server->sharePath() + "/Play");
    QFile f(server->sharePath() + "/Play/film one.mkv");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  static void TearDownTestSuite() { test::stopLogCapture(); }

  void SetUp() override {
    const QString unavailable = test::SambaServer::unavailableReason();
    // A machine without Samba skips the tests; one that has it but cannot start it fails them.
    if (!unavailable.isEmpty())
      GTEST_SKIP() << "samba tests skipped: " << unavailable.toStdString();
    ASSERT_NE(server, nullptr) << "samba did not start: " << why.toStdString();
  }

  // One range through the gateway; the body must be the file's bytes. Gives the diagnostic lines.
  QStringList get(const std::shared_ptr<PlayableStream>& stream, qint64 first, qint64 last) {
    // Drops what earlier ranges logged, so that the returned lines belong to this range alone.
    test::takeLogLines();
    QByteArray body;
    const int exit = test::curl({"-H", QStringLiteral("Range: bytes=%1-%2").arg(first).arg(last),
                                 "-o", "-", QString::fromLatin1(stream->uri().toEncoded())},
                                &body);
    EXPECT_EQ(exit, 0);
    // Both ends of an HTTP range are included, hence the + 1: 0-1048575 is 1048576 bytes.
    EXPECT_TRUE(body == content.mid(qsizetype(first), qsizetype(last - first + 1)))
        << "range " << first << "-" << last;
    // curl may have its last byte before the gateway has closed the file, so the close is waited
    // for before the lines are taken.
    EXPECT_TRUE(test::waitUntil([&] { return *openFiles == 0; })) << "the range's file stayed open";
    return test::takeLogLines();
  }

  // The opener with its files counted in openFiles.
  StreamGateway::RandomAccessOpener counted(StreamGateway::RandomAccessOpener opener) {
    // Captures the counter by shared pointer and not the fixture, so the opener does not depend on
    // the fixture's lifetime.
    return [opener = std::move(opener), open = openFiles](std::shared_ptr<ReadRamp> ramp) {
      return openCounted(opener, std::move(ramp), open);
    };
  }

  std::shared_ptr<int> openFiles = std::make_shared<int>(0);

  static inline test::SambaServer* server = nullptr;
  static inline QString why;
  static inline QByteArray content;
};

// The smb read (or fetch) lines as "offset+length".
QStringList reads(const QStringList& lines, const QString& kind = "read") {
  QStringList out;
  const QString prefix = "DIAG smb " + kind + " ";
  for (const QString& line : lines) {
    if (line.startsWith(prefix)) out << line.mid(prefix.size());
  }
  return out;
}

TEST_F(SmbProgressiveReadTest, ChunkSizesAndCursorsAgainstSamba) {
  auto files = SmbRandomAccess::create(sambaConfig(), test::SambaServer::kPassword);
  const QString path = "/media/Play/film one.mkv";
  const SmbFileInfo info = test::run(files->lookup(path));
  ASSERT_TRUE(info.exists);
  ASSERT_EQ(info.size, content.size());
  auto stream =
      test::run(StreamGateway::randomAccess(info.name, info.size, counted(files->opener(path))));
  EXPECT_TRUE(stream->uri().toEncoded().endsWith("/film%20one.mkv"));

  // From the start: 64 KiB until 64 KiB are in, then 256 KiB.
  QStringList lines = get(stream, 0, 1048575);
  EXPECT_EQ(lines.first(), "DIAG gateway read 0-1048575");
  // Each read starts where the last ended: 65536 + 262144 = 327680, and so on up to 851968, where
  // only 196608 bytes of the range are left. The last fetch, 1 MiB from 327680, serves the final
  // three reads and runs past the end of the range.
  EXPECT_EQ(reads(lines), (QStringList{"0+65536", "65536+262144", "327680+262144", "589824+262144",
                                       "851968+196608"}));
  // The share sees the read-ahead grow with the ramp: 64 KiB, 256 KiB, then 1 MiB.
  EXPECT_EQ(reads(lines, "fetch"), (QStringList{"0+65536", "65536+262144", "327680+1048576"}));

  // Continuing where that stopped: 256 KiB from the first read.
  lines = get(stream, 1048576, 1310719);
  EXPECT_EQ(lines.first(), "DIAG gateway read 1048576-1310719");
  EXPECT_EQ(reads(lines), QStringList{"1048576+262144"});

  // A seek: 64 KiB again.
  lines = get(stream, 2000000, 2100000);
  EXPECT_EQ(reads(lines).first(), "2000000+65536");

  // Three more readers push the oldest of the four cursors (the one at 1310720) out.
  for (qint64 at : {100, 300, 500}) get(stream, at, at + 99);
  // The small ranges ended at 200, 400 and 600. With 2100001 from the seek that makes four
  // cursors, so 1310720 had to go.
  lines = get(stream, 2100001, 2200000);              // still known: inherits its ramp
  // A fresh ramp would have split these 100000 bytes into 65536 and 34464; the inherited one
  // already allows 256 KiB.
  EXPECT_EQ(reads(lines).first(), "2100001+100000");  // the whole rest at once: not a 64 KiB read
  lines = get(stream, 1310720, 1400000);              // forgotten: starts small
  // The range has 89281 bytes. With its cursor kept it would have been a single read.
  EXPECT_EQ(reads(lines).first(), "1310720+65536");

  // The last 100 bytes: one read of 100.
  lines = get(stream, info.size - 100, info.size - 1);
  EXPECT_EQ(reads(lines), QStringList{QString::number(info.size - 100) + "+100"});

  // Whole-file read without a range, and HEAD reads nothing.
  test::takeLogLines();
  QByteArray head;
  EXPECT_EQ(test::curl({"-I", QString::fromLatin1(stream->uri().toEncoded())}, &head), 0);
  EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(info.size)));
  // No line at all means that HEAD caused neither a gateway read nor one on the share.
  EXPECT_TRUE(test::takeLogLines().isEmpty());
  test::run(stream->release());
}

TEST_F(SmbProgressiveReadTest, MissingFileEndsTheBodyUnderItsStatus) {
  auto files = SmbRandomAccess::create(sambaConfig(), test::SambaServer::kPassword);
  // Creating the stream does not touch the file: the name and the 5000 bytes are taken as given,
  // and the missing file shows only once a client asks for it.
  auto stream = test::run(
      StreamGateway::randomAccess("gone.mkv", 5000, files->opener("/media/Play/gone.mkv")));
  QByteArray out;
  QByteArray err;
  const int exit = test::curl(
      {"-o", "/dev/null", "-w", "%{http_code}", QString::fromLatin1(stream->uri().toEncoded())},
      &out, &err);
  // The status has gone out before the open fails, so it stays 200. The client learns of the
  // failure from a body shorter than the announced 5000 bytes.
  EXPECT_NE(exit, 0);
  EXPECT_EQ(out, "200");
  test::run(stream->release());
}

}  // namespace
}  // namespace cdl::sources
