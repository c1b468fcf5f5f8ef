#include "features/player/page/window_away_watch.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace cdl::player {

WindowAwayWatch::WindowAwayWatch(QWidget* widget, std::function<void(bool)> changed)
    : QObject(widget), widget_(widget), changed_(std::move(changed)) {
  widget_->installEventFilter(this);
  follow();
}

void WindowAwayWatch::follow() {
  // The page may move between windows (embedded, then in a window of its own).
  QWidget* top = widget_->window();
  if (top != topLevel_) {
    if (topLevel_ && topLevel_ != widget_) topLevel_->removeEventFilter(this);
    topLevel_ = top;
    if (top && top != widget_) top->installEventFilter(this);
  }
  QWindow* handle = top ? top->windowHandle() : nullptr;
  if (handle != handle_) {
    if (handle_) handle_->removeEventFilter(this);
    handle_ = handle;
    if (handle) handle->installEventFilter(this);
  }
}

bool WindowAwayWatch::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
      // Not while Qt is still moving the widget between windows.
      if (watched == widget_ || watched == topLevel_)
        QMetaObject::invokeMethod(
            this, [this] { follow(); }, Qt::QueuedConnection);
      break;
    case QEvent::WindowStateChange:
    case QEvent::Expose:
      // Read once the event has been handled: the window's own state follows it.
      if (watched == topLevel_ || watched == handle_)
        QMetaObject::invokeMethod(
            this, [this] { evaluate(); }, Qt::QueuedConnection);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void WindowAwayWatch::evaluate() {
  follow();
  if (!topLevel_ || !topLevel_->isVisible()) return;
  const bool minimised = topLevel_->isMinimized();
  const bool unexposed = handle_ && handle_->isVisible() && !handle_->isExposed();
  const bool away = minimised || unexposed;
  if (away == away_) return;
  away_ = away;
  if (changed_) changed_(away);
}

}  // namespace cdl::player
