#include "capabilities/speech/subtitle_debug_host.h"

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"

namespace cdl {

namespace {

SubtitleDebugHost* activeDebugHostSlot = nullptr;

}  // namespace

SubtitleDebugHost* activeSubtitleDebugHost() { return activeDebugHostSlot; }
void setActiveSubtitleDebugHost(SubtitleDebugHost* host) { activeDebugHostSlot = host; }

ServiceSubtitleDebugHost::ServiceSubtitleDebugHost(SubtitleGenerationService* service)
    : service_(service) {}

std::shared_ptr<SubtitleRun> ServiceSubtitleDebugHost::start(const SubtitleRequest& request) {
  return service_->start(request);
}

std::shared_ptr<SubtitleRun> ServiceSubtitleDebugHost::activeRun(const QString& taskId) const {
  return service_->runs().value(taskId);
}

QStringList ServiceSubtitleDebugHost::activeTaskIds() const { return service_->runs().keys(); }

QCoro::Task<OrderedJson> ServiceSubtitleDebugHost::save(QString taskId, SubtitleFormat format) {
  return service_->save(std::move(taskId), format);
}

QCoro::Task<void> ServiceSubtitleDebugHost::discard(QString taskId) {
  return service_->discard(std::move(taskId));
}

QCoro::Task<ResourceAudioInfo> ServiceSubtitleDebugHost::inspect(ResourceRef resource) {
  return service_->inspect(std::move(resource));
}

QCoro::Task<QString> ServiceSubtitleDebugHost::subtitleText(QString taskId, SubtitleFormat format) {
  QString text = service_->subtitleText(taskId, format);
  co_return text;
}

bool ServiceSubtitleDebugHost::mediaProcessingAvailable() const {
  MediaProcessingService* media = service_->mediaProcessing();
  return media && media->available();
}

QList<AsrBackendConfig> ServiceSubtitleDebugHost::backends() const {
  return service_->registry()->list();
}

std::optional<AsrBackendConfig> ServiceSubtitleDebugHost::backendConfig(const QString& id) const {
  return service_->registry()->get(id);
}

QString ServiceSubtitleDebugHost::defaultBackendId() const {
  return service_->registry()->defaultBackendId();
}

QCoro::Task<AsrBackendStatus> ServiceSubtitleDebugHost::backendStatus(QString id) {
  std::unique_ptr<SpeechRecognitionModelCapability> backend;
  try {
    backend = service_->registry()->backend(id);
  } catch (const AsrBackendException& error) {
    AsrBackendStatus unknown;
    unknown.reason = error.code();
    co_return unknown;
  }
  QCoro::Task<AsrBackendStatus> checking = backend->status();
  AsrBackendStatus status = co_await std::move(checking);
  co_return status;
}

void ServiceSubtitleDebugHost::grantUploadConsent(const QString& id) {
  service_->registry()->grantUploadConsent(id);
}

}  // namespace cdl
