/*
 * Shows library rows as poster tiles and landscape resume tiles that can take another row without
 * being made again. setRow stores the row with its details and calls the subclass's rebuild, which
 * works out the texts and passes them to the one content widget made in the constructor. Artwork
 * goes through artworkChange, which decides whether the cover needs a different view, while
 * releaseArtwork parks or drops the view until the next row. A subclass has to create its parts
 * before its first setRow, because rebuild writes to them.
 */
#include "features/library/tiles/library_tiles.h"

#include "data/library/library_service.h"
#include "features/library/artwork/metadata_artwork.h"
#include "l10n/app_localizations.h"
#include "ui/components/media_tiles.h"

namespace cdl {

namespace {

// A string title is used as it is and any other non-null value as its JSON text, so the number
// 1917 becomes "1917". A missing or null title falls back to the row's own.
QString libraryTileTitle(const OrderedJson& fields, const LibraryRow& row) {
  auto title = fields.find("title");
  if (title != fields.end() && title->is_string())
    return QString::fromStdString(title->get_ref<const std::string&>());
  if (title != fields.end() && !title->is_null()) return QString::fromStdString(title->dump());
  return rowText(row, "title");
}

// Missing and non-numeric columns give 0. Fractions are cut toward zero, so 61.9 gives 61.
int64_t libraryTileInt(const LibraryRow& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace

// --- LibraryTile ---

LibraryTile::LibraryTile(LibraryService* library, ArtworkService* artwork, TapAction onTap,
                         QWidget* parent)
    : QWidget(parent), library_(library), artworkService_(artwork), onTap_(std::move(onTap)) {}

QString LibraryTile::mediaId() const { return rowText(row_, "id"); }

void LibraryTile::setRow(LibraryRow row, MediaTileDetails details) {
  row_ = std::move(row);
  details_ = std::move(details);
  // Reads row_ because the parameter has been moved from. Details that bring their own id keep it.
  if (details_.id.isEmpty()) details_.id = rowText(row_, "id");
  rebuild();
}

void LibraryTile::releaseArtwork() {
  artwork_.reset();
  // Its lease goes now rather than later, so that its load is cancelled before the next one
  // starts. The view stays under the cover: a new one for the next row would cost the tile more
  // than its row does.
  if (auto* view = qobject_cast<MetadataArtwork*>(artworkView_.data())) {
    view->park();
    // Makes the next artworkChange act even if nothing seems to differ. Without it, a next row
    // with no artwork would equal the reset artwork_ and leave the parked view on the cover.
    artworkParked_ = true;
    return;
  }
  // Deleted in its place, as taking it out of the window first walks the window's whole focus
  // chain (a jump across a long grid releases a hundred tiles at once).
  delete artworkView_.data();
  // The view was deleted without the cover's part in it, so the cover is told that it has none.
  if (auto* cover = qobject_cast<CoverTile*>(content_)) cover->setArtwork(nullptr);
}

// Asked for again at each rebuild, since the library may be closed while tiles still exist; the
// result is then null.
MetadataRepository* LibraryTile::metadata() const {
  if (!library_ || library_->repository().isClosed()) return nullptr;
  return &library_->repository().metadata();
}

// An empty result means the cover stays as it is. A result holding a null pointer means the cover
// must be cleared, and any other pointer is the view to install, so callers test the optional and
// not the pointer.
std::optional<QWidget*> LibraryTile::artworkChange(
    const std::optional<ArtworkDescriptor>& artwork) {
  // A parked view shows nothing: it takes the artwork, or goes when there is none.
  const bool parked = std::exchange(artworkParked_, false);
  // Equal when both are absent or both have the same JSON. A parked view never counts as the same.
  const bool same = !parked && artwork_.has_value() == artwork.has_value() &&
                    (!artwork || artwork_->toJson() == artwork->toJson());
  if (same) return std::nullopt;
  artwork_ = artwork;
  if (artwork_ && artworkView_) {
    // The view keeps its lease when the cache key stays the same.
    if (auto* view = qobject_cast<MetadataArtwork*>(artworkView_.data())) {
      view->setArtwork(artworkService_, *artwork_);
      return std::nullopt;
    }
  }
  // Reached when there is no artwork now, no view yet, or a view that is not a MetadataArtwork.
  artworkView_ = MediaTileInfo::artworkView(artworkService_, artwork_);
  return artworkView_.data();
}

// The tile becomes the Qt parent and so owns the content. There is no layout, so resizeEvent has
// to repeat the geometry.
void LibraryTile::setContent(QWidget* content) {
  content_ = content;
  content_->setParent(this);
  content_->setGeometry(rect());
}

void LibraryTile::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_) content_->setGeometry(rect());
}

int LibraryTile::heightForWidth(int width) const {
  return content_ ? content_->heightForWidth(width) : QWidget::heightForWidth(width);
}

QSize LibraryTile::sizeHint() const {
  return content_ ? content_->sizeHint() : QWidget::sizeHint();
}

// The signal goes out before the optional callback runs.
void LibraryTile::activate() {
  emit tapped();
  if (onTap_) onTap_();
}

// --- LibraryPosterTile ---

struct LibraryPosterTile::Parts {
  // Not owned here: setContent makes the tile a child of the library tile, which deletes it.
  PosterTile* tile = nullptr;
};

LibraryPosterTile::LibraryPosterTile(LibraryService* library, ArtworkService* artwork,
                                     LibraryRow row, MediaTileDetails details, TapAction onTap,
                                     bool fullDate, bool autofocus, QWidget* parent)
    : LibraryTile(library, artwork, std::move(onTap), parent),
      fullDate_(fullDate),
      autofocus_(autofocus),
      parts_(std::make_shared<Parts>()) {
  parts_->tile =
      new PosterTile(PosterTileOptions{.onTap = [this] { activate(); }, .autofocus = autofocus_});
  setContent(parts_->tile);
  // Qt layouts consult heightForWidth only if the size policy asks for it, so the content's policy
  // is copied for the forwarding above to take effect.
  setSizePolicy(parts_->tile->sizePolicy());
  // Called here and not in the base constructor, where a virtual call would not yet reach this
  // class's rebuild.
  setRow(std::move(row), std::move(details));
}

PosterTile* LibraryPosterTile::posterTile() const { return parts_->tile; }

void LibraryPosterTile::rebuild() {
  setObjectName(QStringLiteral("library-poster-tile-") + mediaId());
  const OrderedJson fields = MediaTileInfo::fieldsOf(metadata(), row(), details());
  title_ = libraryTileTitle(fields, row());
  subtitle_ = MediaTileInfo::subtitle(AppLocalizations::of(this).localeName(), fields, details(),
                                      fullDate_);
  badge_ = MediaTileInfo::rating(fields);
  PosterTile* tile = parts_->tile;
  if (tile->title() != title_) tile->setTitle(title_);
  tile->setSubtitleAndRating(subtitle_, badge_.value_or(QString()));
  // The change may hold a null pointer, which still has to reach setArtwork so that the previous
  // row's cover goes.
  if (auto change = artworkChange(MediaTileInfo::artwork(metadata(), details(), false, &row())))
    tile->setArtwork(*change);
  if (accessibleName() != title_) setAccessibleName(title_);
}

// --- LibraryResumeTile ---

struct LibraryResumeTile::Parts {
  LandscapeTile* tile = nullptr;
};

LibraryResumeTile::LibraryResumeTile(LibraryService* library, ArtworkService* artwork,
                                     LibraryRow row, MediaTileDetails details, TapAction onTap,
                                     bool autofocus, QWidget* parent)
    : LibraryTile(library, artwork, std::move(onTap), parent),
      autofocus_(autofocus),
      parts_(std::make_shared<Parts>()) {
  parts_->tile = new LandscapeTile(
      LandscapeTileOptions{.onTap = [this] { activate(); }, .autofocus = autofocus_});
  setContent(parts_->tile);
  setSizePolicy(parts_->tile->sizePolicy());
  setRow(std::move(row), std::move(details));
}

LandscapeTile* LibraryResumeTile::landscapeTile() const { return parts_->tile; }

void LibraryResumeTile::rebuild() {
  setObjectName(QStringLiteral("library-resume-tile-") + mediaId());
  // Continue-watching rows carry no fields of their own: the page's details hold them. Their
  // artwork comes with the row, so the tile needs no details read to show it.
  const OrderedJson fields = MediaTileInfo::fieldsOf(metadata(), Json::object(), details());
  const MediaTileDetails fromRow = MediaTileDetails::fromRow(row());
  MediaTileDetails shown = details();
  // The row's artwork is used only when the details have none of the three, and then all three are
  // taken together. Details with just a backdrop keep just that.
  if (!shown.posterArtwork && !shown.thumbnailArtwork && !shown.backdropArtwork) {
    shown.posterArtwork = fromRow.posterArtwork;
    shown.thumbnailArtwork = fromRow.thumbnailArtwork;
    shown.backdropArtwork = fromRow.backdropArtwork;
  }
  title_ = libraryTileTitle(fields, row());
  subtitle_ = MediaTileInfo::subtitle(AppLocalizations::of(this).localeName(), fields, details());
  // Resume tiles carry no rating.
  badge_.reset();
  const int64_t position = libraryTileInt(row(), "position");
  const int64_t duration = libraryTileInt(row(), "duration");
  // Without a duration there is neither a time text nor a fraction, which also avoids dividing by
  // zero. Position 150 of 600 gives 0.25.
  if (duration >= 1) {
    timeText_ =
        MediaTileInfo::clock(position) + QStringLiteral(" / ") + MediaTileInfo::clock(duration);
    progress_ = static_cast<double>(position) / static_cast<double>(duration);
  } else {
    timeText_.clear();
    progress_.reset();
  }
  LandscapeTile* tile = parts_->tile;
  if (tile->title() != title_) tile->setTitle(title_);
  tile->setSubtitle(subtitle_);
  // Called with empty values too, so that a tile given a new row drops the old row's progress.
  tile->setProgress(timeText_, progress_);
  if (auto change = artworkChange(MediaTileInfo::artwork(metadata(), shown, true)))
    tile->setArtwork(*change);
  if (accessibleName() != title_) setAccessibleName(title_);
}

}  // namespace cdl
