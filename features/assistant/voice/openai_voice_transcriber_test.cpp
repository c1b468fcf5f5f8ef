/*
 * Runs the transcriber against a local fake server and inspects what arrived there: target,
 * headers and multipart parts. Answers are queued before the call that consumes them, and the
 * upload count shows whether a request was sent at all. Failures are compared as short strings,
 * which separates coded failures from other exceptions. The platform case changes process-wide
 * settings and restores them on the way out.
 */
#include "features/assistant/voice/openai_voice_transcriber.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QScopeGuard>

#include "core/util/format_error.h"
#include "data/storage/server_environment.h"
#include "features/assistant/voice/voice_failure.h"
#include "tests/support/fake_voice_server.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

VoiceConfig voiceLocal(const QString& endpoint, const QString& model = "whisper-small") {
  return VoiceConfig{false, endpoint, model};
}

// Runs the call and names its outcome: the failure's code, "other: " with the message, or "none"
// on success. VoiceFailure derives from std::exception through std::runtime_error, so its handler
// has to come first.
QString voiceCodeOfCall(QCoro::Task<QString>&& task) {
  try {
    test::run(std::move(task));
  } catch (const VoiceFailure& e) {
    return e.code();
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + QString::fromUtf8(e.what());
  }
  return QStringLiteral("none");
}

// Awaits the call and records its end through the pointers, so a test can keep processing events
// and act meanwhile. Both targets must outlive the task; done is set after success and failure
// alike.
QCoro::Task<void> voiceWatch(QCoro::Task<QString> asking, std::exception_ptr* error, bool* done) {
  try {
    co_await std::move(asking);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
}

TEST(OpenAiVoiceTranscriber, UploadsOneMultipartWavWithTheKeyAndARequestId) {
  test::FakeVoiceServer server;
  server.enqueue(test::VoiceAnswer::text("  play the next episode \n"));
  OpenAiVoiceTranscriber transcriber;
  // The tail looks like a multipart delimiter and must still arrive as part of the file's body.
  const QByteArray audio = OpenAiVoiceTranscriber::testClip() + QByteArray("\r\n--x\r\n");
  const QString text = test::run(
      transcriber.transcribe(voiceLocal(server.url("/v1/?tenant=a b")), "sk-test", audio));
  EXPECT_EQ(text, "play the next episode");
  ASSERT_EQ(server.uploads().size(), 1);
  const test::VoiceUpload& upload = server.uploads()[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.target, "/v1/audio/transcriptions?tenant=a%20b");
  EXPECT_EQ(upload.header("authorization"), "Bearer sk-test");
  EXPECT_TRUE(QRegularExpression("^req_[0-9]+_[0-9a-f]{8}$")
                  .match(QString::fromLatin1(upload.header("x-request-id")))
                  .hasMatch())
      << upload.header("x-request-id").toStdString();
  ASSERT_TRUE(upload.parts.has_value()) << upload.header("content-type").toStdString();
  const test::MultipartPart* file = upload.part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename.value_or(""), "voice.wav");
  EXPECT_EQ(file->contentType, "application/octet-stream");
  EXPECT_EQ(file->body, audio);
  const test::MultipartPart* model = upload.part("model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->body, "whisper-small");
  EXPECT_EQ(upload.parts->size(), 2);
}

TEST(OpenAiVoiceTranscriber, BoundariesDifferBetweenRequests) {
  test::FakeVoiceServer server;
  OpenAiVoiceTranscriber transcriber;
  // Nothing is queued, so the server's default answer has to carry some text: transcribe() throws
  // on an empty one.
  for (int i = 0; i < 2; ++i)
    test::run(transcriber.transcribe(voiceLocal(server.url()), "k", QByteArray(100, 'a')));
  ASSERT_EQ(server.uploads().size(), 2);
  // The content type carries the boundary, so different headers mean different boundaries.
  EXPECT_NE(server.uploads()[0].header("content-type"), server.uploads()[1].header("content-type"));
}

TEST(OpenAiVoiceTranscriber, TheConnectionTestSendsTheSilentClipAndTakesAnyText) {
  const QByteArray clip = OpenAiVoiceTranscriber::testClip();
  ASSERT_EQ(clip.size(), 32044);
  // RIFF 32036 WAVE, "fmt " 16, PCM, mono, 16000 Hz, 32000 B/s, align 2, 16 bits, data 32000.
  EXPECT_EQ(clip.left(44).toHex(),
            "52494646247d000057415645666d74201000000001000100803e0000007d00000200100064617461"
            "007d0000");
  EXPECT_EQ(clip.mid(44), QByteArray(32000, '\0'));

  test::FakeVoiceServer server;
  server.enqueue(test::VoiceAnswer::text(""));
  OpenAiVoiceTranscriber transcriber;
  // The blanks around the key are trimmed before it goes into the header.
  test::run(transcriber.testConnection(voiceLocal(server.url()), " sk-t "));
  ASSERT_EQ(server.uploads().size(), 1);
  EXPECT_EQ(server.uploads()[0].part("file")->body, clip);
  EXPECT_EQ(server.uploads()[0].header("authorization"), "Bearer sk-t");

  // No key, or an unusable configuration, sends nothing.
  try {
    // Trimming turns this key into an empty one, so it counts as missing.
    test::run(transcriber.testConnection(voiceLocal(server.url()), "  "));
    ADD_FAILURE() << "tested without a key";
  } catch (const VoiceFailure& e) {
    EXPECT_EQ(e.code(), "missingKey");
  }
  // validate() rejects this address, so the FormatError comes before any client is created.
  EXPECT_THROW(test::run(transcriber.testConnection(voiceLocal("http://example.org/v1"), "k")),
               FormatError);
  // Still the one upload from above.
  EXPECT_EQ(server.uploads().size(), 1);
}

TEST(OpenAiVoiceTranscriber, FailuresMapToTheirCodes) {
  test::FakeVoiceServer server;
  OpenAiVoiceTranscriber transcriber;
  // Lets the unanswered case end after 1.5 s instead of the default 90 s.
  transcriber.setTranscribeLimit(std::chrono::milliseconds(1500));
  const QList<std::pair<test::VoiceAnswer, QString>> cases{
      {test::VoiceAnswer::refused(401), "authentication"},
      {test::VoiceAnswer::refused(403), "authentication"},
      {test::VoiceAnswer::refused(429), "rateLimited"},
      {test::VoiceAnswer::none(), "timeout"},
      {test::VoiceAnswer::text("   "), "empty"},
  };
  // One transcriber serves all cases, so a failure must also leave it ready for the next request.
  for (const auto& [answer, code] : cases) {
    server.enqueue(answer);
    EXPECT_EQ(voiceCodeOfCall(transcriber.transcribe(voiceLocal(server.url()), "k", "RIFF")), code);
  }
  server.enqueue(test::VoiceAnswer::refused(500));
  EXPECT_TRUE(voiceCodeOfCall(transcriber.transcribe(voiceLocal(server.url()), "k", "RIFF"))
                  .startsWith("other: "));
  // Valid JSON with status 200 but no "text" member, so the answer parser is what fails here.
  server.enqueue({200, "{\"txt\":\"x\"}", false});
  EXPECT_TRUE(voiceCodeOfCall(transcriber.transcribe(voiceLocal(server.url()), "k", "RIFF"))
                  .startsWith("other: "));
}

TEST(OpenAiVoiceTranscriber, CancelAbortsTheRequestInFlight) {
  test::FakeVoiceServer server;
  // Without an answer the request stays pending until it is cancelled or times out.
  server.enqueue(test::VoiceAnswer::none());
  OpenAiVoiceTranscriber transcriber;
  std::exception_ptr error;
  bool done = false;
  QCoro::Task<void> watching =
      voiceWatch(transcriber.transcribe(voiceLocal(server.url()), "k", "RIFF"), &error, &done);
  // cancel() does nothing without a client in flight, so the upload has to have arrived first.
  ASSERT_TRUE(server.waitForUploads(1));
  transcriber.cancel();
  // 10 s is far below the 90 s limit, so finishing in time shows that the cancel ended the call,
  // not the timeout.
  ASSERT_TRUE(test::waitUntil([&] { return done; }, 10000));
  EXPECT_TRUE(error);
  test::run(std::move(watching));
}

TEST(OpenAiVoiceTranscriber, CloudPostsToThePlatformWithThePlatformKeyAndModel) {
  test::FakeVoiceServer server;
  const QTemporaryDir dir = test::makeTempDir();
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(dir.path(), ServerTarget::test);
  qputenv("CDL_TEST_PLATFORM_ORIGIN", server.url("").toUtf8());
  // A scope guard, because a failed ASSERT returns early and would otherwise leave the variable
  // set for later tests.
  const auto restore = qScopeGuard([] {
    qunsetenv("CDL_TEST_PLATFORM_ORIGIN");
    ServerEnvironment::resetForTesting();
  });
  EXPECT_EQ(VoiceConfig::platformEndpoint(), server.url("/v1"));
  OpenAiVoiceTranscriber transcriber;
  // Whatever the local fields and the given key hold.
  test::run(transcriber.testConnection(VoiceConfig{true, "https://mine/v9", "mine"}, "sk-user"));
  ASSERT_EQ(server.uploads().size(), 1);
  EXPECT_EQ(server.uploads()[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(server.uploads()[0].part("model")->body, "whisper-1");
  const QString key = VoiceConfig::platformKey();
  // Without a platform key the request omits the header, which reads as empty here.
  EXPECT_EQ(server.uploads()[0].header("authorization"),
            key.isEmpty() ? QByteArray() : "Bearer " + key.toUtf8());
}

}  // namespace
}  // namespace cdl::assistant
