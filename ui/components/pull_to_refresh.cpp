#include "ui/components/pull_to_refresh.h"

#include <QAbstractScrollArea>
#include <QScrollEvent>
#include <QScroller>
#include <QScrollerProperties>

namespace cdl {

PullToRefresh::PullToRefresh(QAbstractScrollArea* area, std::function<void()> refresh)
    : QObject(area), refresh_(std::move(refresh)) {
  QWidget* viewport = area->viewport();
  QScroller::grabGesture(viewport, QScroller::TouchGesture);
  QScroller::grabGesture(viewport, QScroller::LeftMouseButtonGesture);
  QScroller* scroller = QScroller::scroller(viewport);
  QScrollerProperties properties = scroller->scrollerProperties();
  properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy,
                             QScrollerProperties::OvershootAlwaysOn);
  properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                             QScrollerProperties::OvershootAlwaysOff);
  // A click on a row or a button reaches it at once; only a drag becomes a pull.
  properties.setScrollMetric(QScrollerProperties::MousePressEventDelay, 0.0);
  scroller->setScrollerProperties(properties);
  viewport->installEventFilter(this);
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Scroll) {
    auto* scroll = static_cast<QScrollEvent*>(event);
    // Pulled down past the top: the content stands below its place.
    if (scroll->overshootDistance().y() <= -kPullDistance) armed_ = true;
    if (scroll->scrollState() == QScrollEvent::ScrollFinished) {
      const bool pulled = std::exchange(armed_, false);
      if (pulled && refresh_) refresh_();
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace cdl
