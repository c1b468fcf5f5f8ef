#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>
#include <initializer_list>

class QPainter;

namespace cdl {

// The glyphs our widgets draw, each a code point of the Lucide icon font (lucide-static, pinned
// in scripts/bootstrap: the code points move between releases).
enum class AppIcon : char32_t {
  Info = 0xE0F9,
  CircleCheck = 0xE226,
  TriangleAlert = 0xE193,
  CircleX = 0xE084,
  Loader = 0xE109,
  Inbox = 0xE0F7,
  ArrowLeft = 0xE048,
  Sparkles = 0xE412,
  Plus = 0xE13D,
  House = 0xE0F5,
  FolderOpen = 0xE247,
  MessageCircle = 0xE116,
  Settings = 0xE154,
  Lock = 0xE10B,
};

// The icon font at a pixel size; its family is loaded once from the embedded font.
QFont appIconFont(int pixelSize);
// The family name of the embedded icon font, empty when it could not be loaded.
QString appIconFamily();

// Loads the icon font at these pixel sizes on this thread (its font cache is per thread), so that
// a later first paint at them finds the font ready; a caller waiting on other work calls it.
void warmAppIconFont(std::initializer_list<int> pixelSizes);

// Draws any code point of the icon font centred in box, as large as the box allows.
void paintIconGlyph(QPainter& painter, char32_t codePoint, const QRectF& box, const QColor& color);
void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& box, const QColor& color);

// A fixed-size view of one glyph in one colour.
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(AppIcon icon, int size, QWidget* parent = nullptr);
  void setIcon(AppIcon icon);
  void setColor(const QColor& color);
  AppIcon icon() const { return icon_; }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AppIcon icon_;
  QColor color_ = Qt::white;
};

}  // namespace cdl
