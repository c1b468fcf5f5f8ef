#include "capabilities/artwork/artwork_media.h"

namespace cdl {

namespace {

class MissingArtworkMedia : public ArtworkMedia {
 public:
  QCoro::Task<QByteArray> videoCover(SourceManager*, ResourceRef) override {
    throw MediaException(QStringLiteral("unavailable"),
                         QStringLiteral("The media library is not installed"));
    co_return QByteArray();
  }
  QCoro::Task<bool> hasEncoder(QString) override { co_return false; }
  QCoro::Task<std::optional<qint64>> writeWebpPreview(QString, QString) override {
    throw MediaException(QStringLiteral("unavailable"),
                         QStringLiteral("The media library is not installed"));
    co_return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<ArtworkMedia> missingArtworkMedia() {
  static const auto missing = std::make_shared<MissingArtworkMedia>();
  return missing;
}

}  // namespace cdl
