#pragma once

#include <QPointer>
#include <optional>

#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"
#include "packages/media_binding/media_probe.h"

namespace cdl {
class MediaProcessingService;
}

namespace cdl::assistant {

// The processing tools' port over the real processing service, its planner and its skip-segment
// store. Media failures become MediaToolError with the error's name and reason. No season
// detector exists yet: starting a batch is "unavailable" and no batch is ever found.
class MediaProcessingServicePort : public MediaProcessingToolPort {
 public:
  explicit MediaProcessingServicePort(MediaProcessingService& service);

  bool available() override;
  QCoro::Task<ProcessingCapabilities> capabilities() override;
  QCoro::Task<ProbedMedia> probe(ResourceRef ref) override;
  QList<OrderedJson> presets(const ProcessingCapabilities& capabilities,
                             const ProbedMedia* probe) override;
  QCoro::Task<OrderedJson> submit(QString operation, QString presetId, int presetRevision,
                                  ResourceRef ref, ProcessingRequest request,
                                  QString name) override;
  std::optional<OrderedJson> task(const QString& id) override;
  QList<OrderedJson> tasks() override;
  QCoro::Task<OrderedJson> cancel(QString id) override;
  QCoro::Task<OrderedJson> retry(QString id) override;
  std::optional<ProcessingTaskOutput> taskOutput(const QString& id) override;
  std::function<void()> keepOutput(const QString& id) override;
  QCoro::Task<OrderedJson> subtitleText(QString artifact, int offset) override;
  std::function<void()> subscribe(std::function<void(const QString&)> listener) override;

  QCoro::Task<OrderedJson> skipStart(QList<std::pair<ResourceRef, QString>> items) override;
  std::optional<OrderedJson> skipTask(const QString& id) override;
  QCoro::Task<std::optional<OrderedJson>> skipCancel(QString id) override;
  QCoro::Task<QList<OrderedJson>> skipSegments(ResourceRef ref) override;
  QCoro::Task<void> skipCorrect(ResourceRef ref, QString kind, qint64 startMs,
                                qint64 endMs) override;

  // The two directions between the service's probe and the port's.
  static ProbedMedia probed(const MediaProbe& probe);
  static MediaProbe mediaProbe(const ProbedMedia& probed);

 private:
  QPointer<MediaProcessingService> service_;
  // The planner needs the library's whole capabilities, the port's record holds a summary.
  std::optional<MediaCapabilities> capabilities_;
};

}  // namespace cdl::assistant
