/*
 * Tests the S3 plugin in two ways. S3PluginTest runs it against a real test server shared by the
 * whole suite, to check listings, reads, refusals and playback. S3PluginWireTest uses a server
 * that records requests and gives a fixed answer, to check what is sent and how odd answers are
 * handled. The suite's objects are stored once in SetUpTestSuite, and SetUp then skips or fails a
 * test if the server is not there. Plugins are disposed at the end of a test, after the streams
 * they opened.
 */
#include "data/sources/s3/s3_plugin.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include "tests/support/http_capture_server.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/s3_server.h"
#include "tests/support/stream_probe.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::pluginError;

// The config, the resource references and the call contexts share this id, since a reference
// belongs to the source it names.
const QString kId = QStringLiteral("s3-1");

// The default access key is the one the test server knows; an empty key makes an unsigned source.
SourceConfig s3Config(const QString& address,
                      const QString& accessKey = QString::fromLatin1(test::S3Server::kAccessKey)) {
  SourceConfig config;
  config.id = kId;
  config.kind = SourceKind::s3;
  config.address = address;
  config.username = accessKey;
  config.requestTimeoutSeconds = 10;
  return config;
}

// Every entry of a folder, through the paged browse the scanner uses.
QStringList browseAll(S3Plugin& plugin, const std::optional<QString>& folder) {
  QStringList out;
  BrowseRequest request;
  if (folder) request.parent = ResourceRef{kId, *folder};
  // With 200 entries a page, the folder of 1005 files takes six rounds: five full ones and a last
  // one of 5.
  request.limit = 200;
  while (true) {
    const BrowseResult page = test::run(plugin.browse(request, CallContext::forInstance(kId)));
    for (const SourceEntry& e : page.entries) {
      // A folder becomes "name/" and a file "name:size", with -1 for an unknown size, so that one
      // string list shows name, kind and size.
      out << e.name + (e.isFolder ? QStringLiteral("/")
                                  : QLatin1Char(':') + QString::number(e.size.value_or(-1)));
    }
    if (!page.nextOffset) break;
    request.offset = *page.nextOffset;
  }
  return out;
}

// The server is static because starting it and storing over a thousand objects for each test would
// be slow; tests therefore see what earlier ones stored.
class S3PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null when the server can't run on this machine; SetUp asks for the same
    // reason and skips.
    if (!test::S3Server::unavailableReason().isEmpty()) return;
    server_ = new test::S3Server();
    QList<QPair<QString, QByteArray>> objects = {
        {QStringLiteral("Films/Der Große Film (2020)/film.mkv"), QByteArray(3000, 'f')},
        {QStringLiteral("Films/Der Große Film (2020)/film.nfo"), "<movie>Große</movie>"},
        {QStringLiteral("Films/a b+c.mkv"), "0123456789abcdefghij"},
        {QStringLiteral("Films/"), ""},  // a folder marker object
        {QStringLiteral("Films/deep/y.mkv"), "y"},
        {QStringLiteral("top.mkv"), "t"},
        {QStringLiteral("电影/片 1.mkv"), "pian"},
    };
    // Four digits with leading zeros make the text order match the number order, so the first and
    // last names are known. The count exceeds the server's page of 1000 keys by five.
    for (int i = 0; i < 1005; ++i)
      objects.append({QStringLiteral("many/%1.srt").arg(i, 4, 10, QLatin1Char('0')), "s"});
    if (!server_->start() || !server_->put(objects)) {
      // The error text is copied before the server that holds it is deleted.
      failure_ = server_->error();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A server that is unavailable skips the test, but one that should have started and did not
  // makes it fail.
  void SetUp() override {
    const QString why = test::S3Server::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_NE(server_, nullptr) << failure_.toStdString();
  }

  static test::S3Server* server_;
  static QString failure_;
};

test::S3Server* S3PluginTest::server_ = nullptr;
QString S3PluginTest::failure_;

TEST_F(S3PluginTest, ListsBucketsPrefixesAndKeysWithAnyCharacters) {
  // The endpoint has no bucket here, so the top level is the list of buckets, and "media" is the
  // one there is.
  S3Plugin atRoot(s3Config(server_->endpoint()), test::S3Server::kSecretKey);
  EXPECT_EQ(browseAll(atRoot, std::nullopt), QStringList{"media/"});

  S3Plugin bucket(s3Config(server_->endpoint() + "/media"), test::S3Server::kSecretKey);
  // Folders come before files, which is why "top.mkv" is last. Its size is 1, the length of its
  // content "t".
  EXPECT_EQ(browseAll(bucket, std::nullopt),
            (QStringList{"Films/", "many/", QStringLiteral("电影/"), "top.mkv:1"}));
  // The folder marker "Films/" and the deeper keys are not files of the folder.
  EXPECT_EQ(browseAll(bucket, "/media/Films"),
            (QStringList{QStringLiteral("deep/"), QStringLiteral("Der Große Film (2020)/"),
                         "a b+c.mkv:20"}));
  // The size counts bytes, not characters: "<movie>Große</movie>" has 20 characters, but ß takes
  // two bytes in UTF-8, which makes 21.
  EXPECT_EQ(browseAll(bucket, QStringLiteral("/media/Films/Der Große Film (2020)")),
            (QStringList{"film.mkv:3000", "film.nfo:21"}));
  EXPECT_EQ(browseAll(bucket, QStringLiteral("/media/电影")),
            QStringList{QStringLiteral("片 1.mkv:4")});

  // Unsigned requests list the same.
  S3Plugin anonymous(s3Config(server_->endpoint() + "/media", QString()), QString());
  EXPECT_FALSE(anonymous.signs());
  // The same three entries as in the signed listing: two folders and one file.
  EXPECT_EQ(browseAll(anonymous, "/media/Films").size(), 3);

  for (S3Plugin* plugin : {&atRoot, &bucket, &anonymous}) test::run(plugin->dispose());
}

TEST_F(S3PluginTest, ListingFollowsContinuationTokensToTheEnd) {
  S3Plugin bucket(s3Config(server_->endpoint() + "/media"), test::S3Server::kSecretKey);
  const QStringList names = browseAll(bucket, "/media/many");
  ASSERT_EQ(names.size(), 1005);  // more than one page of the server's 1000 keys
  EXPECT_EQ(names.first(), "0000.srt:1");
  EXPECT_EQ(names.last(), "1004.srt:1");
  test::run(bucket.dispose());
}

TEST_F(S3PluginTest, ReadsSideFilesAndMapsRefusals) {
  S3Plugin bucket(s3Config(server_->endpoint() + "/media"), test::S3Server::kSecretKey);
  const ResourceRef nfo{kId, QStringLiteral("/media/Films/Der Große Film (2020)/film.nfo")};
  EXPECT_EQ(test::run(bucket.readAttachment(nfo, CallContext::forInstance(kId), 1024)),
            QStringLiteral("<movie>Große</movie>").toUtf8());
  // The file has 21 bytes and the limit is 5, so the read must fail and not return a shortened
  // file.
  const PluginException tooLarge =
      pluginError(bucket.readAttachment(nfo, CallContext::forInstance(kId), 5));
  EXPECT_EQ(tooLarge.code(), "quotaExceeded");
  EXPECT_EQ(tooLarge.message(), "Attachment too large");
  const PluginException missing = pluginError(bucket.readAttachment(
      ResourceRef{kId, "/media/Films/none.nfo"}, CallContext::forInstance(kId), 1024));
  EXPECT_EQ(missing.code(), "notFound");
  // "/media" names a bucket without a key, so open refuses it before it contacts the server.
  EXPECT_EQ(pluginError(bucket.open("/media", "media")).message(), "Please choose a file.");

  // A key the server doesn't know is answered with 403, which must become a request for
  // credentials and name the status in its text.
  S3Plugin stranger(s3Config(server_->endpoint() + "/media", "NOBODY"), "x");
  const PluginException denied = pluginError(stranger.browse(
      BrowseRequest{std::nullopt, std::nullopt, 0, 10}, CallContext::forInstance(kId)));
  EXPECT_EQ(denied.code(), "authRequired");
  EXPECT_EQ(denied.message(), "S3 denied access (HTTP 403). Check the username and password.");
  for (S3Plugin* plugin : {&bucket, &stranger}) test::run(plugin->dispose());
}

TEST_F(S3PluginTest, PresignedAddressServesRanges) {
  // Uses the signer without the plugin. The endpoint has no path here because the bucket is part
  // of the signed path.
  const S3Signer signer(test::S3Server::kAccessKey, test::S3Server::kSecretKey, "us-east-1");
  const QByteArray address = signer.presign(QUrl(server_->endpoint()), "/media/Films/a b+c.mkv",
                                            QDateTime::currentDateTimeUtc());
  // The space must become %20 and the plus sign %2B, since a bare plus in an address can be read
  // as a space.
  EXPECT_TRUE(address.contains("/media/Films/a%20b%2Bc.mkv?X-Amz-Algorithm=AWS4-HMAC-SHA256"));
  int status = 0;
  // Both ends of a byte range are included: 10 to 14 are five bytes, and in "0123456789abcdefghij"
  // those are "abcde".
  EXPECT_EQ(test::httpGet(QUrl::fromEncoded(address, QUrl::StrictMode), "bytes=10-14", &status),
            QByteArray("abcde"));
  EXPECT_EQ(status, 206);
}

TEST_F(S3PluginTest, PlaysThroughTheGatewayByteForByte) {
  const QTemporaryDir dir = test::makeTempDir();
  ASSERT_TRUE(test::makeSeekingVideo(dir.path() + "/film.mp4"));
  QFile file(dir.path() + "/film.mp4");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // The name has spaces, an umlaut-like letter and brackets, so playback covers the encoding too.
  // The object stays on the shared server after this test.
  ASSERT_TRUE(server_->put({{QStringLiteral("Films/Der Große Film (2020)/film 1.mp4"), bytes}}));
  // The first pass signs its address, the second has no access key and plays the plain one.
  for (const QString& key : {QString::fromLatin1(test::S3Server::kAccessKey), QString()}) {
    S3Plugin bucket(s3Config(server_->endpoint() + "/media", key), test::S3Server::kSecretKey);
    auto stream = test::run(
        bucket.resolve(ResolveRequest{ResourceRef{
                           kId, QStringLiteral("/media/Films/Der Große Film (2020)/film 1.mp4")}},
                       CallContext::forInstance(kId)));
    // The gateway's address ends in the file name, with its space encoded.
    EXPECT_TRUE(stream->uri().toString(QUrl::FullyEncoded).endsWith("/film%201.mp4"));
    EXPECT_EQ(stream->canRetry(), !key.isEmpty());  // a presigned address can be renewed
    int status = 0;
    // The range 100 to 4099 holds 4000 bytes, compared with the same part of the local file;
    // status 206 shows that the range was honoured.
    EXPECT_EQ(test::httpGet(stream->uri(), "bytes=100-4099", &status), bytes.mid(100, 4000));
    EXPECT_EQ(status, 206);
    QByteArray log;
    // On failure the end of the player's log is printed, as the last lines usually tell the cause.
    EXPECT_TRUE(test::playsWithMpv(stream->uri(), &log)) << log.right(3000).toStdString();
    test::run(stream->release());
    test::run(bucket.dispose());
  }
}

// A reopened stream asks the server with a newly signed address.
TEST(S3PluginWireTest, ReopeningRenewsThePresignedAddress) {
  test::HttpCaptureServer capture;
  capture.setBody("0123456789", "video/mp4");
  // The plugin gets a clock that reads this variable by reference, so the test moves time by
  // assigning to it. It must outlive the plugin and the stream's retry.
  QDateTime now = QDateTime(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
  S3Plugin plugin(
      s3Config(capture.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash) + "/media",
               "AKID"),
      "secret", [&now]() { return now; });
  // Resolving signs the first address at 08:00, and the request below carries that time.
  auto stream = test::run(plugin.resolve(ResolveRequest{ResourceRef{kId, "/media/a.mp4"}},
                                         CallContext::forInstance(kId)));
  int status = 0;
  test::httpGet(stream->uri(), {}, &status);
  now = now.addSecs(13 * 3600);  // past the twelve hours of the first address
  // Retry signs again with the same clock, now 13 hours later: 08:00 becomes 21:00 on the same
  // day, as the second request shows.
  auto renewed = test::run(stream->retry());
  ASSERT_TRUE(renewed);
  test::httpGet(renewed->uri(), {}, &status);
  ASSERT_EQ(capture.requests().size(), 2);
  EXPECT_TRUE(capture.requests()[0].path.contains("X-Amz-Date=20260101T080000Z"));
  EXPECT_TRUE(capture.requests()[1].path.contains("X-Amz-Date=20260101T210000Z"));
  // A presigned address carries its signature in the query, so no authorization header goes with
  // it.
  EXPECT_FALSE(capture.requests()[1].headers.contains("authorization"));
  test::run(renewed->release());
  test::run(plugin.dispose());
}

// What goes on the wire, seen by a recording server (s3rver does not check signatures).
TEST(S3PluginWireTest, SignsOnlyWithAKeyAndEncodesPrefixes) {
  test::HttpCaptureServer capture;
  // An empty listing that says it is complete, so one browse makes one request.
  capture.setBody("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>",
                  "application/xml");
  // Removing the path leaves scheme, host and port, to which the bucket is then added.
  const QString endpoint = capture.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
  S3Plugin signedPlugin(s3Config(endpoint + "/media", "AKID"), "secret");
  S3Plugin plain(s3Config(endpoint + "/media", QString()), QString());
  for (S3Plugin* plugin : {&signedPlugin, &plain}) {
    // The folder "/media/a b/c" splits into the bucket "media" and the prefix "a b/c/".
    BrowseRequest request{ResourceRef{kId, "/media/a b/c"}, std::nullopt, 0, 10};
    test::run(plugin->browse(request, CallContext::forInstance(kId)));
  }
  ASSERT_EQ(capture.requests().size(), 2);
  const test::CapturedRequest& withKey = capture.requests()[0];
  // The parameters are in alphabetical order, as the signature's canonical query requires, and the
  // slashes inside the values are encoded as %2F.
  EXPECT_EQ(withKey.path, "/media?delimiter=%2F&list-type=2&prefix=a%20b%2Fc%2F");
  EXPECT_TRUE(
      withKey.headers.value("authorization").startsWith("AWS4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_TRUE(withKey.headers.value("authorization").contains("/us-east-1/s3/aws4_request"));
  // A GET has no body, so the hash header holds the digest of an empty payload.
  EXPECT_EQ(withKey.headers.value("x-amz-content-sha256"), S3Signer::kEmptyPayloadHash);
  const test::CapturedRequest& withoutKey = capture.requests()[1];
  // Signing changes the headers alone; the address is the same with and without a key.
  EXPECT_EQ(withoutKey.path, withKey.path);
  EXPECT_FALSE(withoutKey.headers.contains("authorization"));
  EXPECT_FALSE(withoutKey.headers.contains("x-amz-date"));
  for (S3Plugin* plugin : {&signedPlugin, &plain}) test::run(plugin->dispose());
}

TEST(S3PluginWireTest, ATruncatedListingWithoutAWayOnFails) {
  struct Case {
    const char* name;
    QByteArray body;
  };
  // The recording server repeats its body for any request. The first case fails on its first page,
  // as no token follows; the second accepts t1 once and fails when the next page returns t1 again.
  const QList<Case> cases = {
      {"no token",
       "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a.mkv</Key></Contents>"
       "</ListBucketResult>"},
      {"the same token again",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t1"
       "</NextContinuationToken></ListBucketResult>"},
  };
  for (const Case& c : cases) {
    test::HttpCaptureServer capture;
    capture.setBody(c.body, "application/xml");
    S3Plugin plugin(
        s3Config(capture.url().toString(QUrl::RemovePath | QUrl::StripTrailingSlash) + "/media",
                 "AKID"),
        "secret");
    // The first case does list a.mkv, yet the browse must fail and not return a folder that may
    // lack files.
    const PluginException e = pluginError(plugin.browse(
        BrowseRequest{std::nullopt, std::nullopt, 0, 10}, CallContext::forInstance(kId)));
    EXPECT_EQ(e.code(), "networkUnavailable") << c.name;
    EXPECT_EQ(e.message(), "The S3 listing was cut short by the server.") << c.name;
    test::run(plugin.dispose());
  }
}

}  // namespace
}  // namespace cdl::sources
