/*
 * Checks what SmbPlugin::resolve gives for playback: a loopback address that serves the exact
 * bytes, refusals for what cannot or must not be played, and a stream that an upload of the same
 * plugin does not disturb. The suite puts one random file and one folder on the share. Tests call
 * resolve() to get a stream, read it over HTTP with fetch(), then release the stream before they
 * dispose of the plugin.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTcpSocket>

#include "data/sources/common/file_source_texts.h"
#include "data/sources/smb/smb_plugin.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginError;

struct FetchedBytes {
  // Stays 0 when no HTTP response came: the missing attribute is an invalid QVariant, which
  // toInt() turns into 0.
  int status = 0;
  QByteArray body;
  QByteArray contentRange;
};

// A GET with an optional Range, served while the event loop runs.
FetchedBytes fetch(const QUrl& url, const QByteArray& range = {}) {
  QNetworkAccessManager client;
  QNetworkRequest request(url);
  if (!range.isEmpty()) request.setRawHeader("Range", range);
  QNetworkReply* reply = client.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A nested loop and not a blocking wait, since the gateway answers from this same thread and
  // would never get to run otherwise.
  loop.exec();
  FetchedBytes out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.body = reply->readAll();
  out.contentRange = reply->rawHeader("Content-Range");
  reply->deleteLater();
  return out;
}

class SmbResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString why;
    server = test::sharedSambaServer(&why);
    if (!server) return;
    // Makes "resolve" for the film as well as "Folder", which a later test tries to play.
    QDir().mkpath(server->sharePath() + "/resolve/Folder");
    bytes = QByteArray(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (char& c : bytes) c = char(QRandomGenerator::global()->generate());
    QFile f(server->sharePath() + "/resolve/film one.mkv");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  void SetUp() override {
    QString why = test::SambaServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << "samba tests skipped: " << why.toStdString();
    ASSERT_NE(server, nullptr) << "samba did not start";
  }
  static SourceConfig config() {
    SourceConfig c;
    // The same id as in the references and the default caller of resolve(); the plugin refuses
    // calls made for another instance.
    c.id = "smb-r";
    c.kind = SourceKind::smb;
    c.address = "smb://127.0.0.1/media";
    c.username = test::SambaServer::kUser;
    c.requestTimeoutSeconds = 10;
    return c;
  }
  static std::shared_ptr<PlayableStream> resolve(SmbPlugin& plugin, const QString& path,
                                                 const QString& caller = "smb-r") {
    // The reference always names "smb-r"; only the caller varies, so a test can provoke the
    // refusal of a foreign caller by itself.
    return test::run(
        plugin.resolve(ResolveRequest{{"smb-r", path}}, CallContext::forInstance(caller)));
  }

  static inline test::SambaServer* server = nullptr;
  static inline QByteArray bytes;
};

TEST_F(SmbResolveTest, AnItemPlaysThroughTheGatewayByteForByte) {
  SmbPlugin plugin(config(), test::SambaServer::kPassword, true);  // as the source manager makes it
  auto stream = resolve(plugin, "/media/resolve/film one.mkv");
  const QUrl address = stream->uri();
  EXPECT_EQ(address.host(), "127.0.0.1");
  EXPECT_TRUE(address.toString(QUrl::FullyEncoded).endsWith("/film%20one.mkv"))
      << address.toString().toStdString();
  const FetchedBytes whole = fetch(address);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
  // A suffix range asks for the last 100 bytes without knowing the size.
  const FetchedBytes tail = fetch(address, "bytes=-100");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == bytes.right(100));
  // For the 3145735 bytes of the file this is "bytes 3145635-3145734/3145735": the last position
  // is the size less one.
  EXPECT_EQ(tail.contentRange, "bytes " + QByteArray::number(bytes.size() - 100) + "-" +
                                   QByteArray::number(bytes.size() - 1) + "/" +
                                   QByteArray::number(bytes.size()));

  // Releasing stops the gateway; the instance can play again at once.
  test::run(stream->release());
  QTcpSocket probe;
  probe.connectToHost("127.0.0.1", quint16(address.port()));
  // Nothing may listen on the old port any more, so the connection has to fail within the half
  // second.
  EXPECT_FALSE(probe.waitForConnected(500));
  auto again = resolve(plugin, "/media/resolve/film one.mkv");
  // A new stream gets a new address, so one kept from the released stream does not lead to it.
  EXPECT_NE(again->uri(), address);
  EXPECT_TRUE(fetch(again->uri(), "bytes=0-9").body == bytes.left(10));
  test::run(again->release());
  test::run(plugin.dispose());
}

TEST_F(SmbResolveTest, FoldersMissingFilesAndForeignCallsAreRefused) {
  SmbPlugin plugin(config(), test::SambaServer::kPassword, true);
  // A folder that exists and a file that does not are refused alike, with the same code and the
  // same text.
  for (const char* path : {"/media/resolve/Folder", "/media/resolve/none.mkv"}) {
    const auto error = pluginError([&] { resolve(plugin, QString::fromUtf8(path)); });
    EXPECT_EQ(error.code(), "notFound") << path;
    EXPECT_EQ(error.message(), fileText(FileText::CannotPlaySmb)) << path;
  }
  // The path is the one that plays in the other tests, so the caller alone is the reason for this
  // refusal.
  EXPECT_EQ(pluginError([&] { resolve(plugin, "/media/resolve/film one.mkv", "other"); }).code(),
            "permissionDenied");
  // The path leaves the share through "..", which gets its own text and not the one for a missing
  // file.
  EXPECT_EQ(pluginError([&] { resolve(plugin, "/media/../etc/passwd"); }).message(),
            fileText(FileText::OutsideSmbShare));
  test::run(plugin.dispose());
}

TEST_F(SmbResolveTest, ACancelledUploadLeavesAPlayingStreamAlone) {
  SmbPlugin plugin(config(), test::SambaServer::kPassword, true);
  auto stream = resolve(plugin, "/media/resolve/film one.mkv");
  EXPECT_TRUE(fetch(stream->uri(), "bytes=0-99").body == bytes.left(100));

  // Never ends by itself: next() always returns another 128 KiB. The announced 10 MiB would take
  // 80 chunks, so the cancellation at the third comes long before the length is reached.
  class Endless : public SourceByteStream {
   public:
    explicit Endless(std::shared_ptr<SourceWriteCancellation> c) : cancel_(std::move(c)) {}
    QCoro::Task<std::optional<QByteArray>> next() override {
      // Cancels while the upload is waiting for input and still hands out the chunk, so it is the
      // upload that has to notice.
      if (++n_ == 3) cancel_->cancel();
      co_return QByteArray(128 * 1024, 'u');
    }

   private:
    std::shared_ptr<SourceWriteCancellation> cancel_;
    int n_ = 0;
  };
  // One object shared by the stream, which sets it off, and the upload, which obeys it.
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  const auto error = pluginError([&] {
    test::run(plugin.writeNewStream(std::make_shared<Endless>(cancellation), 10 * 1024 * 1024,
                                    "upload.bin", CallContext::forInstance("smb-r"), cancellation,
                                    QString("resolve/up")));
  });
  EXPECT_EQ(error.code(), "cancelled");
  // The stream reads on where it was, on its own connection.
  EXPECT_TRUE(fetch(stream->uri(), "bytes=100-1048675").body == bytes.mid(100, 1048576));
  // Temporary upload files begin with a dot, and QDir lists those only when asked for hidden
  // entries.
  EXPECT_TRUE(
      QDir(server->sharePath() + "/resolve/up").entryList(QDir::Files | QDir::Hidden).isEmpty());
  test::run(stream->release());
  test::run(plugin.dispose());
}

}  // namespace
}  // namespace cdl::sources
