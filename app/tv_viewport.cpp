#include "app/tv_viewport.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>

namespace cdl {

TvViewport::Layout TvViewport::layoutFor(double width, double height) {
  const double s = width > 0 ? width / 1280.0 : 1.0;
  return {s, QSizeF(1280.0, height / s)};
}

TvViewport::TvViewport(QWidget* child, QWidget* parent) : QGraphicsView(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(QStringLiteral("background: transparent"));
  auto* scene = new QGraphicsScene(this);
  proxy_ = scene->addWidget(child);
  setScene(scene);
  shareLook();
}

QWidget* TvViewport::child() const { return proxy_->widget(); }

void TvViewport::setChildStyleSheet(const QString& sheet) {
  QWidget* w = child();
  if (!w || w->styleSheet() == sheet) return;
  w->setStyleSheet(sheet);
  // The sheet re-polishes the page, which puts back the default palette.
  shareLook();
}

void TvViewport::shareLook() {
  // The embedded page is a window of its own: nothing reaches it by inheritance.
  // Every role is set explicitly: inherited roles count as unset and would fall back to the
  // application's defaults.
  QPalette explicitPalette;
  const QPalette inherited = palette();
  for (int g = 0; g < QPalette::NColorGroups; ++g) {
    for (int r = 0; r < QPalette::NColorRoles; ++r) {
      const auto group = QPalette::ColorGroup(g);
      const auto role = QPalette::ColorRole(r);
      explicitPalette.setBrush(group, role, inherited.brush(group, role));
    }
  }
  if (QWidget* w = child()) {
    w->setPalette(explicitPalette);
    w->setFont(font());
  }
}

void TvViewport::changeEvent(QEvent* event) {
  QGraphicsView::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) shareLook();
}

void TvViewport::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  const Layout l = layoutFor(width(), height());
  proxy_->resize(l.logicalSize);
  scene()->setSceneRect(QRectF(QPointF(0, 0), l.logicalSize));
  resetTransform();
  scale(l.scale, l.scale);
  centerOn(l.logicalSize.width() / 2, l.logicalSize.height() / 2);
}

}  // namespace cdl
