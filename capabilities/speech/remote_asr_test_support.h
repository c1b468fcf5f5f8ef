#pragma once

// Tests only: the wait seam of the remote speech backends without real time, and their inputs.

#include <QCryptographicHash>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <chrono>
#include <memory>
#include <vector>

#include "capabilities/speech/remote_asr_transport.h"
#include "core/async/await_future.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// Records every wait. Waits end at once, or, while holding, when released (or cut short).
class ScriptedAsrTimer {
 public:
  std::vector<std::chrono::milliseconds> waits;
  bool holding = false;

  AsrWait wait() {
    return [this](std::chrono::milliseconds delay, std::shared_ptr<AsrCancelToken> cutShort) {
      return waitIn(this, delay, cutShort);
    };
  }
  RemoteAsrOptions options(std::function<qint64()> nowMicros = {}) {
    RemoteAsrOptions options;
    options.wait = wait();
    options.nowMicros = std::move(nowMicros);
    return options;
  }
  // Waits still held.
  int held() const {
    int n = 0;
    for (const auto& promise : pending_)
      if (!promise->future().isFinished()) ++n;
    return n;
  }
  void release() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& promise : pending)
      if (!promise->future().isFinished()) promise->finish();
  }
  // Waits cut short by their token.
  int cutShort = 0;

 private:
  static QCoro::Task<void> waitIn(ScriptedAsrTimer* self, std::chrono::milliseconds delay,
                                  std::shared_ptr<AsrCancelToken> cutShort) {
    self->waits.push_back(delay);
    if (!self->holding) co_return;
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    self->pending_.push_back(promise);
    if (cutShort) {
      int* counter = &self->cutShort;
      cutShort->onCancel([promise, counter] {
        if (promise->future().isFinished()) return;
        ++*counter;
        promise->finish();
      });
    }
    QFuture<void> future = promise->future();
    FutureSettled settled(future);  // g++ 12: see docs/ARCHITECTURE.md
    co_await settled;
  }

  std::vector<std::shared_ptr<QPromise<void>>> pending_;
};

// One test CA per test program, trusted by its TLS clients; its files go at exit.
inline const TestCa& trustedAsrCa() {
  static const struct Trusted {
    TestCa ca;
    Trusted() { ca.trustInThisProcess(); }
  } trusted;
  return trusted.ca;
}

// Writes `bytes` bytes of stand-in audio and gives the request for it.
inline TranscriptionRequest asrAudioRequest(const QString& path, qint64 bytes, int64_t durationMs,
                                            const QString& language = QStringLiteral("auto")) {
  QByteArray data(bytes, Qt::Uninitialized);
  for (qint64 i = 0; i < bytes; ++i) data[i] = char((i * 31 + 7) & 0xff);
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(data);
  file.close();
  TranscriptionRequest request;
  request.wavPath = path;
  request.durationMs = durationMs;
  request.sha256 =
      QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
  request.language = language;
  return request;
}

// What a transcription ended with.
struct AsrOutcome {
  std::optional<TranscriptResult> result;
  QString code;  // of the AsrBackendException, empty on success
  bool retryable = false;
};
inline AsrOutcome asrOutcome(QCoro::Task<TranscriptResult> task) {
  AsrOutcome outcome;
  try {
    outcome.result = run(std::move(task));
  } catch (const AsrBackendException& e) {
    outcome.code = e.code();
    outcome.retryable = e.retryable();
  }
  return outcome;
}

}  // namespace cdl::test
