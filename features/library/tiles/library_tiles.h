#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "data/library/library_sql.h"
#include "features/library/tiles/media_tile_info.h"

namespace cdl {

class ArtworkService;
class LandscapeTile;
class LibraryService;
class PosterTile;

// A tile of one library row that can be given a newer row in place, so that a grid or shelf
// patches a tile instead of building a new one.
class LibraryTile : public QWidget {
  Q_OBJECT
 public:
  using TapAction = std::function<void()>;

  LibraryTile(LibraryService* library, ArtworkService* artwork, TapAction onTap,
              QWidget* parent = nullptr);

  const LibraryRow& row() const { return row_; }
  const MediaTileDetails& details() const { return details_; }
  QString mediaId() const;
  // Shows a newer form of the row, or another row (a grid hands a tile scrolled away to a row
  // coming into view: name and artwork follow); the artwork view is kept when its descriptor
  // is the same.
  void setRow(LibraryRow row, MediaTileDetails details);
  // Drops the artwork and its lease at once (a tile scrolled away or kept for another page); the
  // view waits parked for the next `setRow`, which gives it that row's artwork.
  void releaseArtwork();

  // What the tile shows, for callers and tests.
  QString title() const { return title_; }
  QString subtitle() const { return subtitle_; }
  std::optional<QString> badge() const { return badge_; }
  std::optional<ArtworkDescriptor> artworkDescriptor() const { return artwork_; }
  // The tile's artwork view, or null while it has none (or it waits parked).
  QWidget* artworkView() const { return artworkParked_ ? nullptr : artworkView_.data(); }
  // The shared tile shown inside (PosterTile or LandscapeTile).
  QWidget* content() const { return content_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 signals:
  void tapped();

 protected:
  virtual void rebuild() = 0;
  LibraryService* library() const { return library_; }
  ArtworkService* artworkService() const { return artworkService_; }
  MetadataRepository* metadata() const;
  // The artwork view to hand to the tile's cover when the artwork changed (null: none), or
  // nothing when it stays; an artwork view that stays shown gets the new descriptor in place.
  std::optional<QWidget*> artworkChange(const std::optional<ArtworkDescriptor>& artwork);
  void activate();
  void resizeEvent(QResizeEvent* event) override;
  // The shared tile this one shows (PosterTile or LandscapeTile), filling it.
  void setContent(QWidget* content);

  QString title_;
  QString subtitle_;
  std::optional<QString> badge_;
  std::optional<ArtworkDescriptor> artwork_;
  QPointer<QWidget> artworkView_;
  bool artworkParked_ = false;

 private:
  LibraryService* library_;
  ArtworkService* artworkService_;
  TapAction onTap_;
  QWidget* content_ = nullptr;
  LibraryRow row_ = Json::object();
  MediaTileDetails details_;
};

// The poster tile of a listing row (2:3): title, subtitle, rating badge and artwork.
// Object name "library-poster-tile-<id>".
class LibraryPosterTile : public LibraryTile {
  Q_OBJECT
 public:
  LibraryPosterTile(LibraryService* library, ArtworkService* artwork, LibraryRow row,
                    MediaTileDetails details, TapAction onTap, bool fullDate = false,
                    bool autofocus = false, QWidget* parent = nullptr);

  bool fullDate() const { return fullDate_; }
  PosterTile* posterTile() const;

 protected:
  void rebuild() override;

 private:
  struct Parts;
  bool fullDate_;
  bool autofocus_;
  std::shared_ptr<Parts> parts_;
};

// The landscape tile of a continue-watching row (16:9): title, subtitle, artwork, "position /
// duration" and a progress bar when the duration is known. Object name
// "library-resume-tile-<id>".
class LibraryResumeTile : public LibraryTile {
  Q_OBJECT
 public:
  LibraryResumeTile(LibraryService* library, ArtworkService* artwork, LibraryRow row,
                    MediaTileDetails details, TapAction onTap, bool autofocus = false,
                    QWidget* parent = nullptr);

  // "12:00 / 1:30:00", empty when the duration is below 1 ms.
  QString timeText() const { return timeText_; }
  // position / duration, none when the duration is below 1 ms.
  std::optional<double> progress() const { return progress_; }
  LandscapeTile* landscapeTile() const;

 protected:
  void rebuild() override;

 private:
  struct Parts;
  bool autofocus_;
  QString timeText_;
  std::optional<double> progress_;
  std::shared_ptr<Parts> parts_;
};

}  // namespace cdl
