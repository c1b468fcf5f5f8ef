#include "features/library/tiles/library_tiles.h"

#include "data/library/library_service.h"
#include "l10n/app_localizations.h"

namespace cdl {

namespace {

QString libraryTileTitle(const OrderedJson& fields, const LibraryRow& row) {
  auto title = fields.find("title");
  if (title != fields.end() && title->is_string())
    return QString::fromStdString(title->get<std::string>());
  if (title != fields.end() && !title->is_null()) return QString::fromStdString(title->dump());
  return rowText(row, "title");
}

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
  if (details_.id.isEmpty()) details_.id = rowText(row_, "id");
  rebuild();
}

MetadataRepository* LibraryTile::metadata() const {
  if (!library_ || library_->repository().isClosed()) return nullptr;
  return &library_->repository().metadata();
}

QWidget* LibraryTile::updateArtwork(const std::optional<ArtworkDescriptor>& artwork,
                                    QWidget* parent) {
  const bool same = artwork_.has_value() == artwork.has_value() &&
                    (!artwork || artwork_->toJson() == artwork->toJson());
  if (same && (artworkView_ || !artwork)) return artworkView_;
  artwork_ = artwork;
  if (artworkView_) artworkView_->deleteLater();
  artworkView_ = MediaTileInfo::artworkView(artworkService_, artwork_, parent);
  return artworkView_;
}

void LibraryTile::activate() {
  emit tapped();
  if (onTap_) onTap_();
}

// --- LibraryPosterTile ---

struct LibraryPosterTile::Parts {};

LibraryPosterTile::LibraryPosterTile(LibraryService* library, ArtworkService* artwork,
                                     LibraryRow row, MediaTileDetails details, TapAction onTap,
                                     bool fullDate, bool autofocus, QWidget* parent)
    : LibraryTile(library, artwork, std::move(onTap), parent),
      fullDate_(fullDate),
      autofocus_(autofocus),
      parts_(std::make_shared<Parts>()) {
  setObjectName(QStringLiteral("library-poster-tile-") + rowText(row, "id"));
  setRow(std::move(row), std::move(details));
}

void LibraryPosterTile::rebuild() {
  const OrderedJson fields = MediaTileInfo::fieldsOf(metadata(), row(), details());
  title_ = libraryTileTitle(fields, row());
  subtitle_ = MediaTileInfo::subtitle(AppLocalizations::of(this).localeName(), fields, details(),
                                      fullDate_);
  badge_ = MediaTileInfo::rating(fields);
  const LibraryRow snapshot = row();
  updateArtwork(MediaTileInfo::artwork(metadata(), details(), false, &snapshot), this);
  setAccessibleName(title_);
}

// --- LibraryResumeTile ---

struct LibraryResumeTile::Parts {};

LibraryResumeTile::LibraryResumeTile(LibraryService* library, ArtworkService* artwork,
                                     LibraryRow row, MediaTileDetails details, TapAction onTap,
                                     bool autofocus, QWidget* parent)
    : LibraryTile(library, artwork, std::move(onTap), parent),
      autofocus_(autofocus),
      parts_(std::make_shared<Parts>()) {
  setObjectName(QStringLiteral("library-resume-tile-") + rowText(row, "id"));
  setRow(std::move(row), std::move(details));
}

void LibraryResumeTile::rebuild() {
  // Continue-watching rows carry no fields of their own: the page's details hold them.
  const OrderedJson fields = MediaTileInfo::fieldsOf(metadata(), Json::object(), details());
  title_ = libraryTileTitle(fields, row());
  subtitle_ = MediaTileInfo::subtitle(AppLocalizations::of(this).localeName(), fields, details());
  badge_.reset();
  const int64_t position = libraryTileInt(row(), "position");
  const int64_t duration = libraryTileInt(row(), "duration");
  if (duration >= 1) {
    timeText_ =
        MediaTileInfo::clock(position) + QStringLiteral(" / ") + MediaTileInfo::clock(duration);
    progress_ = static_cast<double>(position) / static_cast<double>(duration);
  } else {
    timeText_.clear();
    progress_.reset();
  }
  updateArtwork(MediaTileInfo::artwork(metadata(), details(), true), this);
  setAccessibleName(title_);
}

}  // namespace cdl
