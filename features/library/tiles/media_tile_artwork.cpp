#include "features/library/tiles/media_tile_info.h"

namespace cdl {

QWidget* MediaTileInfo::artworkView(ArtworkService* service,
                                    const std::optional<ArtworkDescriptor>& artwork,
                                    QWidget* parent) {
  Q_UNUSED(service);
  Q_UNUSED(parent);
  if (!artwork) return nullptr;
  // The shared artwork view is wired in here once it exists.
  return nullptr;
}

}  // namespace cdl
