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
  child_ = child;
  layout()->addWidget(child);
}

void RemoteSelectAsEnter::keyPressEvent(QKeyEvent* event) { translate(event); }
void RemoteSelectAsEnter::keyReleaseEvent(QKeyEvent* event) { translate(event); }

void RemoteSelectAsEnter::translate(QKeyEvent* event) {
  // Qt has no key code of its own for a game-pad A button; remotes send Select.
  if (event->key() != Qt::Key_Select) {
    event->ignore();
    return;
  }
  QWidget* focus = QApplication::focusWidget();
  if (!focus || focus == this || !isAncestorOf(focus)) {
    event->ignore();
    return;
  }
  // The toolkit hands an unaccepted key event on to the parents, nearest first; this view
  // ignores the Enter itself.
  QKeyEvent enter(event->type(), Qt::Key_Return, event->modifiers(), QStringLiteral("\r"),
                  event->isAutoRepeat());
  enter.setTimestamp(event->timestamp());
  QCoreApplication::sendEvent(focus, &enter);
  if (enter.isAccepted()) {
    event->accept();
    return;
  }
  event->ignore();
}

}  // namespace cdl
