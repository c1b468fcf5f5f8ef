/*
 * Gives a top-level window an explicit created state on top of QWidget's own. openWindow sets it
 * and runs onWindowCreated, revealWindow shows the window, and destroyWindow runs
 * onWindowDestroyed and hides it while the object itself lives on. A user's close goes through
 * mayClose first and then the same destroyWindow.
 */
#include "runner/host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>

namespace cdl::runner {

namespace {
int g_liveWindows = 0;
}

HostWindow::HostWindow() : QWidget(nullptr) {
  ++g_liveWindows;
  // Closing must not delete the object: its owner does, and it may be a local variable.
  setAttribute(Qt::WA_DeleteOnClose, false);
}

HostWindow::~HostWindow() {
  if (created_) destroyWindow();
  --g_liveWindows;
}

int HostWindow::liveCount() { return g_liveWindows; }

bool HostWindow::openWindow(const QString& title, QPoint origin, QSize size) {
  if (created_) destroyWindow();
  setWindowTitle(title);
  // Qt works in logical pixels and scales by the monitor's DPI itself.
  resize(size);
  move(origin);
  // Set before the hook so that nativeHandle() is already valid inside it. When the hook fails,
  // onWindowDestroyed is not run.
  created_ = true;
  if (!onWindowCreated()) {
    created_ = false;
    return false;
  }
  return true;
}

bool HostWindow::revealWindow() {
  if (!created_) return false;
  if (placement_ && placement_->maximized())
    showMaximized();
  else
    showNormal();
  return true;
}

void HostWindow::destroyWindow() {
  if (!created_) return;
  onWindowDestroyed();
  created_ = false;
  hide();
}

void HostWindow::embedContent(QWidget* child) {
  if (!child) return;
  content_ = child;
  child->setParent(this);
  child->setGeometry(clientRect());
  child->show();
  child->setFocus();
}

void HostWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_) {
    content_->setGeometry(clientRect());
    content_->update();
  }
}

void HostWindow::closeEvent(QCloseEvent* event) {
  if (!mayClose()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
  if (!event->isAccepted()) return;
  const bool quit = quitOnClose_;
  destroyWindow();
  // Queued, so the close event finishes before the event loop is told to exit.
  if (quit) QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

void HostWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A minimised window keeps what it was before: it comes back as that.
  if (event->type() == QEvent::WindowStateChange && placement_ && isVisible() && !isMinimized())
    placement_->setMaximized(isMaximized());
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && content_)
    content_->setFocus();
}

}  // namespace cdl::runner
