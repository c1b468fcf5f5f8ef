// What both remote protocols refuse before any audio leaves: uploads without consent, plain HTTP
// beyond the local network; and which backend object a config gets.
#include "capabilities/speech/remote_asr_backends.h"

#include <gtest/gtest.h>

#include "capabilities/speech/http_asr_backend.h"
#include "capabilities/speech/openai_asr_backend.h"
#include "capabilities/speech/remote_asr_test_support.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// A user-added config with consent already given, so a test that expects a refusal has to remove
// or change exactly what it is about.
AsrBackendConfig remoteConfig(const QString& protocol, const QString& url) {
  AsrBackendConfig c;
  c.id = QStringLiteral("asr-1234567890");
  c.kind = QStringLiteral("http");
  c.protocol = protocol;
  c.name = QStringLiteral("Remote");
  c.url = url;
  c.modelId = QStringLiteral("whisper-large-v3");
  c.uploadConsentAt = QDateTime::currentDateTimeUtc();
  return c;
}

// Runs both protocols through the factory with the same short request. Waits go to a scripted
// timer, so no test sits out a real pause.
class RemoteAsrBackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::trustedAsrCa().error().isEmpty());
    request_ = test::asrAudioRequest(dir_.filePath("audio.wav"), 2048, 1000);
  }
  // The empty token provider is allowed: the backend then sends without credentials.
  test::AsrOutcome transcribe(const AsrBackendConfig& config) {
    auto backend = makeRemoteAsrBackend(config, {}, timer_.options());
    return test::asrOutcome(backend->transcribe(request_, {}));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  test::ScriptedAsrTimer timer_;
  TranscriptionRequest request_;
};

TEST_F(RemoteAsrBackendsTest, ConfigsGetTheirProtocolsBackend) {
  AsrBackendConfig platform =
      remoteConfig("openai", "https://api.example/v1/subtitles/transcriptions");
  platform.kind = QStringLiteral("platform");
  // A protocol that would normally select the other class, which shows that the kind takes
  // precedence.
  platform.protocol = QStringLiteral("cinderlux");
  const auto openAi = makeRemoteAsrBackend(remoteConfig("openai", "https://a.example/v1"), {});
  const auto job = makeRemoteAsrBackend(remoteConfig("cinderlux", "https://a.example"), {});
  const auto built = makeRemoteAsrBackend(platform, {});
  EXPECT_NE(dynamic_cast<OpenAiAsrBackend*>(openAi.get()), nullptr);
  EXPECT_NE(dynamic_cast<HttpAsrBackend*>(job.get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenAiAsrBackend*>(built.get()), nullptr);
  // The platform URL comes back unchanged, whereas the user-added one below gets the transcription
  // path appended.
  EXPECT_EQ(dynamic_cast<OpenAiAsrBackend*>(built.get())->endpoint().toString(),
            "https://api.example/v1/subtitles/transcriptions");
  EXPECT_EQ(dynamic_cast<OpenAiAsrBackend*>(openAi.get())->endpoint().toString(),
            "https://a.example/v1/audio/transcriptions");
}

TEST_F(RemoteAsrBackendsTest, UploadsWaitForConsentWhateverTheProtocol) {
  test::FakeAsrJobServer jobs(test::trustedAsrCa());
  test::FakeOpenAiAsrServer openAi(test::trustedAsrCa());
  ASSERT_TRUE(jobs.listen());
  ASSERT_TRUE(openAi.listen());
  // The loop variable is a copy, so removing the consent does not touch the list.
  for (AsrBackendConfig config :
       {remoteConfig("cinderlux", jobs.url()), remoteConfig("openai", openAi.url("/v1"))}) {
    SCOPED_TRACE(config.protocol.toStdString());
    config.uploadConsentAt.reset();
    const test::AsrOutcome run = transcribe(config);
    EXPECT_EQ(run.code, "upload_not_authorized");
    EXPECT_FALSE(run.retryable);
  }
  // The refusal must come before any contact, so neither server may have seen a request.
  EXPECT_TRUE(jobs.requests().isEmpty());
  EXPECT_TRUE(openAi.requests().isEmpty());

  // The platform's own backend needs none.
  AsrBackendConfig platform = remoteConfig("openai", openAi.url("/v1/subtitles/transcriptions"));
  platform.kind = QStringLiteral("platform");
  platform.uploadConsentAt.reset();
  EXPECT_TRUE(transcribe(platform).result);
  // The earlier refusals left the count at zero, so this one upload is the platform's.
  EXPECT_EQ(openAi.uploads(), 1);
}

// Plain HTTP needs two things at once: the switch in the config and a local target. Public and
// shared addresses are refused even with the switch on, and loopback is refused with it off.
TEST_F(RemoteAsrBackendsTest, PlainHttpGoesOnlyToLocalHostsAndOnlyWhenAllowed) {
  // Listens without TLS and records what reaches it, which is how the test tells a refusal from a
  // request that was sent.
  test::HttpCaptureServer local;
  const QString localUrl = local.url(QStringLiteral("/v1")).toString();
  struct Case {
    const char* name;
    QString url;
    bool allowInsecureHttp;
    bool reachesLocal;
  };
  const Case cases[] = {
      {"a public address", "http://203.0.113.9/v1", true, false},
      {"a public IPv6 address", "http://[2001:db8::5]/v1", true, false},
      {"a shared address space", "http://100.64.0.1/v1", true, false},
      {"loopback without the switch", localUrl, false, false},
      {"loopback with the switch", localUrl, true, true},
      {"a local name with the switch",
       "http://localhost:" + QString::number(local.url().port()) + "/v1", true, true},
  };
  for (const char* protocol : {"cinderlux", "openai"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protocol) + ": " + c.name);
      // One server serves all cases and both protocols, so only the growth in requests is
      // compared.
      const qsizetype before = local.requests().size();
      AsrBackendConfig config = remoteConfig(protocol, c.url);
      config.allowInsecureHttp = c.allowInsecureHttp;
      const test::AsrOutcome run = transcribe(config);
      if (c.reachesLocal) {
        // Only the absence of this refusal is checked, since the outcome after the request was
        // sent is not the subject here.
        EXPECT_NE(run.code, "insecure_http_not_local");
        EXPECT_EQ(local.requests().size(), before + 1);
      } else {
        EXPECT_EQ(run.code, "insecure_http_not_local");
        EXPECT_FALSE(run.retryable);
        EXPECT_EQ(local.requests().size(), before);
      }
    }
  }
  // The request named the host as configured, though it went to the checked address.
  ASSERT_FALSE(local.requests().isEmpty());
  // The last case uses the local name, so the last recorded request is the one to look at. The
  // port is part of the expected value because it is not the default one.
  EXPECT_EQ(local.requests().last().headers.value("host"),
            "localhost:" + QByteArray::number(local.url().port()));
}

// Fixes the borders of what counts as local. The table holds both ends of a private range and the
// first address after it, and it treats the unspecified address and the shared range as not local.
// An IPv4 address mapped into IPv6 is judged by the IPv4 address inside it.
TEST_F(RemoteAsrBackendsTest, LocalAddressesAreLoopbackPrivateOrLinkLocal) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.8.9.10", true},      {"10.1.2.3", true},
      {"172.16.0.1", true},         {"172.31.255.255", true},  {"172.32.0.1", false},
      {"192.168.1.20", true},       {"169.254.3.4", true},     {"100.64.0.1", false},
      {"8.8.8.8", false},           {"0.0.0.0", false},        {"::1", true},
      {"fd12:3456::1", true},       {"fe80::1", true},         {"2001:db8::1", false},
      {"::ffff:192.168.0.9", true}, {"::ffff:1.1.1.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isLocalNetworkAddress(QHostAddress(QString::fromLatin1(c.address))), c.local)
        << c.address;
}

}  // namespace
}  // namespace cdl
