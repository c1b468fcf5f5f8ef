#pragma once

#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>

#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/pressable.h"

class QGraphicsOpacityEffect;

namespace cdl {

// The blurred backdrop behind a translucent control: what its window shows beneath it, the
// control itself left out, blurred once per change (move, resize, show, or the picture beneath
// changing) and kept for every paint.
class BackdropBlur {
 public:
  explicit BackdropBlur(qreal sigma) : sigma_(sigma) {}
  // The blurred copy last made; null before the first.
  const QPixmap& pixmap() const { return pixmap_; }
  // Blurs again once control is back in the event loop, unless that is already due.
  void schedule(QWidget* widget);
  // Blurs again now. `hidden` is drawn invisible meanwhile (the control's content).
  void refresh(QWidget* widget, QGraphicsOpacityEffect* hidden = nullptr);
  bool grabbing() const { return grabbing_; }
  int blurCount() const { return blurs_; }
  qreal sigma() const { return sigma_; }
  // Every glass control of the window blurs again: the picture beneath them changed.
  static void refreshWindow(QWidget* window);

 private:
  qreal sigma_;
  QPixmap pixmap_;
  bool grabbing_ = false;
  bool due_ = false;
  int blurs_ = 0;
};

// A pill-shaped translucent button over blurred glass (sigma 18): `glassHover` when active,
// `glass` otherwise, a faint white border, the child centred and drawn at 0.45 opacity while
// disabled. A tooltip, when given, is also its accessible name unless a semantic label is.
class GlassButton : public Pressable {
  Q_OBJECT
 public:
  static constexpr qreal kBlurSigma = 18;

  // `child` is owned and centred; a width of 0 sizes the button to its child (which brings its
  // own padding), never narrower than the height.
  GlassButton(Action action, QWidget* child, int height, int width = 0, QString tooltip = {},
              QString semanticLabel = {}, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  // The fill's current colour (animated over 150 ms between the two roles).
  QColor fill() const { return fill_; }
  qreal childOpacity() const;
  const BackdropBlur& backdrop() const { return blur_; }
  void refreshBackdrop();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void activeStateChanged(bool active) override;
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void restyle(bool animate);

  QWidget* child_;
  QGraphicsOpacityEffect* childOpacity_;
  int height_;
  int width_;
  BackdropBlur blur_{kBlurSigma};
  QVariantAnimation fillAnimation_;
  QColor fill_;
};

// A round 36 px icon button over blurred glass (sigma 16): black at 0.5 when active, 0.32
// otherwise, the icon in `text`. The tooltip is its accessible name.
class CircleButton : public Pressable {
  Q_OBJECT
 public:
  static constexpr qreal kBlurSigma = 16;
  static constexpr int kDiameter = 36;

  CircleButton(DetailIcon icon, QString tooltip, Action action, int iconSize = 20,
               QWidget* parent = nullptr);

  DetailIcon icon() const { return icon_; }
  QColor fill() const { return fill_; }
  const BackdropBlur& backdrop() const { return blur_; }
  void refreshBackdrop();
  QSize sizeHint() const override { return {kDiameter, kDiameter}; }

 protected:
  void activeStateChanged(bool active) override;
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool event(QEvent* event) override;

 private:
  DetailIcon icon_;
  int iconSize_;
  BackdropBlur blur_{kBlurSigma};
  QVariantAnimation fillAnimation_;
  QColor fill_;
};

}  // namespace cdl
