#pragma once

#include <QWidget>

namespace cdl {

// The veil of the detail page while a version opens ("media-opening"): black at 54 % over the
// whole page, a 32 px spinning ring and "Loading…" under it. It swallows pointer input, so the
// content below cannot start another play; widgets above it stay usable.
class MediaOpeningVeil : public QWidget {
  Q_OBJECT
 public:
  explicit MediaOpeningVeil(QWidget* parent = nullptr);
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QString text_;
  int phase_ = 0;
  int timer_ = 0;
};

}  // namespace cdl
