#include "ui/components/media_tiles.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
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
// Room under the picture for the shadow (offset 8 + blur 18 at most); it overlaps the caption.
constexpr int kTileShadowBleed = 24;

int tileScaledPixels(double size) {
  return std::max(1, int(std::lround(AppTextScale::scale(size))));
}

// A one-line caption text with its own size, weight and colour role.
class TileText : public ElidedText {
 public:
  TileText(const QString& text, double size, QFont::Weight weight, bool muted, bool centred)
      : ElidedText(text, AppTextRole::P), size_(size), weight_(weight), muted_(muted) {
    setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    setFixedHeight(int(std::ceil(AppTextScale::scale(size_) * 1.35)));
  }
  void applyTheme(const AppTheme& theme) override {
    QFont font = AppText::styleOf(theme, AppTextRole::P).font();
    font.setPixelSize(tileScaledPixels(size_));
    font.setWeight(weight_);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText,
                 muted_ ? theme.colors.mutedForeground : theme.colors.foreground);
    setPalette(pal);
  }

 private:
  double size_;
  QFont::Weight weight_;
  bool muted_;
};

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

// The shaded lower part of a landscape picture.
class TileShade : public QWidget {
 public:
  explicit TileShade(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient gradient(0, height() * 0.45, 0, height());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    gradient.setColorAt(1, QColor(0, 0, 0, int(255 * 0.6)));
    p.fillRect(QRectF(0, height() * 0.45, width(), height() * 0.55 + 1), gradient);
  }
};

// The body of a tile: the cover at the top, the caption under the picture.
class TileBody : public QWidget {
 public:
  TileBody(double aspect, TileCover* cover, TileCaption* caption)
      : aspect_(aspect), cover_(cover), caption_(caption) {
    cover_->setParent(this);
    caption_->setParent(this);
    caption_->raise();
  }
  void setBadge(QWidget* badge) { badge_ = badge; }
  int pictureHeight() const { return int(std::lround(width() / aspect_)); }
  int heightFor(int width) const {
    return int(std::ceil(width / aspect_ + ShelfMetrics::captionHeight(this)));
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return heightFor(width); }
  QSize sizeHint() const override { return {120, heightFor(120)}; }
  void place() {
    const int picture = pictureHeight();
    cover_->setGeometry(0, 0, width(), picture + kTileShadowBleed);
    caption_->setGeometry(0, picture, width(), std::max(0, height() - picture));
    if (badge_) {
      const QSize hint = badge_->sizeHint();
      badge_->setGeometry(width() - 8 - hint.width(), picture - 6 - hint.height(), hint.width(),
                          hint.height());
      badge_->raise();
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  double aspect_;
  TileCover* cover_;
  TileCaption* caption_;
  QWidget* badge_ = nullptr;
};

QVariantAnimation* tileAnimation(QObject* owner, std::function<void(double)> apply) {
  auto* animation = new QVariantAnimation(owner);
  QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                   [apply = std::move(apply)](const QVariant& v) { apply(v.toDouble()); });
  return animation;
}

void tileAnimateTo(QVariantAnimation* animation, double from, double to, int ms, QEasingCurve curve,
                   const std::function<void(double)>& jump) {
  animation->stop();
  const int duration = AppMotion::duration(ms);
  if (duration <= 0) {
    jump(to);
    return;
  }
  animation->setEasingCurve(curve);
  animation->setDuration(duration);
  animation->setStartValue(from);
  animation->setEndValue(to);
  animation->start();
}

}  // namespace

// --- TileCover ---------------------------------------------------------------------------------

TileCover::TileCover(QWidget* artwork, QWidget* overlay, bool shade, QWidget* parent)
    : QWidget(parent), overlay_(overlay), shade_(shade) {
  setObjectName(QStringLiteral("tile-cover"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  clip_ = new QWidget(this);
  clip_->setObjectName(QStringLiteral("tile-picture"));
  placeholder_ = new IconView(AppIcon(kTilePlaceholderGlyph), 36, clip_);
  placeholder_->setObjectName(QStringLiteral("tile-placeholder"));
  if (shade_) shadeLayer_ = new TileShade(clip_);
  if (overlay_) overlay_->setParent(clip_);
  zoomAnimation_ = tileAnimation(this, [this](double v) {
    zoom_ = v;
    placeLayers();
  });
  frameAnimation_ = tileAnimation(this, [this](double v) {
    frame_ = v;
    update();
  });
  setArtwork(artwork);
}

void TileCover::setArtwork(QWidget* artwork) {
  if (artwork_ == artwork) return;
  if (artwork_) retireWidget(artwork_);
  artwork_ = artwork;
  if (artwork_) {
    artwork_->setParent(clip_);
    artwork_->lower();
    artwork_->show();
  }
  placeholder_->setVisible(!artwork_);
  placeLayers();
}

void TileCover::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  tileAnimateTo(zoomAnimation_, zoom_, hovered ? 1.04 : 1.0, 200, QEasingCurve::OutCubic,
                [this](double v) {
                  zoom_ = v;
                  placeLayers();
                });
  tileAnimateTo(frameAnimation_, frame_, hovered ? 1.0 : 0.0, 150, QEasingCurve::Linear,
                [this](double v) {
                  frame_ = v;
                  update();
                });
}

double TileCover::shadowOpacityFor(bool darkTheme, bool hovered) {
  if (darkTheme) return hovered ? 0.55 : 0.35;
  return hovered ? 0.28 : 0.14;
}

double TileCover::shadowOpacity() const {
  const bool dark = AppTheme::of(this).brightness == Brightness::Dark;
  const double rest = shadowOpacityFor(dark, false);
  return rest + (shadowOpacityFor(dark, true) - rest) * frame_;
}

double TileCover::shadowOffset() const { return 4 + 4 * frame_; }

double TileCover::shadowBlur() const { return 10 + 8 * frame_; }

void TileCover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame(0, 0, width(), std::max(0, height() - kTileShadowBleed));
  // The shadow: rounded rings below the frame whose alpha adds up to the shadow's opacity.
  const double opacity = shadowOpacity();
  const double blur = shadowBlur();
  const int rings = 6;
  p.setPen(Qt::NoPen);
  for (int i = rings; i >= 1; --i) {
    const double grow = blur / 2 * i / rings;
    QColor shade(0, 0, 0);
    shade.setAlphaF(float(opacity / rings));
    p.setBrush(shade);
    p.drawRoundedRect(frame.translated(0, shadowOffset()).adjusted(-grow, -grow, grow, grow),
                      kRadius + grow, kRadius + grow);
  }
  p.setBrush(AppTheme::of(this).colors.muted);
  p.drawRoundedRect(frame, kRadius, kRadius);
}

void TileCover::resizeEvent(QResizeEvent*) { placeLayers(); }

void TileCover::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
    placeholder_->setColor(AppTheme::of(this).colors.mutedForeground);
  }
}

void TileCover::placeLayers() {
  const QRect frame(0, 0, width(), std::max(0, height() - kTileShadowBleed));
  if (frame.isEmpty()) return;
  clip_->setGeometry(frame);
  if (maskedSize_ != frame.size()) {
    maskedSize_ = frame.size();
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(QPointF(0, 0), frame.size()), kRadius, kRadius);
    clip_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
  }
  // The picture grows around its centre while hovered.
  const QSizeF zoomed(frame.width() * zoom_, frame.height() * zoom_);
  const QRectF picture(
      QPointF((frame.width() - zoomed.width()) / 2, (frame.height() - zoomed.height()) / 2),
      zoomed);
  if (artwork_) artwork_->setGeometry(picture.toAlignedRect());
  placeholder_->setColor(AppTheme::of(this).colors.mutedForeground);
  placeholder_->move(frame.width() / 2 - placeholder_->width() / 2,
                     frame.height() / 2 - placeholder_->height() / 2);
  if (shadeLayer_) {
    shadeLayer_->setGeometry(QRect(QPoint(0, 0), frame.size()));
    shadeLayer_->raise();
  }
  if (overlay_) {
    overlay_->setGeometry(QRect(QPoint(0, 0), frame.size()));
    overlay_->raise();
  }
}

// --- TileCaption -------------------------------------------------------------------------------

TileCaption::TileCaption(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), television_(AppExperience::isTelevision(this)) {
  setObjectName(QStringLiteral("tile-caption"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 8, 4, 0);
  column->setSpacing(2);
  title_ = new TileText(title, television_ ? 20 : 15, QFont::DemiBold, false, television_);
  title_->setObjectName(QStringLiteral("tile-title"));
  subtitle_ = new TileText(subtitle, television_ ? 17 : 12.5, QFont::Normal, true, television_);
  subtitle_->setObjectName(QStringLiteral("tile-subtitle"));
  column->addWidget(title_);
  column->addWidget(subtitle_);
  column->addStretch(1);
  subtitle_->setVisible(!subtitle.isEmpty());
}

void TileCaption::setTitle(const QString& title) { title_->setText(title); }

void TileCaption::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

ElidedText* TileCaption::subtitleText() const {
  return subtitle_->text().isEmpty() ? nullptr : subtitle_;
}

QSize TileCaption::sizeHint() const {
  return {120, int(std::ceil(ShelfMetrics::captionHeight(this)))};
}

// --- TileRatingBadge ---------------------------------------------------------------------------

namespace {

QFont tileBadgeFont() {
  QFont font = AppTheme::dark().p.font();
  font.setPixelSize(tileScaledPixels(15));
  font.setWeight(QFont::ExtraBold);
  font.setItalic(true);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  return font;
}

}  // namespace

TileRatingBadge::TileRatingBadge(const QString& rating, QWidget* parent)
    : QWidget(parent), rating_(rating) {
  setObjectName(QStringLiteral("tile-rating"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(rating);
}

void TileRatingBadge::setRating(const QString& rating) {
  rating_ = rating;
  setAccessibleName(rating);
  updateGeometry();
  update();
}

QSize TileRatingBadge::sizeHint() const {
  const QFontMetricsF metrics(tileBadgeFont());
  // Room for the glow on every side.
  return QSize(int(std::ceil(metrics.horizontalAdvance(rating_))) + 8,
               int(std::ceil(metrics.height())) + 4);
}

void TileRatingBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont font = tileBadgeFont();
  const QFontMetricsF metrics(font);
  const QPointF baseline(4, (height() - metrics.height()) / 2 + metrics.ascent());
  paintGlowingText(p, baseline, font, rating_, {{0.87, 6}, {0.54, 2}});
}

// --- TileProgressOverlay -----------------------------------------------------------------------

namespace {

QFont tileProgressFont() {
  QFont font = AppTheme::dark().p.font();
  font.setPixelSize(tileScaledPixels(12.5));
  font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

TileProgressOverlay::TileProgressOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tile-progress"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TileProgressOverlay::setProgressLabel(const QString& label) {
  label_ = label;
  setAccessibleName(label);
  update();
}

void TileProgressOverlay::setProgress(std::optional<double> progress) {
  progress_ = progress;
  update();
}

double TileProgressOverlay::fillFraction() const {
  return progress_ ? std::clamp(*progress_, 0.0, 1.0) : 0.0;
}

QColor TileProgressOverlay::fillColor() const {
  return AppExperience::isTelevision(this) ? AppTheme::of(this).colors.ring : QColor(Qt::white);
}

QRectF TileProgressOverlay::barRect() const {
  if (!progress_) return {};
  return QRectF(10, height() - 12 - 3, std::max(0, width() - 20), 3);
}

void TileProgressOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  double bottom = height() - 12;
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
    const double available = std::max(0, width() - 20);
    const QString shown = metrics.elidedText(label_, Qt::ElideLeft, available);
    const double x = width() - 10 - metrics.horizontalAdvance(shown);
    paintGlowingText(p, QPointF(x, bottom - metrics.descent()), font, shown, {{0.54, 4}});
  }
}

// --- PosterTile --------------------------------------------------------------------------------

PosterTile::PosterTile(PosterTileOptions options, QWidget* parent)
    : QWidget(parent), title_(options.title) {
  setObjectName(QStringLiteral("poster-tile"));
  cover_ = new TileCover(options.artwork, nullptr, false);
  caption_ = new TileCaption(options.title, options.subtitle);
  auto* body = new TileBody(2.0 / 3.0, cover_, caption_);
  badge_ = new TileRatingBadge(options.rating, body);
  badge_->setVisible(!options.rating.isEmpty());
  body->setBadge(badge_);
  hoverable_ = new Hoverable(body, {.onTap = std::move(options.onTap),
                                    .semanticLabel = options.title,
                                    .autofocus = options.autofocus});
  hoverable_->setObjectName(QStringLiteral("poster-tile-action"));
  hoverable_->setParent(this);
  connect(hoverable_, &Hoverable::hoveredChanged, cover_, &TileCover::setHovered);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PosterTile::setTitle(const QString& title) {
  title_ = title;
  caption_->setTitle(title);
  hoverable_->setAccessibleName(title);
  if (TvAction* tv = hoverable_->tvAction()) tv->setAccessibleName(title);
}

void PosterTile::setSubtitle(const QString& subtitle) { caption_->setSubtitle(subtitle); }

void PosterTile::setRating(const QString& rating) {
  badge_->setRating(rating);
  badge_->setVisible(!rating.isEmpty());
  place();
}

void PosterTile::setArtwork(QWidget* artwork) { cover_->setArtwork(artwork); }

void PosterTile::setOnTap(std::function<void()> onTap) { hoverable_->setOnTap(std::move(onTap)); }

TileRatingBadge* PosterTile::ratingBadge() const {
  return badge_->rating().isEmpty() ? nullptr : badge_;
}

int PosterTile::heightForWidth(int width) const {
  return int(std::ceil(width * 1.5 + ShelfMetrics::captionHeight(this)));
}

QSize PosterTile::sizeHint() const { return {120, heightForWidth(120)}; }

void PosterTile::resizeEvent(QResizeEvent*) { place(); }

void PosterTile::place() {
  hoverable_->setGeometry(rect());
  if (auto* body = static_cast<TileBody*>(cover_->parentWidget())) body->place();
}

// --- LandscapeTile -----------------------------------------------------------------------------

LandscapeTile::LandscapeTile(LandscapeTileOptions options, QWidget* parent)
    : QWidget(parent), title_(options.title) {
  setObjectName(QStringLiteral("landscape-tile"));
  overlay_ = new TileProgressOverlay;
  overlay_->setProgressLabel(options.progressLabel);
  overlay_->setProgress(options.progress);
  cover_ = new TileCover(options.artwork, overlay_, true);
  caption_ = new TileCaption(options.title, options.subtitle);
  auto* body = new TileBody(16.0 / 9.0, cover_, caption_);
  hoverable_ = new Hoverable(body, {.onTap = std::move(options.onTap),
                                    .semanticLabel = options.title,
                                    .autofocus = options.autofocus});
  hoverable_->setObjectName(QStringLiteral("landscape-tile-action"));
  hoverable_->setParent(this);
  connect(hoverable_, &Hoverable::hoveredChanged, cover_, &TileCover::setHovered);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LandscapeTile::setTitle(const QString& title) {
  title_ = title;
  caption_->setTitle(title);
  hoverable_->setAccessibleName(title);
  if (TvAction* tv = hoverable_->tvAction()) tv->setAccessibleName(title);
}

void LandscapeTile::setSubtitle(const QString& subtitle) { caption_->setSubtitle(subtitle); }

void LandscapeTile::setProgress(const QString& progressLabel, std::optional<double> progress) {
  overlay_->setProgressLabel(progressLabel);
  overlay_->setProgress(progress);
}

void LandscapeTile::setArtwork(QWidget* artwork) { cover_->setArtwork(artwork); }

void LandscapeTile::setOnTap(std::function<void()> onTap) {
  hoverable_->setOnTap(std::move(onTap));
}

int LandscapeTile::heightForWidth(int width) const {
  return int(std::ceil(width * 9.0 / 16.0 + ShelfMetrics::captionHeight(this)));
}

QSize LandscapeTile::sizeHint() const { return {220, heightForWidth(220)}; }

void LandscapeTile::resizeEvent(QResizeEvent*) { place(); }

void LandscapeTile::place() {
  hoverable_->setGeometry(rect());
  if (auto* body = static_cast<TileBody*>(cover_->parentWidget())) body->place();
}

}  // namespace cdl
