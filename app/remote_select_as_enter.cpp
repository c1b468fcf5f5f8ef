#include "app/remote_select_as_enter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace cdl {

RemoteSelectAsEnter::RemoteSelectAsEnter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("RemoteSelectAsEnter"));
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void RemoteSelectAsEnter::setChild(QWidget* child) {
  if (child_) child_->removeEventFilter(this);
  child_ = child;
  layout()->addWidget(child);
  qApp->installEventFilter(this);
}

bool RemoteSelectAsEnter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Select) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !isAncestorOf(widget)) return false;
  QKeyEvent enter(event->type(), Qt::Key_Return, key->modifiers(), QStringLiteral("\r"),
                  key->isAutoRepeat());
  QCoreApplication::sendEvent(widget, &enter);
  return true;
}

}  // namespace cdl
