#pragma once

// Shared by the files of the subtitle generation service; not for other callers.

#include <QElapsedTimer>
#include <QString>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/subtitle_generation_service.h"
#include "packages/media_binding/media_errors.h"
#include "packages/media_binding/media_probe.h"

namespace cdl {

// What one run's pipeline keeps between its steps.
struct SubtitleRunContext {
  std::shared_ptr<SubtitleRun> run;
  SubtitleRequest request;
  std::optional<AsrBackendConfig> config;  // recognition runs
  QString requestKey;
  std::optional<QString> fingerprint;
  std::optional<AudioTrackChoice> track;
  // Stage bookkeeping.
  AsrStage stage = AsrStage::preparing;
  QElapsedTimer stageClock;
  QMap<QString, int64_t> stageMs;
  bool backendCalled = false;
  bool finished = false;
};

// Lower-case hexadecimal SHA-256 of the text's UTF-8.
QString subtitleSha256(const QString& text);
// The subtitle service's code for a media error.
QString subtitleMediaCode(const MediaException& e);
// Duration, fingerprint and audio tracks of a probe.
ResourceAudioInfo subtitleAudioInfo(const MediaProbe& probe);
// Writes text to path + ".part", flushed, then moves it over path; the file's size.
// SubtitleException "storage_unavailable" when it cannot.
int64_t subtitleWriteFile(const QString& path, const QByteArray& bytes,
                          const QString& partPath = QString());
// subtitleWriteFile on a worker.
QCoro::Task<int64_t> subtitleStoreFile(QString path, QByteArray bytes, QString partPath = {});
// The base of saved file names: the last component of a resource name.
QString subtitleBaseName(const QString& resourceName);
// "full", or whole seconds "83-145s".
QString subtitleRangeLabel(const Transcript& transcript);

// Remote job control of the self-hosted job backend; not a job backend: false.
bool subtitleJobBackend(SpeechRecognitionModelCapability* backend);
QCoro::Task<bool> subtitleCancelRemote(SpeechRecognitionModelCapability* backend, QString job);
QCoro::Task<bool> subtitleDeleteRemote(SpeechRecognitionModelCapability* backend, QString job);

}  // namespace cdl
