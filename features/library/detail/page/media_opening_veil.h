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

// What the detail page shows until its first load has landed ("media-detail-loading"): the
// spinning ring and "Loading…" in the theme's colours on the page's background, so that no
// stand-in layout (a plain file with nothing to play) flashes up first. After a failed load it
// shows the failure instead of the ring.
class MediaDetailLoading : public QWidget {
  Q_OBJECT
 public:
  explicit MediaDetailLoading(QWidget* parent = nullptr);
  QString text() const { return text_; }
  // The failure of the load; empty shows the ring again.
  void setError(const QString& error);
  const QString& error() const { return error_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QString text_;
  QString error_;
  int phase_ = 0;
  int timer_ = 0;
};

}  // namespace cdl
