/*
 * Connects the shell's assistant with a button in each page header by searching up the widget
 * tree. AssistantButton::refresh finds the nearest action, remembers it and builds a button for
 * it; a label change comes back through changed() into the same refresh. A click goes to open,
 * which passes on the context source of the page around the button before it opens the assistant.
 */
#include "ui/adaptive/assistant_action.h"

#include <QEvent>
#include <QHBoxLayout>

#include "ui/adaptive/page_context.h"
#include "ui/components/app_button.h"
#include "ui/theme/app_theme.h"

namespace cdl {

AssistantAction::AssistantAction(QString label, std::function<void()> onOpen,
                                 PageContextCallback onPageContext, QWidget* host)
    : QObject(host),
      label_(std::move(label)),
      onOpen_(std::move(onOpen)),
      onPageContext_(std::move(onPageContext)) {
  setObjectName(QStringLiteral("assistant-action"));
}

void AssistantAction::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  Q_EMIT changed();
}

void AssistantAction::open(const QWidget* context) {
  // The source goes first, so the shell has the page's context by the time it opens. Outside a
  // page the callback gets null.
  if (onPageContext_) onPageContext_(PageContextScope::maybeOf(context));
  if (onOpen_) onOpen_();
}

AssistantAction* AssistantAction::maybeOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    // The search starts at context itself. Only direct children count, so an action attached
    // deeper in some other branch is not picked up.
    if (auto* action = w->findChild<AssistantAction*>(QString(), Qt::FindDirectChildrenOnly))
      return action;
  }
  return nullptr;
}

AssistantButton::AssistantButton(Builder builder, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  setFixedSize(0, 0);
}

void AssistantButton::refresh() {
  AssistantAction* found = AssistantAction::maybeOf(parentWidget());
  // With the same action and a button already built, only the label can have changed; the button
  // is kept, and actionChanged is not emitted.
  if (found == action_ && (button_ || !found)) {
    if (button_ && found) {
      button_->setToolTip(found->label());
      button_->setAccessibleName(found->label());
    }
    return;
  }
  // Label changes of the former action must no longer reach this button.
  if (action_) disconnect(action_, nullptr, this, nullptr);
  action_ = found;
  delete button_;
  button_ = nullptr;
  if (!found) {
    setFixedSize(0, 0);
    Q_EMIT actionChanged();
    return;
  }
  connect(found, &AssistantAction::changed, this, &AssistantButton::refresh);
  if (builder_) button_ = builder_(this, found);
  // Also the fallback for a builder that returns null.
  if (!button_) {
    auto* standard = new AppButton(AppIcon::Sparkles, found->label(), AppButtonVariant::Ghost);
    standard->setButtonHeight(40);
    connect(standard, &AppButton::clicked, this, [this] {
      // action_ is read at the click and becomes null when the action is destroyed, so a late
      // click does nothing.
      if (action_) action_->open(this);
    });
    button_ = standard;
  }
  button_->setParent(this);
  button_->setToolTip(found->label());
  button_->setAccessibleName(found->label());
  layout()->addWidget(button_);
  const QSize size = button_->sizeHint().expandedTo(QSize(40, 40));
  // An AppButton is held at 40 by 40. Another widget keeps its size hint but not below that: 120
  // by 32 becomes 120 by 40.
  setFixedSize(button_ == nullptr ? QSize()
                                  : (qobject_cast<AppButton*>(button_) ? QSize(40, 40) : size));
  // Setting a parent hides a widget, so it has to be shown again.
  button_->show();
  Q_EMIT actionChanged();
}

bool AssistantButton::event(QEvent* e) {
  if (e->type() == QEvent::Polish || e->type() == QEvent::ParentChange) refresh();
  return QWidget::event(e);
}

}  // namespace cdl
