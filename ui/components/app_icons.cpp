/*
 * Draws icons as text in an embedded font. paintAppIcon turns an icon into its code point, and
 * paintIconGlyph draws that with the font from appIconFont, whose family appIconFamily loads on
 * first use. IconView and warmAppIconFont take the same path, so what is warmed is what later
 * paints need.
 */
#include "ui/components/app_icons.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "core/util/logging.h"

namespace cdl {

QString appIconFamily() {
  // The static runs its initialiser once, even with several threads calling. A failure is kept
  // too: the family stays empty, with one warning and no retry.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/lucide.ttf"));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      CDL_WARN("ui") << "The icon font could not be loaded";
      return QString();
    }
    return families.first();
  }();
  return family;
}

QFont appIconFont(int pixelSize) {
  QFont font(appIconFamily());
  // Qt rejects pixel sizes of zero or less, and a box under one pixel truncates to 0.
  font.setPixelSize(std::max(1, pixelSize));
  // Without merging, a glyph the font lacks is not borrowed from another font.
  font.setStyleStrategy(QFont::NoFontMerging);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

void paintIconGlyph(QPainter& painter, char32_t codePoint, const QRectF& box, const QColor& color) {
  // Saving and restoring leaves the caller's font, pen and render hints as they were.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Lucide's glyphs fill the em square, so a pixel size equal to the box fits the box.
  painter.setFont(appIconFont(int(std::min(box.width(), box.height()))));
  painter.setPen(color);
  painter.drawText(box, Qt::AlignCenter, QString::fromUcs4(&codePoint, 1));
  painter.restore();
}

void warmAppIconFont(std::initializer_list<int> pixelSizes) {
  if (!qGuiApp) return;  // no fonts without a GUI application
  for (const int size : pixelSizes) {
    QImage scratch(size, size, QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    QPainter painter(&scratch);
    // Creating a QFont alone loads little; drawing a glyph makes Qt prepare the font at this size.
    // The image is then discarded.
    paintAppIcon(painter, AppIcon::House, QRectF(0, 0, size, size), Qt::black);
  }
}

void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& box, const QColor& color) {
  paintIconGlyph(painter, char32_t(icon), box, color);
}

IconView::IconView(AppIcon icon, int size, QWidget* parent) : QWidget(parent), icon_(icon) {
  setFixedSize(size, size);
  // Clicks pass through to the widget beneath, so an icon placed on a control does not block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(AppIcon icon) {
  icon_ = icon;
  update();
}

void IconView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintAppIcon(painter, icon_, rect(), color_);
}

}  // namespace cdl
