#pragma once

#include <QGraphicsView>
#include <QSizeF>

class QGraphicsProxyWidget;

namespace cdl {

// The television canvas: the child is laid out 1280 logical pixels wide and scaled to fill the
// available width, centred.
class TvViewport : public QGraphicsView {
  Q_OBJECT
 public:
  explicit TvViewport(QWidget* child, QWidget* parent = nullptr);

  struct Layout {
    double scale;
    QSizeF logicalSize;  // 1280 by H / scale
  };
  static Layout layoutFor(double width, double height);

  QWidget* child() const;
  // The style sheet of the window, which does not cascade into the scene by itself.
  void setChildStyleSheet(const QString& sheet);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void shareLook();

  QGraphicsProxyWidget* proxy_;
};

}  // namespace cdl
