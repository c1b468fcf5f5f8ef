/*
 * Passes the debug page's calls on to the subtitle generation service and its backend registry.
 * The service is held by a weak pointer that turns null when it is destroyed, so each call checks
 * it, directly or through registry(), before use. Without it, operations that need a result throw
 * "closed", while queries and discard give an empty or neutral answer. Failures while reading the
 * registry for display are logged and replaced by a default.
 */
#include "capabilities/speech/subtitle_debug_host.h"

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "core/util/logging.h"

namespace cdl {

namespace {

// Gives discard, which is not a coroutine itself, an already finished task to return.
QCoro::Task<void> debugHostNothing() { co_return; }

}  // namespace

ServiceSubtitleDebugHost::ServiceSubtitleDebugHost(SubtitleGenerationService* service)
    : service_(service) {}

AsrBackendRegistry* ServiceSubtitleDebugHost::registry() const {
  return service_ ? service_->registry() : nullptr;
}

std::shared_ptr<SubtitleRun> ServiceSubtitleDebugHost::start(const SubtitleRequest& request) {
  if (!service_) throw SubtitleException(QStringLiteral("closed"));
  return service_->start(request);
}

std::shared_ptr<SubtitleRun> ServiceSubtitleDebugHost::activeRun(const QString& taskId) const {
  // An unknown id gives a null pointer, the same answer as a missing service.
  return service_ ? service_->runs().value(taskId) : nullptr;
}

QStringList ServiceSubtitleDebugHost::activeTaskIds() const {
  return service_ ? service_->runs().keys() : QStringList();
}

QCoro::Task<OrderedJson> ServiceSubtitleDebugHost::save(QString taskId, SubtitleFormat format) {
  // This is a plain function that returns the service's task, so "closed" is thrown by the call
  // itself and not when the task is awaited.
  if (!service_) throw SubtitleException(QStringLiteral("closed"));
  return service_->save(std::move(taskId), format);
}

QCoro::Task<void> ServiceSubtitleDebugHost::discard(QString taskId) {
  if (!service_) return debugHostNothing();
  return service_->discard(std::move(taskId));
}

QCoro::Task<ResourceAudioInfo> ServiceSubtitleDebugHost::inspect(ResourceRef resource) {
  if (!service_) throw SubtitleException(QStringLiteral("closed"));
  return service_->inspect(std::move(resource));
}

QCoro::Task<QString> ServiceSubtitleDebugHost::subtitleText(QString taskId, SubtitleFormat format) {
  // Here the body is a coroutine, so the exception is kept in the task and reaches the caller on
  // co_await.
  if (!service_) throw SubtitleException(QStringLiteral("closed"));
  QString text = service_->subtitleText(taskId, format);
  co_return text;
}

bool ServiceSubtitleDebugHost::mediaProcessingAvailable() const {
  MediaProcessingService* media = service_ ? service_->mediaProcessing() : nullptr;
  return media && media->available();
}

// The page reads the registry while it draws: a settings table that cannot be read shows as no
// backends (and is logged) rather than ending the program inside a view's handler.
QList<AsrBackendConfig> ServiceSubtitleDebugHost::backends() const {
  try {
    return registry() ? registry()->list() : QList<AsrBackendConfig>();
  } catch (const std::exception& error) {
    CDL_WARN("speech").noquote() << "Speech backends unreadable: " << error.what();
    return {};
  }
}

std::optional<AsrBackendConfig> ServiceSubtitleDebugHost::backendConfig(const QString& id) const {
  try {
    return registry() ? registry()->get(id) : std::nullopt;
  } catch (const std::exception& error) {
    CDL_WARN("speech").noquote() << "Speech backend " << id << " unreadable: " << error.what();
    return std::nullopt;
  }
}

QString ServiceSubtitleDebugHost::defaultBackendId() const {
  try {
    return registry() ? registry()->defaultBackendId() : QStringLiteral("platform");
  } catch (const std::exception& error) {
    CDL_WARN("speech").noquote() << "Default speech backend unreadable: " << error.what();
    return QStringLiteral("platform");
  }
}

QCoro::Task<AsrBackendStatus> ServiceSubtitleDebugHost::backendStatus(QString id) {
  // Declared outside the try block so that the backend object lives in the coroutine frame until
  // its status task has finished.
  std::unique_ptr<SpeechRecognitionModelCapability> backend;
  try {
    // Thrown only to share the handler below, which turns a missing registry and a refused id
    // alike into a status carrying the reason.
    if (!registry()) throw AsrBackendException(QStringLiteral("backend_unavailable"), false);
    backend = registry()->backend(id);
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
  if (registry()) registry()->grantUploadConsent(id);
}

}  // namespace cdl
