/*
 * Turns an optional descriptor into a MetadataArtwork with the options shared by tiles. Each call
 * with a descriptor allocates a new view; without a `parent` the caller must own it.
 */
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/tiles/media_tile_info.h"

namespace cdl {

QWidget* MediaTileInfo::artworkView(ArtworkService* service,
                                    const std::optional<ArtworkDescriptor>& artwork,
                                    QWidget* parent) {
  if (!artwork) return nullptr;
  MetadataArtworkOptions options;
  options.alignment = QPointF(0, 0);
  options.decodeWidthLimit = kArtworkDecodeWidth;
  options.fadeIn = false;
  return new MetadataArtwork(service, *artwork, options, parent);
}

}  // namespace cdl
