#pragma once

#include <QCoroTask>
#include <QPixmap>
#include <QWidget>
#include <optional>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_types.h"

namespace cdl {

// One artwork image at a fixed size, loaded through an artwork service under a lease that is
// given back when the view goes; a plain placeholder until the file is there or when it fails.
class MetadataArtworkView : public QWidget {
  Q_OBJECT
 public:
  MetadataArtworkView(ArtworkService* artwork, const ArtworkDescriptor& descriptor, QSize size,
                      QWidget* parent = nullptr);
  ~MetadataArtworkView() override;
  bool loaded() const { return !pixmap_.isNull(); }
  const ArtworkDescriptor& descriptor() const { return descriptor_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<void> show(ArtworkLoad load);

  ArtworkDescriptor descriptor_;
  std::optional<ArtworkLoad> lease_;
  QPixmap pixmap_;
};

}  // namespace cdl
