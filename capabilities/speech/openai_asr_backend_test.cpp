// The OpenAI-compatible backend against the OpenAI-form fake over HTTPS, waits on a scripted timer.
#include "capabilities/speech/openai_asr_backend.h"

#include <gtest/gtest.h>

#include "capabilities/speech/remote_asr_backends.h"
#include "capabilities/speech/remote_asr_test_support.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;
using OpenAiWaits = std::vector<std::chrono::milliseconds>;

const QString kOpenAiToken = QStringLiteral("sk-test");
// Fixed clock value that makes the boundary predictable as "cdl-1700000000123456"; the expected
// body below depends on it.
constexpr qint64 kBoundaryMicros = 1700000000123456;

// Gives each test a fake HTTPS server, a temporary folder and a timer that records waits instead
// of sitting them out. The default request is a 4096 byte file declared as 10000 ms long, and the
// limits expected of segment times follow from that duration.
class OpenAiAsrBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake servers present certificates from this authority, so nothing below is meaningful if
    // it could not be created.
    ASSERT_TRUE(test::trustedAsrCa().error().isEmpty());
    ASSERT_TRUE(server_.listen());
    request_ = test::asrAudioRequest(dir_.filePath("audio.wav"), 4096, 10000);
  }
  // A user-added backend that passes every local check. Tests change single fields of the copy
  // they get.
  AsrBackendConfig config() const {
    AsrBackendConfig c;
    c.id = QStringLiteral("asr-99aa88bb77");
    c.kind = QStringLiteral("http");
    c.protocol = QStringLiteral("openai");
    c.name = QStringLiteral("Transcriber");
    // The trailing slash makes the tests cover its removal: the expected path has a single slash
    // before "audio".
    c.url = server_.url("/v1/");
    c.modelId = QStringLiteral("whisper-1");
    // Without consent the backend refuses before it sends anything.
    c.uploadConsentAt = QDateTime::currentDateTimeUtc();
    return c;
  }
  // Leaves uploadConsentAt unset on purpose, since the platform kind needs no consent, and gives
  // the full path because nothing is appended to it.
  AsrBackendConfig platform() const {
    AsrBackendConfig c;
    c.id = QStringLiteral("platform");
    c.kind = QStringLiteral("platform");
    c.protocol = QStringLiteral("openai");
    c.name = QStringLiteral("Groq");
    c.url = server_.url("/v1/subtitles/transcriptions");
    c.modelId = QStringLiteral("whisper-large-v3");
    return c;
  }
  // Builds through the factory, so the choice of class is exercised too. The token provider is
  // passed for every config, including the platform one, which lets that test show the token is
  // dropped.
  std::unique_ptr<SpeechRecognitionModelCapability> backend(
      std::optional<AsrBackendConfig> c = std::nullopt) {
    // The lambda captures nothing. A coroutine lambda reaches its captures through the closure
    // object, which could be gone by the time the coroutine resumes.
    AsrTokenProvider provider = []() -> QCoro::Task<std::optional<QString>> {
      co_return kOpenAiToken;
    };
    return makeRemoteAsrBackend(c.value_or(config()), provider,
                                timer_.options([] { return kBoundaryMicros; }));
  }
  // Runs a transcription to its end and returns either the result or the error code, so that
  // failures can be compared as plain values.
  test::AsrOutcome transcribe(SpeechRecognitionModelCapability& b,
                              std::optional<TranscriptionRequest> r = std::nullopt,
                              AsrTaskContext c = {}) {
    return test::asrOutcome(b.transcribe(r.value_or(request_), c));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  test::FakeOpenAiAsrServer server_{test::trustedAsrCa()};
  test::ScriptedAsrTimer timer_;
  TranscriptionRequest request_;
};

TEST_F(OpenAiAsrBackendTest, SendsTheMultipartFormAndReadsTheSegments) {
  // The first segment has an end that needs rounding and a probability; the second ends after the
  // 10000 ms of audio and has no probability.
  server_.setSegments({{0.0, 1.2504, " Guten Tag.", 0.05}, {1.5, 12.0, " Bis bald."}}, "de");
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b);
  ASSERT_TRUE(run.result) << run.code.toStdString();
  ASSERT_EQ(server_.requests().size(), 1);
  const test::OpenAiAsrUpload& upload = server_.requests().first();
  EXPECT_EQ(upload.http.path, "/v1/audio/transcriptions");
  EXPECT_EQ(upload.authorization(), "Bearer " + kOpenAiToken.toLatin1());
  EXPECT_EQ(upload.http.header("content-type"),
            "multipart/form-data; boundary=cdl-1700000000123456");

  QFile audio(request_.wavPath);
  ASSERT_TRUE(audio.open(QIODevice::ReadOnly));
  // The exact bytes on the wire: the fields in the order attempt adds them, then the file, then
  // the closing boundary. Changing the field order or a line break in attempt breaks this
  // comparison.
  const QByteArray golden =
      "--cdl-1700000000123456\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
      "whisper-1\r\n"
      "--cdl-1700000000123456\r\n"
      "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
      "verbose_json\r\n"
      "--cdl-1700000000123456\r\n"
      "Content-Disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\n"
      "segment\r\n"
      "--cdl-1700000000123456\r\n"
      "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n"
      "0\r\n"
      "--cdl-1700000000123456\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      audio.readAll() + "\r\n--cdl-1700000000123456--\r\n";
  EXPECT_EQ(upload.http.body, golden);
  // The announced length has to cover the form fields and the closing boundary as well as the
  // audio.
  EXPECT_EQ(upload.http.header("content-length"), QByteArray::number(golden.size()));
  EXPECT_EQ(upload.fileName, "audio.wav");
  // The default request leaves the language to the service, so no such field may appear.
  EXPECT_FALSE(upload.field("language"));

  const TranscriptResult& r = *run.result;
  EXPECT_EQ(r.backend, "http");
  EXPECT_EQ(r.modelId, "whisper-1");
  EXPECT_EQ(r.modelRevision, "openai-segments-v1");
  EXPECT_EQ(r.engine, "OpenAI-compatible ASR");
  EXPECT_FALSE(r.remoteJobId);
  // Comes from the answer, as the request named no language.
  EXPECT_EQ(r.transcript.language, "de");
  EXPECT_EQ(r.transcript.audioMs, 10000);
  EXPECT_EQ(r.transcript.windowMs, 10000);
  ASSERT_EQ(r.transcript.windows.size(), 1u);
  const RawWindow& w = r.transcript.windows[0];
  EXPECT_EQ(w.offsetMs, 0);
  EXPECT_EQ(w.durationMs, 10000);
  ASSERT_EQ(w.segments.size(), 2u);
  EXPECT_EQ(w.segments[0].startMs, 0);
  // 1.2504 s is 1250.4 ms, rounded to 1250.
  EXPECT_EQ(w.segments[0].endMs, 1250);
  EXPECT_DOUBLE_EQ(w.segments[0].noSpeechProb, 0.05);
  // The leading space stays: segment text is passed on untrimmed.
  EXPECT_EQ(w.segments[0].text, " Guten Tag.");
  EXPECT_EQ(w.segments[1].startMs, 1500);
  EXPECT_EQ(w.segments[1].endMs, 10000);  // clamped to the audio
  // A segment without a probability keeps the field's default of 0.
  EXPECT_EQ(w.segments[1].noSpeechProb, 0);
}

TEST_F(OpenAiAsrBackendTest, ALanguageOtherThanAutoIsSent) {
  auto b = backend();
  TranscriptionRequest german = request_;
  german.language = QStringLiteral("de");
  ASSERT_TRUE(transcribe(*b, german).result);
  EXPECT_EQ(server_.requests().first().field("language"), QByteArray("de"));
  const auto& fields = server_.requests().first().fields;
  // Four fixed fields plus the language, which attempt appends after them; the file part is not
  // counted here.
  ASSERT_EQ(fields.size(), 5);
  EXPECT_EQ(fields.last().first, "language");
}

// Each limit is tried at its exact value and one above. An empty code stands for success.
TEST_F(OpenAiAsrBackendTest, SendsUpToTheLimitsAndRefusesOneMoreWithoutARequest) {
  struct Case {
    int64_t durationMs;
    qint64 bytes;
    const char* code;
  };
  const Case cases[] = {{304000, 4096, ""},
                        {304001, 4096, "audio_too_long"},
                        {304000, OpenAiAsrBackend::kMaxUploadBytes, ""},
                        {304000, OpenAiAsrBackend::kMaxUploadBytes + 1, "upload_too_large"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.durationMs) + " ms, " + std::to_string(c.bytes) + " bytes");
    // The server is shared by all cases, so requests are counted as a difference.
    const int before = server_.requests().size();
    auto b = backend();
    const TranscriptionRequest r =
        test::asrAudioRequest(dir_.filePath("limit.wav"), c.bytes, c.durationMs);
    const test::AsrOutcome run = transcribe(*b, r);
    EXPECT_EQ(run.code, c.code);
    // A refusal has to happen locally, with no request seen by the server.
    EXPECT_EQ(server_.requests().size() - before, *c.code ? 0 : 1);
    if (!*c.code) {
      // At the size limit the whole file must arrive, not just a request.
      EXPECT_EQ(server_.requests().last().file.size(), c.bytes);
    }
  }
}

TEST_F(OpenAiAsrBackendTest, WaitsAsARateLimitAsks) {
  struct Case {
    const char* name;
    // An empty optional stands for a 429 without a Retry-After header.
    QList<std::optional<QByteArray>> retryAfter;  // one 429 each, then the segments
    // The pauses expected from the timer, in order. A 429 that ends the run adds none, so the
    // third 429 still shows two waits.
    OpenAiWaits waits;
    const char* code;
    // Counts the first send as well, so one wait followed by an answer makes two.
    int requests;
  };
  const Case cases[] = {
      {"zero waits one second", {QByteArray("0")}, {1s}, "", 2},
      {"none waits a minute", {std::nullopt}, {60s}, "", 2},
      {"not a number waits a minute", {QByteArray("soon")}, {60s}, "", 2},
      {"two minutes are waited", {QByteArray("120")}, {120s}, "", 2},
      {"more than two minutes", {QByteArray("121")}, {}, "platform_quota_exceeded", 1},
      {"two 429s then an answer", {QByteArray("1"), QByteArray("2")}, {1s, 2s}, "", 3},
      {"a third 429",
       {QByteArray("1"), QByteArray("1"), QByteArray("1")},
       {1s, 1s},
       "backend_busy",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case makes its request count start at zero.
    test::FakeOpenAiAsrServer server(test::trustedAsrCa());
    ASSERT_TRUE(server.listen());
    for (const auto& header : c.retryAfter)
      server.enqueue(test::OpenAiAsrAnswer::rateLimited(header));
    AsrBackendConfig cfg = config();
    cfg.url = server.url("/v1");
    // The timer belongs to the fixture and would otherwise carry waits over from the case before.
    timer_.waits.clear();
    auto b = backend(cfg);
    const test::AsrOutcome run = transcribe(*b);
    EXPECT_EQ(run.code, c.code);
    // The two ways a rate limit can end differ here: too many 429s may be tried again later, while
    // a wait over two minutes is final.
    if (QString(c.code) == "backend_busy") {
      EXPECT_TRUE(run.retryable);
    }
    if (QString(c.code) == "platform_quota_exceeded") {
      EXPECT_FALSE(run.retryable);
    }
    EXPECT_EQ(timer_.waits, c.waits);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(OpenAiAsrBackendTest, InvalidAnswersAreRefused) {
  struct Case {
    const char* name;
    // In the two size cases the JSON around the text takes 25 bytes, 9 before and 16 after. A text
    // of the limit minus 25 therefore gives exactly 4194304 bytes, and minus 24 gives 4194305.
    QByteArray body;
    const char* code;
  };
  // Wraps a segment list in an otherwise valid answer, so that only the list can be the reason for
  // a refusal.
  auto segments = [](const char* list) {
    return QByteArray(R"({"text":"x","segments":)") + list + "}";
  };
  // The audio is 10000 ms long.
  const Case cases[] = {
      {"a start one second past the audio", segments(R"([{"start":11.0,"end":11.0,"text":"a"}])"),
       ""},
      {"a start more than one second past the audio",
       segments(R"([{"start":11.001,"end":12,"text":"a"}])"), "result_invalid"},
      {"a start after its end", segments(R"([{"start":2,"end":1,"text":"a"}])"), "result_invalid"},
      {"a negative start", segments(R"([{"start":-0.5,"end":1,"text":"a"}])"), "result_invalid"},
      {"a start that is text", segments(R"([{"start":"0","end":1,"text":"a"}])"), "result_invalid"},
      {"a segment without text", segments(R"([{"start":0,"end":1}])"), "result_invalid"},
      {"no segments", R"({"text":"hello"})", "result_invalid"},
      {"no text", R"({"segments":[]})", "result_invalid"},
      {"not JSON", "<html>busy</html>", "result_invalid"},
      {"an array", "[]", "result_invalid"},
      {"empty segments", segments("[]"), ""},
      {"exactly 4 MiB",
       R"({"text":")" + QByteArray(OpenAiAsrBackend::kMaxAnswerBytes - 25, 'a') +
           R"(","segments":[]})",
       ""},
      {"4194305 bytes",
       R"({"text":")" + QByteArray(OpenAiAsrBackend::kMaxAnswerBytes - 24, 'a') +
           R"(","segments":[]})",
       "result_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(test::OpenAiAsrAnswer::raw(c.body));
    auto b = backend();
    const test::AsrOutcome run = transcribe(*b);
    EXPECT_EQ(run.code, c.code);
    // Sending the same audio again is not offered as a remedy for a malformed answer.
    if (*c.code) {
      EXPECT_FALSE(run.retryable);
    }
    // Even an empty segment list yields one window, because the window stands for the whole audio.
    if (!*c.code) {
      EXPECT_EQ(run.result->transcript.windows.size(), 1u);
    }
  }
}

TEST_F(OpenAiAsrBackendTest, StatusesBecomeCodes) {
  struct Case {
    int status;
    const char* code;
    bool retryable;
  };
  // 202 and 302 are included because only 200 counts as an answer: a redirect is reported, not
  // followed.
  for (const Case c :
       {Case{400, "backend_rejected", false}, Case{422, "backend_rejected", false},
        Case{401, "backend_unauthorized", false}, Case{403, "backend_unauthorized", false},
        Case{413, "upload_too_large", false}, Case{503, "backend_unavailable", true},
        Case{500, "backend_error", true}, Case{202, "backend_error", false},
        Case{302, "backend_error", false}}) {
    SCOPED_TRACE(c.status);
    server_.enqueue(test::OpenAiAsrAnswer::raw(R"({"error":{}})", c.status));
    auto b = backend();
    const test::AsrOutcome run = transcribe(*b);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.retryable, c.retryable);
  }
}

TEST_F(OpenAiAsrBackendTest, CancelMidUploadEndsCancelled) {
  // 4 << 20 is 4194304 bytes, well under the upload limit, so the size check is not what ends this
  // run.
  const TranscriptionRequest big = test::asrAudioRequest(dir_.filePath("big.wav"), 4 << 20, 10000);
  AsrTaskContext c;
  // Copying the pointer lets the callback cancel the same token that the backend watches.
  auto token = c.cancel;
  c.progress = [token](AsrStage stage, std::optional<int64_t> p, std::optional<int64_t>) {
    // The check for more than zero skips the report of 0 bytes that attempt makes before it opens
    // the connection, so the cancel falls into the upload itself.
    if (stage == AsrStage::uploading && p && *p > 0) token->cancel();
  };
  auto b = backend();
  const test::AsrOutcome run = transcribe(*b, big, c);
  EXPECT_EQ(run.code, "cancelled");
  EXPECT_FALSE(run.retryable);
  // The server must not have counted a complete upload.
  EXPECT_EQ(server_.uploads(), 0);
  EXPECT_TRUE(timer_.waits.empty());
}

TEST_F(OpenAiAsrBackendTest, CancelDuringARateLimitWaitEndsItAtOnce) {
  server_.enqueue(test::OpenAiAsrAnswer::rateLimited(QByteArray("30")));
  // Keeps the wait pending, so that only the cancel can end it.
  timer_.holding = true;
  auto b = backend();
  AsrTaskContext c;
  auto token = c.cancel;
  QCoro::Task<TranscriptResult> running = b->transcribe(request_, c);
  // The cancel must come once the backend is inside its pause; any earlier and it would end the
  // run on another path.
  ASSERT_TRUE(test::waitUntil([&] { return timer_.held() == 1; }));
  token->cancel();
  const test::AsrOutcome run = test::asrOutcome(std::move(running));
  EXPECT_EQ(run.code, "cancelled");
  EXPECT_EQ(timer_.cutShort, 1);
  // Only the first send is seen: no retry follows the interrupted wait.
  EXPECT_EQ(server_.requests().size(), 1);
}

TEST_F(OpenAiAsrBackendTest, ThePlatformSendsNoTokenAndPostsToItsUrlAsItStands) {
  auto b = backend(platform());
  const test::AsrOutcome run = transcribe(*b);
  ASSERT_TRUE(run.result) << run.code.toStdString();
  ASSERT_EQ(server_.requests().size(), 1);
  EXPECT_EQ(server_.requests().first().http.path, "/v1/subtitles/transcriptions");
  // The fixture did pass a provider, so an empty header shows that the constructor discarded it.
  EXPECT_TRUE(server_.requests().first().authorization().isEmpty());
  EXPECT_EQ(run.result->backend, "platform");
  EXPECT_EQ(run.result->modelId, "whisper-large-v3");
}

TEST_F(OpenAiAsrBackendTest, StatusIsAvailableWithoutARequest) {
  const AsrBackendStatus s = test::run(backend()->status());
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.modelId, "whisper-1");
  EXPECT_EQ(s.modelRevision, QString("openai-segments-v1"));
  EXPECT_EQ(s.engine, QString("OpenAI-compatible ASR"));
  // The status is filled from the config and constants, without contacting the server.
  EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(OpenAiAsrBackendTest, AnUnknownAuthorityFailsTlsVerification) {
  // A second authority that the client does not trust signs for this server, so the handshake has
  // to fail although the server itself works.
  test::TestCa stranger;
  ASSERT_TRUE(stranger.error().isEmpty());
  test::FakeOpenAiAsrServer server(stranger);
  ASSERT_TRUE(server.listen());
  AsrBackendConfig cfg = config();
  cfg.url = server.url("/v1");
  // The temporary backend lives until the end of this full expression, by which time the
  // transcription has finished.
  const test::AsrOutcome run = transcribe(*backend(cfg));
  EXPECT_EQ(run.code, "tls_verification_failed");
  EXPECT_FALSE(run.retryable);
}

}  // namespace
}  // namespace cdl
