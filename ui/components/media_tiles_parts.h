#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QStaticText>
#include <QString>

class QWidget;

namespace cdl {

// The looks the tile files share, drawn and cached in media_tiles_looks.cpp.

// Room under the picture for the shadow (offset 8 + blur 18 at most); it overlaps the caption.
inline constexpr int kTileShadowBleed = 24;

QStaticText tileCaptionLine(const QString& text, int width, const QFont& font, quint64 look);
QFont tileBadgeFont();
const QPixmap& tileShadowLook(const QSize& size, qreal ratio, double opacity, double blur,
                              double offset, const QColor& fill);
const QPixmap& tileBadgeLook(const QString& rating, const QSize& size, qreal ratio);
QString tileTitleRest(const QString& text, int width, const QFont& font, quint64 look);
double tileCaptionHeight(const QWidget* tile, int titleLines);

}  // namespace cdl
