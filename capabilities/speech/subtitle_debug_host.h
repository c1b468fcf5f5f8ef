#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/subtitle_cues.h"
// Before the service: its header converts a pointer to this class inline.
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/subtitle_generation_service.h"
#include "core/capabilities/contract_types.h"
#include "core/util/json.h"

namespace cdl {

// What the audio and subtitle debug page and its session use of the subtitle generation service
// and of its backend registry. The service implements it; every call is made on the main thread.
class SubtitleDebugHost {
 public:
  virtual ~SubtitleDebugHost() = default;

  // The service's start: a new run, or the active run of an identical request. Throws
  // SubtitleException ("invalid_range", "backend_not_configured", "backend_disabled", …).
  virtual std::shared_ptr<SubtitleRun> start(const SubtitleRequest& request) = 0;
  // The registered (active) run of a task, if any.
  virtual std::shared_ptr<SubtitleRun> activeRun(const QString& taskId) const = 0;
  // The ids of every registered run.
  virtual QStringList activeTaskIds() const = 0;
  // Saves a task's transcript as a recognised subtitle: {"binding_id", "subtitle_artifact_ref",
  // "transcript_artifact_ref", "partial", "format"}. Throws SubtitleException.
  virtual QCoro::Task<OrderedJson> save(QString taskId, SubtitleFormat format) = 0;
  // Deletes a task's working transcript and the audio it owns; saved subtitles stay.
  virtual QCoro::Task<void> discard(QString taskId) = 0;
  // The resource's duration and audio tracks. Throws SubtitleException.
  virtual QCoro::Task<ResourceAudioInfo> inspect(ResourceRef resource) = 0;
  // The stored transcript of a task as subtitle text. Throws SubtitleException
  // "transcript_unavailable".
  virtual QCoro::Task<QString> subtitleText(QString taskId, SubtitleFormat format) = 0;
  // Whether media processing (FFmpeg) works in this build.
  virtual bool mediaProcessingAvailable() const = 0;

  // The registry's backends in list order, one of them, and the default id.
  virtual QList<AsrBackendConfig> backends() const = 0;
  virtual std::optional<AsrBackendConfig> backendConfig(const QString& id) const = 0;
  virtual QString defaultBackendId() const = 0;
  // The status of a new backend object for the id (never fails: an unknown id is unavailable).
  virtual QCoro::Task<AsrBackendStatus> backendStatus(QString id) = 0;
  // Records the user's consent to upload audio to the backend.
  virtual void grantUploadConsent(const QString& id) = 0;
};

// The host over the subtitle generation service and its registry. Once the service is gone
// (the shell closed) it starts nothing, lists nothing and discards nothing.
class ServiceSubtitleDebugHost : public SubtitleDebugHost {
 public:
  explicit ServiceSubtitleDebugHost(SubtitleGenerationService* service);

  std::shared_ptr<SubtitleRun> start(const SubtitleRequest& request) override;
  std::shared_ptr<SubtitleRun> activeRun(const QString& taskId) const override;
  QStringList activeTaskIds() const override;
  QCoro::Task<OrderedJson> save(QString taskId, SubtitleFormat format) override;
  QCoro::Task<void> discard(QString taskId) override;
  QCoro::Task<ResourceAudioInfo> inspect(ResourceRef resource) override;
  QCoro::Task<QString> subtitleText(QString taskId, SubtitleFormat format) override;
  bool mediaProcessingAvailable() const override;
  QList<AsrBackendConfig> backends() const override;
  std::optional<AsrBackendConfig> backendConfig(const QString& id) const override;
  QString defaultBackendId() const override;
  QCoro::Task<AsrBackendStatus> backendStatus(QString id) override;
  void grantUploadConsent(const QString& id) override;

 private:
  AsrBackendRegistry* registry() const;

  QPointer<SubtitleGenerationService> service_;
};

}  // namespace cdl
