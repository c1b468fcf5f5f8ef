/*
 * Drives a WebPlaybackService with real HTTP requests on port 8090, backed by a fake catalog whose
 * counters show which streams were opened and released. The usual path is start, pair for a
 * cookie, post a playback for a session id, then ask for that session's media or report its
 * progress. Time moves when a test advances the fixture's clock, and idle or lapsed state is
 * cleared when it calls sweep(). Gates in the catalog hold a request half way, so that a test can
 * stop, unshare or overtake it at a known point. A small upstream server plays the far side for
 * relayed streams.
 */
#include "capabilities/web_playback/web_playback_service.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include "core/async/await_future.h"
#include "tests/support/fake_web_catalog.h"
#include "tests/support/noise_bytes.h"
#include "tests/support/private_lan.h"
#include "tests/support/test_support.h"
#include "tests/support/web_client.h"

namespace cdl {
namespace {

using test::WebReply;

// Compared whole with the response header, so a change to the service's policy, even in spacing or
// order, has to be made here too.
constexpr const char* kWebCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; media-src 'self'; img-src 'self' "
    "blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

using test::awaitGate;
using test::FakeWebCatalog;

// The far side of a gateway stream: a 1000-byte film served by ranges, a redirect, and a body
// that gives one chunk and then waits until its reader goes away.
struct WebUpstream {
  QByteArray film = test::noiseBytes(1000);
  QList<QByteArray> ranges;  // the Range header of each request, empty when none
  // Set when a second chunk is asked for, which tells the test that the first one was taken and
  // the transfer is under way.
  bool endlessWaiting = false;
  bool endlessCancelled = false;
};

// Gives 4096 bytes on the first read and suspends the second on a gate. cancel() opens the gate,
// so the suspended read resumes and returns an empty array instead of hanging for good.
class WebEndlessBody : public net::HttpBody {
 public:
  explicit WebEndlessBody(std::shared_ptr<WebUpstream> state) : state_(std::move(state)) {
    gate_->start();
  }
  QCoro::Task<QByteArray> read(qint64) override {
    QByteArray chunk;
    if (!sent_) {
      sent_ = true;
      chunk = QByteArray(4096, 'e');
      co_return chunk;
    }
    state_->endlessWaiting = true;
    QCoro::Task<void> waiting = awaitGate(gate_->future());
    co_await std::move(waiting);
    co_return chunk;
  }
  void cancel() override {
    state_->endlessCancelled = true;
    // The check lets cancel() be called more than once, with the gate finished a single time.
    if (!gate_->future().isFinished()) gate_->finish();
  }

 private:
  std::shared_ptr<WebUpstream> state_;
  std::shared_ptr<QPromise<void>> gate_ = std::make_shared<QPromise<void>>();
  bool sent_ = false;
};

// Tells requests apart by path alone: /moved redirects to /film, /endless never completes by
// itself, and any other path serves the film. The state is taken by value so that the coroutine
// and the body it makes share ownership of it.
QCoro::Task<net::HttpResponse> answerWebUpstream(std::shared_ptr<WebUpstream> state,
                                                 net::HttpRequest request) {
  // Recorded before the path is looked at, so redirected and endless requests add an entry as
  // well.
  state->ranges << request.header("range").value_or(QByteArray());
  const QByteArray path = request.rawPath();
  if (path == "/moved") {
    net::HttpResponse moved = net::HttpResponse::empty(302);
    moved.setHeader("Location", "/film");
    co_return moved;
  }
  if (path == "/endless") {
    net::HttpResponse endless;
    endless.setHeader("Content-Type", "application/octet-stream");
    endless.body = std::make_shared<WebEndlessBody>(state);
    co_return endless;
  }
  // The local copy shares its bytes with the state's film, and the lambda holds it without needing
  // the state.
  const QByteArray film = state->film;
  net::HttpResponse out =
      net::rangedResponse(request, film.size(), "application/octet-stream",
                          [film](net::HttpResponse& r, net::ByteRange range) {
                            // range.last is inclusive, hence the + 1: bytes 100 to 199 become
                            // mid(100, 100).
                            r.content = film.mid(range.first, range.last - range.first + 1);
                          });
  co_return out;
}

// Holds one catalog and one service per test. The helpers build on each other: pairDevice() needs
// a started service, and startSession() needs the cookie that pairDevice() returns.
class WebPlaybackServiceTest : public ::testing::Test {
 protected:
  // Folder fs1 is shared and fs2 is not, so m1 and m2 can be played while m3 is refused until a
  // test shares fs2. The service is not made here, which leaves a test free to change limits and
  // files before start().
  void SetUp() override {
    catalog_ = std::make_shared<FakeWebCatalog>();
    catalog_->stored = {"fs1"};
    addFile("m1", "fs1", "Movie.2019.mkv", QByteArray(1000, 'a'));
    addFile("m2", "fs1", "Empty.mp4", QByteArray());
    addFile("m3", "fs2", "Other.webm", QByteArray(10, 'b'));
  }
  void TearDown() override {
    // The service reads clock_ through a callback that holds the fixture, so it is shut down
    // before the fixture's members go. The pointer is null in a test that made no service.
    if (service_) waitFor(service_->shutdown());
  }
  void addFile(const QString& id, const QString& scope, const QString& name,
               const QByteArray& bytes) {
    catalog_->addFile(dir_.path(), id, scope, name, bytes);
  }
  static void waitFor(QCoro::Task<void> task) { test::run(std::move(task)); }
  // Starts the service on the address; the clock and the sweep are the test's.
  void start(const QString& address = QStringLiteral("127.0.0.1")) {
    WebPlaybackService::Options options;
    options.now = [this] { return clock_.load(); };
    options.sweepPeriod = std::chrono::milliseconds(0);
    options.openLimit = openLimit_;
    options.upstreamLimit = upstreamLimit_;
    service_ = std::make_unique<WebPlaybackService>(catalog_, options);
    waitFor(service_->start(address));
    // No port is set in the options, so this has to match the service's default. The same text
    // serves as the URL's authority and as the Host header, which the service compares.
    host_ = address + QStringLiteral(":8090");
  }
  QString url(const QString& path) const { return QStringLiteral("http://") + host_ + path; }
  // With json set, adds the two headers that a pairing post is refused without: 403 when
  // X-Cinderlux is missing, 400 when the content type is.
  QStringList headers(const QStringList& extra = {}, bool json = true) const {
    QStringList out{QStringLiteral("Host: ") + host_};
    if (json)
      out << "Content-Type: application/json"
          << "X-Cinderlux: 1";
    return out + extra;
  }
  // An empty cookie sends no Cookie header at all, which is how the tests act as an unpaired
  // device. `from` is the client address to send from.
  WebReply post(const QString& path, const QByteArray& body, const QString& cookie = {},
                const QString& from = {}) {
    QStringList extra;
    if (!cookie.isEmpty()) extra << QStringLiteral("Cookie: cdl_web=") + cookie;
    return test::webFetch("POST", url(path), headers(extra), body, from);
  }
  // Leaves out the JSON headers, so it also shows that plain reads do not need them.
  WebReply get(const QString& path, const QString& cookie = {}, const QStringList& more = {},
               const QString& method = QStringLiteral("GET")) {
    QStringList extra = more;
    if (!cookie.isEmpty()) extra << QStringLiteral("Cookie: cdl_web=") + cookie;
    return test::webFetch(method, url(path), headers(extra, false), {}, QString());
  }
  // Reads the code at the moment of the call, so a body built before refreshPairingCode() carries
  // the old one. Without a current code it sends an empty string.
  QByteArray pairBody(const QString& device = QStringLiteral("Phone")) const {
    return QByteArray::fromStdString(Json{
        {"code", service_->pairingCode().value_or(QString()).toStdString()},
        {"device", device.toStdString()}}.dump());
  }
  // Pairs from the address and gives the device token.
  QString pairDevice(const QString& from = {}, const QString& name = QStringLiteral("Phone")) {
    service_->refreshPairingCode();  // the test's clock may have passed the code's validity
    const WebReply reply = post("/api/pair", pairBody(name), {}, from);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QRegularExpression token("cdl_web=([0-9a-f]{64});");
    const auto match = token.match(QString::fromLatin1(reply.header("set-cookie")));
    return match.hasMatch() ? match.captured(1) : QString();
  }
  // Ends the session the same device had before, so earlier media paths of that cookie stop
  // working once this returns.
  QString startSession(const QString& cookie, const QString& id, const QString& from = {}) {
    const WebReply reply =
        post("/api/playback", QByteArray::fromStdString(Json{{"id", id.toStdString()}}.dump()),
             cookie, from);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return QString::fromStdString(reply.json().value("id", std::string()));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<FakeWebCatalog> catalog_;
  std::unique_ptr<WebPlaybackService> service_;
  std::atomic<qint64> clock_ = 1'000'000'000;  // the server's threads read it too
  // Long enough by default not to interfere; the tests about time-outs and endless transfers
  // change them before start().
  std::chrono::milliseconds openLimit_{20'000};
  std::chrono::milliseconds upstreamLimit_{20'000};
  QString host_;
};

TEST(WebPlaybackAddresses, PrivateAddressesAreTheThreeIpv4Ranges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},    {"172.16.0.1", true},  {"172.31.255.255", true}, {"192.168.1.1", true},
      {"172.15.0.1", false}, {"172.32.0.1", false}, {"127.0.0.1", false},     {"::1", false},
      {"fd00::1", false},    {"8.8.8.8", false},    {"not an address", false}};
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(WebPlaybackService::isPrivateAddress(address), expected) << address;
}

TEST_F(WebPlaybackServiceTest, StartsOnLoopbackOrThePrivateInterfaceAndRefusesEverythingElse) {
  CDL_RUN_IN_PRIVATE_LAN();
  const QStringList found = WebPlaybackService::interfaces();
  EXPECT_TRUE(found.contains(test::kLanAddress)) << found.join(' ').toStdString();
  EXPECT_FALSE(found.contains("127.0.0.1"));

  start();
  EXPECT_EQ(service_->address(), QStringLiteral("http://127.0.0.1:8090"));
  const QString code = service_->pairingCode().value_or(QString());
  // Six digits with no leading zero, so codes run from 100000 to 999999.
  EXPECT_TRUE(QRegularExpression("^[1-9][0-9]{5}$").match(code).hasMatch()) << code.toStdString();
  for (int i = 0; i < 20; ++i) {
    const QString before = *service_->pairingCode();
    service_->refreshPairingCode();
    EXPECT_NE(*service_->pairingCode(), before);
  }
  // A try block instead of EXPECT_THROW, because the message is part of what is checked. An
  // exception of another type escapes and fails the test.
  try {
    waitFor(service_->start(QStringLiteral("127.0.0.1")));
    ADD_FAILURE() << "a second start succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "already_running");
  }
  waitFor(service_->stop());
  EXPECT_FALSE(service_->address());
  EXPECT_FALSE(service_->pairingCode());
  for (const char* address : {"8.8.8.8", "::1", "fd00::1", "0.0.0.0"}) {
    try {
      waitFor(service_->start(QString::fromLatin1(address)));
      ADD_FAILURE() << address << " started";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "A specific private IPv4 interface is required");
    }
  }
  // Also shows that the refused starts left nothing behind that would make this one fail as
  // already running.
  waitFor(service_->start(QString::fromLatin1(test::kLanAddress)));
  EXPECT_EQ(service_->address(), QStringLiteral("http://192.168.77.2:8090"));
  waitFor(service_->stop());

  // Another program holds the port: the bind error, and the service stays stopped.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 8090));
  try {
    waitFor(service_->start(QStringLiteral("127.0.0.1")));
    ADD_FAILURE() << "started on a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString(e.what()).contains("127.0.0.1")) << e.what();
  }
  // starting() has to be cleared on the failure path too, or later starts would be refused as
  // already running.
  EXPECT_FALSE(service_->running());
  EXPECT_FALSE(service_->starting());
  // The holder still has the port, so getting "disposed" rather than a bind error shows that
  // disposal is checked before binding.
  service_->dispose();
  try {
    waitFor(service_->start(QStringLiteral("127.0.0.1")));
    ADD_FAILURE() << "started after dispose";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "disposed");
  }
}

// Replaces the bind step by one that waits on a gate, which keeps start() suspended for as long as
// the test needs.
TEST_F(WebPlaybackServiceTest, AStopDuringAPendingBindLeavesItStopped) {
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  WebPlaybackService::Options options;
  // Port 0 lets the system pick a free port when the late bind finally listens.
  options.port = 0;
  options.bind = [gate](net::HttpServer::Handler handler, net::HttpServer::DirectHandler,
                        QHostAddress address,
                        quint16 port) -> QCoro::Task<std::unique_ptr<net::HttpServer>> {
    // The coroutine is an inner lambda without captures, given all it needs as parameters, because
    // parameters are copied into the coroutine's frame. Captures would stay in the lambda object,
    // which may be gone when the gate opens and the body resumes.
    return [](net::HttpServer::Handler h, QHostAddress a, quint16 p,
              QFuture<void> g) -> QCoro::Task<std::unique_ptr<net::HttpServer>> {
      QCoro::Task<void> waiting = awaitGate(g);
      co_await std::move(waiting);
      auto server = std::make_unique<net::HttpServer>(std::move(h));
      server->listen(a, p);
      co_return server;
    }(std::move(handler), address, port, gate->future());
  };
  service_ = std::make_unique<WebPlaybackService>(catalog_, options);
  // A QCoro task runs at once up to its first suspension, so the service is already in its
  // starting state when this line returns.
  QCoro::Task<void> starting = service_->start(QStringLiteral("127.0.0.1"));
  EXPECT_TRUE(service_->starting());
  try {
    waitFor(service_->start(QStringLiteral("127.0.0.1")));
    ADD_FAILURE() << "a start while binding succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "already_running");
  }
  // The gate is still shut here, so stop() must return without waiting for the bind; otherwise the
  // test would hang before reaching finish().
  waitFor(service_->stop());
  gate->finish();
  // The first start ends quietly even though it was stopped, and the server that was bound late is
  // not kept.
  EXPECT_NO_THROW(test::run(std::move(starting)));
  EXPECT_FALSE(service_->running());
  EXPECT_FALSE(service_->starting());
  EXPECT_FALSE(service_->pairingCode());
}

// Goes from one good pairing through a table of refusals to the headers, the page's files and the
// lapse of the code.
TEST_F(WebPlaybackServiceTest, PairingSetsTheDeviceCookieAndRefusesBadRequests) {
  CDL_RUN_IN_PRIVATE_LAN();
  start();
  // The blanks around the name are there to be trimmed: the session answers with plain "Phone".
  const WebReply paired = post("/api/pair", pairBody("  Phone  "));
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.json(), (Json{{"ok", true}}));
  EXPECT_TRUE(QRegularExpression("^cdl_web=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; "
                                 "SameSite=Strict$")
                  .match(QString::fromLatin1(paired.header("set-cookie")))
                  .hasMatch())
      << paired.header("set-cookie").toStdString();
  // "cdl_web=" is 8 characters long, and the 64 hex digits of the token follow it.
  const QString token = paired.header("set-cookie").mid(8, 64);
  EXPECT_EQ(get("/api/session", token).json(), (Json{{"device", "Phone"}, {"mode", "direct"}}));

  // Codes never begin with 0, so this one cannot match by chance.
  const QByteArray wrong = R"({"code":"000000","device":"Phone"})";
  struct Case {
    QByteArray body;
    QStringList headers;
    int status;
    const char* error;
  };
  // "@CODE@" becomes the code current when the case is sent.
  auto with = [](const QString& device) {
    return QByteArray::fromStdString(
        Json{{"code", "@CODE@"}, {"device", device.toStdString()}}.dump());
  };
  const QByteArray numberDevice = R"({"code":"@CODE@","device":7})";
  // A good request padded with blanks to `size` bytes: only its size can refuse it.
  auto padded = [&](int size) {
    QByteArray body = with("Phone");
    return body + QByteArray(size - body.size(), ' ');
  };
  // Pairs of neighbours mark the limits: a name of 80 characters passes and 81 fails, a body of
  // 4096 bytes passes and 4097 fails. "localhost:8090" is refused although it can lead to the same
  // server, because Host must be the address the service was started on.
  const QList<Case> cases = {
      {wrong, headers(), 403, "invalid_pairing_code"},
      {with(QString(81, 'n')), headers(), 400, "invalid_device"},
      {with(""), headers(), 400, "invalid_device"},
      {with("   "), headers(), 400, "invalid_device"},
      {numberDevice, headers(), 400, "invalid_device"},
      {with(QString(80, 'n')), headers(), 200, nullptr},
      {with("Phone"),
       {"Host: localhost:8090", "Content-Type: application/json", "X-Cinderlux: 1"},
       403,
       "forbidden"},
      {with("Phone"),
       {QStringLiteral("Host: ") + host_, "Content-Type: application/json"},
       403,
       "forbidden"},
      {with("Phone"), headers({"Origin: http://evil"}), 403, "forbidden"},
      {padded(4097), headers(), 400, "invalid_request"},
      {padded(4096), headers(), 200, nullptr},
      {"[1]", headers(), 400, "invalid_request"},
      {with("Phone"), {QStringLiteral("Host: ") + host_, "X-Cinderlux: 1"}, 400, "invalid_request"},
  };
  // A fresh rate-limit window for each case.
  int n = 0;
  for (const Case& c : cases) {
    clock_ += 61'000;
    // The code lapses after 300 s, and five cases already move the clock 305 s, so each case gets
    // a new one.
    service_->refreshPairingCode();
    QByteArray body = c.body;
    body.replace("@CODE@", service_->pairingCode()->toLatin1());
    // Calls webFetch directly because a case supplies its whole header list, while post() would
    // add the very headers some cases leave out.
    const WebReply reply = test::webFetch("POST", url("/api/pair"), c.headers, body);
    EXPECT_EQ(reply.status, c.status) << n << ' ' << reply.body.toStdString();
    if (c.error) {
      EXPECT_EQ(reply.error(), c.error) << n;
    }
    ++n;
  }
  // Every answer carries the fixed headers, refusals and unknown paths alike.
  for (const WebReply& reply : {get("/"), get("/api/library"), get("/nothing", token),
                                post("/", "{}"), get("/", {}, {}, "HEAD")}) {
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(reply.header("content-security-policy"), kWebCsp);
  }
  EXPECT_EQ(get("/nothing", token).error(), "not_found");
  EXPECT_EQ(post("/", "{}").error(), "pairing_required");
  const WebReply head = get("/", {}, {}, "HEAD");
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head.body.isEmpty());
  const QByteArray script = get("/app.js").body;
  // Proves that the script was really served; on an empty body the checks below would pass without
  // testing anything. Text set through textContent is not parsed as markup, unlike text given to
  // the three names below.
  EXPECT_TRUE(script.contains("textContent"));
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML"})
    EXPECT_FALSE(script.contains(sink)) << sink;
  EXPECT_EQ(get("/app.css").header("content-type"), "text/css; charset=utf-8");

  // The code lapses 300 s after issue (at the next sweep) and pairing then fails until a new one.
  service_->refreshPairingCode();
  // Built while the code is still valid, so the refusal after the clock moves is due to age and
  // not to a wrong code.
  const QByteArray lapsed = pairBody();
  clock_ += 300'001;
  EXPECT_EQ(post("/api/pair", lapsed).error(), "invalid_pairing_code");
  // The old code is refused by its age even before this, but pairingCode() goes on to be empty
  // only after a sweep.
  service_->sweep();
  EXPECT_FALSE(service_->pairingCode());
  service_->refreshPairingCode();
  EXPECT_EQ(post("/api/pair", pairBody()).status, 200);
}

// The cookie is bound to the address that paired: replayed from another host of the LAN it is
// refused. Rate limits: a sixth attempt per address and a 31st overall, successes counted.
TEST_F(WebPlaybackServiceTest, TokensStayWithTheirAddressAndAttemptsAreLimited) {
  CDL_RUN_IN_PRIVATE_LAN();
  start(QString::fromLatin1(test::kLanAddress));
  auto peer = [](int i) { return QStringLiteral("192.168.77.%1").arg(2 + i); };
  const QString token = pairDevice(peer(0));
  // get() has no parameter for the client address, so these two requests are built by hand.
  WebReply same = test::webFetch("GET", url("/api/session"),
                                 headers({"Cookie: cdl_web=" + token}, false), {}, peer(0));
  EXPECT_EQ(same.status, 200);
  WebReply other = test::webFetch("GET", url("/api/session"),
                                  headers({"Cookie: cdl_web=" + token}, false), {}, peer(1));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.error(), "pairing_required");

  // peer(0) has used one attempt; four more, then the sixth is refused even with a good code.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/pair", pairBody(), {}, peer(0)).status, 200);
  EXPECT_EQ(post("/api/pair", pairBody(), {}, peer(0)).error(), "pairing_rate_limited");
  // 24 more from five other addresses: 30 counted overall (the refused one was counted too).
  int counted = 6;
  for (int p = 1; counted < 30; ++p)
    for (int i = 0; i < 5 && counted < 30; ++i, ++counted)
      EXPECT_EQ(post("/api/pair", R"({"code":"1","device":"x"})", {}, peer(p)).status, 403);
  // peer(7) has made no attempt yet, so this refusal can come only from the overall limit.
  EXPECT_EQ(post("/api/pair", pairBody(), {}, peer(7)).error(), "pairing_rate_limited");
  clock_ += 61'000;
  EXPECT_EQ(post("/api/pair", pairBody(), {}, peer(7)).status, 200);

  // The 17th device is refused even with the right code (seven paired so far).
  int devices = service_->deviceCount();
  // A round makes at most one attempt per address and eight in all, well inside both limits, and
  // the clock step opens a new window for the next round.
  for (int round = 0; devices < 16; ++round) {
    clock_ += 61'000;
    for (int p = 0; p < 8 && devices < 16; ++p, ++devices) pairDevice(peer(p));
  }
  clock_ += 61'000;
  EXPECT_EQ(post("/api/pair", pairBody(), {}, peer(3)).error(), "device_limit");
  EXPECT_EQ(service_->deviceCount(), 16);
}

TEST_F(WebPlaybackServiceTest, LibraryQueriesAndSessionPaths) {
  CDL_RUN_IN_PRIVATE_LAN();
  // Padding the number to two digits keeps the ids in order as text: bulk02 comes before bulk10,
  // where bulk2 would come after it.
  for (int i = 0; i < 50; ++i)
    addFile(QStringLiteral("bulk%1").arg(i, 2, 10, QChar('0')), "fs1",
            QStringLiteral("bulk%1.mp4").arg(i), "x");
  start();
  // Without a cookie, an unknown path and a session's path get the same answer as a real one, so
  // the reply does not tell which paths exist.
  for (const char* path : {"/api/library", "/api/session", "/x", "/api/playback/a/media"})
    EXPECT_EQ(get(path).error(), "pairing_required") << path;
  const QString token = pairDevice();
  struct Case {
    QString query;
    int status;
  };
  // Both limits are inclusive: offset 100000 and a search of 200 characters pass. An offset past
  // the last item is no error.
  for (const Case& c : QList<Case>{{"offset=100000", 200},
                                   {"offset=100001", 400},
                                   {"offset=-1", 400},
                                   {"offset=x", 400},
                                   {"search=" + QString(201, 'a'), 400},
                                   {"search=" + QString(200, 'a'), 200}}) {
    const WebReply reply = get("/api/library?" + c.query, token);
    EXPECT_EQ(reply.status, c.status) << c.query.toStdString();
    if (c.status == 400) {
      EXPECT_EQ(reply.error(), "invalid_query");
    }
  }
  const Json page = get("/api/library", token).json();
  EXPECT_EQ(page["items"].size(), 48u);
  EXPECT_EQ(page["nextOffset"], 48);
  const Json last = get("/api/library?offset=48", token).json();
  EXPECT_EQ(last["items"].size(), 4u);  // 52 shared items; m3's folder is not shared
  EXPECT_TRUE(last["nextOffset"].is_null());
  // From offset 48 the items are bulk48, bulk49, m1 and m2, so index 3 is m2.
  EXPECT_EQ(last["items"][3],
            (Json{{"id", "m2"},
                  {"title", "Title m2"},
                  {"name", "Empty.mp4"},
                  {"positionMs", 0},
                  {"completed", false}}));
  // Finds "Title m1" from lower-case text with an encoded blank, so the query is decoded and
  // matched without regard to case.
  const Json filtered = get("/api/library?search=title%20m1", token).json();
  ASSERT_EQ(filtered["items"].size(), 1u);

  EXPECT_EQ(post("/api/playback", R"({"id":7})", token).error(), "invalid_media");
  EXPECT_EQ(post("/api/playback", "{\"id\":\"" + QByteArray(201, 'a') + "\"}", token).error(),
            "invalid_media");
  // m3 exists, but its folder fs2 is not shared.
  EXPECT_EQ(post("/api/playback", R"({"id":"m3"})", token).error(), "not_shared");
  const QString session = startSession(token, "m1");
  const Json body = post("/api/playback", R"({"id":"m1"})", token).json();
  // Two opens for the two good requests: the three refusals above never reached the catalog's
  // open.
  EXPECT_EQ(catalog_->opens, 2);
  EXPECT_EQ(*catalog_->released, 1);  // the first session ended with the second
  const QString id = QString::fromStdString(body["id"].get<std::string>());
  EXPECT_EQ(body["url"], ("/api/playback/" + id + "/media").toStdString());
  EXPECT_EQ(body["mode"], "direct");
  EXPECT_EQ(post("/api/playback/" + id + "/progress", "{}", token).error(), "invalid_progress");
  // The same empty body was "invalid_progress" on the live session, so the session is looked up
  // before the body is judged.
  EXPECT_EQ(post("/api/playback/" + session + "/progress", "{}", token).error(), "session_ended");
  EXPECT_EQ(get("/api/playback/" + session + "/media", token).error(), "session_ended");
  EXPECT_EQ(get("/api/playback/" + id, token).error(), "not_found");

  // Another device's session id: 404, and that session goes on.
  const QString stranger = pairDevice({}, "Tablet");
  EXPECT_EQ(get("/api/playback/" + id + "/media", stranger).error(), "session_ended");
  EXPECT_EQ(
      test::webFetch("DELETE", url("/api/playback/" + id), headers({"Cookie: cdl_web=" + stranger}))
          .error(),
      "session_ended");
  EXPECT_EQ(service_->sessions().size(), 1);
  EXPECT_EQ(service_->sessions().front()->deviceName, "Phone");

  // Progress: validation, storing, unsharing, the idle sweep.
  struct Progress {
    QByteArray body;
    int status;
  };
  // A position may run past the duration by a little: 6000 of 5000 ms is taken, 6001 is not. The
  // longest duration is 604800000 ms, seven days, and the case above it is one more. Fractions and
  // numbers in strings are refused.
  for (const Progress& p :
       QList<Progress>{{R"({"positionMs":0,"durationMs":0})", 400},
                       {R"({"positionMs":-1,"durationMs":5000})", 400},
                       {R"({"positionMs":6001,"durationMs":5000})", 400},
                       {R"({"positionMs":1.5,"durationMs":5000})", 400},
                       {R"({"positionMs":1,"durationMs":604800001})", 400},
                       {R"({"positionMs":"1","durationMs":5000})", 400},
                       {R"({"positionMs":6000,"durationMs":5000,"completed":true})", 200}}) {
    const WebReply reply = post("/api/playback/" + id + "/progress", p.body, token);
    EXPECT_EQ(reply.status, p.status) << p.body.toStdString() << reply.body.toStdString();
    if (p.status == 400) {
      EXPECT_EQ(reply.error(), "invalid_progress");
    }
  }
  // One entry means that none of the refused reports was stored; its position is the 6000 sent,
  // cut to the duration of 5000.
  ASSERT_EQ(catalog_->saved.size(), 1);
  EXPECT_EQ(catalog_->saved[0].position, 5000);
  EXPECT_EQ(catalog_->saved[0].duration, 5000);
  EXPECT_TRUE(catalog_->saved[0].completed);
  EXPECT_EQ(service_->sessions().front()->positionMs, 5000);

  clock_ += 89'000;
  service_->sweep();
  EXPECT_EQ(service_->sessions().size(), 1);  // the report reset the clock
  // Makes 91 s since the last accepted report, where 89 s were still within the idle limit.
  clock_ += 2'000;
  service_->sweep();
  // Polls, because the session may end a little after sweep() returns.
  ASSERT_TRUE(test::waitUntil([&] { return service_->sessions().isEmpty(); }));
  EXPECT_EQ(post("/api/playback/" + id + "/progress", R"({"positionMs":1,"durationMs":5})", token)
                .error(),
            "session_ended");

  // The idle sweep ended the session, not the pairing, so the same token still works.
  const QString again = startSession(token, "m1");
  // An id the catalog does not know is dropped, so {"fs2", "unknown"} is stored as {"fs2"}. The
  // running session played from fs1 and ends with this call.
  test::run(service_->setSharedScopes({"fs2", "unknown"}));
  EXPECT_EQ(catalog_->stored, QSet<QString>{"fs2"});
  EXPECT_TRUE(service_->sessions().isEmpty());
  EXPECT_EQ(
      post("/api/playback/" + again + "/progress", R"({"positionMs":1,"durationMs":5})", token)
          .error(),
      "session_ended");
  // Logging out ends the device's sessions and expires the cookie.
  const QString third = startSession(token, "m3");
  const WebReply out = post("/api/logout", "{}", token);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("set-cookie"), "cdl_web=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(service_->sessions().isEmpty());
  EXPECT_EQ(get("/api/session", token).status, 401);
  EXPECT_FALSE(third.isEmpty());
  // No stream leaked, whichever way its session ended: replaced, idle, unshared or logged out.
  EXPECT_EQ(*catalog_->released, catalog_->opens);
}

TEST_F(WebPlaybackServiceTest, RangesOnAThousandByteFileAndContentTypes) {
  CDL_RUN_IN_PRIVATE_LAN();
  addFile("m4", "fs1", "x.avi", "abc");
  addFile("m5", "fs1", "noext", "abc");
  addFile("m6", "fs1", "X.MKV", "abc");
  start();
  const QString token = pairDevice();
  const QString media = "/api/playback/" + startSession(token, "m1") + "/media";
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    int length;
  };
  const Case cases[] = {
      {nullptr, 200, "", 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 1000},
      {"bytes=-200", 206, "bytes 800-999/1000", 200},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 100},
      {"bytes=500-100", 416, "bytes */1000", 0},
      {"bytes=1000-", 416, "bytes */1000", 0},
      {"bytes=-0", 416, "bytes */1000", 0},
      {"bytes=-", 416, "bytes */1000", 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0},
      {"items=0-1", 416, "bytes */1000", 0},
  };
  for (const Case& c : cases) {
    QStringList extra;
    if (c.range) extra << QStringLiteral("Range: ") + c.range;
    const WebReply reply = get(media, token, extra);
    EXPECT_EQ(reply.status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(reply.header("content-range"), c.contentRange) << (c.range ? c.range : "none");
    EXPECT_EQ(reply.header("content-length").toInt(), c.length);
    EXPECT_EQ(reply.body.size(), c.length);
    if (c.status != 416) {
      EXPECT_EQ(reply.header("content-type"), "video/x-matroska");
    }
  }
  // An empty file has no byte that a range could name, so even "bytes=0-" fails, while a request
  // without a range succeeds with length 0.
  const QString empty = "/api/playback/" + startSession(token, "m2") + "/media";
  EXPECT_EQ(get(empty, token, {"Range: bytes=0-"}).status, 416);
  const WebReply whole = get(empty, token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  // The type follows the file name's suffix in either case; a missing suffix, or one like .avi,
  // falls back to plain bytes.
  const std::pair<const char*, const char*> types[] = {{"m4", "application/octet-stream"},
                                                       {"m5", "application/octet-stream"},
                                                       {"m6", "video/x-matroska"}};
  for (const auto& [id, type] : types) {
    const QString path = "/api/playback/" + startSession(token, id) + "/media";
    EXPECT_EQ(get(path, token).header("content-type"), type) << id;
  }
}

// Once the service found a session's item shared, the session's media requests are answered
// on the server's threads without a check of the service's own; anything that check reads (the
// shared folders, the item, the session, the device) moving is honoured by the very next one.
TEST_F(WebPlaybackServiceTest, MediaIsAnsweredOffTheServicesThreadUntilWhatItChecksMoves) {
  CDL_RUN_IN_PRIVATE_LAN();
  // Noise rather than a repeated letter, so that a slice taken from the wrong offset does not
  // compare equal.
  const QByteArray film = test::noiseBytes(5000);
  start();
  // One thing that can move under a running session, with the refusal the next media request must
  // then get: 401 when the device is no longer paired, 404 when the session is no longer playable.
  struct Change {
    const char* what;
    std::function<void(const QString& token, const QString& session)> apply;
    int status;
    const char* error;
  };
  const Change changes[] = {
      {"share withdrawn",
       [&](const QString&, const QString&) { test::run(service_->setSharedScopes({"fs2"})); }, 404,
       "session_ended"},
      {"session ended",
       [&](const QString& token, const QString& session) {
         test::webFetch("DELETE", url("/api/playback/" + session),
                        headers({"Cookie: cdl_web=" + token}));
       },
       404, "session_ended"},
      {"logged out",
       [&](const QString& token, const QString&) { post("/api/logout", "{}", token); }, 401,
       "pairing_required"},
      {"device expired",
       [&](const QString&, const QString&) { clock_ += WebPlaybackService::kDeviceLifetimeMs + 1; },
       401, "pairing_required"},
      {"item left the library", [&](const QString&, const QString&) { catalog_->remove("m7"); },
       404, "session_ended"},
  };
  for (const Change& change : changes) {
    clock_ += 61'000;  // past the pairing attempts' window
    // Undoes the withdrawn share of an earlier round; the next line likewise puts back a removed
    // m7, so that every round starts from the same state.
    test::run(service_->setSharedScopes({"fs1"}));
    if (!catalog_->items.contains("m7")) addFile("m7", "fs1", "Noise.mkv", film);
    const QString token = pairDevice();
    const QString session = startSession(token, "m7");
    const QString media = "/api/playback/" + session + "/media";
    const WebReply first = get(media, token);  // checked by the service
    EXPECT_EQ(first.status, 200) << change.what;
    EXPECT_TRUE(first.body == film) << change.what;
    // Taken after the first request, which did need a check. An unchanged count after the range
    // request shows that the catalog was not asked again.
    const int checks = catalog_->checks;
    const WebReply range = get(media, token, {"Range: bytes=1000-1999"});
    EXPECT_EQ(range.status, 206) << change.what;
    EXPECT_TRUE(range.body == film.mid(1000, 1000)) << change.what;
    EXPECT_EQ(range.header("content-type"), "video/x-matroska");
    EXPECT_EQ(range.header("content-security-policy"), kWebCsp);
    EXPECT_EQ(catalog_->checks, checks) << change.what;
    change.apply(token, session);
    const WebReply next = get(media, token, {"Range: bytes=1000-1999"});
    EXPECT_EQ(next.status, change.status) << change.what;
    EXPECT_EQ(next.error(), change.error) << change.what;
  }
}

// A second request of one device while its first still opens overtakes it; the first is
// answered 409 and its stream released. Eight open sessions refuse a ninth; 33 requests at once
// find the service busy; a stream the catalog cannot serve is 422; shutdown awaits handlers.
TEST_F(WebPlaybackServiceTest, OvertakenLimitedBusyAndGatewayPlaybacks) {
  CDL_RUN_IN_PRIVATE_LAN();
  start();
  const QString token = pairDevice();
  // While this gate is shut, an open is counted in `opens` and then waits, so the test can see
  // that a request has arrived and is being held.
  catalog_->gate = std::make_shared<QPromise<void>>();
  catalog_->gate->start();
  const QStringList args = test::webArguments(
      "POST", url("/api/playback"), headers({"Cookie: cdl_web=" + token}), R"({"id":"m1"})");
  test::WebCall first(args);
  // Waiting for the first open before sending the second request settles which one is overtaken.
  // qWaitFor keeps the event loop running, so the service can go on working meanwhile.
  ASSERT_TRUE(QTest::qWaitFor([&] { return catalog_->opens == 1; }, 60'000));
  test::WebCall second(args);
  ASSERT_TRUE(QTest::qWaitFor([&] { return catalog_->opens == 2; }, 60'000));
  catalog_->gate->finish();
  const WebReply overtaken = first.finish();
  const WebReply won = second.finish();
  EXPECT_EQ(overtaken.status, 409);
  EXPECT_EQ(overtaken.error(), "session_replaced");
  EXPECT_EQ(won.status, 200);
  EXPECT_EQ(*catalog_->released, 1);
  EXPECT_EQ(service_->sessions().size(), 1);
  catalog_->gate.reset();

  // Seven more devices with a session each, then an eighth device is refused.
  for (int i = 0; i < 7; ++i) {
    clock_ += 61'000;
    startSession(pairDevice({}, QStringLiteral("D%1").arg(i)), "m1");
  }
  clock_ += 61'000;
  const QString ninth = pairDevice({}, "Ninth");
  const WebReply limited = post("/api/playback", R"({"id":"m1"})", ninth);
  EXPECT_EQ(limited.error(), "playback_limit");
  // One more than before: the ninth stream was opened first and given back when the limit refused
  // it.
  EXPECT_EQ(*catalog_->released, 2);

  // 32 requests held inside the handler: the 33rd is busy.
  catalog_->gate = std::make_shared<QPromise<void>>();
  catalog_->gate->start();
  // The count so far, so that the wait below looks for exactly 32 new opens.
  const int opened = catalog_->opens;
  std::vector<std::unique_ptr<test::WebCall>> held;
  for (int i = 0; i < 32; ++i)
    held.push_back(std::make_unique<test::WebCall>(test::webArguments(
        "POST", url("/api/playback"), headers({"Cookie: cdl_web=" + ninth}), R"({"id":"m1"})")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return catalog_->opens == opened + 32; }, 60'000));
  // Even the start page, which needs no pairing, is refused when the slots are full.
  EXPECT_EQ(get("/", {}).error(), "busy");
  // Shutdown stops the server and returns only once the held handlers have ended.
  QCoro::Task<void> shutting = service_->shutdown();
  EXPECT_EQ(service_->activeRequests(), 32);
  catalog_->gate->finish();
  test::run(std::move(shutting));
  EXPECT_EQ(service_->activeRequests(), 0);
  EXPECT_FALSE(service_->running());
  EXPECT_EQ(*catalog_->released, catalog_->opens);  // every late stream went back

  start();
  const QString again = pairDevice();
  catalog_->gate.reset();
  // Each address breaks one condition for relaying: another host, https, a query, or a user name
  // and password.
  for (const char* address : {"http://192.168.1.20:8096/Videos/1/stream", "https://127.0.0.1:9/a",
                              "http://127.0.0.1:9/a?t=1", "http://user:pw@127.0.0.1:9/a"}) {
    catalog_->items["m1"].uri = QUrl(QString::fromLatin1(address));
    const int before = *catalog_->released;
    const WebReply reply = post("/api/playback", R"({"id":"m1"})", again);
    EXPECT_EQ(reply.status, 422) << address;
    EXPECT_EQ(reply.error(), "source_requires_gateway");
    // A refused playback leaves no session that could release its stream later, so it must be
    // given back by the time of the answer.
    EXPECT_EQ(*catalog_->released, before + 1);
  }
}

// Opening that outlasts its limit is a time-out; the stream that comes later is released.
TEST_F(WebPlaybackServiceTest, ASlowOpenTimesOutAndItsLateStreamIsReleased) {
  CDL_RUN_IN_PRIVATE_LAN();
  // Must come before start(), which copies it. The gate stays shut until the answer has arrived,
  // so the limit is bound to be reached.
  openLimit_ = std::chrono::milliseconds(300);
  start();
  const QString token = pairDevice();
  catalog_->gate = std::make_shared<QPromise<void>>();
  catalog_->gate->start();
  const WebReply reply = post("/api/playback", R"({"id":"m1"})", token);
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.error(), "timeout");
  catalog_->gate->finish();
  // The answer went out long before the stream existed, so the release has to be polled for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return *catalog_->released == 1; }, 60'000));
  EXPECT_TRUE(service_->sessions().isEmpty());
}

// A stream the catalog resolves to a plain loopback address (a stream gateway's) is relayed:
// ranges and their headers pass through, an upstream redirect is refused, the handles of
// finished exchanges are let go, and ending the session cuts a transfer still running.
TEST_F(WebPlaybackServiceTest, AGatewayStreamIsRelayedAndEndsWithItsSession) {
  CDL_RUN_IN_PRIVATE_LAN();
  auto far = std::make_shared<WebUpstream>();
  net::HttpServer upstream(
      [far](net::HttpRequest request) { return answerWebUpstream(far, std::move(request)); });
  const quint16 port = upstream.listen(0);
  auto at = [port](const char* path) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
  };
  upstreamLimit_ = std::chrono::minutes(10);  // only the end of the session may stop a transfer
  start();
  const QString token = pairDevice();
  catalog_->items["m1"].uri = at("/film");
  const QString media = "/api/playback/" + startSession(token, "m1") + "/media";
  const WebReply part = get(media, token, {"Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  // The client's Range reached the upstream unchanged.
  EXPECT_EQ(far->ranges.value(0), "bytes=100-199");
  EXPECT_EQ(part.header("content-range"), "bytes 100-199/1000");
  EXPECT_EQ(part.header("accept-ranges"), "bytes");
  // The upstream said application/octet-stream, so the type comes from the item's name,
  // Movie.2019.mkv.
  EXPECT_EQ(part.header("content-type"), "video/x-matroska");
  EXPECT_EQ(part.body, far->film.mid(100, 100));
  const WebReply whole = get(media, token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "1000");
  EXPECT_EQ(whole.body, far->film);
  const WebReply beyond = get(media, token, {"Range: bytes=1000-"});
  EXPECT_EQ(beyond.status, 416);
  // The upstream's refusal passes through with the film's size, so a player can still learn the
  // length.
  EXPECT_EQ(beyond.header("content-range"), "bytes */1000");
  const WebReply head = get(media, token, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_TRUE(head.body.isEmpty());
  // The session keeps the handles of running exchanges only.
  EXPECT_TRUE(test::waitUntil([&] {
    EXPECT_EQ(get(media, token).status, 200);
    return service_->sessions().front()->relays.size() <= 1;
  })) << service_->sessions().front()->relays.size();

  // The new address takes effect with the next session, so the calls that follow start one. The
  // redirect leads to /film, which would play if it were followed, so the 502 shows that it was
  // not.
  catalog_->items["m1"].uri = at("/moved");
  const WebReply moved = get("/api/playback/" + startSession(token, "m1") + "/media", token);
  EXPECT_EQ(moved.status, 502);
  EXPECT_EQ(moved.error(), "upstream_redirect");

  catalog_->items["m1"].uri = at("/endless");
  const QString id = startSession(token, "m1");
  // Runs in the background, since this transfer cannot end by itself.
  test::WebCall transfer(test::webArguments("GET", url("/api/playback/" + id + "/media"),
                                            headers({"Cookie: cdl_web=" + token}, false)));
  // Upstream has sent its first chunk and waits to be asked for more: the transfer runs.
  ASSERT_TRUE(test::waitUntil([&] { return far->endlessWaiting; }));
  test::run(service_->endSession(id));
  // Both ends must let go: the upstream body is cancelled and the client's call is over.
  EXPECT_TRUE(test::waitUntil([&] { return far->endlessCancelled && !transfer.running(); }));
  transfer.finish();
}

// Making the progress row is a wait of its own: a stop, an unsharing or other devices filling
// the sessions meanwhile still refuse the playback, and its stream goes back.
TEST_F(WebPlaybackServiceTest, APlaybackWaitingForItsProgressRowIsStillRefused) {
  CDL_RUN_IN_PRIVATE_LAN();
  start();
  // Puts up a new gate and returns how many progress rows were begun so far, so a caller can wait
  // for begun + 1 and know that its request is the one held.
  auto holdProgress = [&] {
    catalog_->progressGate = std::make_shared<QPromise<void>>();
    catalog_->progressGate->start();
    return catalog_->progressBegun;
  };
  auto play = [&](const QString& cookie) {
    return std::make_unique<test::WebCall>(test::webArguments(
        "POST", url("/api/playback"), headers({"Cookie: cdl_web=" + cookie}), R"({"id":"m1"})"));
  };
  // Waits for the handlers to end before comparing the counts, because a stream may be given back
  // as late as the end of its handler.
  auto settled = [&] {
    return test::waitUntil([&] { return service_->activeRequests() == 0; }) &&
           *catalog_->released == catalog_->opens;
  };

  // Unshared meanwhile.
  QString phone = pairDevice();
  int begun = holdProgress();
  auto unshared = play(phone);
  // From here the stream is open but no session exists yet, so the unsharing has no session to
  // end; the request must look again when it resumes.
  ASSERT_TRUE(test::waitUntil([&] { return catalog_->progressBegun == begun + 1; }));
  test::run(service_->setSharedScopes({"fs2"}));
  catalog_->progressGate->finish();
  const WebReply refused = unshared->finish();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "session_replaced");
  EXPECT_TRUE(settled());
  EXPECT_TRUE(service_->sessions().isEmpty());
  test::run(service_->setSharedScopes({"fs1"}));

  // Stopped meanwhile: the server is gone, and no session is left behind.
  begun = holdProgress();
  auto stopped = play(phone);
  ASSERT_TRUE(test::waitUntil([&] { return catalog_->progressBegun == begun + 1; }));
  // Returns while the request is still held, unlike shutdown(), which waits for its handlers. The
  // gate is opened only afterwards.
  test::run(service_->stop());
  catalog_->progressGate->finish();
  EXPECT_TRUE(settled());
  EXPECT_TRUE(service_->sessions().isEmpty());
  // Collects the call without checking the reply, since the server went away under it.
  stopped->finish();
  waitFor(service_->start(QStringLiteral("127.0.0.1")));

  // Seven sessions, then two more devices at once: there is room for one.
  for (int i = 0; i < 7; ++i) {
    clock_ += 61'000;
    startSession(pairDevice({}, QStringLiteral("D%1").arg(i)), "m1");
  }
  clock_ += 61'000;
  const QString eighth = pairDevice({}, "Eighth");
  const QString ninth = pairDevice({}, "Ninth");
  begun = holdProgress();
  auto first = play(eighth);
  auto second = play(ninth);
  // Both requests are now past opening with seven sessions running, so neither has met the limit
  // yet. Whether there is room must be decided after the row is made, or both would get in.
  ASSERT_TRUE(test::waitUntil([&] { return catalog_->progressBegun == begun + 2; }));
  catalog_->progressGate->finish();
  // A set, because either device may win; the other gets 429.
  const QSet<int> statuses{first->finish().status, second->finish().status};
  EXPECT_EQ(statuses, (QSet<int>{200, 429}));
  EXPECT_EQ(service_->sessions().size(), 8);
  // Eight streams belong to the running sessions, and the rest, the loser's included, were given
  // back.
  EXPECT_EQ(*catalog_->released, catalog_->opens - 8);
  catalog_->progressGate.reset();
}

}  // namespace
}  // namespace cdl
