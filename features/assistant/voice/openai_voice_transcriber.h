#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>

#include "data/assistant/voice_config.h"

namespace cdl::net {
class HttpClient;
}

namespace cdl::assistant {

// Uploads one recording to an OpenAI-compatible "/audio/transcriptions" endpoint as multipart
// form data. One HTTP client per request; cancel() aborts the one in flight.
class OpenAiVoiceTranscriber : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kTranscribeLimit{90'000};
  static constexpr std::chrono::milliseconds kTestLimit{20'000};
  static constexpr qint64 kAnswerLimit = 1 << 20;

  using QObject::QObject;
  ~OpenAiVoiceTranscriber() override;

  // The trimmed transcript. Throws VoiceFailure "timeout", "rateLimited" (429),
  // "authentication" (401, 403) or "empty" (an empty text); other failures pass on.
  QCoro::Task<QString> transcribe(VoiceConfig config, QString key, QByteArray audio);
  // Sends one second of silence within 20 s; any text, even "", is a success. Throws the
  // configuration's FormatError, VoiceFailure "missingKey" or the request's failures.
  QCoro::Task<void> testConnection(VoiceConfig config, QString key);
  void cancel();
  // The dictation's limit (tests).
  void setTranscribeLimit(std::chrono::milliseconds limit) { transcribeLimit_ = limit; }

  // 44-byte canonical header + 32,000 zero bytes: 1 s of 16 kHz mono 16-bit silence.
  static QByteArray testClip();
  // The configuration's base address with one trailing "/" removed + "/audio/transcriptions",
  // its query kept.
  static QUrl requestUrl(const VoiceConfig& config);
  // "req_<ms>_<8 hex digits>".
  static QByteArray requestId();

 private:
  QCoro::Task<QString> request(VoiceConfig config, QString key, QByteArray audio,
                               std::chrono::milliseconds limit);

  QPointer<net::HttpClient> inFlight_;
  std::chrono::milliseconds transcribeLimit_ = kTranscribeLimit;
};

}  // namespace cdl::assistant
