/*
 * Reduces hover, focus and the presence of an action to one active flag, and sends clicks, keys
 * and accessibility presses through activate. Hover and focus events go through setFlags, which
 * tells subclasses and listeners only when the flag really changes. The first instance also
 * installs the factory that gives these widgets their accessible interface.
 */
#include "features/library/detail_kit/pressable.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QToolTip>

namespace cdl {

namespace {

// A button while it has an action, a plain group otherwise; pressing it runs the action.
class PressableAccessible : public QAccessibleWidget {
 public:
  explicit PressableAccessible(Pressable* pressable)
      : QAccessibleWidget(pressable, QAccessible::Button) {}
  QAccessible::Role role() const override {
    return pressable()->hasAction() ? QAccessible::Button : QAccessible::Grouping;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QString name = pressable()->accessibleName();
      return name.isEmpty() ? pressable()->semanticLabel() : name;
    }
    return QAccessibleWidget::text(t);
  }
  // Losing the action does not disable the widget in Qt's own sense, so the disabled state has to
  // be reported here.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (!pressable()->hasAction()) {
      s.disabled = true;
      s.focusable = false;
    }
    return s;
  }
  QStringList actionNames() const override {
    return pressable()->hasAction() ? QStringList{pressAction()} : QStringList{};
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) pressable()->activate();
  }

 private:
  Pressable* pressable() const { return static_cast<Pressable*>(object()); }
};

QAccessibleInterface* pressableAccessibility(const QString& key, QObject* object) {
  // Qt asks with the class names up the inheritance chain, so subclasses are matched here too;
  // null leaves the object to other factories.
  if (key != QLatin1String("cdl::Pressable")) return nullptr;
  auto* pressable = qobject_cast<Pressable*>(object);
  return pressable ? new PressableAccessible(pressable) : nullptr;
}

void installPressableAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(pressableAccessibility);
}

}  // namespace

Pressable::Pressable(Action action, QWidget* parent) : QWidget(parent), action_(std::move(action)) {
  installPressableAccessibility();
  setAttribute(Qt::WA_Hover);
  applyEnabled();
}

void Pressable::setAction(Action action) {
  action_ = std::move(action);
  applyEnabled();
  // The flags are passed unchanged because the action alone can flip active(). When it does,
  // activeStateChanged runs twice, so overrides must bear repeats; activeChanged is emitted once.
  setFlags(focused_, hovered_);
  activeStateChanged(active());
}

void Pressable::applyEnabled() {
  // Reachable by Tab, never focused by a click.
  setFocusPolicy(action_ ? Qt::TabFocus : Qt::NoFocus);
  if (action_) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
    if (hasFocus()) clearFocus();
  }
}

void Pressable::setSemanticLabel(const QString& label) {
  label_ = label;
  setAccessibleName(label);
}

bool Pressable::activate() {
  if (!action_) return false;
  QToolTip::hideText();
  // The action may replace or delete this view.
  QPointer<Pressable> self(this);
  // A copy, because the action may call setAction or delete this view, which would destroy the
  // function while it runs.
  const Action action = action_;
  action();
  if (self) emit self->tapped();
  return true;
}

void Pressable::setFlags(bool focused, bool hovered) {
  focused_ = focused;
  hovered_ = hovered;
  const bool now = active();
  // A hovered widget that also has focus stays active when the pointer leaves, so nobody is told.
  if (now == lastActive_) return;
  // Stored before notifying, so that a nested call from a listener compares with the new value.
  lastActive_ = now;
  activeStateChanged(now);
  emit activeChanged(now);
}

void Pressable::activeStateChanged(bool) { update(); }

bool Pressable::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
      setFlags(focused_, true);
      break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
      setFlags(focused_, false);
      break;
    case QEvent::FocusIn:
      setFlags(true, hovered_);
      break;
    case QEvent::FocusOut:
      setFlags(false, hovered_);
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void Pressable::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Select:
      // A held key runs the action once; its repeats go to QWidget.
      if (action_ && !event->isAutoRepeat()) {
        event->accept();
        activate();
        return;
      }
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

void Pressable::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && action_) {
    pressing_ = true;
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void Pressable::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pressing_) {
    // Cleared before the action, which may delete this widget; nothing after activate touches it.
    // Releasing outside the rect cancels the click.
    pressing_ = false;
    event->accept();
    if (rect().contains(event->position().toPoint())) activate();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

}  // namespace cdl
