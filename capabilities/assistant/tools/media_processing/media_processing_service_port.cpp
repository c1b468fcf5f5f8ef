/*
 * Adapts the assistant's processing tools to MediaProcessingService: it converts a tool's request
 * into the service's types, awaits the service and converts the result back. Calls awaited through
 * portCall have a MediaException turned into the MediaToolError the tools understand. The service
 * is not owned and may be destroyed first; after that a method either throws "unavailable" or
 * answers with an empty value, by its return type. capabilities() leaves its full result behind
 * for presets(), so it has to succeed once before presets are judged against the real library. The
 * skip methods reach SeasonSkipService through the same service.
 */
#include "capabilities/assistant/tools/media_processing/media_processing_service_port.h"

#include <QObject>
#include <stdexcept>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/media_processing/season_skip_service.h"
#include "packages/media_binding/media_presets.h"

namespace cdl::assistant {

namespace {

// Keeps the service's code name and reason apart; a failure without a reason gets an empty string,
// since the tools' error takes a plain QString.
MediaToolError portError(const MediaException& e) {
  return MediaToolError(e.codeName(), e.reason().value_or(QString()));
}

// The error for a service that is already destroyed. Thrown inside a coroutine it is stored in the
// returned task, so the caller meets it at its co_await.
MediaToolError portGone() { return MediaToolError(QStringLiteral("unavailable")); }

// Awaits a service call, its media failure turned into the tools' error.
template <typename T>
QCoro::Task<T> portCall(QCoro::Task<T> call) {
  // An optional holds the result because it must outlive the try block, and so T needs no default
  // constructor.
  std::optional<T> value;
  std::optional<MediaToolError> failure;
  try {
    // Only MediaException is converted here; an exception of another type passes through to the
    // awaiting caller unchanged.
    value = co_await std::move(call);
  } catch (const MediaException& e) {
    failure = portError(e);
  }
  if (failure) throw *failure;
  T result = std::move(*value);
  co_return result;
}

// The overload for calls without a result. It also turns std::invalid_argument into
// "invalidArgument", which the template above does not; skipCorrect is the method that goes
// through it.
QCoro::Task<void> portCall(QCoro::Task<void> call) {
  std::optional<MediaToolError> failure;
  try {
    co_await std::move(call);
  } catch (const MediaException& e) {
    failure = portError(e);
  } catch (const std::invalid_argument&) {
    failure = MediaToolError(QStringLiteral("invalidArgument"));
  }
  if (failure) throw *failure;
}

// Widens milliseconds to microseconds, so 1500 becomes 1500000. A missing value stays missing,
// which keeps "not given" distinct from a position of 0.
std::optional<std::chrono::microseconds> portMicroseconds(std::optional<qint64> ms) {
  if (!ms) return std::nullopt;
  return std::chrono::milliseconds(*ms);
}

// Fits the service's 64-bit rate parts into the port's int: 30000 and 1001 pass unchanged,
// 3000000000 becomes 2147483647. Numerator and denominator are clamped separately, so a clamped
// pair may no longer give the same ratio.
int portRate(int64_t value) {
  return int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Takes a reference, so there is a service at the start, but keeps it in a QPointer, which Qt sets
// to null when the service is destroyed.
MediaProcessingServicePort::MediaProcessingServicePort(MediaProcessingService& service)
    : service_(&service) {}

bool MediaProcessingServicePort::available() { return service_ && service_->available(); }

QCoro::Task<ProcessingCapabilities> MediaProcessingServicePort::capabilities() {
  if (!service_) throw portGone();
  QCoro::Task<MediaCapabilities> asking = portCall(service_->capabilities());
  const MediaCapabilities found = co_await std::move(asking);
  // Written after the await, so the port must still exist when the service answers. If the call
  // throws, the line is not reached and the earlier value stays in use.
  capabilities_ = found;
  ProcessingCapabilities summary;
  summary.available = found.available;
  summary.ffmpegVersion = found.version;
  summary.hardwareVideoEncoder = found.hardwareVideoEncoder();
  summary.hdrToneMapping = found.hdrToneMapping();
  co_return summary;
}

// Copies field by field, so a field added to MediaStreamInfo is lost here until it is added to
// ProbedStream and to both conversions. Streams keep their order.
ProbedMedia MediaProcessingServicePort::probed(const MediaProbe& probe) {
  ProbedMedia media;
  media.container = probe.container;
  media.durationUs = probe.durationUs;
  for (const MediaStreamInfo& s : probe.streams) {
    ProbedStream stream;
    stream.index = s.index;
    stream.type = s.type;
    stream.codec = s.codec;
    stream.decodable = s.decodable;
    stream.attachedPicture = s.attachedPic;
    stream.width = s.width;
    stream.height = s.height;
    stream.frameRateNum = portRate(s.fpsNum);
    stream.frameRateDen = portRate(s.fpsDen);
    stream.averageRateNum = portRate(s.avgFpsNum);
    stream.averageRateDen = portRate(s.avgFpsDen);
    stream.rotation = s.rotation;
    stream.colorTransfer = s.colorTransfer;
    stream.dvProfile = s.dvProfile;
    stream.sampleRate = s.sampleRate;
    stream.channels = s.channels;
    stream.language = s.language;
    stream.title = s.title;
    stream.isDefault = s.isDefault;
    stream.forced = s.forced;
    media.streams.append(stream);
  }
  return media;
}

// The way back, which lets presets() hand the planner a probe that a tool has kept. Rates widen
// without loss, but a value that portRate clamped stays clamped.
MediaProbe MediaProcessingServicePort::mediaProbe(const ProbedMedia& media) {
  MediaProbe probe;
  probe.container = media.container;
  probe.durationUs = media.durationUs;
  for (const ProbedStream& s : media.streams) {
    MediaStreamInfo stream;
    stream.index = s.index;
    stream.type = s.type;
    stream.codec = s.codec;
    stream.decodable = s.decodable;
    stream.attachedPic = s.attachedPicture;
    stream.width = s.width;
    stream.height = s.height;
    stream.fpsNum = s.frameRateNum;
    stream.fpsDen = s.frameRateDen;
    stream.avgFpsNum = s.averageRateNum;
    stream.avgFpsDen = s.averageRateDen;
    stream.rotation = s.rotation;
    stream.colorTransfer = s.colorTransfer;
    stream.dvProfile = s.dvProfile;
    stream.sampleRate = s.sampleRate;
    stream.channels = s.channels;
    stream.language = s.language;
    stream.title = s.title;
    stream.isDefault = s.isDefault;
    stream.forced = s.forced;
    probe.streams.append(stream);
  }
  return probe;
}

QCoro::Task<ProbedMedia> MediaProcessingServicePort::probe(ResourceRef ref) {
  if (!service_) throw portGone();
  QCoro::Task<MediaProbe> probing = portCall(service_->probe(ref));
  const MediaProbe found = co_await std::move(probing);
  co_return probed(found);
}

QList<OrderedJson> MediaProcessingServicePort::presets(const ProcessingCapabilities& capabilities,
                                                       const ProbedMedia* probe) {
  // Of the caller's summary only the available flag is read; the details come from what
  // capabilities() stored. If the flag is false, or capabilities() has not succeeded yet, the
  // planner works with an empty library.
  const MediaCapabilities library = capabilities.available && capabilities_
                                        ? *capabilities_
                                        : MediaCapabilities::empty();
  // Without a probe the planner gets no media, so it judges the presets without reference to a
  // particular file.
  std::optional<MediaProbe> media;
  if (probe) media = mediaProbe(*probe);
  QList<OrderedJson> list;
  for (const PresetAvailability& a : MediaPlanner::availability(library, media)) {
    OrderedJson item = OrderedJson::object();
    item["preset_id"] = a.preset.presetId.toStdString();
    item["operation"] = mediaOperationName(a.preset.operation).toStdString();
    item["summary"] = a.preset.summary.toStdString();
    item["available"] = a.available;
    // The key is left out when the planner gives no reason, so a reader must test for it before
    // using it.
    if (!a.reason.isEmpty()) item["reason"] = a.reason.toStdString();
    list.append(std::move(item));
  }
  return list;
}

QCoro::Task<OrderedJson> MediaProcessingServicePort::submit(QString operation, QString presetId,
                                                            int presetRevision, ResourceRef ref,
                                                            ProcessingRequest request,
                                                            QString name) {
  if (!service_) throw portGone();
  // The name is resolved before anything reaches the service, so an unknown operation is refused
  // with the reason "preset" and starts no task.
  const std::optional<MediaOperation> kind = mediaOperationFromName(operation);
  if (!kind) throw MediaToolError(QStringLiteral("invalidArgument"), QStringLiteral("preset"));
  PlanRequest plan;
  // The request counts in milliseconds and the plan in microseconds; a range of 0 to 10000 becomes
  // 0 to 10000000. Stream choices are passed on as they are.
  plan.start = portMicroseconds(request.startMs);
  plan.end = portMicroseconds(request.endMs);
  plan.time = portMicroseconds(request.timeMs);
  plan.audioStream = request.audioStream;
  plan.subtitleStream = request.subtitleStream;
  QCoro::Task<OrderedJson> submitting =
      portCall(service_->submit(*kind, presetId, presetRevision, ref, plan, name));
  OrderedJson task = co_await std::move(submitting);
  co_return task;
}

std::optional<OrderedJson> MediaProcessingServicePort::task(const QString& id) {
  // A destroyed service and an id without a task give the caller the same empty answer.
  if (!service_) return std::nullopt;
  return service_->task(id);
}

QList<OrderedJson> MediaProcessingServicePort::tasks() {
  QList<OrderedJson> list;
  if (!service_) return list;
  for (OrderedJson& task : service_->tasks()) list.append(std::move(task));
  return list;
}

QCoro::Task<OrderedJson> MediaProcessingServicePort::cancel(QString id) {
  if (!service_) throw portGone();
  QCoro::Task<OrderedJson> cancelling = portCall(service_->cancel(id));
  OrderedJson task = co_await std::move(cancelling);
  co_return task;
}

QCoro::Task<OrderedJson> MediaProcessingServicePort::retry(QString id) {
  if (!service_) throw portGone();
  QCoro::Task<OrderedJson> retrying = portCall(service_->retry(id));
  OrderedJson task = co_await std::move(retrying);
  co_return task;
}

std::optional<ProcessingTaskOutput> MediaProcessingServicePort::taskOutput(const QString& id) {
  if (!service_) return std::nullopt;
  const std::optional<MediaTaskOutput> output = service_->taskOutput(id);
  if (!output) return std::nullopt;
  // Copied into the port's own type, so the tools need not know the service's MediaTaskOutput.
  return ProcessingTaskOutput{output->resource, output->resourceName, output->path,
                              output->startMs, output->endMs};
}

// Asks the service to keep the task's output and returns the function that ends this. The caller
// must call it when done, since nothing here releases the output by itself.
std::function<void()> MediaProcessingServicePort::keepOutput(const QString& id) {
  if (!service_) return [] {};
  service_->keepOutput(id);
  // Captures a copy of the QPointer rather than this, so the release may run after the port is
  // gone and does nothing once the service is gone too.
  return [service = service_, id] {
    if (service) service->releaseOutput(id);
  };
}

QCoro::Task<OrderedJson> MediaProcessingServicePort::subtitleText(QString artifact, int offset) {
  if (!service_) throw portGone();
  QCoro::Task<OrderedJson> reading = portCall(service_->subtitleText(artifact, offset));
  OrderedJson page = co_await std::move(reading);
  co_return page;
}

std::function<void()> MediaProcessingServicePort::subscribe(
    std::function<void(const QString&)> listener) {
  if (!service_) return [] {};
  // Connected without a context object, so the listener is not dropped when its owner dies:
  // whatever it captures must stay valid until the returned function has run.
  const QMetaObject::Connection connection =
      QObject::connect(service_.data(), &MediaProcessingService::changed, std::move(listener));
  // Disconnecting a connection that has already ended is harmless in Qt, so this may run twice or
  // after the service is destroyed.
  return [connection] { QObject::disconnect(connection); };
}

QCoro::Task<OrderedJson> MediaProcessingServicePort::skipStart(
    QList<std::pair<ResourceRef, QString>> episodes) {
  if (!service_) throw portGone();
  QCoro::Task<OrderedJson> starting =
      portCall(SeasonSkipService::of(*service_)->start(std::move(episodes)));
  OrderedJson batch = co_await std::move(starting);
  co_return batch;
}

std::optional<OrderedJson> MediaProcessingServicePort::skipTask(const QString& batchId) {
  if (!service_) return std::nullopt;
  return SeasonSkipService::of(*service_)->task(batchId);
}

QCoro::Task<std::optional<OrderedJson>> MediaProcessingServicePort::skipCancel(QString batchId) {
  // Answers empty instead of throwing, as skipTask does, while the other awaited methods report
  // "unavailable".
  if (!service_) co_return std::nullopt;
  QCoro::Task<std::optional<OrderedJson>> cancelling =
      portCall(SeasonSkipService::of(*service_)->cancel(std::move(batchId)));
  std::optional<OrderedJson> batch = co_await std::move(cancelling);
  co_return batch;
}

QCoro::Task<QList<OrderedJson>> MediaProcessingServicePort::skipSegments(ResourceRef ref) {
  if (!service_) throw portGone();
  QCoro::Task<QList<SkipSegment>> reading = SeasonSkipService::of(*service_)->segments(ref);
  const QList<SkipSegment> stored = co_await std::move(reading);
  QList<OrderedJson> list;
  for (const SkipSegment& segment : stored) list.append(segment.toJson());
  co_return list;
}

QCoro::Task<void> MediaProcessingServicePort::skipCorrect(ResourceRef ref, QString kind,
                                                          qint64 startMs, qint64 endMs) {
  if (!service_) throw portGone();
  // Only kind, start and end are set; the other fields keep their defaults. Times stay in
  // milliseconds here, unlike in submit. No range is tested at this point: an
  // std::invalid_argument from the awaited call reaches the tool as "invalidArgument".
  SkipSegment segment;
  segment.kind = kind;
  segment.start = startMs;
  segment.end = endMs;
  QCoro::Task<void> correcting = portCall(SeasonSkipService::of(*service_)->correct(ref, segment));
  co_await std::move(correcting);
}

}  // namespace cdl::assistant
