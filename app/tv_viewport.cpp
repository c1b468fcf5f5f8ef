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
