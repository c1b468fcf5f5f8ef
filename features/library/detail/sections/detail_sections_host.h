#pragma once

#include <QString>

#include "data/library/media_models.h"

class QWidget;

namespace cdl {

class ArtworkService;
class EpisodeShelfState;
class MediaDetailController;
class MetadataRepository;

// What the detail sections, the episode section and the file details need of the page that shows
// them. The media detail page implements it; the sections keep no state of their own and read
// everything through it on every rebuild.
class DetailSectionsHost {
 public:
  virtual ~DetailSectionsHost() = default;

  // The page's controller; it outlives every section view built from this host.
  virtual MediaDetailController& detailController() = 0;
  // True while a playback request runs: every play, version and episode action is disabled.
  virtual bool detailBusy() const = 0;
  // The library's metadata store: field maps and artwork selections of other items (episodes,
  // extras, collection members).
  virtual MetadataRepository& metadataStore() = 0;
  // The artwork service pictures load through; none shows placeholders only.
  virtual ArtworkService* artworkService() = 0;

  // Plays a media: nothing without a version, the only version at once, else after the version
  // chooser.
  virtual void playMedia(const QString& mediaId) = 0;
  // Plays one version directly (the file rows of the file details).
  virtual void playVersion(const MediaVersion& version) = 0;
  // Opens the detail page of another item; the page's own item does nothing.
  virtual void openMedia(const MediaItem& item) = 0;
  // A version's second line: its size and resource label.
  virtual QString versionLabel(const MediaVersion& version) const = 0;

  // The episode shelf's scroll position and the chunk of ten episodes in view. Owned by the page
  // so that both survive the rebuilds of the sections.
  virtual EpisodeShelfState& episodeShelf() = 0;

  // The watch-history button under the Play button, or none while account sync is off (the
  // default: sync is not part of this program yet). The caller owns what it gets.
  virtual QWidget* createWatchHistoryButton(QWidget* parent) {
    (void)parent;
    return nullptr;
  }
};

}  // namespace cdl
