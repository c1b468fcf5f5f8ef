/*
 * Runs the artwork service against real sockets and real files and checks what ends up in its
 * cache directory. The service's own HTTP client is pointed at a loopback proxy, which tunnels to
 * a local TLS server whose certificate names the image host, so requests keep their production
 * addresses. The fixture builds these in dependency order, and each test then registers its
 * answers, makes a service and runs its coroutines to the end. Holding the proxy freezes loads in
 * flight, which gives the lease, job table and dispose tests a fixed state to act on. The media
 * tests swap in scripted, real, absent or fake processing.
 */
#include "capabilities/artwork/artwork_service.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "capabilities/artwork/artwork_media.h"
#include "data/metadata/artwork_cache_index.h"
#include "data/net/http_client.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The lambda runs on the first call alone, so the authority is made and trusted once for the
// process and every test's server is signed by the same one. It is never deleted and so stays
// valid for anything that still refers to it at exit.
const test::TestCa& artworkTestCa() {
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa({QStringLiteral("image.tmdb.org")});
    made->trustInThisProcess();
    return made;
  }();
  return *ca;
}

// An HTTP CONNECT proxy on loopback that tunnels every target to one upstream port, so the
// client keeps addressing the real image host on port 443. While held, tunnels wait unanswered.
class ArtworkTestProxy : public QObject {
 public:
  explicit ArtworkTestProxy(quint16 upstream) : upstream_(upstream) {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; `port()`
    // reports the choice.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several pending clients, so the queue is emptied
      // each time. Reparenting makes the proxy own the sockets, and since nothing deletes them
      // earlier, their addresses stay unique as keys of the hash and the set below.
      while (QTcpSocket* client = server_.nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onRequest(client); });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  const QList<QByteArray>& targets() const { return targets_; }
  void hold() { holding_ = true; }
  int held() const { return static_cast<int>(held_.size()); }
  void release() {
    holding_ = false;
    // The list is copied and cleared first, so `held()` is 0 again before the tunnels open. Its
    // entries are QPointers, which read null once their socket is destroyed, hence the check in
    // the loop.
    const auto waiting = held_;
    held_.clear();
    for (QTcpSocket* client : waiting) {
      if (client) open(client);
    }
  }

 private:
  void onRequest(QTcpSocket* client) {
    // This slot stays connected after the tunnel is set up and runs before the forwarding slot
    // that `open` adds. Without the return it would read the client's TLS bytes itself and the
    // upstream would never see them.
    if (tunnels_.contains(client)) return;
    QByteArray& buffer = buffers_[client];
    buffer += client->readAll();
    // A request may arrive in pieces, so the bytes are gathered per client until the blank line
    // that ends the header; an incomplete one waits for the next readyRead.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    // The target is the second word of the first line: "CONNECT image.tmdb.org:443 HTTP/1.1" is
    // recorded as "image.tmdb.org:443". `buffer` refers into the hash, so it must be read before
    // the entry is removed.
    targets_.append(buffer.left(buffer.indexOf("\r\n")).split(' ').value(1));
    buffers_.remove(client);
    tunnels_.insert(client);
    if (holding_) {
      held_.append(client);
    } else {
      open(client);
    }
  }
  void open(QTcpSocket* client) {
    // The tunnel is joined in both directions, and each lambda has the opposite socket as its
    // context object, so Qt drops the connection when either end is destroyed. The client is told
    // 200 only when the upstream is connected, since it starts its TLS handshake on that answer.
    auto* upstream = new QTcpSocket(this);
    connect(upstream, &QTcpSocket::connected, client,
            [client] { client->write("HTTP/1.1 200 Connection established\r\n\r\n"); });
    connect(upstream, &QTcpSocket::readyRead, client,
            [client, upstream] { client->write(upstream->readAll()); });
    connect(client, &QTcpSocket::readyRead, upstream,
            [client, upstream] { upstream->write(client->readAll()); });
    // Bytes that came in together with the close are passed on first, and disconnectFromHost sends
    // what is still queued before it closes. A body that ends by closing the connection would
    // otherwise lose its tail.
    connect(upstream, &QTcpSocket::disconnected, client, [client, upstream] {
      client->write(upstream->readAll());
      client->disconnectFromHost();
    });
    connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
    upstream->connectToHost(QHostAddress::LocalHost, upstream_);
  }

  QTcpServer server_;
  quint16 upstream_;
  bool holding_ = false;
  QList<QByteArray> targets_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QSet<QTcpSocket*> tunnels_;
  QList<QPointer<QTcpSocket>> held_;
};

QByteArray artworkImageBytes(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // A format for which Qt has no writer leaves the bytes empty instead of failing here, so a test
  // that depends on a plugin format has to check the result, as the WebP test does.
  image.save(&buffer, format);
  return bytes;
}

QByteArray artworkPng(int width, int height, QColor color = Qt::red) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(color);
  return artworkImageBytes(image, "png");
}

test::FakeResponse artworkResponse(QByteArray body, QByteArray type = "image/png") {
  test::FakeResponse response;
  response.headers.append({"Content-Type", type});
  response.body = std::move(body);
  return response;
}

ArtworkDescriptor artworkRemote(const QString& address, const QString& type = "poster",
                                std::optional<QString> language = std::nullopt) {
  ArtworkDescriptor descriptor;
  // The address doubles as the id, so descriptors of different addresses have different ids and
  // the logo tests can tell by id which candidate was picked.
  descriptor.id = address;
  descriptor.type = type;
  descriptor.remote = QUrl(address);
  descriptor.language = std::move(language);
  return descriptor;
}

QString artworkImageAddress(const QString& name) {
  return QStringLiteral("https://image.tmdb.org/t/p/original/") + name;
}

// A free coroutine with a by-value parameter keeps the string in its own frame. A capturing lambda
// that was itself the coroutine would read its captures from the lambda object, which may be gone
// when the coroutine resumes.
QCoro::Task<QString> artworkCacheParentAt(QString parent) { co_return parent; }

// Gives the failure as a pair of error code and message, so one comparison checks both. The task
// is consumed, so a caller that holds it in a variable has to move it in.
std::pair<QString, QString> artworkFailure(QCoro::Task<QString> task) {
  return test::pluginFailure([&] { test::run(std::move(task)); });
}

// Awaits the lease's future and not a new load, so it can be asked after `release()` and for
// several leases of one job.
std::pair<QString, QString> artworkLeaseFailure(const ArtworkLoad& lease) {
  return test::pluginFailure([&] { test::run(lease.file()); });
}

// Media processing that converts by writing a copy of a chosen size.
class ScriptedArtworkMedia : public ArtworkMedia {
 public:
  qint64 copySize = 10;
  // With this set, `writeWebpPreview` deletes the download and then reports a failed conversion.
  // The service falls back to the JPEG, finds it gone, and so the failure shows up in the
  // publication step.
  bool dropInput = false;  // loses the JPEG before it can be published
  int conversions = 0;
  QCoro::Task<QByteArray> videoCover(SourceManager*, ResourceRef) override {
    throw MediaException(MediaErrorCode::unavailable);
    // Never reached, but a co_return makes the function a coroutine. The exception is then stored
    // in the task and thrown where it is awaited, not out of the call itself.
    co_return QByteArray();
  }
  QCoro::Task<bool> hasEncoder(QString name) override { co_return name == "libwebp"; }
  QCoro::Task<std::optional<qint64>> writeWebpPreview(QString input, QString output) override {
    ++conversions;
    if (dropInput) {
      QFile::remove(input);
      throw MediaException(MediaErrorCode::nativeFailure);
    }
    QFile file(output);
    file.open(QIODevice::WriteOnly);
    // The copy is filler and not a WebP image; the tests that use this class care about its
    // length, which is also what the method returns.
    file.write(QByteArray(copySize, 'w'));
    co_return copySize;
  }
};

class ArtworkServiceTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    ASSERT_TRUE(artworkTestCa().error().isEmpty()) << artworkTestCa().error().toStdString();
    // The server needs the authority to be without error and the proxy needs the server's port, so
    // the order of these steps matters. The handler looks images up when a request comes in, so a
    // test may call `serve` after making its service. A path nobody registered is answered with
    // 404.
    host_ = std::make_unique<test::FakeHttpsServer>(artworkTestCa());
    ASSERT_TRUE(host_->listen(0));
    host_->setHandler([this](const test::FakeRequest& request) {
      auto found = images_.find(request.path);
      return found != images_.end() ? found->second : test::FakeResponse::json("{}", 404);
    });
    proxy_ = std::make_unique<ArtworkTestProxy>(host_->port());
    sources_ = manager(false);
  }

  // The caller holds the service in a local of the test body, so it is destroyed before the
  // fixture's `sources_`, as the service requires. Two services made in one test share the same
  // cache directory.
  std::unique_ptr<ArtworkService> service(ArtworkServiceOptions options = {}) {
    const QString parent = dir_.path() + "/cache";
    options.cacheParent = [parent] { return artworkCacheParentAt(parent); };
    auto made = std::make_unique<ArtworkService>(sources_.get(), std::move(options));
    // The proxy must be in place before the first load. With an HTTP proxy Qt asks for a CONNECT
    // tunnel for https addresses, so the URL, the host name check and port 443 remain those of the
    // real image host.
    made->httpClient()->manager()->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_->port()));
    return made;
  }
  QString cacheDir() const { return dir_.path() + "/cache/artwork"; }
  void serve(const QString& name, test::FakeResponse response) {
    // The key is the path part of `artworkImageAddress`: "a.png" is stored as
    // "/t/p/original/a.png". Serving a name again replaces its answer.
    images_["/t/p/original/" + name.toUtf8()] = std::move(response);
  }
  // Counts requests that got through TLS to the server, whereas the proxy's `targets()` counts
  // tunnels asked for, even if no request follows.
  int imageRequests() const { return static_cast<int>(host_->requests().size()); }
  QStringList cacheFiles() const {
    // Hidden files are listed too, so a leftover with a dot name would fail the tests that expect
    // an exact list. A directory that does not exist gives an empty list.
    return QDir(cacheDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }

  std::unique_ptr<test::FakeHttpsServer> host_;
  std::unique_ptr<ArtworkTestProxy> proxy_;
  std::unique_ptr<SourceManager> sources_;
  std::map<QByteArray, test::FakeResponse> images_;
};

TEST_F(ArtworkServiceTest, ARemoteImageIsCachedUnderItsKeyAndServedFromTheCacheAfter) {
  const QByteArray png = artworkPng(40, 60);
  serve("poster.png", artworkResponse(png));
  auto artwork = service();
  const ArtworkDescriptor poster = artworkRemote(artworkImageAddress("poster.png"));

  const QString file = test::run(artwork->load(poster));
  EXPECT_EQ(file, QDir(cacheDir()).filePath(artwork->cacheKey(poster)));
  QFile cached(file);
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), png);
  EXPECT_EQ(cacheFiles(), QStringList{artwork->cacheKey(poster)});  // no temporary left
  EXPECT_EQ(proxy_->targets(), QList<QByteArray>{"image.tmdb.org:443"});
  EXPECT_EQ(artwork->cachedFile(poster).value_or(""), file);
  // `cacheBytes` adds up every file under the directory, so the sum equals the PNG's length only
  // if nothing else, such as bookkeeping, is stored beside it.
  EXPECT_EQ(test::run(artwork->cacheBytes()), png.size());

  ArtworkLoad again = artwork->acquire(poster);
  EXPECT_EQ(test::run(again.file()), file);
  again.release();
  // The second lease was answered from the disk, so the count is still 1, and the job has left the
  // table.
  EXPECT_EQ(imageRequests(), 1);
  EXPECT_EQ(artwork->jobCount(), 0);

  // A lease on a file the caller found in the cache is finished at once and starts no load.
  ArtworkLoad found = artwork->acquireCached(poster, artwork->cacheKey(poster), file);
  EXPECT_EQ(artwork->jobCount(), 0);
  ASSERT_TRUE(found.future().isFinished());
  EXPECT_EQ(found.future().result(), file);
  found.release();
}

TEST_F(ArtworkServiceTest, WebpImagesAreSizedFromTheirHeaderToo) {
  QImage small(10, 10, QImage::Format_ARGB32);
  small.fill(Qt::cyan);
  // The width is one over `kLargestDimension` (12000), while the area of 12001 x 10 = 120,010
  // pixels is far below `kLargestArea`. The refusal therefore comes from the side length read out
  // of the WebP header.
  QImage wide(12001, 10, QImage::Format_ARGB32);
  wide.fill(Qt::cyan);
  const QByteArray smallWebp = artworkImageBytes(small, "webp");
  ASSERT_TRUE(smallWebp.startsWith("RIFF")) << "no WebP image plugin";
  serve("small.webp", artworkResponse(smallWebp, "image/webp"));
  serve("wide.webp", artworkResponse(artworkImageBytes(wide, "webp"), "image/webp"));
  auto artwork = service();
  QFile cached(test::run(artwork->load(artworkRemote(artworkImageAddress("small.webp")))));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), smallWebp);
  EXPECT_EQ(artworkFailure(artwork->load(artworkRemote(artworkImageAddress("wide.webp")))),
            std::make_pair(QStringLiteral("quotaExceeded"),
                           QStringLiteral("The decoded image is too large")));
}

TEST_F(ArtworkServiceTest, AddressesOutsideTheImageHostAreRefusedWithoutARequest) {
  serve("a.png", artworkResponse(artworkPng(4, 4)));
  auto artwork = service();
  // Each address departs from an allowed one in one part: port, query, user with password, user
  // alone, scheme, fragment, another host, and a host that merely begins with the right name. The
  // last one catches a check by prefix instead of by equality.
  for (const QString& address :
       {QStringLiteral("https://image.tmdb.org:8443/t/p/original/a.png"),
        QStringLiteral("https://image.tmdb.org/t/p/original/a.png?size=2"),
        QStringLiteral("https://user:pw@image.tmdb.org/t/p/original/a.png"),
        QStringLiteral("https://user@image.tmdb.org/t/p/original/a.png"),
        QStringLiteral("http://image.tmdb.org/t/p/original/a.png"),
        QStringLiteral("https://image.tmdb.org/t/p/original/a.png#x"),
        QStringLiteral("https://images.example.com/t/p/original/a.png"),
        QStringLiteral("https://image.tmdb.org.example.com/t/p/original/a.png")}) {
    // A person's photo passes the same check as a poster.
    for (const QString& type : {QStringLiteral("poster"), QStringLiteral("profile")}) {
      EXPECT_EQ(artworkFailure(artwork->load(artworkRemote(address, type))),
                std::make_pair(QStringLiteral("permissionDenied"),
                               QStringLiteral("The image address is not authorized")))
          << address.toStdString();
    }
  }
  // A descriptor with neither a remote address nor a source has nowhere to load from and is
  // refused with the same code.
  ArtworkDescriptor nowhere;
  nowhere.id = "nothing";
  EXPECT_EQ(artworkFailure(artwork->load(nowhere)).first, "permissionDenied");
  // An empty target list is the stronger check: the proxy would record even a connection attempt
  // that failed before any request was sent.
  EXPECT_TRUE(proxy_->targets().isEmpty());
  EXPECT_EQ(imageRequests(), 0);
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(ArtworkServiceTest, RefusedResponsesAndImagesLeaveNothingInTheCache) {
  // 7000 x 6000 is 42,000,000 pixels, over the area limit of 40,000,000 although both sides are
  // under 12000, so this tries the area rule alone. One bit per pixel keeps the image small in
  // memory, and its uniform content compresses to a PNG well under the byte limit.
  QImage huge(7000, 6000, QImage::Format_Mono);
  huge.fill(0);
  // It goes on well past the limit. Qt's HTTP reader, with its read buffer full, sometimes drops
  // the last record of a body that the server ends by closing, and then never finishes the
  // reply: a body one byte over the limit would then wait for the deadline.
  test::FakeResponse grows = artworkResponse(QByteArray(32 << 20, 'x'));
  // Without a stated length the size is known only while the body is read, so this load has to be
  // stopped midway and fails with quotaExceeded. The 32 MiB body is well past the 20 MiB limit.
  grows.closeDelimited = true;
  // One byte more than `kLargestImageBytes`. The length is stated in the header here, so the
  // answer is refused as invalidArtwork, with the same message as a wrong type or status.
  test::FakeResponse declared = artworkResponse(QByteArray(20971521, 'x'));
  struct Case {
    const char* name;
    test::FakeResponse response;
    QString code;
    QString message;
  };
  // The messages tell the stages apart: "Invalid image type or size" comes from the answer's
  // status and headers, the others from the body. The "html" case is labelled image/png by
  // `artworkResponse`, so its refusal must come from looking at the bytes themselves.
  const std::vector<Case> cases = {
      {"gif",
       artworkResponse(artworkImageBytes(QImage(4, 4, QImage::Format_RGB32), "gif"), "image/gif"),
       "invalidArtwork", "Invalid image type or size"},
      {"redirect", test::FakeResponse::redirect(artworkImageAddress("a.png").toUtf8()),
       "invalidArtwork", "Invalid image type or size"},
      {"missing", test::FakeResponse::json("{}", 404), "invalidArtwork",
       "Invalid image type or size"},
      {"declared", declared, "invalidArtwork", "Invalid image type or size"},
      {"grows", grows, "quotaExceeded", "Image too large"},
      {"empty", artworkResponse(QByteArray()), "invalidArtwork", "The image is empty or too large"},
      {"html", artworkResponse("<html>not an image</html>"), "invalidArtwork",
       "Unsupported image content type"},
      {"wide", artworkResponse(artworkPng(12001, 10)), "quotaExceeded",
       "The decoded image is too large"},
      {"area", artworkResponse(artworkImageBytes(huge, "png")), "quotaExceeded",
       "The decoded image is too large"},
  };
  // Limits, not time, are tried here: 20 MiB through TLS on a loaded machine can take longer than
  // the usual deadline.
  ArtworkServiceOptions patient;
  patient.fetchDeadline = std::chrono::minutes(5);
  auto artwork = service(std::move(patient));
  for (const Case& c : cases) {
    serve(c.name, c.response);
    EXPECT_EQ(artworkFailure(artwork->load(artworkRemote(artworkImageAddress(c.name)))),
              std::make_pair(c.code, c.message))
        << c.name;
  }
  EXPECT_EQ(imageRequests(), static_cast<int>(cases.size()));  // a redirect is never followed
  EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(' ').toStdString();
}

TEST_F(ArtworkServiceTest, LeasesShareOneLoadAndTheLastReleaseCancelsItUnlessPinned) {
  serve("a.png", artworkResponse(artworkPng(8, 8)));
  serve("b.png", artworkResponse(artworkPng(9, 9)));
  auto artwork = service();
  // With the tunnel held the load cannot finish, so the joins and releases below all meet a job
  // that is under way.
  proxy_->hold();
  const ArtworkDescriptor a = artworkRemote(artworkImageAddress("a.png"));
  ArtworkLoad first = artwork->acquire(a);
  ArtworkLoad second = artwork->acquire(a);
  // A load of the key under way is joined, whatever file the caller thought it had.
  ArtworkLoad joined = artwork->acquireCached(a, artwork->cacheKey(a), cacheDir() + "/gone");
  EXPECT_EQ(artwork->jobCount(), 1);
  EXPECT_FALSE(joined.future().isFinished());
  joined.release();
  // Waits until the request is really in flight, so that the last release has a connection to cut
  // and not merely a queued job to drop.
  ASSERT_TRUE(test::waitUntil([&] { return proxy_->held() == 1; }));
  first.release();
  first.release();  // a second call gives back nothing more
  // The job had three leases; `joined` gave back one and `first` one, which leaves one. If the
  // repeated release had counted, the number would have reached 0 and this future would already be
  // finished as cancelled.
  EXPECT_FALSE(second.future().isFinished());
  second.release();
  const auto cancelled =
      std::make_pair(QStringLiteral("cancelled"), QStringLiteral("Image loading was cancelled"));
  EXPECT_EQ(artworkLeaseFailure(first), cancelled);
  EXPECT_EQ(artworkLeaseFailure(second), cancelled);
  EXPECT_EQ(artwork->jobCount(), 0);

  // A load asked for by `load` outlives the leases of the screens.
  const ArtworkDescriptor b = artworkRemote(artworkImageAddress("b.png"));
  ArtworkLoad screen = artwork->acquire(b);
  // QCoro tasks start running when they are called, so the job is joined and pinned here, before
  // the lease is released on the next line. In the other order the job would have been cancelled.
  QCoro::Task<QString> runner = artwork->load(b);
  screen.release();
  proxy_->release();
  const QString file = test::run(std::move(runner));
  EXPECT_TRUE(QFileInfo(file).isFile());
  // A released lease keeps its future, so it still yields the file when the load lives on.
  EXPECT_EQ(test::run(screen.file()), file);
  EXPECT_FALSE(QFile::exists(QDir(cacheDir()).filePath(artwork->cacheKey(a))));
}

TEST_F(ArtworkServiceTest, AFullJobTablePreemptsAnUnleasedWaitingJobOrRefusesTheNew) {
  auto artwork = service();
  proxy_->hold();
  std::vector<QCoro::Task<QString>> pinned;
  // The table holds 66 jobs: p0 and p1 occupy the 2 active slots and p2 to p65 the 64 waiting
  // places. These jobs are pinned but have no lease, which is what makes the waiting ones
  // replaceable.
  for (int i = 0; i < ArtworkService::kJobTableSize; ++i) {
    const QString name = QString("p%1.png").arg(i);
    serve(name, artworkResponse(artworkPng(3, 3 + i)));
    pinned.push_back(artwork->load(artworkRemote(artworkImageAddress(name))));
  }
  // A job counts as active or waiting only after its preparation, which runs asynchronously, so
  // both counts are awaited before the table is treated as full.
  ASSERT_TRUE(test::waitUntil([&] {
    return artwork->activeCount() == 2 && artwork->waitingCount() == ArtworkService::kWaitingJobs;
  }));
  const auto busy = std::make_pair(QStringLiteral("busy"),
                                   QStringLiteral("Wait for the image to finish loading"));
  serve("new.png", artworkResponse(artworkPng(5, 5)));
  const ArtworkDescriptor fresh = artworkRemote(artworkImageAddress("new.png"));
  // `load` takes no lease, so it may not push out another job and is refused while the table is
  // full.
  EXPECT_EQ(artworkFailure(artwork->load(fresh)), busy);

  // The oldest waiting job without a lease (the third one made) gives way to a screen's lease.
  ArtworkLoad lease = artwork->acquire(fresh);
  EXPECT_EQ(artworkFailure(std::move(pinned[2])), busy);
  // The new job took the place of p2 one for one, so the size is still 66.
  EXPECT_EQ(artwork->jobCount(), ArtworkService::kJobTableSize);

  // With every waiting job leased, a new lease is refused instead.
  std::vector<ArtworkLoad> leases;
  // p3 to p65 are 63 waiting jobs; with the job of `fresh` all 64 waiting ones now have a lease
  // and none may be replaced. These calls join existing jobs, so they need no room in the table.
  for (int i = 3; i < ArtworkService::kJobTableSize; ++i) {
    leases.push_back(
        artwork->acquire(artworkRemote(artworkImageAddress(QString("p%1.png").arg(i)))));
  }
  serve("late.png", artworkResponse(artworkPng(6, 6)));
  ArtworkLoad late = artwork->acquire(artworkRemote(artworkImageAddress("late.png")));
  EXPECT_EQ(artworkLeaseFailure(late), busy);
  late.release();  // a failed lease gives back nothing

  // The leased job is taken before older unleased ones once a slot frees.
  proxy_->release();
  const QString freshFile = test::run(lease.file());
  EXPECT_TRUE(QFileInfo(freshFile).isFile());
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    // The task of p2 was consumed above when it failed as busy.
    if (i == 2) continue;
    EXPECT_TRUE(QFileInfo(test::run(std::move(pinned[i]))).isFile()) << i;
  }
  // The leases taken above have not been released yet, so a finished load leaves the table without
  // waiting for them.
  EXPECT_EQ(artwork->jobCount(), 0);
}

TEST_F(ArtworkServiceTest, DisposeCutsLoadsAndRefusesNewOnes) {
  serve("a.png", artworkResponse(artworkPng(8, 8)));
  auto artwork = service();
  proxy_->hold();
  QCoro::Task<QString> loading = artwork->load(artworkRemote(artworkImageAddress("a.png")));
  ASSERT_TRUE(test::waitUntil([&] { return proxy_->held() == 1; }));
  artwork->dispose();
  const auto cancelled =
      std::make_pair(QStringLiteral("cancelled"), QStringLiteral("Image loading was cancelled"));
  EXPECT_EQ(artworkFailure(std::move(loading)), cancelled);
  // After `dispose`, `acquire` still returns a lease and does not throw; the lease's future
  // carries the error.
  EXPECT_EQ(artworkLeaseFailure(artwork->acquire(artworkRemote(artworkImageAddress("a.png")))),
            cancelled);
  proxy_->release();
  // The futures fail at once, but the slot is given back only when the load's coroutine has
  // unwound, so the count has to be awaited before the directory is checked.
  ASSERT_TRUE(test::waitUntil([&] { return artwork->activeCount() == 0; }));
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(ArtworkServiceTest, AJpegIsReplacedByASmallerWebpCopyOnly) {
  QImage photo(64, 64, QImage::Format_RGB32);
  photo.fill(Qt::blue);
  const QByteArray jpeg = artworkImageBytes(photo, "jpeg");
  serve("small.jpg", artworkResponse(jpeg, "image/jpeg"));
  serve("large.jpg", artworkResponse(jpeg, "image/jpeg"));
  auto media = std::make_shared<ScriptedArtworkMedia>();
  auto artwork = service({.media = media});

  // The copy of 10 bytes is shorter than the JPEG and takes its place. Then the copy is one byte
  // longer than the JPEG, the nearest size at which the original must be kept.
  media->copySize = 10;
  QFile smaller(test::run(artwork->load(artworkRemote(artworkImageAddress("small.jpg")))));
  ASSERT_TRUE(smaller.open(QIODevice::ReadOnly));
  EXPECT_EQ(smaller.readAll(), QByteArray(10, 'w'));

  media->copySize = jpeg.size() + 1;
  QFile larger(test::run(artwork->load(artworkRemote(artworkImageAddress("large.jpg")))));
  ASSERT_TRUE(larger.open(QIODevice::ReadOnly));
  EXPECT_EQ(larger.readAll(), jpeg);
  // The same bytes are served under two addresses and are converted twice: results belong to the
  // address's key, not to the content.
  EXPECT_EQ(media->conversions, 2);
  EXPECT_EQ(cacheFiles().size(), 2);  // both copies removed
}

TEST_F(ArtworkServiceTest, APublicationWhoseFileIsGoneFailsTheLoad) {
  QImage photo(16, 16, QImage::Format_RGB32);
  photo.fill(Qt::green);
  serve("gone.jpg", artworkResponse(artworkImageBytes(photo, "jpeg"), "image/jpeg"));
  auto media = std::make_shared<ScriptedArtworkMedia>();
  media->dropInput = true;
  auto artwork = service({.media = media});
  const auto failure =
      artworkFailure(artwork->load(artworkRemote(artworkImageAddress("gone.jpg"))));
  // The conversion error itself does not reach the caller, since a failed copy is tolerated; what
  // fails the load is publishing a JPEG that no longer exists.
  EXPECT_EQ(failure.first, "busy");
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(ArtworkServiceTest, AFileInsideASourceIsCachedUnderItsRevisionsKey) {
  QImage photo(30, 20, QImage::Format_RGB32);
  photo.fill(Qt::yellow);
  const QByteArray jpeg = artworkImageBytes(photo, "jpeg");
  QDir().mkpath(folder() + "/Film");
  QFile side(folder() + "/Film/poster.jpg");
  ASSERT_TRUE(side.open(QIODevice::WriteOnly));
  side.write(jpeg);
  side.close();
  // The source has to be saved first, because the descriptor names it by its id "lib" and the
  // service opens the file through the source manager.
  test::run(sources_->save(local("lib"), QString()));
  auto artwork = service();
  ArtworkDescriptor poster;
  poster.id = "nfo:poster";
  poster.type = "poster";
  poster.source = ResourceRef{"lib", folder() + "/Film/poster.jpg"};
  QFile cached(test::run(artwork->load(poster)));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_EQ(cached.readAll(), jpeg);
  EXPECT_EQ(imageRequests(), 0);

  // A saved change of the source gives its images new keys.
  const QString before = artwork->cacheKey(poster);
  // Nothing changes on the disk; saving the configuration alone gives the source a new revision,
  // which is part of the key. The old cached file is therefore no longer found under the new key.
  SourceConfig changed = sources_->configs().first();
  changed.name = "Renamed";
  test::run(sources_->save(changed, QString()));
  EXPECT_NE(artwork->cacheKey(poster), before);
  EXPECT_FALSE(artwork->cachedFile(poster));
  // Keys asked again follow every part of the descriptor they hash, under the same id.
  const QString renamed = artwork->cacheKey(poster);
  // The copy keeps the id "nfo:poster". The service remembers worked-out keys by id, so a lookup
  // that compared the id alone would hand back the key of `poster` here.
  ArtworkDescriptor other = poster;
  other.source = ResourceRef{"lib", folder() + "/Film/other.jpg"};
  EXPECT_NE(artwork->cacheKey(other), renamed);
  other.source.reset();
  other.remote = QUrl("https://image.tmdb.org/t/p/original/a.jpg");
  const QString remote = artwork->cacheKey(other);
  other.remote = QUrl("https://image.tmdb.org/t/p/original/b.jpg");
  EXPECT_NE(artwork->cacheKey(other), remote);
  // The entry remembered for this id now belongs to the remote address, so the key is worked out
  // anew and must come out the same as before.
  EXPECT_EQ(artwork->cacheKey(poster), renamed);
  // Empty revisions give the same key as the service's own revisions, so the state of the sources
  // has no part in the key of a purely remote image.
  EXPECT_EQ(ArtworkCacheIndex::key(other, {}), artwork->cacheKey(other));
}

TEST_F(ArtworkServiceTest, VideoCoversWithoutTheMediaLibraryFailAsUnavailable) {
  auto artwork = service();
  ArtworkDescriptor cover;
  cover.id = "video-cover-one-fifth:film";
  cover.type = "poster";
  // No source was saved in this test, yet the error is that of media processing, so the missing
  // library is noticed before the source is opened.
  cover.source = ResourceRef{"lib", "/Films/Film.mkv"};
  std::exception_ptr error;
  try {
    test::run(artwork->load(cover));
  } catch (const MediaException& e) {
    EXPECT_EQ(e.code(), MediaErrorCode::unavailable);
    error = std::current_exception();
  }
  EXPECT_TRUE(error);
}

TEST_F(ArtworkServiceTest, ClearAndTrimKeepRetainedImagesAndRefuseWhileLoading) {
  serve("a.png", artworkResponse(artworkPng(8, 8)));
  const ArtworkDescriptor kept = artworkRemote(artworkImageAddress("kept.png"));
  const ArtworkDescriptor old = artworkRemote(artworkImageAddress("old.png"));
  auto artwork = service({.retainedArtwork = [kept] { return QList<ArtworkDescriptor>{kept}; }});
  test::run(artwork->cacheBytes());  // resolves the directory
  QDir().mkpath(cacheDir());
  // Sparse files: over the 256 MB quota without writing it.
  for (const auto& [descriptor, megabytes] : {std::pair{kept, 300}, std::pair{old, 10}}) {
    QFile file(QDir(cacheDir()).filePath(artwork->cacheKey(descriptor)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 300 MB and 10 MB together are over the quota. Dropping the unretained file still leaves 300
    // MB, and `trim` has to accept that without an error.
    ASSERT_TRUE(file.resize(qint64(megabytes) * 1048576));
  }
  test::run(artwork->trim());  // only the retained file is left, still over the quota
  EXPECT_TRUE(artwork->cachedFile(kept));
  EXPECT_FALSE(artwork->cachedFile(old));

  // Retaining an image protects it from trimming, not from clearing: the kept file goes as well.
  test::run(artwork->clear());
  EXPECT_FALSE(artwork->cachedFile(kept));
  EXPECT_EQ(test::run(artwork->cacheBytes()), 0);

  proxy_->hold();
  // The job is in the table as soon as `acquire` returns, so `clear` meets it without any waiting
  // here. The refused clear does not disturb the load, which completes once the tunnel opens.
  ArtworkLoad loading = artwork->acquire(artworkRemote(artworkImageAddress("a.png")));
  EXPECT_EQ(test::pluginFailure([&] { test::run(artwork->clear()); }),
            std::make_pair(QStringLiteral("conflict"),
                           QStringLiteral("Wait for the image to finish loading")));
  proxy_->release();
  EXPECT_TRUE(QFileInfo(test::run(loading.file())).isFile());
  loading.release();
}

// A service that trims must know the locked images: given the library's path it keeps them when
// the limit goes down; given nothing it evicts them like any other.
TEST_F(ArtworkServiceTest, LoweringTheLimitKeepsLockedImagesOfTheLibrary) {
  test::run(sources_->load());
  const ArtworkDescriptor locked = artworkRemote(artworkImageAddress("locked.png"));
  const ArtworkDescriptor other = artworkRemote(artworkImageAddress("other.png"));
  const QString library = dir_.path() + "/locks.sqlite3";
  // The descriptor is stored as JSON text inside an SQL literal, so its single quotes are doubled.
  // The final 1 marks the row as locked.
  test::sqlite3Cli(library,
                   "CREATE TABLE artwork_selections(media_id TEXT,type TEXT,descriptor TEXT,"
                   "locked INTEGER);INSERT INTO artwork_selections VALUES ('m','poster','" +
                       dumpJson(locked.toJson()).replace("'", "''") + "',1)");
  auto keeping = service({.retainedLibraryPath = library});
  auto forgetting = service();
  // `cachedFile` gives null until the cache directory is known. Asking for the size resolves it in
  // both services, so a null further down really means that the file was removed.
  test::run(keeping->cacheBytes());
  test::run(forgetting->cacheBytes());
  const auto fill = [&] {
    QDir().mkpath(cacheDir());
    int age = 0;
    for (const ArtworkDescriptor& descriptor : {locked, other}) {  // the locked one is older
      QFile file(QDir(cacheDir()).filePath(keeping->cacheKey(descriptor)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      ASSERT_TRUE(file.resize(100 * 1048576));
      // The time is set after the resize, which would otherwise move it to now. The locked file
      // gets 1,600,000,000 and the other one second more, so eviction by age alone would take the
      // locked one first.
      file.setFileTime(QDateTime::fromSecsSinceEpoch(1'600'000'000 + age++),
                       QFileDevice::FileModificationTime);
    }
  };
  fill();
  // Two files of 100 MiB exceed a quota of 128 MB and one fits, so each trim has to remove exactly
  // one; which one it is shows whether the service knew of the lock.
  test::run(sources_->setArtworkCacheQuotaMb(128));
  test::run(keeping->trim());
  EXPECT_TRUE(keeping->cachedFile(locked));
  EXPECT_FALSE(keeping->cachedFile(other));

  test::run(keeping->clear());
  fill();
  test::run(forgetting->trim());
  // Without the library path the older file goes, which here is the locked one, and trimming stops
  // because the remaining 100 MiB fit.
  EXPECT_FALSE(forgetting->cachedFile(locked));
  EXPECT_TRUE(forgetting->cachedFile(other));
}

TEST(ArtworkLogos, OrderFollowsTheLanguageThenNoneThenEnglish) {
  // The poster must drop out since its type is not "logo", and the French logo appears only when
  // French is asked for.
  const QList<ArtworkDescriptor> logos = {
      artworkRemote("en", "logo", "en"), artworkRemote("none", "logo"),
      artworkRemote("zh", "logo", "zh-CN"), artworkRemote("fr", "logo", "fr"),
      artworkRemote("poster", "poster")};
  const auto ids = [](const QList<ArtworkDescriptor>& list) {
    QStringList out;
    for (const auto& d : list) out << d.id;
    return out;
  };
  // The tag is compared by its language part: "zh-Hans" matches a logo marked "zh-CN", and "FR_ca"
  // matches "fr" despite the case and the underscore. For "en-US" the English logo is already
  // first and is not repeated at the end. An empty language has no logos of its own, so the list
  // starts with the language-less one.
  EXPECT_EQ(ids(ArtworkService::orderedLogos(logos, "zh-Hans")), (QStringList{"zh", "none", "en"}));
  EXPECT_EQ(ids(ArtworkService::orderedLogos(logos, "en-US")), (QStringList{"en", "none"}));
  EXPECT_EQ(ids(ArtworkService::orderedLogos(logos, "FR_ca")), (QStringList{"fr", "none", "en"}));
  EXPECT_EQ(ids(ArtworkService::orderedLogos(logos, "")), (QStringList{"none", "en"}));
}

TEST_F(ArtworkServiceTest, LogosWithOpaqueEdgesArePassedOver) {
  QImage framed(20, 10, QImage::Format_ARGB32);
  framed.fill(Qt::transparent);
  // White fills x 2 to 17 and y 2 to 7 of the 20 x 10 image, which leaves a transparent border two
  // pixels wide. This is the candidate that should win.
  for (int y = 2; y < 8; ++y) {
    for (int x = 2; x < 18; ++x) framed.setPixelColor(x, y, Qt::white);
  }
  QImage photo(20, 10, QImage::Format_RGB32);
  photo.fill(Qt::white);
  serve("boxed.png", artworkResponse(artworkPng(20, 10, Qt::white)));
  serve("photo.jpg", artworkResponse(artworkImageBytes(photo, "jpeg"), "image/jpeg"));
  serve("clear.png", artworkResponse(artworkImageBytes(framed, "png")));
  // An image one pixel wide has no edges to judge by, so although it is fully opaque it is
  // reported as having none.
  serve("thin.png", artworkResponse(artworkPng(1, 10, Qt::white)));
  auto artwork = service();
  const auto boxed = artworkRemote(artworkImageAddress("boxed.png"), "logo");
  const auto jpeg = artworkRemote(artworkImageAddress("photo.jpg"), "logo");
  const auto clear = artworkRemote(artworkImageAddress("clear.png"), "logo");
  const auto thin = artworkRemote(artworkImageAddress("thin.png"), "logo");
  const auto missing = artworkRemote(artworkImageAddress("missing.png"), "logo");

  // Verdicts live as long as the process, so this holds only while no other test has judged these
  // addresses. New logo tests need image names of their own.
  EXPECT_FALSE(artwork->cachedLogo({boxed, clear}));  // nothing known yet
  // The candidate that answers 404 is skipped and does not fail the search. `thin` as the fallback
  // turns an empty result into a wrong id and not into an access to an empty optional.
  EXPECT_EQ(test::run(artwork->resolveLogo({missing, boxed, jpeg, clear})).value_or(thin).id,
            clear.id);
  EXPECT_TRUE(test::run(artwork->hasOpaqueEdges(boxed)));
  EXPECT_TRUE(test::run(artwork->hasOpaqueEdges(jpeg)));
  EXPECT_FALSE(test::run(artwork->hasOpaqueEdges(thin)));
  const std::optional<CachedLogo> known = artwork->cachedLogo({boxed, jpeg, clear});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->descriptor.value_or(thin).id, clear.id);
  EXPECT_EQ(known->file.value_or(""), artwork->cachedFile(clear).value_or("none"));
  // An engaged result with two nulls means that every candidate is known to be unusable, unlike
  // the disengaged one above, which means that a verdict is still missing.
  const std::optional<CachedLogo> none = artwork->cachedLogo({boxed, jpeg});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->file);
  EXPECT_FALSE(none->descriptor);

  // Verdicts are shared by every service of the process: no second download.
  const int requests = imageRequests();
  auto other = service();
  EXPECT_EQ(test::run(other->resolveLogo({boxed, clear})).value_or(thin).id, clear.id);
  EXPECT_EQ(imageRequests(), requests);
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

// The mean absolute difference of two same-sized images, per channel (0..255).
double artworkMeanDifference(const QImage& a, const QImage& b) {
  // Both images are brought to one format and size so that pixels can be compared in pairs. If the
  // red of every pixel differs by 6 and nothing else does, the result is 6 / 3 = 2. An empty first
  // image would give 0 / 0, so callers check for a null image first.
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32).scaled(x.size());
  double total = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row);
      const QRgb q = y.pixel(column, row);
      total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
               std::abs(qBlue(p) - qBlue(q));
    }
  }
  return total / (3.0 * x.width() * x.height());
}

QString artworkFfmpeg(const QStringList& arguments) {
  QByteArray log;
  // On success the result is empty and on failure it is the program's error text, so comparing it
  // with "" prints the reason. "-nostdin" keeps ffmpeg from reading the terminal and "-y" lets it
  // overwrite a file without asking.
  const int code = test::runProgram(
      "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments,
      &log);
  return code == 0 ? QString() : QString::fromUtf8(log);
}

bool artworkIsWebp(const QByteArray& bytes) {
  // A WebP file starts with "RIFF", then four bytes of length, then "WEBP" at offset 8, so at
  // least 12 bytes are needed to recognize one.
  return bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP";
}

TEST_F(ArtworkServiceTest, TheMediaLibraryCoversVideosWithTheirFrameAtAFifthAndShrinksJpegs) {
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  ASSERT_TRUE(processor.available());
  processor.setPollInterval(std::chrono::milliseconds(20));
  const QString temporary = dir_.path() + "/tmp";
  QDir().mkpath(temporary);
  // Sends the temporary files of this process into a directory of the test, where leftovers can be
  // looked for. The variable applies to the whole process, so it is removed again at the end.
  qputenv("TMPDIR", temporary.toUtf8());
  const QString clip = folder() + "/Film.mp4";
  // The clip lasts 60 seconds, so the frame at a fifth is the one at 12 seconds. The moving test
  // pattern makes frames at different times differ, which the comparison below relies on.
  ASSERT_EQ(
      artworkFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=60", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50", clip}),
      "");
  // Cuts the frame at a given second with the ffmpeg program itself, as an independent reference,
  // and stores it as WebP too so that both sides carry a similar compression loss.
  auto reference = [&](const char* at) {
    const QString path = dir_.path() + "/frame-" + at + ".webp";
    EXPECT_EQ(artworkFfmpeg({"-ss", at, "-i", clip, "-frames:v", "1", "-c:v", "libwebp", "-quality",
                             "75", path}),
              "");
    return QImage(path);
  };
  test::run(sources_->save(local("lib"), QString()));
  auto artwork = service({.media = libraryArtworkMediaOver(&processor)});
  ArtworkDescriptor cover;
  cover.id = "video-cover-one-fifth:film";
  cover.type = "poster";
  cover.source = ResourceRef{"lib", clip};
  QFile cached(test::run(artwork->load(cover)));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  const QByteArray bytes = cached.readAll();
  EXPECT_TRUE(artworkIsWebp(bytes));
  const QImage frame = QImage::fromData(bytes);
  ASSERT_FALSE(frame.isNull());
  EXPECT_EQ(frame.size(), QSize(320, 240));
  const double atTwelve = artworkMeanDifference(frame, reference("12"));
  // Both pictures are lossy, so an exact match cannot be expected; a mean of 3 of 255 levels per
  // channel is allowed.
  EXPECT_LE(atTwelve, 3.0);
  EXPECT_GT(artworkMeanDifference(frame, reference("30")),
            atTwelve);  // the check can tell frames apart
  EXPECT_TRUE(
      QDir(temporary).entryList({"cdl_cover_*"}, QDir::AllEntries | QDir::Hidden).isEmpty());

  // A large photo shrinks as WebP; the copy is cached under the JPEG's key.
  QImage photo(1280, 720, QImage::Format_RGB32);
  for (int y = 0; y < photo.height(); ++y)
    for (int x = 0; x < photo.width(); ++x)
      photo.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  // Quality 98 makes the JPEG large, so that the WebP copy has room to be smaller and is chosen.
  photo.save(&buffer, "JPEG", 98);
  serve("photo.jpg", artworkResponse(jpeg, "image/jpeg"));
  QFile poster(test::run(artwork->load(artworkRemote(artworkImageAddress("photo.jpg")))));
  ASSERT_TRUE(poster.open(QIODevice::ReadOnly));
  const QByteArray posterBytes = poster.readAll();
  EXPECT_TRUE(artworkIsWebp(posterBytes));
  EXPECT_LT(posterBytes.size(), jpeg.size());
  qunsetenv("TMPDIR");
}

TEST_F(ArtworkServiceTest, WithoutTheMediaLibraryCoversAreUnavailableAndJpegsKept) {
  QTemporaryDir nowhere = test::makeTempDir();
  // The path names a file in an empty directory. Making the processor succeeds all the same, and
  // the missing library shows only when it is used.
  MediaProcessor missing(nowhere.filePath("cinderlux_ffmpeg.so"));
  test::run(sources_->save(local("lib"), QString()));
  auto artwork = service({.media = libraryArtworkMediaOver(&missing)});
  ArtworkDescriptor cover;
  cover.id = "video-cover-one-fifth:film";
  cover.type = "poster";
  cover.source = ResourceRef{"lib", folder() + "/Film.mp4"};
  std::optional<MediaErrorCode> code;
  try {
    test::run(artwork->load(cover));
  } catch (const MediaException& e) {
    code = e.code();
  }
  EXPECT_EQ(code, MediaErrorCode::unavailable);
  QImage photo(64, 64, QImage::Format_RGB32);
  photo.fill(Qt::red);
  const QByteArray jpeg = artworkImageBytes(photo, "jpeg");
  serve("kept.jpg", artworkResponse(jpeg, "image/jpeg"));
  QFile kept(test::run(artwork->load(artworkRemote(artworkImageAddress("kept.jpg")))));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  // Conversion is optional and a cover is not: the same missing library fails the cover but leaves
  // the JPEG to be cached byte for byte.
  EXPECT_EQ(kept.readAll(), jpeg);
}

// A photo that the media library shrinks as WebP when it may.
QByteArray artworkLargeJpeg() {
  // The same picture at the same quality is shown to shrink by the test with the real library, so
  // a test that finds it unchanged knows that no copy was used, not that the copy was merely
  // larger.
  QImage photo(1280, 720, QImage::Format_RGB32);
  for (int y = 0; y < photo.height(); ++y)
    for (int x = 0; x < photo.width(); ++x)
      photo.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  photo.save(&buffer, "JPEG", 98);
  return jpeg;
}

// With "media.ffmpeg" switched off the real library is never asked: a video that it could cover
// fails "unavailable", a JPEG it could shrink is kept as it came, and no job is queued.
TEST_F(ArtworkServiceTest, WithTheMediaSwitchOffCoversAreUnavailableJpegsKeptAndNoJobRuns) {
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  // The library must be usable here, otherwise the cover would be unavailable for another reason
  // and the switch would not be tested.
  ASSERT_TRUE(processor.available());
  processor.setPollInterval(std::chrono::milliseconds(20));
  const QString clip = folder() + "/Film.mp4";
  ASSERT_EQ(artworkFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=5", "-c:v",
                           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip}),
            "");
  test::run(sources_->save(local("lib"), QString()));
  sources_->switches().setSwitchedOffForTesting({QStringLiteral("media.ffmpeg")});
  // The line about a queued job is a debug message. Without this rule it might not be written at
  // all, and an empty capture would prove nothing.
  QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.media.debug=true"));
  test::startLogCapture({QStringLiteral("Media job queued for")});
  auto artwork = service({.media = libraryArtworkMediaOver(&processor)});
  ArtworkDescriptor cover;
  cover.id = "video-cover-one-fifth:film";
  cover.type = "poster";
  cover.source = ResourceRef{"lib", clip};
  std::optional<MediaErrorCode> code;
  try {
    test::run(artwork->load(cover));
  } catch (const MediaException& e) {
    code = e.code();
  }
  EXPECT_EQ(code, MediaErrorCode::unavailable);
  const QByteArray jpeg = artworkLargeJpeg();
  serve("photo.jpg", artworkResponse(jpeg, "image/jpeg"));
  QFile kept(test::run(artwork->load(artworkRemote(artworkImageAddress("photo.jpg")))));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), jpeg);
  // The lines are taken before the capture stops, and the filter rules, which apply to the whole
  // process, are reset before the check.
  const QStringList jobs = test::takeLogLines();
  test::stopLogCapture();
  QLoggingCategory::setFilterRules(QString());
  EXPECT_TRUE(jobs.isEmpty()) << jobs.join('\n').toStdString();
}

// A probe answer of the library that breaks the probe rules fails the WebP copy like any media
// failure: the JPEG is kept.
TEST_F(ArtworkServiceTest, AMalformedProbeAnswerKeepsTheJpeg) {
  const QString fake = QStringLiteral(CDL_BINARY_DIR "/tests/fake_cinderlux_ffmpeg.so");
  // The loader keeps one copy of a library per process, so what is set through this handle is also
  // what the processor meets when it opens the same path.
  void* library = dlopen(fake.toUtf8().constData(), RTLD_NOW);
  ASSERT_TRUE(library) << dlerror();
  auto setProbe =
      reinterpret_cast<void (*)(int, const char*)>(dlsym(library, "fake_media_set_probe"));
  auto setCapabilities =
      reinterpret_cast<void (*)(const char*)>(dlsym(library, "fake_media_set_capabilities"));
  ASSERT_TRUE(setProbe && setCapabilities);
  // The encoder and the muxer for WebP have to be announced, so that the conversion is attempted
  // and gets as far as the probe.
  setCapabilities(R"({"abi":1,"ffmpeg":"fake","encoders":["libwebp"],"muxers":["webp"]})");
  // The stream's index is a text where a number belongs, while the JSON itself is valid; the
  // answer is therefore refused by the probe rules and not by the parser.
  setProbe(0, R"({"streams":[{"index":"first","type":"video","codec":"mjpeg"}]})");
  MediaProcessor processor(fake);
  auto artwork = service({.media = libraryArtworkMediaOver(&processor)});
  const QByteArray jpeg = artworkLargeJpeg();
  serve("odd.jpg", artworkResponse(jpeg, "image/jpeg"));
  QFile kept(test::run(artwork->load(artworkRemote(artworkImageAddress("odd.jpg")))));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), jpeg);
  // The library stays loaded and keeps its settings, so a well-formed answer is put back for
  // whatever uses it later in this process.
  setProbe(0, R"({"container":"fake","duration_us":0,"streams":[]})");
}

}  // namespace
}  // namespace cdl
