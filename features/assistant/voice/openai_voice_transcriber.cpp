/*
 * Builds the multipart upload for a recording, sends it and turns the reply into trimmed text or
 * an exception. Dictation and connection test share one private request, which creates its own
 * HTTP client and puts sending and reading under a single deadline. The object only notes that
 * client so that a cancel can close it; the suspended request owns it and can therefore finish
 * after the object is gone.
 */
#include "features/assistant/voice/openai_voice_transcriber.h"

#include <QDateTime>
#include <QRandomGenerator>

#include "core/util/format_error.h"
#include "data/net/http_client.h"
#include "features/assistant/voice/voice_failure.h"
#include "features/assistant/voice/voice_wav.h"

namespace cdl::assistant {

namespace {

using std::chrono::milliseconds;

// Each word is 32 random bits padded to 8 digits: 0xab becomes "000000ab", so the length is 8 *
// words.
QByteArray voiceRandomHex(int words) {
  QByteArray out;
  for (int i = 0; i < words; ++i)
    out += QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
  return out;
}

// Time left for the next step, at least 1 ms so that a passed deadline still gives a positive
// limit. Under a 90 s limit, a send that took 60 s leaves 30 s for reading.
milliseconds voiceLeft(std::chrono::steady_clock::time_point deadline) {
  return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
}

QString voiceAnswerText(const QByteArray& body) {
  // With exceptions off, malformed JSON gives a discarded value, which fails the object check
  // below.
  const Json answer = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (!answer.is_object()) throw std::runtime_error("The transcription answer is no JSON object.");
  auto text = answer.find("text");
  if (text == answer.end() || !text->is_string())
    throw std::runtime_error("The transcription answer has no text.");
  return QString::fromStdString(text->get<std::string>()).trimmed();
}

QCoro::Task<QString> voiceExchange(net::HttpClient* client, QUrl url, net::HttpHeaders headers,
                                   QByteArray body,
                                   std::chrono::steady_clock::time_point deadline) {
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending = client->send(
      "POST", url, headers, body, voiceLeft(deadline), QStringLiteral("Transcription"));
  std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
  const int status = reply->status();
  // These statuses are tested before the range check, which would turn them into plain errors
  // without a code.
  if (status == 429) throw VoiceFailure(QStringLiteral("rateLimited"));
  if (status == 401 || status == 403) throw VoiceFailure(QStringLiteral("authentication"));
  if (status < 200 || status > 299)
    throw std::runtime_error("The transcription service answered HTTP " + std::to_string(status) +
                             ".");
  QCoro::Task<QByteArray> reading =
      reply->readAll(voiceLeft(deadline), OpenAiVoiceTranscriber::kAnswerLimit);
  const QByteArray answer = co_await std::move(reading);
  QString text = voiceAnswerText(answer);
  co_return text;
}

}  // namespace

OpenAiVoiceTranscriber::~OpenAiVoiceTranscriber() { cancel(); }

QByteArray OpenAiVoiceTranscriber::testClip() {
  return voiceWavHeader(32000) + QByteArray(32000, '\0');
}

QUrl OpenAiVoiceTranscriber::requestUrl(const VoiceConfig& config) {
  QUrl url(config.effectiveEndpoint());
  QString path = url.path();
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  // Only the path is replaced, so "/v1/?a=b" becomes "/v1/audio/transcriptions?a=b".
  url.setPath(path + QStringLiteral("/audio/transcriptions"));
  return url;
}

QByteArray OpenAiVoiceTranscriber::requestId() {
  return "req_" + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + "_" + voiceRandomHex(1);
}

void OpenAiVoiceTranscriber::cancel() {
  if (net::HttpClient* client = inFlight_) {
    // Cleared before close(), so code that resumes during the close finds no request in flight.
    inFlight_ = nullptr;
    client->close();
  }
}

QCoro::Task<QString> OpenAiVoiceTranscriber::transcribe(VoiceConfig config, QString key,
                                                        QByteArray audio) {
  QCoro::Task<QString> asking = request(config, key, audio, transcribeLimit_);
  QString text = co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
  // The text is already trimmed, so an answer of blanks alone counts as empty. request() leaves
  // this check to its caller because the connection test accepts such an answer.
  if (text.isEmpty()) throw VoiceFailure(QStringLiteral("empty"));
  co_return text;
}

QCoro::Task<void> OpenAiVoiceTranscriber::testConnection(VoiceConfig config, QString key) {
  config.validate();
  if (!config.usePlatform && key.trimmed().isEmpty())
    throw VoiceFailure(QString::fromLatin1(VoiceSettings::kMissingKey));
  const QByteArray clip = testClip();
  QCoro::Task<QString> asking = request(config, key.trimmed(), clip, kTestLimit);
  co_await std::move(asking);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<QString> OpenAiVoiceTranscriber::request(VoiceConfig config, QString key,
                                                     QByteArray audio, milliseconds limit) {
  // The object may be destroyed while the exchange is suspended; members are touched afterwards
  // only if this pointer still holds.
  QPointer<OpenAiVoiceTranscriber> self(this);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const QString bearer = config.usePlatform ? VoiceConfig::platformKey() : key;
  // 128 random bits make it practically impossible for the boundary to occur inside the audio.
  const QByteArray boundary = "cdl-voice-" + voiceRandomHex(4);
  QByteArray body;
  body.reserve(audio.size() + 512);
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  body += audio;
  // The line break before a boundary belongs to the delimiter, so the audio part keeps its exact
  // bytes.
  body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" +
          config.effectiveModel().toUtf8() + "\r\n--" + boundary + "--\r\n";
  // The body holds a copy by now; this drops the coroutine's own reference for the length of the
  // upload.
  audio.clear();
  net::HttpHeaders headers{
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Accept", "application/json"},
      {"X-Request-ID", requestId()},
  };
  if (!bearer.isEmpty()) headers.append({"Authorization", "Bearer " + bearer.toUtf8()});

  auto owned = std::make_unique<net::HttpClient>();
  net::HttpClient* client = owned.get();
  inFlight_ = client;
  std::exception_ptr failure;
  QString text;
  QCoro::Task<QString> exchanging =
      voiceExchange(client, requestUrl(config), std::move(headers), std::move(body), deadline);
  // A failure is stored, not thrown on, so that the client is closed and released on both paths.
  try {
    text = co_await std::move(exchanging);
  } catch (const TimeoutError&) {
    failure = std::make_exception_ptr(VoiceFailure(QStringLiteral("timeout")));
  } catch (...) {
    failure = std::current_exception();
  }
  // A later request may have put its own client here, which must stay cancellable.
  if (self && inFlight_ == client) inFlight_ = nullptr;
  client->close();
  owned.reset();
  if (failure) std::rethrow_exception(failure);
  co_return text;
}

}  // namespace cdl::assistant
