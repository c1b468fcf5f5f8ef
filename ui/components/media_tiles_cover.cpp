/*
 * Paints one media tile: a rounded picture on a soft shadow, optional shade, progress overlay and
 * focus ring, then the caption and a rating badge. Setters store a value, void what was derived
 * from it and ask for a repaint; paintEvent rebuilds what is stale. Hovering drives two animated
 * numbers, zoom_ for the picture and frame_ for the shadow. Geometry follows from the width, the
 * aspect and zoom_, and place() passes it on to artwork, overlay and badge. A tile at rest draws
 * one pixmap shared through QPixmapCache, while a hovered one combines its shadow with a picture
 * of its own.
 */
#include "ui/components/media_tiles.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/adaptive/app_experience.h"
#include "ui/components/app_icons.h"
#include "ui/components/media_tiles_parts.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"

namespace cdl {

namespace {

constexpr char32_t kTilePlaceholderGlyph = 0xE0D0;  // film
constexpr int kTilePlaceholderSize = 36;

// The owner is both parent and connection context, so the animation and its callback end with the
// widget that apply writes to.
QVariantAnimation* tileAnimation(QObject* owner, std::function<void(double)> apply) {
  auto* animation = new QVariantAnimation(owner);
  QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                   [apply = std::move(apply)](const QVariant& v) { apply(v.toDouble()); });
  return animation;
}

// Animations are made on the first hover: most tiles of a grid are never hovered.
void tileAnimateTo(QObject* owner, QVariantAnimation*& animation, double from, double to, int ms,
                   QEasingCurve curve, const std::function<void(double)>& apply) {
  // Stopped first, so that a running animation cannot overwrite the value applied directly below.
  if (animation) animation->stop();
  const int duration = AppMotion::duration(ms);
  if (duration <= 0) {
    apply(to);
    return;
  }
  // The callback is bound once, when the animation is made. On later calls the apply passed in is
  // used only when the duration is zero, so every call for one animation must pass an equivalent
  // callback.
  if (!animation) animation = tileAnimation(owner, apply);
  animation->setEasingCurve(curve);
  animation->setDuration(duration);
  // Callers pass the current value as from, so a hover that reverses halfway continues from where
  // it stands instead of jumping.
  animation->setStartValue(from);
  animation->setEndValue(to);
  animation->start();
}

QPainterPath tileRoundedFrame(const QSizeF& size) {
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(QPointF(0, 0), size), TileCover::kRadius, TileCover::kRadius);
  return rounded;
}

// The shaded lower part of a landscape picture.
void paintTileShade(QPainter& p, const QRect& frame) {
  // The gradient starts at 45% of the height: in a frame 100 high it runs from y = 45, fully
  // clear, to y = 100 with alpha 153.
  QLinearGradient gradient(0, frame.height() * 0.45, 0, frame.height());
  gradient.setColorAt(0, QColor(0, 0, 0, 0));
  gradient.setColorAt(1, QColor(0, 0, 0, int(255 * 0.6)));
  p.fillRect(QRectF(0, frame.height() * 0.45, frame.width(), frame.height() * 0.55 + 1), gradient);
}

}  // namespace

// --- TileCover ---------------------------------------------------------------------------------

TileCover::TileCover(double aspect, QWidget* artwork, bool shade, bool progress, QWidget* parent)
    : QWidget(parent),
      aspect_(aspect),
      shade_(shade),
      television_(AppExperience::isTelevision(this)),
      caption_(this, television_),
      badge_({}) {
  setObjectName(QStringLiteral("tile-cover"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (progress) overlay_.emplace(this);
  setArtwork(artwork);
}

// The artwork is a child widget, deleted by the QWidget destructor after the members of this class
// are gone. Its callback is dropped here, while they still exist.
TileCover::~TileCover() {
  if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) drawn->setTileChanged({});
}

// Makes the cover the parent of the new artwork; null leaves the placeholder icon. The old artwork
// loses its callback before it is retired, otherwise a late change in it could clear the pictures
// of its successor.
void TileCover::setArtwork(QWidget* artwork) {
  if (artwork_ == artwork) return;
  if (artwork_) {
    if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) drawn->setTileChanged({});
    retireWidget(artwork_);
  }
  artwork_ = artwork;
  // The copies show the old artwork. The remaining rest fields may stay as they are, because a
  // null restPicture_ alone makes paintRestLook skip its shortcut.
  pictureKey_.clear();
  picture_ = QPixmap();
  restPicture_ = QPixmap();
  if (artwork_) {
    // Kept hidden: the cover draws it (it still holds its lease and loads).
    artwork_->setParent(this);
    artwork_->hide();
    if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) {
      QPointer<TileCover> self(this);
      drawn->setTileChanged([self, drawn] {
        if (!self) return;
        // A picture let go (a parked artwork) takes the cover's copies of it along.
        if (drawn->tileArtworkKey().isEmpty()) {
          self->picture_ = QPixmap();
          self->pictureKey_.clear();
          self->restPicture_ = QPixmap();
        }
        self->update(self->frameRect());
      });
    }
  }
  // No resize needs to follow a change of artwork, so the new one gets its box or geometry here.
  place();
  update();
}

// Zoom and shadow run separately, from wherever each stands. A zoom step needs place() because
// artwork without its own drawing is laid out at the zoomed size; a shadow step only repaints. The
// resting ends must be exactly 1.0 and 0.0, the values paintRestLook tests for.
void TileCover::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  tileAnimateTo(this, zoomAnimation_, zoom_, hovered ? 1.04 : 1.0, 200, QEasingCurve::OutCubic,
                [this](double v) {
                  zoom_ = v;
                  place();
                  update();
                });
  tileAnimateTo(this, frameAnimation_, frame_, hovered ? 1.0 : 0.0, 150, QEasingCurve::Linear,
                [this](double v) {
                  frame_ = v;
                  update();
                });
}

void TileCover::setFocusRing(bool shown) {
  if (shown == focusRing_) return;
  focusRing_ = shown;
  update(frameRect());
}

double TileCover::shadowOpacityFor(bool darkTheme, bool hovered) {
  if (darkTheme) return hovered ? 0.55 : 0.35;
  return hovered ? 0.28 : 0.14;
}

double TileCover::shadowOpacity() const { return shadowOpacity(AppTheme::of(this)); }

double TileCover::shadowOpacity(const AppTheme& theme) const {
  const bool dark = theme.brightness == Brightness::Dark;
  const double rest = shadowOpacityFor(dark, false);
  return rest + (shadowOpacityFor(dark, true) - rest) * frame_;
}

double TileCover::shadowOffset() const { return 4 + 4 * frame_; }

// Offset and blur together decide how far the shadow reaches below the frame, half the blur plus
// the offset: 5 + 4 = 9 at rest, 9 + 8 = 17 fully hovered. The pixmap from tileShadowLook ends
// kTileShadowBleed below the frame, so larger values here may need a larger bleed.
double TileCover::shadowBlur() const { return 10 + 8 * frame_; }

QColor TileCover::placeholderColor() const { return AppTheme::of(this).colors.mutedForeground; }

int TileCover::pictureHeight() const { return int(std::lround(width() / aspect_)); }

// Depends on the width alone: a tile given more height than it asked for keeps its picture size,
// and the caption starts right below.
QRect TileCover::frameRect() const { return QRect(0, 0, width(), pictureHeight()); }

QRect TileCover::pictureRect() const {
  const QRect frame = frameRect();
  // The picture grows around its centre while hovered.
  const QSizeF zoomed(frame.width() * zoom_, frame.height() * zoom_);
  // A 100x150 frame at zoom 1.04 gives 104x156 at (-2, -3). toAlignedRect rounds outwards, so
  // rounding leaves no bare strip at an edge.
  return QRectF(
             QPointF((frame.width() - zoomed.width()) / 2, (frame.height() - zoomed.height()) / 2),
             zoomed)
      .toAlignedRect();
}

int TileCover::heightForWidth(int width) const {
  return int(std::ceil(width / aspect_ + tileCaptionHeight(this, caption_.titleLines())));
}

QSize TileCover::sizeHint() const {
  const int width = aspect_ > 1 ? 220 : 120;
  return {width, heightForWidth(width)};
}

void TileCover::setTitle(const QString& title) {
  if (caption_.title_ == title) return;
  caption_.title_ = title;
  // Marks the laid out lines as stale: titleBox never returns a negative width, so -1 cannot match
  // in paintEvent.
  caption_.elidedWidth_ = -1;
  update();
}

void TileCover::setTitleLines(int lines) {
  if (caption_.titleLines_ == lines) return;
  caption_.titleLines_ = lines;
  caption_.elidedWidth_ = -1;
  // The number of title lines enters heightForWidth, so the layout has to ask again; a new title
  // or subtitle text leaves the height alone.
  updateGeometry();
  update();
}

void TileCover::setSubtitle(const QString& subtitle) {
  if (caption_.subtitle_ == subtitle) return;
  caption_.subtitle_ = subtitle;
  caption_.elidedWidth_ = -1;
  update();
}

// Null without a rating; otherwise it points into the cover and must not outlive it.
const TileRatingBadge* TileCover::ratingBadge() const {
  return badge_.rating_.isEmpty() ? nullptr : &badge_;
}

void TileCover::setRating(const QString& rating) {
  if (badge_.rating_ == rating) return;
  badge_.rating_ = rating;
  // The badge is anchored at its bottom right corner, so a rating of another width moves its left
  // edge.
  place();
  update();
}

// Ignored by a cover built without progress. No progress value hides the bar, but the label is
// still drawn.
void TileCover::setProgress(const QString& label, std::optional<double> progress) {
  if (!overlay_) return;
  overlay_->label_ = label;
  overlay_->progress_ = progress;
  update();
}

void TileCover::resizeEvent(QResizeEvent*) {
  laidOut_ = true;
  place();
}

// Must run after any change of width, rating, artwork or zoom. Example: a 40x24 badge in a 120x180
// frame lands at x = 120 - 8 - 40 = 72 and y = 180 - 6 - 24 = 150.
void TileCover::place() {
  const QRect frame = frameRect();
  if (overlay_) overlay_->frame_ = frame.size();
  if (!badge_.rating_.isEmpty()) {
    const QSize size = badge_.size();
    badge_.geometry_ = QRect(width() - 8 - size.width(), frame.height() - 6 - size.height(),
                             size.width(), size.height());
  } else {
    badge_.geometry_ = QRect();
  }
  if (!artwork_ || frame.isEmpty()) return;
  if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) {
    // Before its first layout the cover has a made-up size: decoding for it would be wasted.
    if (laidOut_) drawn->setTileBox(frame.size());
  } else {
    artwork_->setGeometry(pictureRect());
  }
}

void TileCover::paintPicture(QPainter& p, const QRect& frame) {
  const qreal ratio = devicePixelRatioF();
  auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data());
  const QString art = drawn ? drawn->tileArtworkKey() : QString();
  if (drawn && art.isEmpty()) {
    // Its placeholder needs no rounding.
    drawn->paintTileArtwork(p, pictureRect());
    return;
  }
  // While zoomed or fading its hover shadow each tile keeps its own picture.
  const QString key = QStringLiteral("tile-picture|%1|%2x%3@%4|%5")
                          .arg(art)
                          .arg(frame.width())
                          .arg(frame.height())
                          .arg(ratio)
                          .arg(zoom_);
  // The key leaves out the shadow, so the picture is reused while only the shadow fades. Artwork
  // that is a plain widget has no key to tell when its content changed and is rendered on every
  // paint.
  if (drawn && key == pictureKey_) {
    p.drawPixmap(0, 0, picture_);
    return;
  }
  const QPixmap rounded = roundedPicture(frame, drawn);
  if (drawn) {
    picture_ = rounded;
    pictureKey_ = key;
  }
  p.drawPixmap(0, 0, rounded);
}

// The reference points into the cache of tileShadowLook, which a later call may clear or
// rearrange: draw from it at once, or copy it.
const QPixmap& TileCover::shadowLook(const QRect& frame, const AppTheme& theme) const {
  return tileShadowLook(QSize(width(), frame.height() + kTileShadowBleed), devicePixelRatioF(),
                        shadowOpacity(theme), shadowBlur(), shadowOffset(), theme.colors.muted);
}

QPixmap TileCover::roundedPicture(const QRect& frame, TileArtwork* drawn) {
  const qreal ratio = devicePixelRatioF();
  const QRect picture = pictureRect();
  // Sized in device pixels but painted in logical ones: a 120x180 frame at ratio 2 gets 240x360
  // pixels.
  QPixmap rounded(frame.size() * ratio);
  rounded.setDevicePixelRatio(ratio);
  rounded.fill(Qt::transparent);
  QPainter r(&rounded);
  r.setRenderHint(QPainter::Antialiasing);
  // The white shape is a mask. SourceIn then keeps the picture only as far as the mask is opaque,
  // which gives smooth corners and cuts off what the zoom pushes outside the frame.
  r.fillPath(tileRoundedFrame(frame.size()), Qt::white);
  r.setCompositionMode(QPainter::CompositionMode_SourceIn);
  if (drawn) {
    drawn->paintTileArtwork(r, picture);
  } else {
    // Artwork that cannot draw itself into the tile is rendered from its widget.
    r.translate(picture.topLeft());
    artwork_->render(&r, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  r.end();
  return rounded;
}

// Returns true once shadow, fill and picture are drawn; on false nothing was painted and
// paintEvent draws them separately. Blur and offset are missing from the key because they depend
// only on frame_, which is 0 here.
bool TileCover::paintRestLook(QPainter& p, const QRect& frame, const AppTheme& theme) {
  // Only a tile at rest (no zoom, no hover shadow) shares its look with others.
  if (!artwork_ || zoom_ != 1.0 || frame_ != 0.0) return false;
  auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data());
  if (!drawn) return false;
  const QString art = drawn->tileArtworkKey();
  if (art.isEmpty()) return false;
  const qreal ratio = devicePixelRatioF();
  const double shadow = shadowOpacity(theme);
  const QRgb fill = theme.colors.muted.rgba();
  // The same look as last time: no key to build or look up.
  if (!restPicture_.isNull() && art == restArt_ && frame.size() == restSize_ &&
      ratio == restRatio_ && shadow == restShadow_ && fill == restFill_) {
    p.drawPixmap(0, 0, restPicture_);
    return true;
  }
  // Every tile that shows the same image at the same size and theme shares one look: one
  // blend per paint instead of the shadow's and the picture's.
  const QString key = QStringLiteral("tile-rest|%1|%2x%3@%4|%5|%6")
                          .arg(art)
                          .arg(frame.width())
                          .arg(frame.height())
                          .arg(ratio)
                          .arg(shadow)
                          .arg(fill, 0, 16);
  QPixmap look;
  // QPixmapCache may drop entries at any time, so a miss is normal and the look is built again.
  if (!QPixmapCache::find(key, &look)) {
    const QPixmap& under = shadowLook(frame, theme);
    // The size of a pixmap is already in device pixels, so it is not multiplied by the ratio
    // again.
    look = QPixmap(under.size());
    look.setDevicePixelRatio(ratio);
    look.fill(Qt::transparent);
    QPainter l(&look);
    l.drawPixmap(0, 0, under);
    l.drawPixmap(0, 0, roundedPicture(frame, drawn));
    l.end();
    QPixmapCache::insert(key, look);
  }
  // All six remembered values must describe this same pixmap: four are stored by the call, shadow
  // and fill right after it.
  rememberRestPicture(look, art, frame.size(), ratio);
  restShadow_ = shadow;
  restFill_ = fill;
  p.drawPixmap(0, 0, look);
  return true;
}

void TileCover::rememberRestPicture(const QPixmap& picture, const QString& art, const QSize& size,
                                    qreal ratio) {
  restPicture_ = picture;
  restArt_ = art;
  restSize_ = size;
  restRatio_ = ratio;
}

void TileCover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect frame = frameRect();
  const AppTheme& theme = AppTheme::of(this);
  const qreal ratio = devicePixelRatioF();
  if (!frame.isEmpty()) {
    if (paintRestLook(p, frame, theme)) {
      // The shadow, fill and picture came in one pixmap.
    } else if (artwork_) {
      p.drawPixmap(0, 0, shadowLook(frame, theme));
      paintPicture(p, frame);
    } else {
      p.drawPixmap(0, 0, shadowLook(frame, theme));
      const QRectF icon(frame.width() / 2 - kTilePlaceholderSize / 2,
                        frame.height() / 2 - kTilePlaceholderSize / 2, kTilePlaceholderSize,
                        kTilePlaceholderSize);
      paintAppIcon(p, AppIcon(kTilePlaceholderGlyph), icon, theme.colors.mutedForeground);
    }
    if (shade_) paintTileShade(p, frame);
    if (overlay_) overlay_->paint(p);
    if (focusRing_) {
      // Inside the frame: the tile's own bounds clip anything outside it.
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(theme.colors.ring, 2));
      p.setBrush(Qt::NoBrush);
      // The pen is 2 wide and centred on its path, so an inset of 1 puts its outer edge on the
      // frame's edge, and the radius shrinks by the same 1.
      p.drawRoundedRect(QRectF(frame).adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    }
  }
  // The caption under the picture; its lines are elided once per width and text.
  const int top = frame.height();
  const QRect titleBox = caption_.titleBox(width(), top);
  const QRect subtitleBox = caption_.subtitleBox(width(), top);
  // Has to come before the comparison below: a new font size or family changes the look numbers,
  // which then marks the lines as stale.
  caption_.refreshFonts(theme);
  const QFont& titleFont = caption_.titleFont_;
  const QFont& subtitleFont = caption_.subtitleFont_;
  const int titleLines = caption_.titleLines();
  if (caption_.elidedWidth_ != titleBox.width() ||
      caption_.elidedTitleLook_ != caption_.titleLook_ ||
      caption_.elidedSubtitleLook_ != caption_.subtitleLook_ ||
      caption_.elidedTitleLines_ != titleLines) {
    caption_.elidedWidth_ = titleBox.width();
    caption_.elidedTitleLook_ = caption_.titleLook_;
    caption_.elidedSubtitleLook_ = caption_.subtitleLook_;
    caption_.elidedTitleLines_ = titleLines;
    // Laid out once per text, not on every paint.
    caption_.titleLine_ =
        tileCaptionLine(caption_.title_, titleBox.width(), titleFont, caption_.titleLook_);
    caption_.titleSecondLine_ = QStaticText();
    // Only a title that did not fit one line is wrapped.
    const QString rest =
        titleLines > 1 && caption_.titleLine_.text() != caption_.title_
            ? tileTitleRest(caption_.title_, titleBox.width(), titleFont, caption_.titleLook_)
            : QString();
    if (!rest.isEmpty()) {
      // The first line is whatever precedes the rest: for "The Long Night" with the rest "Long
      // Night", 14 - 10 = 4 characters, trimmed to "The". It replaces the elided line made above.
      const QString first = caption_.title_.left(caption_.title_.size() - rest.size()).trimmed();
      caption_.titleLine_ =
          tileCaptionLine(first, titleBox.width(), titleFont, caption_.titleLook_);
      caption_.titleSecondLine_ =
          tileCaptionLine(rest, titleBox.width(), titleFont, caption_.titleLook_);
    }
    caption_.subtitleLine_ = caption_.hasSubtitle()
                                 ? tileCaptionLine(caption_.subtitle_, subtitleBox.width(),
                                                   subtitleFont, caption_.subtitleLook_)
                                 : QStaticText();
  }
  // drawStaticText takes the painter's font; one other than the line was prepared with would make
  // Qt lay it out again.
  p.setFont(titleFont);
  p.setPen(theme.colors.foreground);
  QRect titleLineBox = titleBox;
  // titleBox is as high as all title lines together, so each line gets an equal share.
  titleLineBox.setHeight(titleBox.height() / titleLines);
  caption_.paintLine(p, caption_.titleLine_, titleLineBox, titleFont);
  if (titleLines > 1 && !caption_.titleSecondLine_.text().isEmpty())
    caption_.paintLine(p, caption_.titleSecondLine_,
                       titleLineBox.translated(0, titleLineBox.height()), titleFont);
  if (caption_.hasSubtitle()) {
    p.setFont(subtitleFont);
    p.setPen(theme.colors.mutedForeground);
    caption_.paintLine(p, caption_.subtitleLine_, subtitleBox, subtitleFont);
  }
  if (!badge_.rating_.isEmpty() && !frame.isEmpty()) {
    const QSize size = badge_.geometry_.size();
    // Checked before tileBadgeLook, which has to build a string key for its lookup. The font's
    // pixel size is compared too, since text scaling can change it while rating and size stay
    // equal.
    if (badgeLook_.isNull() || badgeLookRating_ != badge_.rating_ || badgeLookSize_ != size ||
        badgeLookRatio_ != ratio || badgeLookPixels_ != tileBadgeFont().pixelSize()) {
      badgeLook_ = tileBadgeLook(badge_.rating_, size, ratio);
      badgeLookRating_ = badge_.rating_;
      badgeLookSize_ = size;
      badgeLookRatio_ = ratio;
      badgeLookPixels_ = tileBadgeFont().pixelSize();
    }
    p.drawPixmap(badge_.geometry_.topLeft(), badgeLook_);
  }
}

}  // namespace cdl
