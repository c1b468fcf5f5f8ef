/*
 * Checks the OneDrive, Dropbox and Baidu sources against a fake HTTPS server: paging, confinement
 * to a root, token refresh, rate limits, redirects, and playback through a local gateway. The
 * fixture passes a request first to the optional `before` hook and then to the fake drives, so a
 * test can replace one answer and leave the others alone. Each call of make() builds a source on a
 * fresh token session and puts that session in the shared `session` member. Tests therefore set
 * the access token before make(), and clear the recorded requests before a call whose traffic they
 * count.
 */
#include "data/sources/cloud/cloud_drives.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "core/util/logging.h"
#include "data/sources/cloud/cloud_oauth.h"
#include "data/sources/cloud/cloud_services.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/fake_drives.h"
#include "tests/support/gateway_playback.h"
#include "tests/support/log_capture.h"
#include "tests/support/noise_bytes.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::FakeItem;
using test::FakeRequest;
using test::FakeResponse;

// Compared word for word: an item beside the root, a parent cycle, a malformed identity and a path
// given as an id all end in this same message.
const char* kOutside = "The path is outside the configured root.";

// A download host that takes a request over TLS and never answers; it tells whether the
// connection is still open.
class HeldDownloadHost : public QTcpServer {
 public:
  // Keeps a reference only, so the TestCa must outlive the host.
  explicit HeldDownloadHost(const test::TestCa& ca) : ca_(ca) {}
  // Turns true once a blank line has ended a request head, and stays true for later connections.
  bool requested() const { return requested_; }
  // Connections now open, and all accepted so far.
  int open() const { return open_; }
  // Unlike open(), this never falls, so comparing two readings also reveals a connection that came
  // and went in between.
  int accepted() const { return accepted_; }

 protected:
  // QTcpServer would make a plain QTcpSocket here; taking the descriptor directly lets the host
  // wrap it in TLS. A connection is counted before its handshake, so open() also covers one that
  // never finishes it.
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    // The certificate and key must be in place before startServerEncryption() begins the
    // handshake.
    socket->setLocalCertificate(ca_.serverCertificate());
    socket->setPrivateKey(ca_.serverKey());
    ++open_;
    ++accepted_;
    connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
      // A head may arrive in pieces, with the blank line split over two reads, so the search runs
      // over everything received so far.
      request_ += socket->readAll();
      requested_ = requested_ || request_.contains("\r\n\r\n");
    });
    connect(socket, &QSslSocket::disconnected, socket, [this, socket] {
      --open_;
      // The socket is still emitting its own signal here, so its deletion is left to the event
      // loop.
      socket->deleteLater();
    });
    socket->startServerEncryption();
  }

 private:
  const test::TestCa& ca_;
  QByteArray request_;
  bool requested_ = false;
  int open_ = 0;
  int accepted_ = 0;
};

class CloudDrivesTest : public test::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // A skip or fatal failure in the base SetUp() returns only from that function. Without this
    // check the code below would go on with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    configureOAuth();
    // The hook is looked up on each request, so a test may set, change or clear `before` after the
    // source exists. A hook that returns nullopt lets the fake drives answer.
    route = [this](const FakeRequest& request) {
      if (before) {
        if (auto answer = before(request)) return *answer;
      }
      return drives.answer(request);
    };
  }

  // The timeout is in seconds, and an empty driveId leaves the account's drive unchecked against a
  // configured one. The final true makes the source the owner of its session, so disposing the
  // source closes the session too.
  template <typename Source>
  std::shared_ptr<Source> make(SourceKind kind, QString root = {}, qint64 timeout = 30,
                               QString driveId = {}) {
    SourceConfig config;
    config.id = QStringLiteral("cloud1");
    config.kind = kind;
    config.cloudRootId = root;
    config.cloudDriveId = driveId;
    config.requestTimeoutSeconds = timeout;
    // Replaces the session of any source made before; that source keeps its own through its shared
    // pointer. The token is read now, so a later change of accessToken does not reach this
    // session.
    session = std::make_shared<CloudTokenSession>(kind, tokensFor(3600, accessToken));
    return std::make_shared<Source>(config, session, true);
  }

  // Without a parent the request names no folder, and the listing starts at the source's root.
  // "cloud1" is the instance id that make() configures.
  BrowseResult browse(CloudFileSource& source, std::optional<QString> parent, qint64 offset,
                      qint64 limit, std::optional<QString> query = std::nullopt) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{QStringLiteral("cloud1"), *parent};
    request.offset = offset;
    request.limit = limit;
    request.query = query;
    return test::run(source.browse(request, CallContext::forInstance(QStringLiteral("cloud1"))));
  }

  // Counts what the server has recorded since the last clearRequests(), by the start of the path;
  // the query is not part of the match.
  int requestsTo(const QByteArray& prefix) const {
    int n = 0;
    for (const FakeRequest& r : server->requests()) n += r.path.startsWith(prefix) ? 1 : 0;
    return n;
  }

  // "d1" is the drive id the fake account reports, so these identities pass the source's check of
  // the drive.
  static QString od(const QString& item) { return OneDriveSource::identity("d1", item); }

  test::FakeDrives drives;
  std::function<std::optional<FakeResponse>(const FakeRequest&)> before;
  std::shared_ptr<CloudTokenSession> session;
  QString accessToken = QStringLiteral("a1");  // of the sessions make() builds
};

// ---- the frame ----------------------------------------------------------------------------------

TEST_F(CloudDrivesTest, PagingParametersAreChecked) {
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  drives.addFiles(QString(), 3);
  // Each case breaks one rule: a limit below 1, a limit above 200, a negative offset, and a search
  // query, which is refused even with good paging values.
  for (const auto& [offset, limit, query] :
       {std::tuple{0, 0, false}, {0, 201, false}, {-1, 10, false}, {0, 10, true}}) {
    // The init-captures turn the structured bindings into ordinary variables, since lambdas could
    // not capture bindings directly before C++20.
    const auto failure = test::pluginFailureOf([&, offset = offset, limit = limit, query = query] {
      browse(*source, std::nullopt, offset, limit,
             query ? std::optional<QString>("x") : std::nullopt);
    });
    ASSERT_TRUE(failure) << offset << " " << limit;
    EXPECT_EQ(failure->code, "invalidInput");
    EXPECT_EQ(failure->message, "Invalid paging parameters.");
  }
  // Offset 0 and limit 200 are the outermost values still accepted.
  EXPECT_EQ(browse(*source, std::nullopt, 0, 200).entries.size(), 3);
}

TEST_F(CloudDrivesTest, PagesOverDriveCursorsAndContinuesFromTheStoredOne) {
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  drives.items.insert("big", FakeItem{"Big", true, QString(), {}});
  drives.addFiles("big", 450);
  const QString big = od("big");
  struct Page {
    qint64 offset;
    qsizetype entries;
    std::optional<qint64> next;
    int childPages;  // drive pages fetched by this call
  };
  // 450 files split into 200, 200 and 50, so the third page has no next offset, and offset 900
  // lies past the end and gives an empty page. The calls must run in this order: each continues
  // from the cursor the one before left behind, at the cost of one drive page.
  for (const Page& page :
       {Page{0, 200, 200, 1}, Page{200, 200, 400, 1}, Page{400, 50, {}, 1}, Page{900, 0, {}, 1}}) {
    // The count below must cover this call alone.
    server->clearRequests();
    const BrowseResult result = browse(*source, big, page.offset, 200);
    EXPECT_EQ(result.entries.size(), page.entries) << page.offset;
    EXPECT_EQ(result.nextOffset, page.next) << page.offset;
    int children = 0;
    // Only folder listings count; the account lookup and metadata requests have other paths.
    for (const FakeRequest& r : server->requests()) children += r.path.endsWith("/children");
    EXPECT_EQ(children, page.childPages) << page.offset;
  }
  // The files are numbered from 0, so f0400 at offset 400 shows that no entry was skipped or
  // repeated. It also shows that going back after offset 900 works.
  EXPECT_EQ(browse(*source, big, 400, 200).entries.first().name, "f0400.mkv");
}

TEST_F(CloudDrivesTest, AThousandPagesPassAndTheNextOneIsRefused) {
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  drives.addFiles(QString(), 1);
  // 999 empty pages and the one holding the file make exactly 1000, the last count allowed. With
  // 1000 empty pages the file would lie on page 1001.
  drives.emptyPages = 999;
  EXPECT_EQ(browse(*source, std::nullopt, 0, 200).entries.size(), 1);
  drives.emptyPages = 1000;
  const auto failure = test::pluginFailureOf([&] { browse(*source, std::nullopt, 0, 200); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "quotaExceeded");
  EXPECT_EQ(failure->message,
            "The scan reached the limit of 1000 folder pages. Narrow the access scope.");
}

TEST_F(CloudDrivesTest, ItemsOutsideTheRootOrInAParentCycleAreRefused) {
  drives.items.insert("movies", FakeItem{"Movies", true, QString(), {}});
  drives.items.insert("in", FakeItem{"in.mkv", false, "movies", "x"});
  drives.items.insert("other", FakeItem{"other.mkv", false, QString(), "x"});
  // Each of the two folders names the other as its parent, so a walk upwards goes loop1, loop2,
  // loop1 and never reaches a top.
  drives.items.insert("loop1", FakeItem{"l1", true, "loop2", {}});
  drives.items.insert("loop2", FakeItem{"l2", true, "loop1", {}});
  auto source = make<OneDriveSource>(SourceKind::onedrive, od("movies"));
  const CloudFile inside = test::run(source->checked(od("in")));
  EXPECT_EQ(inside.name, "in.mkv");
  // "other" sits beside the root folder rather than in it, and loop1 never arrives anywhere. Both
  // must end in the same refusal, and the second must end at all.
  for (const char* id : {"other", "loop1"}) {
    const auto failure = test::pluginFailureOf([&] { test::run(source->checked(od(id))); });
    ASSERT_TRUE(failure) << id;
    EXPECT_EQ(failure->code, "permissionDenied");
    EXPECT_EQ(failure->message, kOutside);
  }
}

TEST_F(CloudDrivesTest, ARefusedTokenIsRefreshedOnceAndRateLimitsAreWaitedOut) {
  auto source = make<OneDriveSource>(SourceKind::onedrive, QString(), 30);
  // The session starts with a1, so the first lookup is refused, the refresh brings a2, and the
  // repeated lookup succeeds. That costs exactly one token request.
  drives.tokens = {"a2"};  // a1 is refused from now on
  EXPECT_EQ(test::run(source->driveId()), "d1");
  EXPECT_EQ(tokenRequests(), 1);

  struct Case {
    int answers429;
    QByteArray retryAfter;
    qint64 timeout;
    const char* code;  // "" = success
    bool retryable;
  };
  // Three waits of 2 s fit in the 30 s limit, and the fourth request succeeds. In the second case
  // the waits are 0 s, so it is the number of refusals and not the time that ends the call. In the
  // third, the 120 s asked for exceed the 30 s limit, so the call fails at once.
  for (const Case& c : {Case{3, "2", 30, "", false}, Case{4, "0", 30, "networkUnavailable", true},
                        Case{1, "120", 30, "rateLimited", true}}) {
    auto limited = make<OneDriveSource>(SourceKind::onedrive, QString(), c.timeout);
    // make() starts each session with a1 again; if only a2 were accepted, a token refresh would
    // mix into the rate limit case.
    drives.tokens = {"a1"};
    int left = c.answers429;
    before = [&](const FakeRequest& request) -> std::optional<FakeResponse> {
      // Only the account lookup is limited, and only until the planned refusals are used up.
      if (request.path != "/v1.0/me/drive" || left == 0) return std::nullopt;
      --left;
      FakeResponse response = FakeResponse::json("{}", 429);
      response.headers.append(qMakePair(QByteArray("Retry-After"), c.retryAfter));
      return response;
    };
    const auto failure = test::pluginFailureOf([&] { test::run(limited->driveId()); });
    if (*c.code == '\0') {
      EXPECT_FALSE(failure) << c.answers429;
    } else {
      ASSERT_TRUE(failure) << c.answers429;
      EXPECT_EQ(failure->code, c.code);
      EXPECT_EQ(failure->retryable, c.retryable);
      if (QLatin1String(c.code) == QLatin1String("rateLimited")) {
        // A second request would have been answered normally, so a failure after one 429 means
        // that no retry was made.
        EXPECT_EQ(left, 0);  // failed at the first answer, without waiting
        EXPECT_NE(failure->message, "Connection timed out. Please try again.");
      }
    }
  }
}

TEST_F(CloudDrivesTest, DisposingEndsARetryAfterWaitAndClosingTheSessionDisposesSources) {
  // The drive asks for a wait longer than waitUntil's limit: only the dispose can end it in time.
  test::startLogCapture({QString()});
  // The source is disposed either while it sleeps between two attempts, or from within the
  // server's handler, before the 429 has been sent.
  for (const bool inFlight : {false, true}) {
    // The limit of 120 s is longer than the 100 s the drive asks for. With a shorter one the call
    // would fail at once as rateLimited and never wait.
    auto source = make<OneDriveSource>(SourceKind::onedrive, QString(), 120);
    before = [&](const FakeRequest&) -> std::optional<FakeResponse> {
      if (inFlight) test::run(source->dispose());  // before the answer reaches the client
      FakeResponse response = FakeResponse::json("{}", 429);
      response.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("100")));
      return response;
    };
    std::optional<test::PluginFailureInfo> failure;
    std::string otherError;  // anything but a PluginException
    bool done = false;
    // The coroutine reaches its captures through this closure, so the closure needs a name and
    // must live until `done` is set; a temporary lambda would be gone at the first suspension.
    auto call = [&]() -> QCoro::Task<void> {
      auto asking = source->driveId();  // g++ 12: see docs/ARCHITECTURE.md
      try {
        co_await std::move(asking);
      } catch (const PluginException& e) {
        failure = test::PluginFailureInfo{e.code(), e.message(), e.retryable()};
      } catch (const std::exception& e) {
        // Recorded rather than thrown on, so that `done` is still set and the test reports the
        // text instead of running into the wait's limit.
        otherError = e.what();
      }
      done = true;
    };
    // Throws away earlier lines, so the retry message awaited below can only come from this call.
    // It has to come before call(), because a QCoro task starts running at once.
    test::takeLogLines();
    auto running = call();
    if (!inFlight) {
      bool waiting = false;
      // The dispose must not come before the wait has begun, and the log line is the sign of that.
      // Retry-After counts in seconds, so 100 becomes 100000 ms.
      ASSERT_TRUE(test::waitUntil([&] {
        for (const QString& line : test::takeLogLines())
          waiting |= line.contains(QLatin1String("Rate limited; retrying in 100000 ms"));
        return waiting;
      }));
      test::run(source->dispose());
    }
    ASSERT_TRUE(test::waitUntil([&] { return done; })) << inFlight;
    EXPECT_EQ(otherError, "") << inFlight;
    ASSERT_TRUE(failure) << inFlight;
    EXPECT_EQ(failure->code, "cancelled") << inFlight;
    // The source has already been disposed in both rounds, so this also checks that a second
    // dispose does no harm.
    test::run(source->dispose());
    EXPECT_TRUE(session->closed());  // the source owned it
    // The hook refers to this round's source and loop variable, so it must go before they do.
    before = nullptr;
  }
  test::stopLogCapture();

  auto first = make<DropboxSource>(SourceKind::dropbox);
  // Shares the first source's session without owning it. Closing the session must close both,
  // whichever of them is the owner.
  auto second = std::make_shared<DropboxSource>(first->config(), session, false);
  session->close();
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(second->closed());
}

TEST_F(CloudDrivesTest, DownloadRedirectsAreFollowedByHandAndAnHttpHopIsRefused) {
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  drives.items.insert("a", FakeItem{"a.nfo", false, QString(), "hello"});
  int hops = 0;
  QByteArray finalHop;
  const auto call = [&] {
    return test::run(source->readAttachment(ResourceRef{"cloud1", od("a")},
                                            CallContext::forInstance("cloud1"), 1024));
  };
  finalHop = "https://127.0.0.1/dl/a?hop=2&last=1";
  before = [&](const FakeRequest& request) -> std::optional<FakeResponse> {
    // The "last" parameter ends the chain: the first request is redirected, and the redirected one
    // falls through to the fake drive and returns the content.
    if (request.path != "/dl/a" || request.query.hasQueryItem("last")) return std::nullopt;
    ++hops;
    return FakeResponse::redirect(finalHop);
  };
  EXPECT_EQ(call(), "hello");
  // Differs from the hop that worked in its scheme and the dropped hop parameter, and still
  // carries "last", so the refusal is due to plain http.
  finalHop = "http://127.0.0.1/dl/a?last=1";
  const auto failure = test::pluginFailureOf(call);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "permissionDenied");
  EXPECT_EQ(failure->message, "Enter a valid server address; put credentials in their own fields.");
  // Endless redirects: two links of six hops each, then a failure.
  finalHop = "https://127.0.0.1/dl/a?again=1";
  // The new target lacks "last", so the hook sends the client back to the same address each time.
  // The count restarts because the calls above raised it too.
  hops = 0;
  const auto endless = test::pluginFailureOf(call);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->code, "networkUnavailable");
  EXPECT_EQ(hops, 12);
}

// ---- the drives ---------------------------------------------------------------------------------

TEST_F(CloudDrivesTest, OneDriveIdentitiesBelongToOneDrive) {
  // The compact array ["d1","item"] has 13 bytes. Base64 gives 16 characters for the first 12 and
  // 2 for the last, with the two padding signs left off: 18 in all.
  EXPECT_EQ(OneDriveSource::identity("d1", "item"), "WyJkMSIsIml0ZW0iXQ");
  drives.items.insert("item", FakeItem{"a.mkv", false, QString(), "x"});
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  EXPECT_EQ(test::run(source->checked(QStringLiteral("WyJkMSIsIml0ZW0iXQ"))).name, "a.mkv");
  // One identity names another drive, one contains a character outside the base64url alphabet, and
  // one has an empty item id.
  for (const QString& id : {OneDriveSource::identity("d2", "item"), QStringLiteral("not-base64!"),
                            OneDriveSource::identity("d1", "")}) {
    const auto failure = test::pluginFailureOf([&] { test::run(source->checked(id)); });
    ASSERT_TRUE(failure) << id.toStdString();
    EXPECT_EQ(failure->message, kOutside);
  }
}

TEST_F(CloudDrivesTest, OneDriveAccountsMustBePersonalAndTheConfiguredOne) {
  drives.items.insert("shared", FakeItem{"s.mkv", false, QString(), "x", true});
  drives.items.insert("gone", FakeItem{"g.mkv", false, QString(), "x", false, true});
  drives.items.insert("kept", FakeItem{"k.mkv", false, QString(), "x"});
  auto source = make<OneDriveSource>(SourceKind::onedrive);
  const BrowseResult listed = browse(*source, std::nullopt, 0, 200);
  // The items created with an extra flag set are left out of the listing, so one of the three
  // remains.
  ASSERT_EQ(listed.entries.size(), 1);
  EXPECT_EQ(listed.entries[0].name, "k.mkv");

  // The account's drive is d1 but the configuration names d9, so the user has to sign in with the
  // right account.
  auto other = make<OneDriveSource>(SourceKind::onedrive, QString(), 30, "d9");
  const auto mismatch = test::pluginFailureOf([&] { test::run(other->driveId()); });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->code, "authRequired");
  drives.driveType = "business";
  // A source keeps the drive id after its first lookup, so the changed drive type is tried on a
  // new source.
  auto business = make<OneDriveSource>(SourceKind::onedrive);
  const auto failure = test::pluginFailureOf([&] { test::run(business->driveId()); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "unsupported");
  EXPECT_EQ(failure->message, "Only personal OneDrive accounts are supported.");
}

TEST_F(CloudDrivesTest, DropboxListsTheWholeDriveAndFindsParentsByPath) {
  drives.items.insert("id:m", FakeItem{"Movies", true, QString(), {}});
  drives.items.insert("id:a", FakeItem{"a.mkv", false, "id:m", "x"});
  drives.items.insert("id:t", FakeItem{"t.mkv", false, QString(), "x"});
  auto source = make<DropboxSource>(SourceKind::dropbox);
  const BrowseResult top = browse(*source, std::nullopt, 0, 200);
  // Movies and t.mkv; a.mkv lies inside Movies and must not appear at the top.
  EXPECT_EQ(top.entries.size(), 2);
  // The whole drive is listed straight away, with no metadata request for the root first. The
  // assertion also guards the indexing below.
  ASSERT_EQ(server->requests().size(), 1);
  EXPECT_EQ(server->requests()[0].path, "/2/files/list_folder");
  EXPECT_EQ(tryParseJson(server->requests()[0].body)->at("path"), "");

  const auto context = CallContext::forInstance("cloud1");
  server->clearRequests();
  EXPECT_EQ(test::run(source->parent(ResourceRef{"cloud1", "id:t"}, context))->id, "");
  // An item at the top has the whole drive as its parent, which needs no lookup of its own.
  EXPECT_EQ(server->requests().size(), 1);
  server->clearRequests();
  EXPECT_EQ(test::run(source->parent(ResourceRef{"cloud1", "id:a"}, context))->id, "id:m");
  EXPECT_EQ(server->count("/2/files/get_metadata"), 3);  // the item, its parent's id, the parent
  // The path names a folder that exists, but only ids with the "id:" prefix are accepted, so it is
  // refused all the same.
  const auto failure = test::pluginFailureOf([&] {
    test::run(source->parent(ResourceRef{"cloud1", "/movies"}, context));
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, kOutside);
}

TEST_F(CloudDrivesTest, BaiduPagesByStartRefreshesOnTokenErrnosAndConfinesByPath) {
  drives.items.insert("11", FakeItem{"Movies", true, QString(), {}});
  // The name begins with the root's name. Comparing paths as bare text would let /Movies2/b.mkv
  // pass as part of /Movies, so the comparison has to respect the path separator.
  drives.items.insert("12", FakeItem{"Movies2", true, QString(), {}});
  drives.items.insert("13", FakeItem{"b.mkv", false, "12", "x"});
  for (int i = 0; i < 200; ++i)
    drives.items.insert(QString::number(1000 + i),
                        FakeItem{QString("f%1").arg(i), false, "11", "x"});
  // The root is folder 11, /Movies, which holds the 200 files with ids 1000 to 1199.
  auto source = make<BaiduSource>(SourceKind::baidu, "11");
  drives.tokens = {"a2"};  // errno 111 for a1
  const CloudPage page = test::run(source->list("/Movies", std::nullopt));
  EXPECT_EQ(page.files.size(), 200);
  // A full page may have more behind it, so the cursor is the next start, 0 + 200.
  EXPECT_EQ(page.next, "200");
  EXPECT_EQ(tokenRequests(), 1);
  // With 199 files the page is no longer full, which marks it as the last, and no cursor is
  // returned.
  drives.items.remove("1199");
  EXPECT_EQ(test::run(source->list("/Movies", std::nullopt)).next, std::nullopt);

  const auto outside = test::pluginFailureOf([&] { test::run(source->checked(QStringLiteral("13"))); });
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->message, kOutside);
  // A leading zero, 21 digits, and a character that is no digit. The largest unsigned 64-bit
  // number has 20 digits.
  for (const QString& id :
       {QStringLiteral("012"), QStringLiteral("123456789012345678901"), QStringLiteral("1;2")}) {
    const auto bad = test::pluginFailureOf([&] { test::run(source->checked(id)); });
    ASSERT_TRUE(bad) << id.toStdString();
    EXPECT_EQ(bad->code, "permissionDenied");
  }
  // A token refused again after the refresh asks the user to sign in.
  drives.tokens = {"nobody"};
  auto refused = make<BaiduSource>(SourceKind::baidu, "11");
  const auto failure = test::pluginFailureOf([&] { test::run(refused->list("/Movies", std::nullopt)); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "authRequired");
  // The count runs over the whole test: one refresh for the first source and one for this. The
  // second refusal does not start another.
  EXPECT_EQ(tokenRequests(), 2);
}

TEST_F(CloudDrivesTest, BaiduRefusesUntrustedLinksBeforeAnyRequestAndKeepsTheTokenOutOfLogs) {
  // The id is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so it
  // has to survive as text.
  drives.items.insert("18446744073709551615", FakeItem{"a.mkv", false, QString(), "data"});
  const QString secret = QStringLiteral("bd-SeCrEt-7731");
  // Must be set before make(), which copies it into the session.
  accessToken = secret;
  auto source = make<BaiduSource>(SourceKind::baidu);
  drives.tokens = {secret};
  // Debug lines are switched on so that the search for the token covers them as well.
  QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.*.debug=true"));
  test::startLogCapture({QString()});
  // Each link breaks one rule: plain http, a port other than 443, a foreign host, and a host that
  // has a download domain at its start instead of its end.
  const QList<QByteArray> links{QByteArray("http://127.0.0.1/dl/x"),
                                QByteArray("https://127.0.0.1:8443/dl/x"),
                                QByteArray("https://evil.example/dl/x"),
                                QByteArray("https://baidupcs.test.evil.example/dl/x")};
  for (const QByteArray& link : links) {
    drives.baiduLink = [&](const QString&) { return link; };
    server->clearRequests();
    const auto failure = test::pluginFailureOf([&] {
      test::run(source->resolve(ResolveRequest{ResourceRef{"cloud1", "18446744073709551615"}},
                                CallContext::forInstance("cloud1")));
    });
    ASSERT_TRUE(failure) << link.toStdString();
    EXPECT_EQ(failure->code, "permissionDenied");
    EXPECT_TRUE(failure->message.startsWith("Baidu Netdisk denied playback"));
    // The link is checked before it is used, so the download path must see no request.
    EXPECT_EQ(requestsTo("/dl/"), 0);
    EXPECT_FALSE(failure->message.contains(secret));
    // The token did go out, to the API, in the query of the metadata call.
    bool sent = false;
    // Without this, a token that was never sent would also pass the checks for its absence.
    for (const FakeRequest& r : server->requests())
      sent |= r.query.queryItemValue("access_token") == secret;
    EXPECT_TRUE(sent) << link.toStdString();
  }
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  // Filter rules hold for the whole process, so they are taken back for the tests that follow.
  QLoggingCategory::setFilterRules(QString());
  // Each refusal is logged, by host alone.
  EXPECT_EQ(lines.filter(QStringLiteral("Refused a Baidu download link")).size(), links.size())
      << lines.join('\n').toStdString();
  for (const QString& line : lines) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
}

// ---- end to end ---------------------------------------------------------------------------------

TEST_F(CloudDrivesTest, AFileOnEachDrivePlaysAndSeeksThroughTheGateway) {
  auto dir = test::makeTempDir();
  const QByteArray clip = test::makeTestClip(dir.path());
  ASSERT_FALSE(clip.isEmpty());
  const QString token = QStringLiteral("a1");
  test::startLogCapture({QString()});
  struct Drive {
    SourceKind kind;
    QString id;
    // The id a caller uses: OneDrive wraps the item id in an identity, while the other two drives
    // use it as it is.
    QString refId;
  };
  // OneDrive and Baidu share this entry; Dropbox needs its own because its ids carry a prefix.
  drives.items.insert("777", FakeItem{"clip.mp4", false, QString(), clip});
  drives.items.insert("id:clip", FakeItem{"clip.mp4", false, QString(), clip});
  for (const Drive& d :
       {Drive{SourceKind::onedrive, "777", od("777")},
        Drive{SourceKind::dropbox, "id:clip", "id:clip"}, Drive{SourceKind::baidu, "777", "777"}}) {
    std::shared_ptr<CloudFileSource> source;
    if (d.kind == SourceKind::onedrive) source = make<OneDriveSource>(d.kind);
    if (d.kind == SourceKind::dropbox) source = make<DropboxSource>(d.kind);
    if (d.kind == SourceKind::baidu) source = make<BaiduSource>(d.kind);
    auto stream = test::run(source->resolve(ResolveRequest{ResourceRef{"cloud1", d.refId}},
                                            CallContext::forInstance("cloud1")));
    // The player is handed a loopback address of the gateway, not the drive's own link.
    EXPECT_EQ(stream->uri().host(), "127.0.0.1");
    // An empty text means that playing and seeking gave the same result as the original clip;
    // otherwise it says what differed.
    EXPECT_EQ(test::checkPlaysLikeOriginal(*stream, clip), QString()) << int(d.kind);
    test::run(stream->release());
    test::run(source->dispose());
  }
  // Baidu's download link carried the token in its query; no log line shows it.
  bool tokenInQuery = false;
  // The requests are never cleared in this test, so the list covers all three drives.
  for (const FakeRequest& r : server->requests())
    tokenInQuery |= r.path.startsWith("/dl/") && r.query.queryItemValue("access_token") == token;
  EXPECT_TRUE(tokenInQuery);
  for (const QString& line : test::takeLogLines())
    EXPECT_FALSE(line.contains("access_token")) << line.toStdString();
  test::stopLogCapture();
  // A compressed answer would break the player's byte offsets.
  for (const FakeRequest& r : server->requests()) {
    if (r.path.startsWith("/dl/")) {
      EXPECT_EQ(QString::fromLatin1(r.header("accept-encoding")), "identity");
    }
  }
}

TEST_F(CloudDrivesTest, APausedPlayerHoldsTheDownloadBackAndGetsEveryByteWhenItReadsOn) {
  // 64 MiB, far more than the sockets and the gateway should hold between them, so that a paused
  // player really blocks the flow.
  const QByteArray data = test::noiseBytes(64 << 20);
  drives.items.insert("id:big", FakeItem{"big.mkv", false, QString(), data});
  // The pause outlasts the request time limit T (10 s): holding back is no stall.
  auto source = make<DropboxSource>(SourceKind::dropbox, {}, 10);
  auto stream = test::run(source->resolve(ResolveRequest{ResourceRef{"cloud1", "id:big"}},
                                          CallContext::forInstance("cloud1")));
  QTcpSocket player;
  // Without a bound, QTcpSocket would go on taking data into its own memory while the event loop
  // runs, and the player would not be paused at all.
  player.setReadBufferSize(64 * 1024);
  player.connectToHost(QHostAddress::LocalHost, quint16(stream->uri().port()));
  ASSERT_TRUE(test::waitUntil([&] { return player.state() == QAbstractSocket::ConnectedState; }));
  player.write("GET " + stream->uri().path(QUrl::FullyEncoded).toLatin1() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([&] { return player.bytesAvailable() > 0; }));
  // The player reads no more: once the buffers between are full nothing moves, and the most of
  // the file is still with the drive rather than in the gateway's memory.
  QElapsedTimer still;
  still.start();
  qint64 last = -1;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Any progress restarts the clock, so the wait ends after 11 s without movement, just over
        // the 10 s request limit. It also ends when nothing is left to send, and then the check
        // below fails.
        const qint64 now = server->unsentBytes();
        if (now != last) {
          last = now;
          still.restart();
        }
        return now == 0 || still.elapsed() > 11000;
      },
      120'000));
  // More than half of the 64 MiB must still be with the drive.
  EXPECT_GT(server->unsentBytes(), qint64(32) << 20);
  QByteArray received;
  qsizetype bodyAt = -1;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Reading again frees the player's buffer, and the download moves on through the gateway.
        received += player.readAll();
        // The body starts 4 bytes after the start of the blank line. Until that is found, bodyAt
        // stays at -1 and the sizes are not compared.
        if (bodyAt < 0) {
          const qsizetype end = received.indexOf("\r\n\r\n");
          if (end >= 0) bodyAt = end + 4;
        }
        return bodyAt >= 0 && received.size() - bodyAt >= data.size();
      },
      120'000));
  EXPECT_TRUE(received.startsWith("HTTP/1.1 200"));
  EXPECT_EQ(received.size() - bodyAt, data.size());
  // Compared as a bool, so that a failure does not print 64 MiB of bytes.
  EXPECT_TRUE(received.mid(bodyAt) == data);
  test::run(stream->release());
  test::run(source->dispose());
}

TEST_F(CloudDrivesTest, ReleasingAStreamCutsADownloadThatStillWaitsForItsHead) {
  HeldDownloadHost host(*ca);
  // A loopback address of its own keeps port 443 free of a clash with the fake server, and the
  // link can do without a port.
  ASSERT_TRUE(host.listen(QHostAddress(QStringLiteral("127.0.0.2")), 443));
  drives.items.insert("id:held", FakeItem{"held.mkv", false, QString(), "x"});
  drives.downloadLink = [](const QString&) { return QByteArray("https://127.0.0.2/held.mkv"); };
  auto source = make<DropboxSource>(SourceKind::dropbox);
  auto stream = test::run(source->resolve(ResolveRequest{ResourceRef{"cloud1", "id:held"}},
                                          CallContext::forInstance("cloud1")));
  QTcpSocket player;
  player.connectToHost(QHostAddress::LocalHost, quint16(stream->uri().port()));
  ASSERT_TRUE(test::waitUntil([&] { return player.state() == QAbstractSocket::ConnectedState; }));
  player.write("GET " + stream->uri().path(QUrl::FullyEncoded).toLatin1() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-\r\n\r\n");
  // The drive has the whole request now and will not answer, so the gateway is left waiting for
  // the response head.
  ASSERT_TRUE(test::waitUntil([&] { return host.requested(); }));
  // The player's connection goes with the stream; the drive's must go too.
  test::run(stream->release());
  EXPECT_TRUE(test::waitUntil([&] { return host.open() == 0; }));

  // Released while the source still asks the drive for the link: no download starts after it.
  const int accepted = host.accepted();
  auto second = test::run(source->resolve(ResolveRequest{ResourceRef{"cloud1", "id:held"}},
                                          CallContext::forInstance("cloud1")));
  // Holds the release that the hook starts, so that the test can await it at the end.
  std::optional<QCoro::Task<void>> releasing;
  before = [&](const FakeRequest& request) -> std::optional<FakeResponse> {
    // Only the first link request starts the release. It is not awaited here, so the link still
    // goes out while the release is under way.
    if (request.path.endsWith("get_temporary_link") && !releasing)
      releasing.emplace(second->release());
    return std::nullopt;
  };
  test::startLogCapture({QStringLiteral("request handler failed")});
  QTcpSocket viewer;
  viewer.connectToHost(QHostAddress::LocalHost, quint16(second->uri().port()));
  ASSERT_TRUE(test::waitUntil([&] { return viewer.state() == QAbstractSocket::ConnectedState; }));
  viewer.write("GET " + second->uri().path(QUrl::FullyEncoded).toLatin1() +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-\r\n\r\n");
  // The source goes on once the link is in, and finds the player's connection gone.
  QStringList failures;
  // Lines are added up over the polls, so the failure message can show everything captured so far.
  EXPECT_TRUE(test::waitUntil([&] {
    failures += test::takeLogLines();
    return !failures.filter(QStringLiteral("connection is closed")).isEmpty();
  })) << failures.join('\n').toStdString();
  test::stopLogCapture();
  // Guards the dereference below, in case the link was never asked for.
  ASSERT_TRUE(releasing);
  test::run(std::move(*releasing));
  // The total is compared rather than open(), which would miss a download that started and was cut
  // again.
  EXPECT_EQ(host.accepted(), accepted);
  test::run(source->dispose());
}

}  // namespace
}  // namespace cdl::sources
