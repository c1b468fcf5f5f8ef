/*
 * Adapts the subtitle generation service to the port that the assistant's subtitle tools call,
 * copying requests, states and error codes between the two sets of types. The service is held
 * through a QPointer, which reads null once the service is destroyed, so every method tests it
 * before use: queries then give an empty or unavailable answer, and operations throw. Backend and
 * consent questions go to the service's registry. A run begins in start(), whose task id is then
 * the key for task(), cancel() and save(), and is also what subscribe() passes to its listener.
 */
#include "capabilities/assistant/tools/speech/subtitle_service_port.h"

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "capabilities/speech/subtitle_generation_service.h"

namespace cdl::assistant {
namespace {

// Thrown by inspect, start, cancel and save when the service no longer exists. The code is the
// same one the tools use for a stopped call.
SubtitleToolError subtitlePortGone() { return SubtitleToolError(QStringLiteral("cancelled")); }

}  // namespace

SubtitleServicePort::SubtitleServicePort(SubtitleGenerationService& service) : service_(&service) {}

bool SubtitleServicePort::processingAvailable() {
  // The media processing pointer can be null too, so the tests run left to right and stop at the
  // first null.
  return service_ && service_->mediaProcessing() && service_->mediaProcessing()->available();
}

QList<SpeechBackendInfo> SubtitleServicePort::backends() {
  QList<SpeechBackendInfo> out;
  if (!service_ || !service_->registry()) return out;
  // A configured language of "auto" is reported as an empty string, so an empty language means
  // that no fixed one is set.
  for (const AsrBackendConfig& config : service_->registry()->list())
    out.append({config.id, config.language == QLatin1String("auto") ? QString() : config.language});
  return out;
}

QString SubtitleServicePort::defaultBackendId() {
  return service_ && service_->registry() ? service_->registry()->defaultBackendId() : QString();
}

std::optional<SubtitleToolPort::UploadTarget> SubtitleServicePort::uploadConsentNeeded(
    const QString& backendId) {
  // Each nullopt here means there is nothing to ask, which covers an unknown backend as well as
  // one whose consent is already recorded.
  if (!service_ || !service_->registry()) return std::nullopt;
  const std::optional<AsrBackendConfig> config = service_->registry()->get(backendId);
  // The same rule the backends enforce when they upload.
  if (!config || !config->uploads() || config->kind == QLatin1String("platform") ||
      config->uploadConsentAt)
    return std::nullopt;
  const bool plain = config->url && QUrl(*config->url).scheme() == QLatin1String("http");
  return UploadTarget{config->name, config->host(), plain};
}

void SubtitleServicePort::grantUploadConsent(const QString& backendId) {
  if (service_ && service_->registry()) service_->registry()->grantUploadConsent(backendId);
}

// The id is taken by value because the coroutine can suspend, and a reference might not outlive
// the caller's string.
QCoro::Task<SpeechBackendState> SubtitleServicePort::backendStatus(QString id) {
  if (!service_ || !service_->registry())
    co_return SpeechBackendState{false, "backend_unavailable"};
  // This local shared_ptr keeps the backend alive while its status is awaited, whatever the
  // registry does meanwhile.
  std::shared_ptr<SpeechRecognitionModelCapability> backend;
  QString refused;
  try {
    backend = service_->registry()->backend(id);
  } catch (const AsrBackendException& e) {
    refused = e.code();
  }
  // When the registry returned null without throwing, the reason is empty and the caller has to
  // supply its own.
  if (!backend) co_return SpeechBackendState{false, refused};
  QCoro::Task<AsrBackendStatus> asking = backend->status();
  const AsrBackendStatus status = co_await std::move(asking);
  co_return SpeechBackendState{status.available, status.reason.value_or(QString())};
}

QCoro::Task<QList<SubtitleAudioTrack>> SubtitleServicePort::inspect(ResourceRef ref) {
  if (!service_) throw subtitlePortGone();
  QCoro::Task<ResourceAudioInfo> inspecting = service_->inspect(ref);
  std::optional<ResourceAudioInfo> info;
  QString code;
  try {
    info = co_await std::move(inspecting);
  } catch (const SubtitleException& e) {
    code = e.code();
  }
  // Thrown after the handler has ended, from the code saved there. Nothing past the co_await
  // touches service_, which may have become null by then.
  if (!info) throw SubtitleToolError(code);
  QList<SubtitleAudioTrack> tracks;
  for (const AudioTrackChoice& track : info->tracks)
    tracks.append({track.trackIndex, track.trackRef});
  co_return tracks;
}

QCoro::Task<OrderedJson> SubtitleServicePort::start(SubtitleToolRequest request) {
  if (!service_) throw subtitlePortGone();
  SubtitleRequest asked;
  asked.resource = request.ref;
  asked.resourceName = request.name;
  // Only the exact text "debug" selects the debug caller; an empty or unknown value counts as the
  // assistant.
  asked.caller =
      request.caller == QLatin1String("debug") ? SubtitleCaller::debug : SubtitleCaller::ai;
  asked.audioTrackRef = request.audioTrack;
  asked.startMs = request.startMs;
  asked.endMs = request.endMs;
  asked.wholeMedia = request.wholeMedia;
  // An empty id leaves the field at its default instead of asking for a backend named "".
  if (!request.backendId.isEmpty()) asked.backendId = request.backendId;
  asked.language = request.language;
  asked.transcribe = request.transcribe;
  asked.writeSubtitle = request.writeSubtitle;
  std::shared_ptr<SubtitleRun> run;
  try {
    run = service_->start(asked);
  } catch (const SubtitleException& e) {
    throw SubtitleToolError(e.code());
  }
  // Reading back through task() gives the caller a task_id even before the row can be read. If
  // neither row nor run is found, the result is an empty object.
  OrderedJson started = task(run->taskId()).value_or(OrderedJson::object());
  co_return started;
}

std::optional<OrderedJson> SubtitleServicePort::task(const QString& id) {
  if (!service_) return std::nullopt;
  // The stored row wins because it can hold more, such as artifact refs. The run is only the
  // fallback.
  if (std::optional<OrderedJson> j = service_->task(id)) return j;
  const std::shared_ptr<SubtitleRun> run = service_->runs().value(id);
  if (!run) return std::nullopt;
  // This form has just three fields, so readers must allow for the others being absent.
  OrderedJson j = OrderedJson::object();
  j["task_id"] = id.toStdString();
  j["status"] = subtitleRunStatusName(run->state().status).toStdString();
  j["stage"] = asrStageName(run->state().stage).toStdString();
  return j;
}

std::function<void()> SubtitleServicePort::subscribe(std::function<void(const QString&)> listener) {
  if (!service_) return [] {};
  // The changes object is also the context, so the connection ends with it. The returned function
  // holds only the connection handle and can be called after the port is gone.
  const QMetaObject::Connection connection =
      QObject::connect(&service_->changes(), &SubtitleChanges::changed, &service_->changes(),
                       [listener](const QString& id) { listener(id); });
  return [connection] { QObject::disconnect(connection); };
}

QCoro::Task<OrderedJson> SubtitleServicePort::cancel(QString id) {
  if (!service_) throw subtitlePortGone();
  OrderedJson cancelled;
  try {
    cancelled = service_->cancel(id);
  } catch (const SubtitleException& e) {
    throw SubtitleToolError(e.code());
  }
  co_return cancelled;
}

QCoro::Task<OrderedJson> SubtitleServicePort::save(QString id, QString format) {
  if (!service_) throw subtitlePortGone();
  // Anything but the exact text "vtt", an empty string included, selects SRT.
  const SubtitleFormat chosen =
      format == QLatin1String("vtt") ? SubtitleFormat::vtt : SubtitleFormat::srt;
  QCoro::Task<OrderedJson> saving = service_->save(id, chosen);
  std::optional<OrderedJson> saved;
  QString code;
  try {
    saved = co_await std::move(saving);
  } catch (const SubtitleException& e) {
    code = e.code();
  }
  if (!saved) throw SubtitleToolError(code);
  OrderedJson result = *saved;
  co_return result;
}

}  // namespace cdl::assistant
