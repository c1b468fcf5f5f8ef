#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QWidget>

#include "ui/theme/app_theme.h"

class QPainter;

namespace cdl {

// The colour roles of the detail screens, derived from the theme.
struct DetailColors {
  QColor text;        // the foreground
  QColor base;        // the background
  QColor secondary;   // foreground at 0.85
  QColor muted;       // the muted foreground
  QColor body;        // foreground at 0.92
  QColor chip;        // foreground at 0.12
  QColor chipHover;   // foreground at 0.2
  QColor glass;       // foreground at 0.22
  QColor glassHover;  // foreground at 0.3
  QColor card;        // the theme's card colour (top of the bare wash)
  QColor border;      // the theme's border colour (dividers)

  static DetailColors from(const AppTheme& theme);
  // The roles of the theme above a widget.
  static DetailColors of(const QWidget* context);
};

// The theme's font at a logical pixel size (fractions kept) and a weight (100..900), scaled by
// the user's text scale.
QFont detailFont(const QWidget* context, qreal pixelSize, int weight);

// Glyphs of the detail screens (code points of the pinned Lucide icon font).
enum class DetailIcon : char32_t {
  Check = 0xE06C,
  Image = 0xE0F6,
  Play = 0xE13C,
  CirclePlay = 0xE080,
  Star = 0xE176,
  History = 0xE1F5,
  ArrowLeft = 0xE048,
  ChevronLeft = 0xE06E,
  ChevronRight = 0xE06F,
  ChevronDown = 0xE06D,
  ChevronUp = 0xE070,
  SkipBack = 0xE15F,
  SkipForward = 0xE160,
  ChevronsLeft = 0xE072,
  ChevronsRight = 0xE073,
  File = 0xE0C0,
  FileVideo = 0xE321,
  Film = 0xE0D0,
  Tv = 0xE195,
  User = 0xE19F,
  Info = 0xE0F9,
  Pencil = 0xE1F9,
  Bug = 0xE20C,
  Subtitles = 0xE3A4,
  Close = 0xE1B2,
  List = 0xE106,
  Clock = 0xE087,
  Calendar = 0xE063,
  Globe = 0xE0E8,
  Folder = 0xE0D7,
  Ellipsis = 0xE0B6,
};

// Draws the glyph centred in box at the box's size.
void paintDetailIcon(QPainter& painter, DetailIcon icon, const QRectF& box, const QColor& color);

// A fixed-size glyph in one colour.
class DetailIconView : public QWidget {
  Q_OBJECT
 public:
  DetailIconView(DetailIcon icon, int size, QWidget* parent = nullptr);
  void setIcon(DetailIcon icon);
  // An invalid colour follows the `text` role.
  void setColor(const QColor& color);
  DetailIcon icon() const { return icon_; }
  QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DetailIcon icon_;
  QColor color_;
};

}  // namespace cdl
