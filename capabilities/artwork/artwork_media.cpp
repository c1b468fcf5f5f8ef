/*
 * Carries artwork's media requests to a MediaProcessor: the one given at construction or, when
 * that is null, the process's shared one. The WebP copy runs as a job, planned from the
 * processor's capabilities and a probe of the input, and its outcome becomes a size or a
 * MediaException.
 */
#include "capabilities/artwork/artwork_media.h"

#include "capabilities/media_processing/media_processing_service.h"

namespace cdl {

namespace {

class LibraryArtworkMedia : public ArtworkMedia {
 public:
  explicit LibraryArtworkMedia(MediaProcessor* processor) : processor_(processor) {}

  QCoro::Task<QByteArray> videoCover(SourceManager* sources, ResourceRef video) override {
    // The stored pointer is passed on as it is, null included, instead of going through
    // processor().
    QCoro::Task<QByteArray> covering = MediaProcessingService::videoCover(sources, video, processor_);
    QByteArray bytes = co_await std::move(covering);
    co_return bytes;
  }

  QCoro::Task<bool> hasEncoder(QString name) override {
    MediaProcessor& shared = processor();
    QCoro::Task<MediaCapabilities> asking = shared.capabilities();
    const MediaCapabilities capabilities = co_await std::move(asking);
    co_return capabilities.available && capabilities.hasEncoder(name);
  }

  // A JPEG has one frame and no duration: the copy is planned at time zero (a snapshot needs a
  // time).
  QCoro::Task<std::optional<qint64>> writeWebpPreview(QString input, QString output) override {
    MediaProcessor& shared = processor();
    // The processor is asked for nothing until this gate opens.
    QCoro::Task<void> gate = MediaRecoveryGate::instance().waitOpen();
    co_await std::move(gate);
    QCoro::Task<MediaCapabilities> asking = shared.capabilities();
    const MediaCapabilities capabilities = co_await std::move(asking);
    // The plan needs both the capabilities and the probe, so they are awaited before it is made.
    QCoro::Task<MediaProbe> probing = shared.probe(input);
    const MediaProbe probe = co_await std::move(probing);
    PlanRequest request;
    request.time = std::chrono::microseconds(0);
    const MediaPlan plan = MediaPlanner::plan(*MediaPreset::byId(QStringLiteral("image.preview.webp")),
                                              probe, capabilities, request);
    std::shared_ptr<MediaJob> job = shared.submit(plan, input, output);
    QCoro::Task<MediaJobResult> waiting = job->result();
    const MediaJobResult result = co_await std::move(waiting);
    // A job that did not succeed and names no error is reported as nativeFailure, so callers have
    // one exception type to catch.
    if (result.state != MediaJobState::succeeded)
      throw MediaException(result.error.value_or(MediaErrorCode::nativeFailure));
    co_return result.bytes;
  }

 private:
  MediaProcessor& processor() const {
    return processor_ ? *processor_ : MediaProcessingService::sharedProcessor();
  }
  // Not owned: a processor passed in must outlive this object.
  MediaProcessor* processor_;
};

}  // namespace

std::shared_ptr<ArtworkMedia> libraryArtworkMedia() {
  // Built on first use and then shared by all callers.
  static const auto media = std::make_shared<LibraryArtworkMedia>(nullptr);
  return media;
}

std::shared_ptr<ArtworkMedia> libraryArtworkMediaOver(MediaProcessor* processor) {
  return std::make_shared<LibraryArtworkMedia>(processor);
}

}  // namespace cdl
