#pragma once

#include <QPointer>

#include "capabilities/assistant/tools/speech/subtitle_tools.h"

namespace cdl {
class SubtitleGenerationService;
}

namespace cdl::assistant {

// The subtitle tools' port over the real subtitle generation service and its backend registry.
// Service failures become SubtitleToolError with the service's code; a task whose row is still
// being written reads as its run's state.
class SubtitleServicePort : public SubtitleToolPort {
 public:
  explicit SubtitleServicePort(SubtitleGenerationService& service);

  bool processingAvailable() override;
  QList<SpeechBackendInfo> backends() override;
  QString defaultBackendId() override;
  QCoro::Task<SpeechBackendState> backendStatus(QString id) override;
  QCoro::Task<QList<SubtitleAudioTrack>> inspect(ResourceRef ref) override;
  QCoro::Task<OrderedJson> start(SubtitleToolRequest request) override;
  std::optional<OrderedJson> task(const QString& id) override;
  std::function<void()> subscribe(std::function<void(const QString&)> listener) override;
  QCoro::Task<OrderedJson> cancel(QString id) override;
  QCoro::Task<OrderedJson> save(QString id, QString format) override;
  std::optional<UploadTarget> uploadConsentNeeded(const QString& backendId) override;
  void grantUploadConsent(const QString& backendId) override;

 private:
  QPointer<SubtitleGenerationService> service_;
};

}  // namespace cdl::assistant
