#pragma once

#include <QEasingCurve>
#include <QPointF>

namespace cdl::assistant {

// A cubic Bézier easing from (0, 0) to (1, 1) through the two control points.
inline QEasingCurve aiBezier(double x1, double y1, double x2, double y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

}  // namespace cdl::assistant
