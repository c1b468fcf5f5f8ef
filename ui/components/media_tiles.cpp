#include "ui/components/media_tiles.h"

#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QTextLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/adaptive/app_experience.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_text_scale.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

constexpr char32_t kTilePlaceholderGlyph = 0xE0D0;  // film
constexpr int kTilePlaceholderSize = 36;
// Room under the picture for the shadow (offset 8 + blur 18 at most); it overlaps the caption.
constexpr int kTileShadowBleed = 24;

int tileScaledPixels(double size) {
  return std::max(1, int(std::lround(AppTextScale::scale(size))));
}

int tileLineHeight(double size) { return int(std::ceil(AppTextScale::scale(size) * 1.35)); }

double tileTitleSize(bool television) { return television ? 20 : 15; }
double tileSubtitleSize(bool television) { return television ? 17 : 12.5; }

// Fonts are made once per look, not per tile or paint. A look is found by comparing fonts,
// which is cheaper than naming them (QFont::key) for every new tile.
// Each look has a number of its own that no other look gets, even after the looks are dropped.
QFont tileCaptionFont(const AppTheme& theme, double size, QFont::Weight weight, quint64* lookId) {
  struct Look {
    QFont base;
    QStringList families;  // locales differ only in the order of the fallbacks
    int pixels;
    QFont::Weight weight;
    QFont font;
    quint64 id;
  };
  static std::vector<Look> looks;
  static quint64 lastId = 0;
  const QFont base = AppText::styleOf(theme, AppTextRole::P).font();
  const int pixels = tileScaledPixels(size);
  const QStringList families = base.families();
  for (const Look& look : looks) {
    if (look.pixels == pixels && look.weight == weight && look.families == families &&
        look.base == base) {
      *lookId = look.id;
      return look.font;
    }
  }
  QFont font = base;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  if (looks.size() > 32) looks.clear();
  looks.push_back({base, families, pixels, weight, font, ++lastId});
  *lookId = lastId;
  return font;
}

struct TileLineKey {
  QString text;
  int width;
  quint64 look;
  bool operator==(const TileLineKey&) const = default;
};

size_t qHash(const TileLineKey& key, size_t seed = 0) {
  return qHashMulti(seed, key.text, key.width, key.look);
}

// A caption line elided to width and laid out in font (look names it). Tiles of a grid and of
// the shelves repeat titles, years and widths, and shaping a line costs more than drawing it:
// each distinct line is laid out once and shared.
QStaticText tileCaptionLine(const QString& text, int width, const QFont& font, quint64 look) {
  static QHash<TileLineKey, QStaticText> lines;
  TileLineKey key{text, width, look};
  auto found = lines.constFind(key);
  if (found != lines.constEnd()) return *found;
  if (lines.size() >= 2048) lines.clear();
  QStaticText line;
  line.setTextFormat(Qt::PlainText);
  line.setText(text);
  line.prepare(QTransform(), font);
  // Most lines fit: they are shaped once, and only a line too wide is elided and shaped again.
  if (line.size().width() > width) {
    line.setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, width));
    line.prepare(QTransform(), font);
  }
  return *lines.insert(std::move(key), line);
}

// Draws text with a soft dark glow: the outline stroked in widening, fading rings.
void paintGlowingText(QPainter& p, const QPointF& baseline, const QFont& font, const QString& text,
                      const QList<QPair<double, double>>& glows) {
  QPainterPath path;
  path.addText(baseline, font, text);
  p.setRenderHint(QPainter::Antialiasing);
  for (const auto& [opacity, blur] : glows) {
    const int rings = std::max(1, int(std::ceil(blur / 1.5)));
    for (int i = rings; i >= 1; --i) {
      QColor shade(0, 0, 0);
      shade.setAlphaF(float(opacity / rings));
      p.setPen(QPen(shade, blur * i / rings, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(path);
    }
  }
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(path);
}

QFont tileBadgeFont() {
  static QHash<int, QFont> fonts;
  const int pixels = tileScaledPixels(15);
  auto found = fonts.constFind(pixels);
  if (found != fonts.constEnd()) return *found;
  QFont font = AppTheme::dark().p.font();
  font.setPixelSize(pixels);
  font.setWeight(QFont::ExtraBold);
  font.setItalic(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  return *fonts.insert(pixels, font);
}

QFont tileProgressFont() {
  QFont font = AppTheme::dark().p.font();
  font.setPixelSize(tileScaledPixels(12.5));
  font.setWeight(QFont::DemiBold);
  return font;
}

QVariantAnimation* tileAnimation(QObject* owner, std::function<void(double)> apply) {
  auto* animation = new QVariantAnimation(owner);
  QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                   [apply = std::move(apply)](const QVariant& v) { apply(v.toDouble()); });
  return animation;
}

// Animations are made on the first hover: most tiles of a grid are never hovered.
void tileAnimateTo(QObject* owner, QVariantAnimation*& animation, double from, double to, int ms,
                   QEasingCurve curve, const std::function<void(double)>& apply) {
  if (animation) animation->stop();
  const int duration = AppMotion::duration(ms);
  if (duration <= 0) {
    apply(to);
    return;
  }
  if (!animation) animation = tileAnimation(owner, apply);
  animation->setEasingCurve(curve);
  animation->setDuration(duration);
  animation->setStartValue(from);
  animation->setEndValue(to);
  animation->start();
}

QPainterPath tileRoundedFrame(const QSizeF& size) {
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(QPointF(0, 0), size), TileCover::kRadius, TileCover::kRadius);
  return rounded;
}

struct TileShadowKey {
  QSize size;
  qreal ratio;
  double opacity;
  double blur;
  double offset;
  QRgb fill;
  bool operator==(const TileShadowKey&) const = default;
};

size_t qHash(const TileShadowKey& key, size_t seed = 0) {
  return qHashMulti(seed, key.size.width(), key.size.height(), key.ratio, key.opacity, key.blur,
                    key.offset, key.fill);
}

// The shadow and muted fill of a frame; many covers of one size share one look, so the
// antialiased rings are drawn once per look, not on every paint of every tile.
const QPixmap& tileShadowLook(const QSize& size, qreal ratio, double opacity, double blur,
                              double offset, const QColor& fill) {
  static QHash<TileShadowKey, QPixmap> looks;
  const TileShadowKey key{size, ratio, opacity, blur, offset, fill.rgba()};
  auto found = looks.constFind(key);
  if (found != looks.constEnd()) return *found;
  if (looks.size() > 64) looks.clear();
  QPixmap look(size * ratio);
  look.setDevicePixelRatio(ratio);
  look.fill(Qt::transparent);
  QPainter p(&look);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame(0, 0, size.width(), std::max(0, size.height() - kTileShadowBleed));
  // The shadow: rounded rings below the frame whose alpha adds up to the shadow's opacity.
  const int rings = 6;
  p.setPen(Qt::NoPen);
  for (int i = rings; i >= 1; --i) {
    const double grow = blur / 2 * i / rings;
    QColor shade(0, 0, 0);
    shade.setAlphaF(float(opacity / rings));
    p.setBrush(shade);
    p.drawRoundedRect(frame.translated(0, offset).adjusted(-grow, -grow, grow, grow),
                      TileCover::kRadius + grow, TileCover::kRadius + grow);
  }
  p.setBrush(fill);
  p.drawRoundedRect(frame, TileCover::kRadius, TileCover::kRadius);
  p.end();
  return *looks.insert(key, look);
}

// The shaded lower part of a landscape picture.
void paintTileShade(QPainter& p, const QRect& frame) {
  QLinearGradient gradient(0, frame.height() * 0.45, 0, frame.height());
  gradient.setColorAt(0, QColor(0, 0, 0, 0));
  gradient.setColorAt(1, QColor(0, 0, 0, int(255 * 0.6)));
  p.fillRect(QRectF(0, frame.height() * 0.45, frame.width(), frame.height() * 0.55 + 1), gradient);
}

// Stroking the glow is costly and a grid shows many equal badges: each look is drawn once.
const QPixmap& tileBadgeLook(const QString& rating, const QSize& size, qreal ratio) {
  static QHash<QString, QPixmap> drawn;
  // The badge font varies only with its pixel size.
  const QFont font = tileBadgeFont();
  const QString key = rating + QLatin1Char('|') + QString::number(font.pixelSize()) +
                      QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x') +
                      QString::number(size.height()) + QLatin1Char('@') + QString::number(ratio);
  auto found = drawn.constFind(key);
  if (found != drawn.constEnd()) return *found;
  if (drawn.size() > 256) drawn.clear();
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter offscreen(&pixmap);
  const QFontMetricsF metrics(font);
  const QPointF baseline(4, (size.height() - metrics.height()) / 2 + metrics.ascent());
  paintGlowingText(offscreen, baseline, font, rating, {{0.87, 6}, {0.54, 2}});
  offscreen.end();
  return *drawn.insert(key, pixmap);
}

// Joins the painted texts a screen reader would otherwise miss.
QString tileDescription(const QStringList& texts) {
  QStringList shown;
  for (const QString& text : texts) {
    if (!text.isEmpty()) shown << text;
  }
  return shown.join(QStringLiteral(" · "));
}

// The title's second line when it does not fit one: broken at a word (or inside a word too long
// for a line), the rest elided at its end by tileCaptionLine. Empty when it fits.
QString tileTitleRest(const QString& text, int width, const QFont& font) {
  if (width <= 0 || QFontMetrics(font).horizontalAdvance(text) <= width) return {};
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  first.setLineWidth(width);
  const int cut = first.textLength();
  layout.endLayout();
  return cut > 0 && cut < text.size() ? text.mid(cut).trimmed() : QString();
}

double tileCaptionHeight(const QWidget* tile, int titleLines) {
  return ShelfMetrics::captionHeight(AppTextScale::factor(), AppExperience::isTelevision(tile),
                                     titleLines);
}

}  // namespace

int tileTitleLines(const QWidget* context, bool television) {
  if (television) return 1;
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    const QVariant lines = w->property(kTileTitleLinesProperty);
    if (lines.isValid()) return std::clamp(lines.toInt(), 1, 2);
  }
  return 1;
}

// --- TileCaption -------------------------------------------------------------------------------

TileCaption::TileCaption(const QWidget* context, bool television)
    : context_(context), television_(television) {}

void TileCaption::refreshFonts(const AppTheme& theme) const {
  const int pixels = tileScaledPixels(tileTitleSize(television_));
  if (fontPixels_ == pixels && fontFamilies_ == theme.p.families) return;
  fontPixels_ = pixels;
  fontFamilies_ = theme.p.families;
  titleFont_ = tileCaptionFont(theme, tileTitleSize(television_), QFont::DemiBold, &titleLook_);
  subtitleFont_ =
      tileCaptionFont(theme, tileSubtitleSize(television_), QFont::Normal, &subtitleLook_);
}

QFont TileCaption::titleFont() const {
  refreshFonts(AppTheme::of(context_));
  return titleFont_;
}

QFont TileCaption::subtitleFont() const {
  refreshFonts(AppTheme::of(context_));
  return subtitleFont_;
}

QStringList TileCaption::shownTitleLines() const {
  QStringList lines{titleLine_.text()};
  if (!titleSecondLine_.text().isEmpty()) lines << titleSecondLine_.text();
  return lines;
}

Qt::Alignment TileCaption::alignment() const {
  return (television_ ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter;
}

// Margins 6, 8 and 4 around the lines, 2 between them.
QRect TileCaption::titleBox(int width, int top) const {
  return QRect(6, top + 8, std::max(0, width - 10),
               tileLineHeight(tileTitleSize(television_)) * titleLines());
}

QRect TileCaption::subtitleBox(int width, int top) const {
  const QRect title = titleBox(width, top);
  return QRect(6, title.bottom() + 1 + 2, title.width(),
               tileLineHeight(tileSubtitleSize(television_)));
}

void TileCaption::paintLine(QPainter& p, const QStaticText& line, const QRect& box,
                            const QFont& font) const {
  // Where drawText(box, alignment | Qt::TextSingleLine) puts the line.
  const QFontMetricsF metrics(font);
  double x = box.left();
  if (television_) x += (box.width() - line.size().width()) / 2;
  const double y = box.top() + (box.height() - metrics.height()) / 2;
  // Elided to the box's width, the line needs no clip.
  p.drawStaticText(QPointF(x, y), line);
}

// --- TileRatingBadge ---------------------------------------------------------------------------

QSize TileRatingBadge::size() const {
  // A grid shows few distinct ratings: each is measured once per font.
  static QHash<QString, QSize> sizes;
  const QFont font = tileBadgeFont();
  const QString key = rating_ + QLatin1Char('|') + QString::number(font.pixelSize());
  auto found = sizes.constFind(key);
  if (found != sizes.constEnd()) return *found;
  if (sizes.size() > 256) sizes.clear();
  const QFontMetricsF metrics(font);
  // Room for the glow on every side.
  return *sizes.insert(key, QSize(int(std::ceil(metrics.horizontalAdvance(rating_))) + 8,
                                  int(std::ceil(metrics.height())) + 4));
}

// --- TileProgressOverlay -----------------------------------------------------------------------

double TileProgressOverlay::fillFraction() const {
  return progress_ ? std::clamp(*progress_, 0.0, 1.0) : 0.0;
}

QColor TileProgressOverlay::fillColor() const {
  return AppExperience::isTelevision(context_) ? AppTheme::of(context_).colors.ring
                                               : QColor(Qt::white);
}

QRectF TileProgressOverlay::barRect() const {
  if (!progress_) return {};
  return QRectF(10, frame_.height() - 12 - 3, std::max(0, frame_.width() - 20), 3);
}

void TileProgressOverlay::paint(QPainter& p) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  double bottom = frame_.height() - 12;
  if (progress_) {
    const QRectF bar = barRect();
    p.setPen(Qt::NoPen);
    QColor track(255, 255, 255);
    track.setAlphaF(0.3f);
    p.setBrush(track);
    p.drawRoundedRect(bar, 2, 2);
    const double fill = fillFraction();
    if (fill > 0) {
      p.setBrush(fillColor());
      p.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * fill, bar.height()), 2, 2);
    }
    bottom = bar.top() - 6;
  }
  if (!label_.isEmpty()) {
    const QFont font = tileProgressFont();
    const QFontMetricsF metrics(font);
    const double available = std::max(0, frame_.width() - 20);
    const QString shown = metrics.elidedText(label_, Qt::ElideLeft, available);
    const double x = frame_.width() - 10 - metrics.horizontalAdvance(shown);
    paintGlowingText(p, QPointF(x, bottom - metrics.descent()), font, shown, {{0.54, 4}});
  }
  p.restore();
}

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

TileCover::~TileCover() {
  if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) drawn->setTileChanged({});
}

void TileCover::setArtwork(QWidget* artwork) {
  if (artwork_ == artwork) return;
  if (artwork_) {
    if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) drawn->setTileChanged({});
    retireWidget(artwork_);
  }
  artwork_ = artwork;
  pictureKey_.clear();
  picture_ = QPixmap();
  restPicture_ = QPixmap();
  if (artwork_) {
    // Kept hidden: the cover draws it (it still holds its lease and loads).
    artwork_->setParent(this);
    artwork_->hide();
    if (auto* drawn = dynamic_cast<TileArtwork*>(artwork_.data())) {
      QPointer<TileCover> self(this);
      drawn->setTileChanged([self] {
        if (self) self->update(self->frameRect());
      });
    }
  }
  place();
  update();
}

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

double TileCover::shadowBlur() const { return 10 + 8 * frame_; }

QColor TileCover::placeholderColor() const { return AppTheme::of(this).colors.mutedForeground; }

int TileCover::pictureHeight() const { return int(std::lround(width() / aspect_)); }

QRect TileCover::frameRect() const { return QRect(0, 0, width(), pictureHeight()); }

QRect TileCover::pictureRect() const {
  const QRect frame = frameRect();
  // The picture grows around its centre while hovered.
  const QSizeF zoomed(frame.width() * zoom_, frame.height() * zoom_);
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
  caption_.elidedWidth_ = -1;
  update();
}

void TileCover::setTitleLines(int lines) {
  if (caption_.titleLines_ == lines) return;
  caption_.titleLines_ = lines;
  caption_.elidedWidth_ = -1;
  updateGeometry();
  update();
}

void TileCover::setSubtitle(const QString& subtitle) {
  if (caption_.subtitle_ == subtitle) return;
  caption_.subtitle_ = subtitle;
  caption_.elidedWidth_ = -1;
  update();
}

const TileRatingBadge* TileCover::ratingBadge() const {
  return badge_.rating_.isEmpty() ? nullptr : &badge_;
}

void TileCover::setRating(const QString& rating) {
  if (badge_.rating_ == rating) return;
  badge_.rating_ = rating;
  place();
  update();
}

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

const QPixmap& TileCover::shadowLook(const QRect& frame, const AppTheme& theme) const {
  return tileShadowLook(QSize(width(), frame.height() + kTileShadowBleed), devicePixelRatioF(),
                        shadowOpacity(theme), shadowBlur(), shadowOffset(), theme.colors.muted);
}

QPixmap TileCover::roundedPicture(const QRect& frame, TileArtwork* drawn) {
  const qreal ratio = devicePixelRatioF();
  const QRect picture = pictureRect();
  QPixmap rounded(frame.size() * ratio);
  rounded.setDevicePixelRatio(ratio);
  rounded.fill(Qt::transparent);
  QPainter r(&rounded);
  r.setRenderHint(QPainter::Antialiasing);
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
  if (!QPixmapCache::find(key, &look)) {
    const QPixmap& under = shadowLook(frame, theme);
    look = QPixmap(under.size());
    look.setDevicePixelRatio(ratio);
    look.fill(Qt::transparent);
    QPainter l(&look);
    l.drawPixmap(0, 0, under);
    l.drawPixmap(0, 0, roundedPicture(frame, drawn));
    l.end();
    QPixmapCache::insert(key, look);
  }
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
      p.drawRoundedRect(QRectF(frame).adjusted(1, 1, -1, -1), kRadius - 1, kRadius - 1);
    }
  }
  // The caption under the picture; its lines are elided once per width and text.
  const int top = frame.height();
  const QRect titleBox = caption_.titleBox(width(), top);
  const QRect subtitleBox = caption_.subtitleBox(width(), top);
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
    const QString rest = titleLines > 1 && caption_.titleLine_.text() != caption_.title_
                             ? tileTitleRest(caption_.title_, titleBox.width(), titleFont)
                             : QString();
    if (!rest.isEmpty()) {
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
  p.setFont(titleFont);
  p.setPen(theme.colors.foreground);
  QRect titleLineBox = titleBox;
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

// --- CoverTile ---------------------------------------------------------------------------------

CoverTile::CoverTile(const Shape& shape, const QString& title, const QString& subtitle,
                     QWidget* artwork, std::function<void()> onTap, bool autofocus, QWidget* parent)
    : QWidget(parent),
      title_(title),
      heightPerWidth_(shape.heightPerWidth),
      hintWidth_(shape.hintWidth) {
  const QString name = QString::fromLatin1(shape.name);
  setObjectName(name);
  cover_ = new TileCover(shape.aspect, artwork, shape.progress, shape.progress);
  cover_->setTitle(title);
  cover_->setSubtitle(subtitle);
  hoverable_ = new Hoverable(
      cover_,
      {.onTap = std::move(onTap), .semanticLabel = title, .autofocus = autofocus, .fill = true});
  hoverable_->setObjectName(name + QStringLiteral("-action"));
  hoverable_->setParent(this);
  connect(hoverable_, &Hoverable::hoveredChanged, cover_, &TileCover::setHovered);
  connect(hoverable_, &Hoverable::focusShownChanged, cover_, &TileCover::setFocusRing);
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
  return int(
      std::ceil(width * heightPerWidth_ + tileCaptionHeight(this, cover_->caption().titleLines())));
}

QSize CoverTile::sizeHint() const { return {hintWidth_, heightForWidth(hintWidth_)}; }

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
  cover()->setRating(options.rating);
  describe();
}

void PosterTile::setRating(const QString& rating) {
  cover()->setRating(rating);
  describe();
}

void PosterTile::describe() {
  const TileRatingBadge* badge = ratingBadge();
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
  describe();
}

void LandscapeTile::describe() {
  const TileProgressOverlay* overlay = progressOverlay();
  describeWith(overlay ? overlay->progressLabel() : QString());
}

}  // namespace cdl
