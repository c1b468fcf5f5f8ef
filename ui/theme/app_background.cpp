/*
 * Draws the backdrop that pages sit on. On each paint a widget asks effectiveDecoration() what to
 * draw, which climbs through enclosingWidget() to the nearest usable decoration, so nothing
 * inherited is cached and a change above only needs a repaint below.
 */
#include "ui/theme/app_background.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui/theme/app_theme.h"

namespace cdl {

AppBackground::AppBackground(QWidget* parent, std::optional<BackgroundDecoration> decoration)
    : QWidget(parent), decoration_(std::move(decoration)) {
  setAttribute(Qt::WA_StyledBackground, false);
}

void AppBackground::setDecoration(std::optional<BackgroundDecoration> decoration) {
  if (decoration == decoration_) return;
  decoration_ = std::move(decoration);
  update();
  // Descendants may be showing this decoration by inheritance, and nothing else tells them that it
  // changed.
  for (AppBackground* below : findChildren<AppBackground*>()) below->update();
}

BackgroundDecoration AppBackground::effectiveDecoration() const {
  for (const QWidget* w = this; w; w = enclosingWidget(w)) {
    auto* bg = qobject_cast<const AppBackground*>(w);
    // A decoration without a colour or a gradient (a window not yet themed) sets nothing.
    if (bg && bg->decoration_ &&
        (bg->decoration_->color.isValid() || !bg->decoration_->gradient.isEmpty()))
      return *bg->decoration_;
  }
  return {AppTheme::of(this).colors.background, {}};
}

void AppBackground::paintEvent(QPaintEvent*) {
  const BackgroundDecoration d = effectiveDecoration();
  QPainter painter(this);
  // One gradient colour takes the plain branch: the stop positions below divide by size - 1, which
  // would be zero.
  if (d.gradient.size() >= 2) {
    // The gradient spans the window, so nested backgrounds line up with the root one.
    const QWidget* top = window();
    const QPoint origin = mapTo(top, QPoint(0, 0));
    // Window corners in local coordinates: at (50, 100) in a 400x300 window the gradient runs from
    // (-50, -100) to (350, 200).
    QLinearGradient g(QPointF(-origin.x(), -origin.y()),
                      QPointF(top->width() - origin.x(), top->height() - origin.y()));
    for (int i = 0; i < d.gradient.size(); ++i)
      g.setColorAt(double(i) / (d.gradient.size() - 1), d.gradient[i]);
    g.setSpread(QGradient::PadSpread);
    painter.fillRect(rect(), g);
  } else {
    painter.fillRect(rect(), d.gradient.size() == 1 ? d.gradient.front() : d.color);
  }
}

}  // namespace cdl
