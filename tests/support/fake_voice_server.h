#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <deque>
#include <optional>

#include "tests/support/fake_asr_servers.h"

namespace cdl::test {

// One upload as the fake transcription service saw it.
struct VoiceUpload {
  QByteArray method;
  QByteArray target;                      // path and query as sent
  QHash<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
  std::optional<QList<MultipartPart>> parts;  // none when the body is no multipart form

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
  const MultipartPart* part(const QByteArray& name) const;
};

// One scripted answer: a status and body, or nothing at all (the connection stays open).
struct VoiceAnswer {
  int status = 200;
  QByteArray body;
  bool silent = false;

  static VoiceAnswer text(const QString& text);
  static VoiceAnswer refused(int status);
  static VoiceAnswer none();
};

// An OpenAI-compatible transcription endpoint over plain HTTP on 127.0.0.1 (no such service
// runs here): every request is recorded and answered from the queue, then {"text": standing}.
class FakeVoiceServer : public QObject {
 public:
  explicit FakeVoiceServer(QObject* parent = nullptr);
  ~FakeVoiceServer() override;
  // "http://127.0.0.1:<port>" + path.
  QString url(const QString& path = QStringLiteral("/v1")) const;
  void enqueue(VoiceAnswer answer) { queue_.push_back(std::move(answer)); }
  void setStandingText(const QString& text) { standing_ = text; }
  const QList<VoiceUpload>& uploads() const { return uploads_; }
  bool waitForUploads(int count, int timeoutMs = 30000) const;
  // Connections the client closed before an answer went out.
  int abandoned() const { return abandoned_; }

 private:
  void onReadable(QTcpSocket* socket);

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QHash<QTcpSocket*, bool> answered_;
  std::deque<VoiceAnswer> queue_;
  QString standing_ = QStringLiteral("play the next episode");
  QList<VoiceUpload> uploads_;
  int abandoned_ = 0;
};

}  // namespace cdl::test
