/*
 * Starts real volume servers on temporary files and fetches from them with curl, so that range
 * handling, token checks and shutdown are tested over HTTP. Each test writes its files first,
 * starts a server through the event loop, then compares status or body with slices of the same
 * bytes held in memory. One test joins two volumes, the other puts a header before a file or
 * serves only its tail.
 */
#include "packages/media_inputs/split_volume_server.h"

#include <gtest/gtest.h>

#include <QFile>

#include "packages/media_inputs/game_audio.h"
#include "tests/support/event_loop_process.h"
#include "tests/support/test_support.h"

using namespace cdl::media;

namespace {

QByteArray bytes(int n, char base) {
  QByteArray b;
  // The pattern repeats every 50 bytes, so inside one file a wrong offset that is a multiple of 50
  // goes unnoticed.
  for (int i = 0; i < n; ++i) b.append(char(base + i % 50));
  return b;
}

void write(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// Status and body of one GET through curl.
std::pair<QString, QByteArray> get(const QUrl& url, const QString& range) {
  // curl writes a newline and the status after the body, so the last newline splits the two even
  // when the body has newlines of its own.
  QStringList args{"-w", "\n%{http_code}"};
  if (!range.isEmpty())
    args << "-H"
         << "Range: " + range;
  QByteArray out;
  cdl::test::curl(args << url.toString(), &out);
  const qsizetype nl = out.lastIndexOf('\n');
  return {QString::fromLatin1(out.mid(nl + 1)), out.left(nl)};
}

}  // namespace

TEST(SplitVolumeServer, ServesPartsAsOneRangedResourceBehindAToken) {
  QTemporaryDir dir = cdl::test::makeTempDir();
  const QByteArray a = bytes(100, 'A');
  const QByteArray b = bytes(50, 'a');
  write(dir.path() + "/film.mkv.001", a);
  write(dir.path() + "/film.mkv.002", b);
  auto server = cdl::test::run(
      SplitVolumeServer::start({dir.path() + "/film.mkv.001", dir.path() + "/film.mkv.002"}));
  const QUrl url = server->address();
  EXPECT_TRUE(url.path().endsWith("/stream.mkv"));
  EXPECT_EQ(server->totalLength(), 150);
  const QByteArray all = a + b;
  struct Case {
    const char* range;
    const char* status;
    int first;
    int length;
  };
  // Bytes 90-109 cross the join at 100, ten from each volume. A suffix of 20 starts at 150 - 20 =
  // 130, and of several ranges only the first is served.
  for (const Case& c : {Case{"", "200", 0, 150}, Case{"bytes=90-109", "206", 90, 20},
                        Case{"bytes=-20", "206", 130, 20}, Case{"bytes=-500", "206", 0, 150},
                        Case{"bytes=140-", "206", 140, 10}, Case{"bytes=150-", "416", 0, 0},
                        Case{"bytes=20-10", "416", 0, 0}, Case{"bytes=0-999", "206", 0, 150},
                        Case{"bytes=10-20,30-40", "206", 10, 11}, Case{"bytes=abc", "206", 0, 150},
                        Case{"items=0-10", "200", 0, 150}}) {
    SCOPED_TRACE(c.range);
    const auto [status, body] = get(url, c.range);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, all.mid(c.first, c.length));
  }
  // Without the token nothing is served.
  QUrl wrong = url;
  wrong.setPath("/stream.mkv");
  EXPECT_EQ(get(wrong, "").first, "404");
  cdl::test::run(server->close());
  // curl exits with 7 when it cannot connect, so the port no longer listens after close().
  EXPECT_EQ(cdl::test::curl({"-o", "/dev/null", url.toString()}), 7);
}

TEST(SplitVolumeServer, PrefixedAndSliceResources) {
  QTemporaryDir dir = cdl::test::makeTempDir();
  const QByteArray file = bytes(1000, 'A');
  write(dir.path() + "/speech.vox", file);
  const QByteArray header = buildVoxWavHeader(1000);
  ASSERT_EQ(header.size(), 44);
  auto prefixed =
      cdl::test::run(SplitVolumeServer::startPrefixed(dir.path() + "/speech.vox", header));
  EXPECT_EQ(prefixed->totalLength(), 1044);
  EXPECT_TRUE(prefixed->address().path().endsWith("/stream.wav"));
  // The header has 44 bytes, so bytes 40-47 take its last four and the file's first four.
  EXPECT_EQ(get(prefixed->address(), "bytes=40-47").second, header.mid(40) + file.left(4));

  auto slice = cdl::test::run(SplitVolumeServer::startSlice(dir.path() + "/speech.vox", 500));
  EXPECT_EQ(slice->totalLength(), 500);
  EXPECT_EQ(get(slice->address(), "").second, file.mid(500));
  // A slice that starts past the 1000 bytes of the file has length zero instead of failing to
  // start.
  auto empty = cdl::test::run(SplitVolumeServer::startSlice(dir.path() + "/speech.vox", 5000));
  EXPECT_EQ(empty->totalLength(), 0);
}
