#include "capabilities/assistant/tools/web/safe_http.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/support/fake_https_server.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// libcurl is opened by the first fetch, not by making a reader (the assistant makes one at
// every start, on the window's thread).
TEST(SafeHttpLibrary, MakingAReaderOpensNoLibcurl) {
  // RTLD_NOLOAD gives a handle only when the library is already mapped, and a handle adds a
  // reference that dlclose must drop. If it is mapped before the reader exists, the later check
  // could not tell who loaded it.
  if (void* mapped = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(mapped);
    GTEST_SKIP() << "this test program maps libcurl itself";
  }
  SafeHttp http;
  void* mapped = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(mapped, nullptr);
  if (mapped) dlclose(mapped);
}

TEST(SafeHttpAddresses, PublicOnlyWhereTheInternetIs) {
  const QList<std::pair<const char*, bool>> cases{
      {"127.0.0.1", false},     {"::1", false},          {"::ffff:192.168.1.1", false},
      {"64:ff9b::a00:1", false}, {"100.100.1.1", false}, {"198.19.0.1", false},
      {"fd00::1", false},       {"fe80::1", false},      {"fec0::1", false},
      {"2001:db8::1", false},   {"0.0.0.0", false},      {"::", false},
      {"169.254.1.1", false},   {"224.0.0.1", false},    {"ff02::1", false},
      {"255.255.255.255", false}, {"172.16.0.1", false}, {"192.0.0.8", false},
      {"100.128.0.1", true},    {"198.20.0.1", true},    {"192.0.2.1", true},
      {"172.32.0.1", true},     {"2a00:1450::1", true},  {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true}, {"203.0.113.7", true}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(SafeHttp::isPublic(QHostAddress(QString::fromLatin1(text))), expected) << text;
  // A null address, such as one from text that did not parse, must be refused too.
  EXPECT_FALSE(SafeHttp::isPublic(QHostAddress()));
}

TEST(SafeHttpAddresses, DecodesByTheCharsetParameterOnly) {
  // Without a charset the bytes are read as UTF-8, so the pair C3 A9 becomes one character.
  EXPECT_EQ(SafeHttp::decode("caf\xc3\xa9", std::nullopt), QStringLiteral("café"));
  // Charset names match in any letter case and with spaces around them. US-ASCII is read like
  // Latin-1, so the byte E9 still gives é and not a replacement character.
  for (const char* latin : {"ISO-8859-1", " iso-8859-1 ", "Latin1", "US-ASCII"})
    EXPECT_EQ(SafeHttp::decode("caf\xe9", QString::fromLatin1(latin)), QStringLiteral("café"));
  // In windows-1252 these bytes are curly quotes, but the charset is not honoured. Read as UTF-8,
  // each is a lone continuation byte and becomes U+FFFD.
  EXPECT_EQ(SafeHttp::decode("\x93hi\x94", QStringLiteral("windows-1252")),
            QStringLiteral("\uFFFDhi\uFFFD"));
}

// A raw HTTP server on 127.0.0.1 for the answers nginx will not give: a head that never comes,
// a body without end, exact headers.
class RawServer : public QObject {
 public:
  // In every mode the server first reads a whole request head; the mode then decides whether it
  // sends fixed bytes, nothing, or a body that goes on until the client leaves.
  enum class Mode { answer, stall, endless };
  RawServer() {
    // No port is given, so the system picks a free one; port() tells which.
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // Takes every pending connection, so none is left waiting for a later signal.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
        // Counts connections that ended, from either side, which lets a test see that the client
        // hung up. The socket is in the middle of its own signal here, so its deletion is put off.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
          ++closed;
          socket->deleteLater();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  Mode mode = Mode::answer;
  // Sent exactly as set, so it must hold the status line, the headers and the blank line as well
  // as the body.
  QByteArray answer;
  QList<QByteArray> heads;
  int connections = 0;
  int closed = 0;
  qint64 sent = 0;

 private:
  void onRead(QTcpSocket* socket) {
    // TCP may deliver a head in pieces, so bytes are gathered for each socket until the blank line
    // arrives.
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    heads.append(buffer.left(end));
    buffer.clear();
    // The connection stays open without a byte of answer, so only the client's own time limit can
    // end the wait.
    if (mode == Mode::stall) return;
    if (mode == Mode::answer) {
      socket->write(answer);
      // Closes only after the queued bytes have been written, so the answer is not cut short.
      socket->disconnectFromHost();
      return;
    }
    // With no Content-Length the body ends only when the connection closes, so the client cannot
    // tell its size beforehand.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
      // Tops up only when less than 64 KiB is queued, which keeps memory bounded with a slow
      // client, and stops once the client has gone.
      if (socket->bytesToWrite() < 65536 && socket->state() == QAbstractSocket::ConnectedState) {
        socket->write(QByteArray(65536, 'x'));
        sent += 65536;
      }
    });
    socket->write(QByteArray(65536, 'x'));
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
};

// Everything that opens a socket runs inside a network namespace of its own (only loopback
// exists there), so nothing can leave by mistake.
class SafeHttpInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must stay first, before any server or socket is made. A skip in SetUp also keeps the test
    // body from running.
    if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside SafeHttpNetwork.*";
    // A missing nginx fails the test and does not skip it, so lost coverage is noticed.
    ASSERT_TRUE(test::NginxServer::unavailableReason().isEmpty());
    root_ = test::makeTempDir();
    writeFile("index.html", "<p>hello</p>");
    // Notes each name looked up. A name without an entry gives an empty list, not an exception.
    http_.setResolverForTests([this](const QString& host, std::chrono::milliseconds) {
      asked.append(host);
      return answers.value(host);
    });
    // Runs after the address check, so it sees the pinned public address and port. A target no
    // test has routed is reported as a failure; one that is routed is noted in connected and led
    // to loopback.
    http_.setTranslationForTests([this](const QHostAddress& address, quint16 port) {
      const auto key = std::make_pair(address.toString(), port);
      if (!targets.contains(key)) {
        ADD_FAILURE() << "unexpected connection to " << address.toString().toStdString() << ":"
                      << port;
        return std::make_pair(address, port);
      }
      connected.append(address.toString() + ':' + QString::number(port));
      return std::make_pair(QHostAddress(QHostAddress::LocalHost), targets.value(key));
    });
    answers.insert(QStringLiteral("site.test"), {QHostAddress(QStringLiteral("203.0.113.7"))});
  }

  // ASSERT_TRUE returns from this helper only, not from the calling test, though the test is still
  // marked as failed.
  void writeFile(const QString& name, const QByteArray& data) {
    QFile file(root_.path() + '/' + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
  }
  // A second route for the same public port replaces the first, so a test can put another server
  // behind the same URL.
  void route(quint16 publicPort, quint16 loopbackPort) {
    targets.insert({QStringLiteral("203.0.113.7"), publicPort}, loopbackPort);
  }
  // Runs the coroutine to its end and lets a WebException through to the caller.
  WebResponse fetch(const QString& url, std::function<bool()> active = {}) {
    return test::run(http_.request(QUrl(url), std::move(active)));
  }
  // Gives the error code of a fetch that should fail. A fetch that succeeds gives "(fetched)",
  // which matches no code, so the comparison shows what happened.
  QString failure(const QString& url, std::function<bool()> active = {}) {
    try {
      fetch(url, std::move(active));
    } catch (const WebException& e) {
      return e.code();
    }
    return QStringLiteral("(fetched)");
  }
  // Serves root_ behind port 80 of site.test; the result lets the caller stop with ASSERT_TRUE.
  bool startNginx(test::NginxServer& nginx, const QString& locations = {}) {
    if (!nginx.start(root_.path(), locations)) {
      ADD_FAILURE() << nginx.error().toStdString();
      return false;
    }
    route(80, nginx.port());
    return true;
  }

  QTemporaryDir root_;
  SafeHttp http_;
  QHash<QString, QList<QHostAddress>> answers;
  QHash<std::pair<QString, quint16>, quint16> targets;
  QStringList asked;
  // Routed connections in order, as "address:port" from before the translation.
  QStringList connected;
};

TEST_F(SafeHttpInside, ConnectsOnlyToCheckedPinnedAddresses) {
  test::HttpCaptureServer capture;
  capture.setBody("<p>hi</p>", "text/html");
  route(80, quint16(capture.url().port()));
  const WebResponse page = fetch(QStringLiteral("http://site.test/a?b=1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, QStringLiteral("<p>hi</p>"));
  EXPECT_EQ(page.url, QUrl(QStringLiteral("http://site.test/a?b=1")));
  ASSERT_EQ(capture.requests().size(), 1);
  const test::CapturedRequest& request = capture.requests().first();
  // Pinning must not leak into the request: the Host header keeps the name from the URL, with
  // neither the address nor the loopback port.
  EXPECT_EQ(request.headers.value("host"), QByteArray("site.test"));
  EXPECT_EQ(request.headers.value("accept"),
            QByteArray("text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5"));
  EXPECT_TRUE(request.headers.value("user-agent").startsWith("Mozilla/5.0"));
  EXPECT_EQ(connected, QStringList{QStringLiteral("203.0.113.7:80")});

  // One private answer among public ones blocks the name; no socket is opened.
  answers.insert(QStringLiteral("mixed.test"), {QHostAddress(QStringLiteral("203.0.113.7")),
                                                QHostAddress(QStringLiteral("10.0.0.5"))});
  EXPECT_EQ(failure(QStringLiteral("http://mixed.test/")), QStringLiteral("blockedAddress"));
  // The resolver answers this name with an empty list, which the fetcher must itself turn into
  // "dnsFailed".
  EXPECT_EQ(failure(QStringLiteral("http://nowhere.test/")), QStringLiteral("dnsFailed"));
  // Literals are checked like answers, without a lookup.
  const QString port = QString::number(capture.url().port());
  // The capture server really listens on this port, so a request that slipped past the check would
  // show up in the count below.
  EXPECT_EQ(failure("http://127.0.0.1:" + port + "/"), QStringLiteral("blockedAddress"));
  EXPECT_EQ(failure("http://[::1]:" + port + "/"), QStringLiteral("blockedAddress"));
  EXPECT_EQ(failure(QStringLiteral("http://192.168.1.1/")), QStringLiteral("blockedAddress"));
  // These are a foreign scheme, a user name and password in the URL, a missing host and a local
  // file.
  for (const char* url : {"ftp://site.test/", "http://user:pw@site.test/", "http:///path",
                          "file:///etc/passwd"})
    EXPECT_EQ(failure(QString::fromLatin1(url)), QStringLiteral("unsupportedUrl")) << url;
  // Both counts still stand at one from the first fetch: the refusals came before any connection.
  EXPECT_EQ(capture.requests().size(), 1);
  EXPECT_EQ(connected.size(), 1);
  EXPECT_FALSE(asked.contains(QStringLiteral("127.0.0.1")));
}

TEST_F(SafeHttpInside, FollowsRedirectsThroughTheSameCheck) {
  test::HttpCaptureServer loopbackTarget;
  // Relative Location headers, as a site behind a proxy sends them.
  QString locations = QStringLiteral("absolute_redirect off;\n");
  // Builds a chain from /r1 to /r7. Starting at /r2 takes five redirects, exactly the default
  // limit; starting at /r1 takes six.
  for (int i = 1; i <= 6; ++i)
    locations += QStringLiteral("location = /r%1 { return 302 /r%2; }\n").arg(i).arg(i + 1);
  locations += QStringLiteral("location = /r7 { return 200 'landed'; }\n");
  locations += QStringLiteral("location = /loop { return 301 /loop2; }\n"
                              "location = /loop2 { return 301 /loop; }\n");
  // Points straight at a loopback server, so the check has to stop the second hop and not just the
  // first request.
  locations += QStringLiteral("location = /away { return 302 %1; }\n")
                   .arg(loopbackTarget.url().toString());
  test::NginxServer nginx;
  ASSERT_TRUE(startNginx(nginx, locations));

  const WebResponse five = fetch(QStringLiteral("http://site.test/r2"));
  EXPECT_EQ(five.body, QStringLiteral("landed"));
  // The response carries the address of the last page, with the relative Location resolved against
  // the site.
  EXPECT_EQ(five.url, QUrl(QStringLiteral("http://site.test/r7")));
  EXPECT_EQ(failure(QStringLiteral("http://site.test/r1")), QStringLiteral("tooManyRedirects"));
  EXPECT_EQ(failure(QStringLiteral("http://site.test/loop")), QStringLiteral("tooManyRedirects"));
  EXPECT_EQ(failure(QStringLiteral("http://site.test/away")), QStringLiteral("blockedAddress"));
  EXPECT_TRUE(loopbackTarget.requests().isEmpty());
  for (const QString& hop : connected) EXPECT_EQ(hop, QStringLiteral("203.0.113.7:80"));
}

TEST_F(SafeHttpInside, VerifiesTlsAgainstTheHostName) {
  test::TestCa siteCa({QStringLiteral("site.test")});
  test::TestCa otherCa({QStringLiteral("other.test")});
  ASSERT_TRUE(siteCa.error().isEmpty()) << siteCa.error().toStdString();
  ASSERT_TRUE(otherCa.error().isEmpty()) << otherCa.error().toStdString();
  // Both authorities are trusted, so only the name can fail.
  QFile both(root_.path() + QStringLiteral("/cas.pem"));
  ASSERT_TRUE(both.open(QIODevice::WriteOnly));
  for (const QString& file : {siteCa.caFile(), otherCa.caFile()}) {
    QFile ca(file);
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    both.write(ca.readAll());
  }
  both.close();
  http_.setCaFileForTests(both.fileName());

  test::NginxServer site;
  site.useTls(QStringLiteral("127.0.0.1"), quint16(test::freeLoopbackPort()),
              siteCa.serverCertificateFile(), siteCa.serverKeyFile());
  ASSERT_TRUE(site.start(root_.path())) << site.error().toStdString();
  route(443, site.port());
  // The connection goes to an address, yet the certificate names site.test, so success shows that
  // the name in the URL is what gets verified.
  EXPECT_EQ(fetch(QStringLiteral("https://site.test/index.html")).body,
            QStringLiteral("<p>hello</p>"));

  test::NginxServer other;
  other.useTls(QStringLiteral("127.0.0.1"), quint16(test::freeLoopbackPort()),
               otherCa.serverCertificateFile(), otherCa.serverKeyFile());
  ASSERT_TRUE(other.start(root_.path())) << other.error().toStdString();
  // The same URL now reaches a server whose certificate is for other.test. Its authority is
  // trusted, so the mismatched name is the reason left to refuse it.
  route(443, other.port());
  EXPECT_EQ(failure(QStringLiteral("https://site.test/index.html")), QStringLiteral("tlsFailed"));
}

TEST_F(SafeHttpInside, IgnoresProxySettings) {
  test::HttpCaptureServer proxy;
  test::NginxServer nginx;
  ASSERT_TRUE(startNginx(nginx));
  const QByteArray proxyUrl = proxy.url().toString().toLatin1();
  // HTTP_PROXY in capitals is left out because curl does not read it.
  const QList<QByteArray> names{"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                "all_proxy"};
  for (const QByteArray& name : names) qputenv(name.constData(), proxyUrl);
  const WebResponse page = fetch(QStringLiteral("http://site.test/index.html"));
  // The environment belongs to the whole process, so it is cleared before later tests run.
  for (const QByteArray& name : names) qunsetenv(name.constData());
  EXPECT_EQ(page.body, QStringLiteral("<p>hello</p>"));
  EXPECT_TRUE(proxy.requests().isEmpty());
}

TEST_F(SafeHttpInside, BoundsTheBody) {
  // The default limit is 3145728 bytes. One file fits exactly and the other is one byte over; the
  // longer one is cut to the limit, not refused. The letters are ASCII, so characters and bytes
  // count the same.
  writeFile("exact.txt", QByteArray(3145728, 'a'));
  writeFile("over.txt", QByteArray(3145729, 'b'));
  test::NginxServer nginx;
  ASSERT_TRUE(startNginx(nginx));
  EXPECT_EQ(fetch(QStringLiteral("http://site.test/exact.txt")).body.size(), 3145728);
  EXPECT_EQ(fetch(QStringLiteral("http://site.test/over.txt")).body.size(), 3145728);
  const WebResponse notFound = fetch(QStringLiteral("http://site.test/nothing-here"));
  // An HTTP error status is a normal response, not an exception.
  EXPECT_EQ(notFound.status, 404);

  // The activity check turns false mid-body.
  int chunks = 0;
  // The check allows two chunks and refuses the third. A count of exactly three shows that it is
  // not asked again after saying no.
  EXPECT_EQ(failure(QStringLiteral("http://site.test/exact.txt"), [&] { return ++chunks < 3; }),
            QStringLiteral("cancelled"));
  EXPECT_EQ(chunks, 3);

  RawServer endless;
  endless.mode = RawServer::Mode::endless;
  route(80, endless.port());
  EXPECT_EQ(fetch(QStringLiteral("http://site.test/")).body.size(), 3145728);
  // Reaching the limit must also end the transfer. The server learns of the hang-up only through
  // its event loop, hence the wait.
  EXPECT_TRUE(test::waitUntil([&] { return endless.closed == 1; }));
}

TEST_F(SafeHttpInside, ReadsCharsetsAndTimesOut) {
  RawServer raw;
  route(80, raw.port());
  // The length is five because é takes two bytes in UTF-8.
  raw.answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ncaf\xc3\xa9";
  const WebResponse untyped = fetch(QStringLiteral("http://site.test/"));
  EXPECT_FALSE(untyped.contentType.has_value());
  EXPECT_EQ(untyped.body, QStringLiteral("café"));
  // The parameter name has a capital and the value is quoted; both must be understood, while
  // contentType keeps the header text unchanged.
  raw.answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; Charset=\"ISO-8859-1\"\r\n"
      "Content-Length: 4\r\n\r\ncaf\xe9";
  const WebResponse latin = fetch(QStringLiteral("http://site.test/"));
  EXPECT_EQ(latin.body, QStringLiteral("café"));
  EXPECT_EQ(latin.contentType, QStringLiteral("text/plain; Charset=\"ISO-8859-1\""));
  raw.answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\n"
      "Content-Length: 4\r\n\r\n\x93hi\x94";
  EXPECT_EQ(fetch(QStringLiteral("http://site.test/")).body, QStringLiteral("\uFFFDhi\uFFFD"));

  SafeHttpSettings quick;
  quick.timeout = std::chrono::seconds(1);
  // Settings are fixed when a reader is made, so the short limit needs a new one, with its own
  // resolver and translation.
  SafeHttp impatient(quick);
  impatient.setResolverForTests(
      [](const QString&, std::chrono::milliseconds) {
        return QList<QHostAddress>{QHostAddress(QStringLiteral("203.0.113.7"))};
      });
  const quint16 rawPort = raw.port();
  impatient.setTranslationForTests([rawPort](const QHostAddress&, quint16) {
    return std::make_pair(QHostAddress(QHostAddress::LocalHost), rawPort);
  });
  raw.mode = RawServer::Mode::stall;
  QString code;
  try {
    test::run(impatient.request(QUrl(QStringLiteral("http://site.test/")), {}));
  } catch (const WebException& e) {
    code = e.code();
  }
  // If nothing was thrown, code is still empty and the comparison fails.
  EXPECT_EQ(code, QStringLiteral("timeout"));
}

TEST(SafeHttpNetwork, RunsInAPrivateNetwork) {
  // Inside the namespace this test must not start another run of itself.
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace(QStringLiteral("SafeHttpInside.*"), &out);
  EXPECT_EQ(code, 0) << out.constData();
  EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.constData();
  // Skipped tests also end with exit code 0, so the output is searched for them; otherwise a run
  // that tested nothing would pass.
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.constData();
}

}  // namespace
}  // namespace cdl::assistant
