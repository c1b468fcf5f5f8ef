/*
 * Builds the poster and landscape tiles and keeps what a screen reader is told in step with what
 * the cover paints. A shared base class puts one cover inside one hoverable action that fills the
 * tile, and passes title, subtitle, artwork and tap handler on to those two. The subclasses supply
 * the shape and a describe() that picks the rating or the progress text. Their setters change the
 * cover first and call describe() last, because it reads the texts back from the cover.
 */
#include "ui/components/media_tiles.h"

#include <algorithm>
#include <cmath>

#include "ui/components/media_tiles_parts.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

// Joins the painted texts a screen reader would otherwise miss.
QString tileDescription(const QStringList& texts) {
  QStringList shown;
  for (const QString& text : texts) {
    // Empty texts are left out so that no separator dangles: "2019" and "" give "2019", and two
    // empty texts give an empty description.
    if (!text.isEmpty()) shown << text;
  }
  return shown.join(QStringLiteral(" · "));
}

}  // namespace

int tileTitleLines(const QWidget* context, bool television) {
  if (television) return 1;
  // The search starts at context itself and the nearest widget with the property wins; a null
  // context falls through to one line.
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    // A dynamic property: a widget without any is passed over without reading its class's
    // properties by name (a grid's layout asks for every tile it builds).
    if (w->dynamicPropertyNames().isEmpty()) continue;
    const QVariant lines = w->property(kTileTitleLinesProperty);
    // Out-of-range values are pulled in: 0 gives 1, 5 gives 2.
    if (lines.isValid()) return std::clamp(lines.toInt(), 1, 2);
  }
  return 1;
}

// --- CoverTile ---------------------------------------------------------------------------------

CoverTile::CoverTile(const Shape& shape, const QString& title, const QString& subtitle,
                     QWidget* artwork, std::function<void()> onTap, bool autofocus, QWidget* parent)
    : QWidget(parent),
      title_(title),
      heightPerWidth_(shape.heightPerWidth),
      hintWidth_(shape.hintWidth) {
  const QString name = QString::fromLatin1(shape.name);
  setObjectName(name);
  // One flag switches both the shade and the progress overlay.
  cover_ = new TileCover(shape.aspect, artwork, shape.progress, shape.progress);
  cover_->setTitle(title);
  cover_->setSubtitle(subtitle);
  hoverable_ = new Hoverable(
      cover_,
      {.onTap = std::move(onTap), .semanticLabel = title, .autofocus = autofocus, .fill = true});
  hoverable_->setObjectName(name + QStringLiteral("-action"));
  hoverable_->setParent(this);
  // The action detects hover and focus; the cover only paints them.
  connect(hoverable_, &Hoverable::hoveredChanged, cover_, &TileCover::setHovered);
  connect(hoverable_, &Hoverable::focusShownChanged, cover_, &TileCover::setFocusRing);
  // describe() can't be called from here: it is pure virtual in this class, so each subclass calls
  // it in its own constructor.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CoverTile::setTitle(const QString& title) {
  title_ = title;
  cover_->setTitle(title);
  // Each accessible name change is an accessibility event.
  if (hoverable_->accessibleName() != title) hoverable_->setAccessibleName(title);
  if (TvAction* tv = hoverable_->tvAction()) tv->setAccessibleName(title);
}

void CoverTile::setTitleLines(int lines) {
  cover_->setTitleLines(lines);
  // The line count feeds heightForWidth(), so the layout has to ask for the height again.
  updateGeometry();
}

void CoverTile::setSubtitle(const QString& subtitle) {
  cover_->setSubtitle(subtitle);
  describe();
}

void CoverTile::describeWith(const QString& second) {
  const QString text = tileDescription({cover_->caption().subtitle(), second});
  if (hoverable_->accessibleDescription() != text) hoverable_->setAccessibleDescription(text);
  if (TvAction* tv = hoverable_->tvAction()) tv->setAccessibleDescription(text);
}

void CoverTile::setArtwork(QWidget* artwork) { cover_->setArtwork(artwork); }

void CoverTile::setOnTap(std::function<void()> onTap) { hoverable_->setOnTap(std::move(onTap)); }

int CoverTile::heightForWidth(int width) const {
  // Rounded up so that a fraction of a pixel isn't cut off: a landscape tile 220 wide has a 123.75
  // high picture, which with a caption of 40 makes 164.
  return int(
      std::ceil(width * heightPerWidth_ + tileCaptionHeight(this, cover_->caption().titleLines())));
}

QSize CoverTile::sizeHint() const { return {hintWidth_, heightForWidth(hintWidth_)}; }

// No layout manages the action, so it is stretched over the tile by hand.
void CoverTile::resizeEvent(QResizeEvent*) { hoverable_->setGeometry(rect()); }

// --- PosterTile --------------------------------------------------------------------------------

PosterTile::PosterTile(PosterTileOptions options, QWidget* parent)
    : CoverTile({.name = "poster-tile",
                 .aspect = 2.0 / 3.0,
                 .heightPerWidth = 1.5,
                 .hintWidth = 120,
                 .progress = false},
                options.title, options.subtitle, options.artwork, std::move(options.onTap),
                options.autofocus, parent) {
  // Only onTap was moved out of options, so the rating is still intact.
  cover()->setRating(options.rating);
  describe();
}

void PosterTile::setRating(const QString& rating) {
  cover()->setRating(rating);
  describe();
}

void PosterTile::setSubtitleAndRating(const QString& subtitle, const QString& rating) {
  // Goes straight to the cover: CoverTile::setSubtitle would call describe() while the old rating
  // is still in place.
  cover()->setSubtitle(subtitle);
  cover()->setRating(rating);
  describe();
}

void PosterTile::describe() {
  const TileRatingBadge* badge = ratingBadge();
  // Without a badge the second text is empty and the description is the subtitle alone.
  describeWith(badge ? badge->rating() : QString());
}

// --- LandscapeTile -----------------------------------------------------------------------------

LandscapeTile::LandscapeTile(LandscapeTileOptions options, QWidget* parent)
    : CoverTile({.name = "landscape-tile",
                 .aspect = 16.0 / 9.0,
                 .heightPerWidth = 9.0 / 16.0,
                 .hintWidth = 220,
                 .progress = true},
                options.title, options.subtitle, options.artwork, std::move(options.onTap),
                options.autofocus, parent) {
  cover()->setProgress(options.progressLabel, options.progress);
  describe();
}

void LandscapeTile::setProgress(const QString& progressLabel, std::optional<double> progress) {
  cover()->setProgress(progressLabel, progress);
  // Only the label is read out; when just the fraction changes, the text stays equal and
  // describeWith() leaves the action's description alone.
  describe();
}

void LandscapeTile::describe() {
  const TileProgressOverlay* overlay = progressOverlay();
  describeWith(overlay ? overlay->progressLabel() : QString());
}

}  // namespace cdl
