// The self-hosted job backend against the job-protocol fake over HTTPS, waits on a scripted timer.
#include "capabilities/speech/http_asr_backend.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "capabilities/speech/remote_asr_test_support.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;
using Waits = std::vector<std::chrono::milliseconds>;

// The token the fixture's server requires and the one backend() hands out by default, so a test
// has to pass a different one to be refused.
const QString kHttpAsrToken = QStringLiteral("job-secret");

// One call of the progress callback, kept in arrival order. The unit of processed and total
// depends on the stage: bytes while uploading, such as 200000 of 200000, and audio milliseconds
// while transcribing, such as 500 of 1000.
struct HttpAsrProgress {
  AsrStage stage;
  std::optional<int64_t> processed;
  std::optional<int64_t> total;
};

// Each test gets a listening HTTPS job server, a timer that records the waits asked of it and a
// request for a 200000-byte, 1000 ms audio file. config() points a backend at that server,
// context() routes progress and job ids into the vectors below, and transcribe() runs one request
// to its end. Tests that need a fresh job list or other capabilities start their own server and
// change only the url, which leaves key() valid because the address is not part of the key.
class HttpAsrBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers and clients depend on this authority, so an error in creating it stops the test
    // here rather than surfacing later as a TLS failure.
    ASSERT_TRUE(test::trustedAsrCa().error().isEmpty())
        << test::trustedAsrCa().error().toStdString();
    ASSERT_TRUE(server_.listen());
    server_.requireToken(kHttpAsrToken);
    request_ = test::asrAudioRequest(dir_.filePath("audio.wav"), 200000, 1000);
  }
  AsrBackendConfig config() const {
    AsrBackendConfig c;
    c.id = QStringLiteral("asr-0a1b2c3d4e");
    c.kind = QStringLiteral("http");
    c.protocol = QStringLiteral("cinderlux");
    c.name = QStringLiteral("Home server");
    // The address carries the path "/asr". Recorded requests show that prefix, as in
    // "/asr/v1/transcription-jobs", while count() and override() are given the path below it.
    c.url = server_.url();
    c.modelId = QStringLiteral("whisper-large-v3");
    c.uploadConsentAt = QDateTime::currentDateTimeUtc();
    return c;
  }
  std::unique_ptr<HttpAsrBackend> backend(std::optional<AsrBackendConfig> c = std::nullopt,
                                          QString token = kHttpAsrToken) {
    // The token is captured by value because the provider is called after this function's
    // parameter is gone. The coroutine awaits nothing, so it finishes within the call itself.
    AsrTokenProvider provider = [token]() -> QCoro::Task<std::optional<QString>> {
      co_return token;
    };
    return std::make_unique<HttpAsrBackend>(c.value_or(config()), provider, timer_.options());
  }
  // The callbacks append to the fixture's vectors and never clear them, so a test that transcribes
  // several times must clear what it compares.
  AsrTaskContext context() {
    AsrTaskContext c;
    c.progress = [this](AsrStage stage, std::optional<int64_t> p, std::optional<int64_t> t) {
      progress_.push_back({stage, p, t});
    };
    c.remoteJobId = [this](const QString& id) { jobIds_.push_back(id); };
    return c;
  }
  // Returns failures as data: the outcome holds a result on success, and otherwise the error code
  // and whether it may be retried.
  test::AsrOutcome transcribe(HttpAsrBackend& b) {
    return test::asrOutcome(b.transcribe(request_, context()));
  }
  // Builds the expected key independently of the backend, so a change to its parts or their order
  // is caught. The model id is spelled out and must match config(); "auto" is the language this
  // request is uploaded with.
  QString key() const {
    const QString text = config().id + "|" + request_.sha256 + "|whisper-large-v3|auto";
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
  }

  // Declared before the other members and therefore destroyed last, so the audio file outlives the
  // server and the recorded state.
  QTemporaryDir dir_ = test::makeTempDir();
  test::FakeAsrJobServer server_{test::trustedAsrCa()};
  test::ScriptedAsrTimer timer_;
  TranscriptionRequest request_;
  std::vector<HttpAsrProgress> progress_;
  std::vector<QString> jobIds_;
};

TEST_F(HttpAsrBackendTest, UploadsOnceUnderItsKeyAndFollowsTheJobToItsResult) {
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b);
  ASSERT_TRUE(run.result) << run.code.toStdString();
  const TranscriptResult& r = *run.result;
  EXPECT_EQ(r.backend, "http");
  EXPECT_EQ(r.modelId, "whisper-large-v3");
  EXPECT_EQ(r.modelRevision, "r1");
  EXPECT_EQ(r.engine, "fake-whisper 1.0");
  EXPECT_EQ(r.remoteJobId, QString("job-1"));
  ASSERT_EQ(r.transcript.windows.size(), 1u);
  ASSERT_EQ(r.transcript.windows[0].segments.size(), 1u);
  EXPECT_EQ(r.transcript.windows[0].segments[0].text, " Hello there.");
  EXPECT_EQ(jobIds_, std::vector<QString>{"job-1"});

  // Looked up by key first, then one upload carrying the key, the digest and the audio.
  const QList<test::FakeRequest>& all = server_.requests();
  // Stops the test before the fixed indexes below could run past the list. The lookup by key must
  // be at index 1, ahead of the upload at index 2.
  ASSERT_GE(all.size(), 3);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].query.queryItemValue("idempotency_key"), key());
  const test::FakeRequest& upload = all[2];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, "/asr/v1/transcription-jobs");
  EXPECT_EQ(upload.query.queryItemValue("model"), "whisper-large-v3");
  EXPECT_EQ(upload.query.queryItemValue("language"), "auto");
  EXPECT_EQ(upload.header("idempotency-key"), key().toLatin1());
  EXPECT_EQ(upload.header("x-content-sha256"), request_.sha256.toLatin1());
  EXPECT_EQ(upload.header("content-type"), "audio/wav");
  EXPECT_EQ(upload.header("authorization"), "Bearer " + kHttpAsrToken.toLatin1());
  EXPECT_EQ(upload.body.size(), 200000);
  EXPECT_EQ(server_.uploads(), 1);
  for (const test::FakeRequest& each : all)
    EXPECT_EQ(each.header("authorization"), "Bearer " + kHttpAsrToken.toLatin1())
        << each.target.data();

  // Bytes while uploading, then the queued job, then audio time.
  ASSERT_GE(progress_.size(), 4u);
  EXPECT_EQ(progress_.front().stage, AsrStage::uploading);
  EXPECT_EQ(progress_.front().processed, 0);
  EXPECT_EQ(progress_.front().total, 200000);
  // Searches from the back for the final upload report, which must have reached the full 200000
  // bytes.
  auto last = std::find_if(progress_.rbegin(), progress_.rend(),
                           [](const HttpAsrProgress& p) { return p.stage == AsrStage::uploading; });
  EXPECT_EQ(last->processed, 200000);
  auto running = std::find_if(progress_.begin(), progress_.end(), [](const HttpAsrProgress& p) {
    return p.stage == AsrStage::transcribing;
  });
  ASSERT_NE(running, progress_.end());
  EXPECT_EQ(running->processed, 500);
  EXPECT_EQ(running->total, 1000);
}

TEST_F(HttpAsrBackendTest, PollsAfterOneTwoFourEightAndEightSeconds) {
  // One step is consumed per poll: four polls find the job running and the fifth finds it
  // succeeded.
  server_.setSteps({{"running", 100},
                    {"running", 200},
                    {"running", 300},
                    {"running", 400},
                    {"succeeded", 1000}});
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b);
  ASSERT_TRUE(run.result) << run.code.toStdString();
  // A wait precedes every poll, so five polls need five waits. The delay doubles from 1 s and
  // stays at 8 s once it gets there.
  EXPECT_EQ(timer_.waits, (Waits{1s, 2s, 4s, 8s, 8s}));
  EXPECT_EQ(server_.count("GET", "/v1/transcription-jobs/job-1"), 5);
}

TEST_F(HttpAsrBackendTest, AReplyLostAfterCreateIsFoundByKeyWithoutASecondUpload) {
  // The server creates the job but its answer does not arrive, so the client cannot tell this from
  // an upload that failed.
  server_.loseNextCreateReply();
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b);
  ASSERT_TRUE(run.result) << run.code.toStdString();
  EXPECT_EQ(server_.uploads(), 1);
  EXPECT_EQ(server_.count("POST", "/v1/transcription-jobs"), 1);
  // One lookup comes before the upload and one after the lost reply. The second finds job-1, which
  // is why the POST count stays at 1.
  EXPECT_EQ(server_.count("GET", "/v1/transcription-jobs"), 2);
  EXPECT_EQ(run.result->remoteJobId, QString("job-1"));
  // The retry waited 1 s before looking again.
  ASSERT_FALSE(timer_.waits.empty());
  EXPECT_EQ(timer_.waits.front(), 1s);
}

TEST_F(HttpAsrBackendTest, AJobFoundByKeyIsResumedUnlessItFailedOrWasCancelled) {
  struct Case {
    const char* found;
    int uploads;
    const char* followed;
  };
  // A failed or cancelled job cannot give a result, so the audio is uploaded again and becomes
  // job-2. A running or queued job is followed as job-1 with no upload.
  for (const Case c : {Case{"failed", 1, "job-2"}, Case{"cancelled", 1, "job-2"},
                       Case{"running", 0, "job-1"}, Case{"queued", 0, "job-1"}}) {
    SCOPED_TRACE(c.found);
    // A new server per case restarts the job numbers, so the seeded job is job-1 each time.
    test::FakeAsrJobServer server(test::trustedAsrCa());
    ASSERT_TRUE(server.listen());
    server.seedJob(key(), c.found);
    AsrBackendConfig cfg = config();
    cfg.url = server.url();
    auto b = backend(cfg);
    // The vector belongs to the fixture and would still hold the ids of the previous case.
    jobIds_.clear();
    const test::AsrOutcome run = transcribe(*b);
    ASSERT_TRUE(run.result) << run.code.toStdString();
    EXPECT_EQ(server.uploads(), c.uploads);
    EXPECT_EQ(jobIds_, std::vector<QString>{c.followed});
  }
}

TEST_F(HttpAsrBackendTest, FiveRetryablePollFailuresInARowGoOnAndSixFail) {
  struct Case {
    int failures;
    const char* code;
  };
  for (const Case c : {Case{5, ""}, Case{6, "backend_busy"}}) {
    SCOPED_TRACE(c.failures);
    test::FakeAsrJobServer server(test::trustedAsrCa());
    ASSERT_TRUE(server.listen());
    // The first polls get 503, as many as the case says; later ones get the server's normal steps.
    server.override("GET", "/v1/transcription-jobs/job-1", test::FakeResponse::json("{}", 503),
                    c.failures);
    AsrBackendConfig cfg = config();
    cfg.url = server.url();
    auto b = backend(cfg);
    const test::AsrOutcome run = transcribe(*b);
    EXPECT_EQ(run.code, c.code);
    if (*c.code) {
      EXPECT_TRUE(run.retryable);
    }
    // After five failures the job still needs its two normal polls, one running and one succeeded,
    // making 7. With six failures the sixth ends the run, so the count is 6.
    EXPECT_EQ(server.count("GET", "/v1/transcription-jobs/job-1"), c.failures + (*c.code ? 0 : 2));
  }
}

TEST_F(HttpAsrBackendTest, AnswersBecomeCodes) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    bool retryable;
  };
  // The service's own code is used for 404, 429 and 400, but 403 and 500 keep the fixed code
  // whatever the body says. Without a usable code the status alone decides: 429 and 503 become
  // "backend_busy", 500 and 502 "backend_error", and 400 "backend_rejected". Only 429 and the 5xx
  // rows are retryable, and a code in the body does not change that.
  const Case cases[] = {
      {401, nullptr, "backend_unauthorized", false},
      {403, R"({"error":{"code":"nope"}})", "backend_unauthorized", false},
      {404, nullptr, "not_found", false},
      {404, R"({"error":{"code":"job_expired"}})", "job_expired", false},
      {413, nullptr, "upload_too_large", false},
      {429, R"({})", "backend_busy", true},
      {429, R"({"error":{"code":"slow_down"}})", "slow_down", true},
      {503, nullptr, "backend_busy", true},
      {500, R"({"error":{"code":"oops"}})", "backend_error", true},
      {502, nullptr, "backend_error", true},
      {400, R"({"error":{"code":"bad_language"}})", "bad_language", false},
      {400, R"({"error":{}})", "backend_rejected", false},
      {200, nullptr, "backend_rejected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::optional<Json> body;
    // A null entry leaves the body absent, which differs from "{}", an object that is present but
    // has no error code.
    if (c.body) body = Json::parse(c.body);
    const AsrBackendException e = HttpAsrBackend::fail(c.status, body);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.retryable(), c.retryable);
  }
}

TEST_F(HttpAsrBackendTest, A429WithoutACodeOnEveryUploadEndsBusyAfterThreeAttempts) {
  // All three upload attempts are refused, so no job is ever created and no poll adds to the
  // waits.
  server_.override("POST", "/v1/transcription-jobs", test::FakeResponse::json("{}", 429), 3);
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b);
  EXPECT_EQ(run.code, "backend_busy");
  EXPECT_TRUE(run.retryable);
  EXPECT_EQ(server_.count("POST", "/v1/transcription-jobs"), 3);
  // Waits fall only between attempts: 1 s before the second, 2 s before the third, and none after
  // the last one fails.
  EXPECT_EQ(timer_.waits, (Waits{1s, 2s}));
}

TEST_F(HttpAsrBackendTest, CancelDuringAWaitSendsOneCancelAndEndsCancelled) {
  // Holding the timer keeps the first wait pending, so the cancel is certain to land in the middle
  // of it.
  timer_.holding = true;
  auto b = backend();
  AsrTaskContext c = context();
  // The context is passed by value, so the test keeps its own handle on the token the running task
  // watches.
  auto token = c.cancel;
  // The task starts at this call and runs on while the event loop turns, so the test can act
  // before collecting the outcome.
  QCoro::Task<TranscriptResult> running = b->transcribe(request_, c);
  ASSERT_TRUE(test::waitUntil([&] { return timer_.held() == 1; }));
  token->cancel();
  // The cancel request must arrive while the wait is still held, which shows that it does not
  // depend on the next poll.
  ASSERT_TRUE(test::waitUntil(
      [&] { return server_.count("POST", "/v1/transcription-jobs/job-1/cancel") == 1; }));
  timer_.release();
  const test::AsrOutcome run = test::asrOutcome(std::move(running));
  EXPECT_EQ(run.code, "cancelled");
  EXPECT_FALSE(run.retryable);
  // Cancelling again after the task has ended must send nothing. Processing events gives a stray
  // request the chance to start before the count is checked.
  token->cancel();
  QCoreApplication::processEvents();
  EXPECT_EQ(server_.count("POST", "/v1/transcription-jobs/job-1/cancel"), 1);
  EXPECT_EQ(timer_.waits, (Waits{1s}));
  EXPECT_EQ(server_.jobs().front().status, "cancelled");
}

TEST_F(HttpAsrBackendTest, RefusesWhatTheServiceCannotTake) {
  struct Case {
    const char* name;
    OrderedJson capabilities;
    OrderedJson result;
    const char* code;
    int uploads;
  };
  // The braces make an array with one object in it, the shape the "models" entry needs.
  const OrderedJson model = {{{"id", "whisper-large-v3"}, {"revision", "r1"}}};
  OrderedJson msResult = {{"timebase", "ms"}, {"windows", OrderedJson::array()}};
  // Each limit is one below the request: 999 against 1000 ms, and 199999 against 200000 bytes. The
  // first three cases are refused from the capabilities, before any upload. The timebase is known
  // only once a result arrives, so that case has one upload.
  const Case cases[] = {
      {"other model", {{"models", {{{"id", "tiny"}}}}}, nullptr, "model_not_on_service", 0},
      {"audio too long",
       {{"models", model}, {"limits", {{"max_audio_ms", 999}}}},
       nullptr,
       "audio_too_long",
       0},
      {"file too large",
       {{"models", model}, {"limits", {{"max_upload_bytes", 199999}}}},
       nullptr,
       "upload_too_large",
       0},
      {"milliseconds timebase", {{"models", model}}, msResult, "result_invalid", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAsrJobServer server(test::trustedAsrCa());
    ASSERT_TRUE(server.listen());
    server.setCapabilities(c.capabilities);
    // A null result means the case keeps the server's default one.
    if (!c.result.is_null()) server.setResult(c.result);
    AsrBackendConfig cfg = config();
    cfg.url = server.url();
    auto b = backend(cfg);
    const test::AsrOutcome run = transcribe(*b);
    EXPECT_EQ(run.code, c.code);
    EXPECT_FALSE(run.retryable);
    EXPECT_EQ(server.uploads(), c.uploads);
  }
}

TEST_F(HttpAsrBackendTest, StatusReportsTheModelOrWhyNot) {
  auto b = backend();
  AsrBackendStatus s = test::run(b->status());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.modelId, "whisper-large-v3");
  EXPECT_EQ(s.modelRevision, QString("r1"));
  EXPECT_EQ(s.engine, QString("fake-whisper 1.0"));

  // Capabilities are kept per backend, so each further check uses a new backend that has to ask
  // the service itself.
  AsrBackendConfig other = config();
  other.modelId = QStringLiteral("whisper-tiny");
  s = test::run(backend(other)->status());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, QString("model_not_on_service"));

  // The server's refusal becomes the reason in the status; status() does not throw it.
  s = test::run(backend(config(), QStringLiteral("wrong"))->status());
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason, QString("backend_unauthorized"));
}

TEST_F(HttpAsrBackendTest, AnUnknownAuthorityFailsTlsVerification) {
  // A second authority that the client does not trust signs this server's certificate.
  test::TestCa stranger;
  ASSERT_TRUE(stranger.error().isEmpty());
  test::FakeAsrJobServer server(stranger);
  ASSERT_TRUE(server.listen());
  AsrBackendConfig cfg = config();
  cfg.url = server.url();
  auto b = backend(cfg);
  const test::AsrOutcome run = transcribe(*b);
  EXPECT_EQ(run.code, "tls_verification_failed");
  EXPECT_FALSE(run.retryable);
  // The handshake fails before any HTTP is exchanged, so neither the token nor the audio reaches
  // the server.
  EXPECT_TRUE(server.requests().isEmpty());
  EXPECT_EQ(test::run(b->status()).reason, QString("tls_verification_failed"));
}

TEST_F(HttpAsrBackendTest, JoinsPathsUnderTheBackendAddress) {
  struct Case {
    const char* base;
    const char* path;
    std::optional<HttpAsrBackend::Query> query;
    const char* expected;
  };
  // Only one trailing slash is dropped, so "/api//" keeps the other. Query values are
  // percent-encoded, including "+" as "%2B", because many servers read a bare "+" as a space. A
  // given query replaces "old=1" rather than adding to it.
  const Case cases[] = {
      {"https://asr.lan/api/", "/v1/capabilities", std::nullopt,
       "https://asr.lan/api/v1/capabilities"},
      {"https://asr.lan/api//", "/v1/capabilities", std::nullopt,
       "https://asr.lan/api//v1/capabilities"},
      {"https://asr.lan", "/v1/capabilities", std::nullopt, "https://asr.lan/v1/capabilities"},
      {"https://asr.lan:8443/a", "/v1/transcription-jobs",
       HttpAsrBackend::Query{{"model", "large v3+"}, {"language", "de"}},
       "https://asr.lan:8443/a/v1/transcription-jobs?model=large%20v3%2B&language=de"},
      {"https://asr.lan/a?old=1", "/v1/transcription-jobs",
       HttpAsrBackend::Query{{"idempotency_key", "k"}},
       "https://asr.lan/a/v1/transcription-jobs?idempotency_key=k"},
  };
  for (const Case& c : cases) {
    AsrBackendConfig cfg = config();
    cfg.url = QString::fromLatin1(c.base);
    EXPECT_EQ(backend(cfg)->uri(c.path, c.query).toString(QUrl::FullyEncoded), c.expected)
        << c.base;
  }
}

TEST_F(HttpAsrBackendTest, CancelAndDeleteOfRemoteJobs) {
  auto b = backend();
  server_.seedJob("k", "running");  // job-1
  EXPECT_TRUE(test::run(b->cancelRemote("job-1")));
  // The server has no such job and answers 404, which counts as stopped.
  EXPECT_TRUE(test::run(b->cancelRemote("job-404")));
  server_.override("POST", "/v1/transcription-jobs/job-1/cancel",
                   test::FakeResponse::json("{}", 409));
  // The answer decides, not the job's earlier state: job-1 was cancelled above, yet 409 and 500
  // both give false.
  EXPECT_FALSE(test::run(b->cancelRemote("job-1")));
  server_.override("POST", "/v1/transcription-jobs/job-1/cancel",
                   test::FakeResponse::json("{}", 500));
  EXPECT_FALSE(test::run(b->cancelRemote("job-1")));

  EXPECT_TRUE(test::run(b->deleteRemote("job-1")));
  EXPECT_TRUE(server_.jobs().isEmpty());
  EXPECT_TRUE(test::run(b->deleteRemote("job-1")));  // 404: gone already
  server_.override("DELETE", "/v1/transcription-jobs/job-1", test::FakeResponse::json("{}", 500));
  EXPECT_FALSE(test::run(b->deleteRemote("job-1")));

  // A service that cannot be reached: false, no throw.
  AsrBackendConfig gone = config();
  // Nothing is expected to listen on port 1 of the local machine, so the connection itself fails.
  gone.url = QStringLiteral("https://127.0.0.1:1/asr");
  EXPECT_FALSE(test::run(backend(gone)->deleteRemote("job-1")));
}

TEST_F(HttpAsrBackendTest, SendGivesObjectsOnlyAndBoundsTheAnswer) {
  auto noToken = backend(config(), QString());
  server_.requireToken(QString());
  struct Case {
    QByteArray body;
    bool object;
  };
  for (const Case& c :
       {Case{"", false}, Case{"[1,2]", false}, Case{"not json", false}, Case{R"({"a":1})", true}}) {
    // Status 418 is not a success, yet send() must return it with the body instead of throwing,
    // since judging statuses is left to the caller.
    server_.override("GET", "/v1/capabilities", test::FakeResponse::json(c.body, 418));
    const HttpAsrBackend::Answer a = test::run(noToken->send("GET", "/v1/capabilities"));
    EXPECT_EQ(a.status, 418);
    // "[1,2]" is valid JSON but not an object, so it gives no body, just like text that does not
    // parse.
    EXPECT_EQ(a.body.has_value(), c.object) << c.body.data();
  }
  // An empty token sends no authorization header.
  EXPECT_TRUE(server_.requests().last().header("authorization").isEmpty());

  // The padding alone fills the limit and the JSON around it adds 10 bytes. The text is still a
  // valid object, so only its size can cause the refusal.
  QByteArray huge = "{\"pad\":\"" + QByteArray(HttpAsrBackend::kMaxAnswerBytes, 'x') + "\"}";
  server_.override("GET", "/v1/capabilities", test::FakeResponse::json(huge));
  EXPECT_EQ(test::run(noToken->status()).reason, QString("result_invalid"));
}

}  // namespace
}  // namespace cdl
