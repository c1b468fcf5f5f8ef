/*
 * Lays out a form's action buttons and an optional status line from stored copies of the actions
 * and the status. The constructor and each flip between wide and compact go through rebuild, which
 * retires the old content widget and makes a new one with new buttons. Resize and show events
 * check for such a flip. Pointers to earlier buttons or to an earlier status line must therefore
 * not be kept across a rebuild.
 */
#include "ui/components/form_actions.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl {

namespace {

// The sort key, lowest first. A value outside the enum ranks with primary.
int rank(FormActionKind kind) {
  switch (kind) {
    case FormActionKind::destructive:
      return 0;
    case FormActionKind::secondary:
      return 1;
    case FormActionKind::primary:
      return 2;
  }
  return 2;
}

// The theme is read from `context` because the new line has no parent yet; it gets one when
// rebuild adds it to a layout.
QWidget* statusWidget(const FormStatus& status, QWidget* context) {
  auto* line = new QWidget;
  line->setObjectName(QStringLiteral("form-status"));
  line->setAccessibleName(status.text);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const AppTheme& theme = AppTheme::of(context);
  QColor color = theme.colors.mutedForeground;
  // Stays empty for an idle status, which then shows text alone.
  std::optional<AppIcon> icon;
  switch (status.kind) {
    case FormStatusKind::idle:
      break;
    case FormStatusKind::busy:
      icon = AppIcon::Loader;
      break;
    case FormStatusKind::success:
      icon = AppIcon::CircleCheck;
      color = AppSemanticColors::fromTheme(theme).success;
      break;
    case FormStatusKind::error:
      icon = AppIcon::CircleX;
      color = theme.colors.destructive;
      break;
  }
  if (icon) {
    auto* view = new IconView(*icon, 16, line);
    view->setColor(color);
    row->addWidget(view);
  }
  auto* text = new AppText(status.text, AppTextRole::Small, line);
  text->setObjectName(QStringLiteral("form-status-text"));
  text->setWordWrap(true);
  const QColor c = color;
  const FormStatusKind kind = status.kind;
  text->setColorOverride([c, kind](const AppTheme& t) {
    if (kind == FormStatusKind::error) return t.colors.destructive;
    if (kind == FormStatusKind::idle || kind == FormStatusKind::busy)
      return t.colors.mutedForeground;
    return c;
  });
  row->addWidget(text, 1);
  // A live region: each new status is announced.
  QAccessibleEvent ev(line, QAccessible::Alert);
  QAccessible::updateAccessibility(&ev);
  return line;
}

AppButton* buttonFor(const FormAction& action) {
  AppButtonVariant variant = AppButtonVariant::Primary;
  if (action.kind == FormActionKind::secondary) variant = AppButtonVariant::Outline;
  if (action.kind == FormActionKind::destructive) variant = AppButtonVariant::Ghost;
  auto* button = new AppButton(action.label, variant);
  if (action.kind == FormActionKind::destructive) button->setProperty("destructiveText", true);
  button->setObjectName(action.key);
  button->setAccessibleName(action.label);
  button->setEnabled(bool(action.onPressed));
  auto pressed = action.onPressed;
  QObject::connect(button, &QAbstractButton::clicked, button, [pressed] {
    if (pressed) pressed();
  });
  return button;
}

}  // namespace

QList<FormAction> FormActions::sorted(QList<FormAction> actions) {
  // For example, primary A, destructive B, primary C becomes B, A, C: equal ranks keep their given
  // order.
  std::stable_sort(actions.begin(), actions.end(), [](const FormAction& a, const FormAction& b) {
    return rank(a.kind) < rank(b.kind);
  });
  return actions;
}

FormActions::FormActions(QList<FormAction> actions, std::optional<FormStatus> status,
                         QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), statusValue_(std::move(status)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Set before rebuild, which picks the layout by it.
  compact_ = isCompactSettings(this);
  rebuild();
}

void FormActions::rebuild() {
  if (content_) {
    // The old buttons and status line are children of this widget, so they go with it. On the
    // first call there is none.
    retireWidget(content_);
  }
  buttons_.clear();
  content_ = new QWidget(this);
  layout()->addWidget(content_);
  const QList<FormAction> order = sorted(actions_);
  for (const FormAction& a : order) buttons_ << buttonFor(a);
  status_ = statusValue_ ? statusWidget(*statusValue_, this) : nullptr;
  if (compact_) {
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    // Walked backwards: destructive, secondary, primary in buttons_ becomes primary, secondary,
    // destructive from top to bottom.
    for (auto it = buttons_.crbegin(); it != buttons_.crend(); ++it) stack->addWidget(*it);
    if (status_) {
      status_->setMinimumHeight(20);
      stack->addWidget(status_);
    }
  } else {
    auto* line = new QHBoxLayout(content_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    if (status_) {
      status_->setMinimumHeight(48);
      // The stretch gives the status the spare width and so pushes the buttons to the end edge;
      // without a status an empty stretch does the same.
      line->addWidget(status_, 1);
      line->addSpacing(8);
    } else {
      line->addStretch(1);
    }
    for (AppButton* b : buttons_) line->addWidget(b);
  }
  // A child added to a parent that is already visible stays hidden until it is shown.
  content_->show();
}

void FormActions::followCompactness() {
  const bool compact = isCompactSettings(this);
  // Rebuilding only on a flip keeps the buttons, and any focus on them, through ordinary resizes.
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  }
}

void FormActions::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  followCompactness();
}

void FormActions::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Checked again here because the widget may have been moved to another parent since it was
  // built.
  followCompactness();
}

}  // namespace cdl
