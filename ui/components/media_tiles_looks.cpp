#include "ui/components/media_tiles.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "ui/adaptive/app_experience.h"
#include "ui/components/app_text.h"
#include "ui/components/media_tiles_parts.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {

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

QFont tileProgressFont() {
  QFont font = AppTheme::dark().p.font();
  font.setPixelSize(tileScaledPixels(12.5));
  font.setWeight(QFont::DemiBold);
  return font;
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

}  // namespace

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

// The title's second line when it does not fit one: broken at a word (or inside a word too long
// for a line), the rest elided at its end by tileCaptionLine. Empty when it fits. Breaking a
// title shapes it twice: like the lines, each title is broken once per width and look.
QString tileTitleRest(const QString& text, int width, const QFont& font, quint64 look) {
  if (width <= 0) return {};
  static QHash<TileLineKey, QString> rests;
  TileLineKey key{text, width, look};
  auto found = rests.constFind(key);
  if (found != rests.constEnd()) return *found;
  if (rests.size() >= 2048) rests.clear();
  QString rest;
  if (QFontMetrics(font).horizontalAdvance(text) > width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    const int cut = first.textLength();
    layout.endLayout();
    if (cut > 0 && cut < text.size()) rest = text.mid(cut).trimmed();
  }
  return *rests.insert(std::move(key), rest);
}

double tileCaptionHeight(const QWidget* tile, int titleLines) {
  return ShelfMetrics::captionHeight(AppTextScale::factor(), AppExperience::isTelevision(tile),
                                     titleLines);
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

}  // namespace cdl
