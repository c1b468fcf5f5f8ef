#include "ui/components/app_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace cdl {

void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& box, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height()) / 24.0;
  painter.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
  painter.scale(s, s);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const QRectF circle(2, 2, 20, 20);
  switch (icon) {
    case AppIcon::Info:
      painter.drawEllipse(circle);
      painter.drawLine(QPointF(12, 16), QPointF(12, 12));
      painter.drawPoint(QPointF(12, 8));
      break;
    case AppIcon::CircleCheck: {
      painter.drawEllipse(circle);
      QPainterPath p;
      p.moveTo(9, 12);
      p.lineTo(11, 14);
      p.lineTo(15, 10);
      painter.drawPath(p);
      break;
    }
    case AppIcon::TriangleAlert: {
      QPainterPath p;
      p.moveTo(12, 3);
      p.lineTo(22, 20);
      p.lineTo(2, 20);
      p.closeSubpath();
      painter.drawPath(p);
      painter.drawLine(QPointF(12, 9), QPointF(12, 13));
      painter.drawPoint(QPointF(12, 17));
      break;
    }
    case AppIcon::CircleX:
      painter.drawEllipse(circle);
      painter.drawLine(QPointF(15, 9), QPointF(9, 15));
      painter.drawLine(QPointF(9, 9), QPointF(15, 15));
      break;
    case AppIcon::Loader:
      painter.drawLine(QPointF(12, 2), QPointF(12, 6));
      painter.drawLine(QPointF(12, 18), QPointF(12, 22));
      painter.drawLine(QPointF(4.93, 4.93), QPointF(7.76, 7.76));
      painter.drawLine(QPointF(16.24, 16.24), QPointF(19.07, 19.07));
      painter.drawLine(QPointF(2, 12), QPointF(6, 12));
      painter.drawLine(QPointF(18, 12), QPointF(22, 12));
      painter.drawLine(QPointF(4.93, 19.07), QPointF(7.76, 16.24));
      painter.drawLine(QPointF(16.24, 7.76), QPointF(19.07, 4.93));
      break;
    case AppIcon::Inbox: {
      QPainterPath tray;
      tray.moveTo(22, 12);
      tray.lineTo(16, 12);
      tray.lineTo(14, 15);
      tray.lineTo(10, 15);
      tray.lineTo(8, 12);
      tray.lineTo(2, 12);
      painter.drawPath(tray);
      QPainterPath box2;
      box2.moveTo(5.45, 5.11);
      box2.lineTo(2, 12);
      box2.lineTo(2, 18);
      box2.quadTo(2, 20, 4, 20);
      box2.lineTo(20, 20);
      box2.quadTo(22, 20, 22, 18);
      box2.lineTo(22, 12);
      box2.lineTo(18.55, 5.11);
      box2.quadTo(18, 4, 16.76, 4);
      box2.lineTo(7.24, 4);
      box2.quadTo(6, 4, 5.45, 5.11);
      painter.drawPath(box2);
      break;
    }
    case AppIcon::ArrowLeft:
      painter.drawLine(QPointF(19, 12), QPointF(5, 12));
      painter.drawLine(QPointF(12, 19), QPointF(5, 12));
      painter.drawLine(QPointF(5, 12), QPointF(12, 5));
      break;
    case AppIcon::Sparkles: {
      QPainterPath star;
      star.moveTo(12, 3);
      star.quadTo(13, 10, 20, 11);
      star.quadTo(13, 12, 12, 19);
      star.quadTo(11, 12, 4, 11);
      star.quadTo(11, 10, 12, 3);
      painter.drawPath(star);
      painter.drawLine(QPointF(19, 2), QPointF(19, 6));
      painter.drawLine(QPointF(17, 4), QPointF(21, 4));
      painter.drawLine(QPointF(5, 18), QPointF(5, 22));
      painter.drawLine(QPointF(3, 20), QPointF(7, 20));
      break;
    }
  }
  painter.restore();
}

IconView::IconView(AppIcon icon, int size, QWidget* parent) : QWidget(parent), icon_(icon) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(AppIcon icon) {
  icon_ = icon;
  update();
}

void IconView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintAppIcon(painter, icon_, rect(), color_);
}

}  // namespace cdl
