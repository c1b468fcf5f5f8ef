/*
 * Draws the tile of a source kind. The table in kindGlyph() decides between two ways: a kind with
 * a glyph is painted from the icon font in its own colour, and a kind whose glyph is 0 is painted
 * from an SVG image found by its name. The static queries and paintEvent() all read that one
 * table, so they agree on which way a kind takes.
 */
#include "features/sources/view/widgets/source_kind_icon.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <memory>

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

struct KindGlyph {
  char32_t glyph;
  QRgb color;
};

// A new kind without a case here is drawn as a brand image and then needs an SVG under its name.
KindGlyph kindGlyph(SourceKind kind) {
  switch (kind) {
    case SourceKind::local:
      return {0xE0D7, 0xF59E0B};
    case SourceKind::smb:
      return {0xE153, 0x2F80ED};
    case SourceKind::webdav:
      return {0xE0E8, 0x0EA5E9};
    case SourceKind::baidu:
      return {0xE088, 0x2878FF};
    case SourceKind::ftp:
      return {0xE0ED, 0x8B5CF6};
    case SourceKind::sftp:
      return {0xE181, 0x10B981};
    case SourceKind::s3:
      return {0xE0AD, 0xF97316};
    case SourceKind::dlna:
      return {0xE066, 0xEC4899};
    default:
      return {0, 0};
  }
}

// One renderer per image, loaded on first use.
QSvgRenderer* brandRenderer(const QString& path) {
  // Shared by all icons, so a list of many rows parses each SVG once; a file that failed to load
  // is kept as well and not tried again.
  static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
  auto it = renderers.find(path);
  if (it == renderers.end()) it = renderers.insert(path, std::make_shared<QSvgRenderer>(path));
  return it->get();
}

}  // namespace

SourceKindIcon::SourceKindIcon(SourceKind kind, int size, QWidget* parent)
    : QWidget(parent), kind_(kind) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setObjectName(QStringLiteral("source-kind-icon-") + source_kind::name(kind));
  setAccessibleName(source_kind::label(kind));
}

char32_t SourceKindIcon::glyphOf(SourceKind kind) { return kindGlyph(kind).glyph; }

QColor SourceKindIcon::glyphColorOf(SourceKind kind) {
  const KindGlyph g = kindGlyph(kind);
  // The colours carry no alpha byte, which QColor ignores for a QRgb, making them opaque.
  return g.glyph ? QColor(g.color) : QColor();
}

QString SourceKindIcon::brandImageOf(SourceKind kind) {
  if (kindGlyph(kind).glyph) return {};
  return QStringLiteral(":/assets/branding/") + source_kind::name(kind) + QStringLiteral(".svg");
}

void SourceKindIcon::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = width();
  QPainterPath tile;
  tile.addRoundedRect(QRectF(rect()), side * 0.25, side * 0.25);
  painter.fillPath(tile, theme.colors.muted);
  // At size 36 the image box is 20.88 wide and starts 7.56 from each edge.
  const qreal inner = side * 0.58;
  const QRectF box((side - inner) / 2, (side - inner) / 2, inner, inner);
  const KindGlyph g = kindGlyph(kind_);
  if (g.glyph) {
    paintIconGlyph(painter, g.glyph, box, QColor(g.color));
    return;
  }
  if (QSvgRenderer* renderer = brandRenderer(brandImageOf(kind_)); renderer->isValid())
    renderer->render(&painter, box);
}

}  // namespace cdl
