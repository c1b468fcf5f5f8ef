#pragma once

#include <QColor>
#include <QWidget>

class QPainter;

namespace cdl {

// The outline glyphs our widgets draw (24-unit grid, 2-unit round strokes).
enum class AppIcon {
  Info,
  CircleCheck,
  TriangleAlert,
  CircleX,
  Loader,
  Inbox,
  ArrowLeft,
  Sparkles
};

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
