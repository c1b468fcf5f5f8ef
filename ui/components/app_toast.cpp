/*
 * Shows short messages in a frame at the top of a host widget and removes them after the theme's
 * display time. A request climbs from the context widget to the nearest toaster, which swaps in a
 * new view and restarts its single timer. The toaster also watches the host's size to keep the
 * view centred.
 */
#include "ui/components/app_toast.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>

#include "ui/components/app_text.h"
#include "ui/theme/app_theme.h"

namespace cdl {

AppToastView::AppToastView(const QString& message, FeedbackKind kind, QWidget* host)
    : QFrame(host), kind_(kind) {
  setObjectName(QStringLiteral("app-toast"));
  const AppTheme& theme = AppTheme::of(host);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(8);
  row->setSizeConstraint(QLayout::SetMinimumSize);
  icon_ = new IconView(feedbackIcon(kind), 16, this);
  QColor iconColor;
  // An error toast is filled with the destructive colour, so its icon and text need the matching
  // foreground. Info has no accent and falls back to the plain foreground.
  if (kind == FeedbackKind::Error)
    iconColor = theme.colors.destructiveForeground;
  else
    iconColor = feedbackAccent(theme, kind).value_or(theme.colors.foreground);
  icon_->setColor(iconColor);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  text_ = new AppText(message, AppTextRole::Small, this);
  text_->setWordWrap(true);
  // One line when it fits, wrapping only beyond 420 logical pixels.
  const int natural = QFontMetrics(theme.small.font()).horizontalAdvance(message) + 2;
  text_->setMinimumWidth(std::min(420, natural));
  text_->setMaximumWidth(420);
  if (kind == FeedbackKind::Error)
    text_->setColorOverride([](const AppTheme& t) { return t.colors.destructiveForeground; });
  row->addWidget(text_, 0, Qt::AlignVCenter);
  setAccessibleName(message);
}

QString AppToastView::message() const { return text_->text(); }

// Sizes the view before centring it, as the position depends on its width: 300 wide in a host of
// 800 gives x 250.
void AppToastView::place() {
  adjustSize();
  QWidget* host = parentWidget();
  move((host->width() - width()) / 2, 16);
  raise();
}

void AppToastView::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool destructive = kind_ == FeedbackKind::Error;
  painter.setPen(QPen(destructive ? theme.colors.destructive : theme.colors.border, 1));
  painter.setBrush(destructive ? theme.colors.destructive : theme.colors.popover);
  // Half a pixel of inset keeps the one pixel border inside the widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme.radius,
                          theme.radius);
}

Toaster::Toaster(QWidget* host) : QObject(host), host_(host) {
  setObjectName(QStringLiteral("toaster"));
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &Toaster::dismiss);
  host->installEventFilter(this);
}

void Toaster::show(const QString& message, FeedbackKind kind) {
  // The old view lives on until the event loop deletes it; current_ points to the new one at once.
  if (current_) current_->deleteLater();
  current_ = new AppToastView(message, kind, host_);
  current_->show();
  current_->place();
  timer_.start(AppTheme::of(host_).toastDurationMs);
}

void Toaster::dismiss() {
  if (current_) current_->deleteLater();
  current_ = nullptr;
}

bool Toaster::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Resize && current_) current_->place();
  return QObject::eventFilter(watched, event);
}

Toaster* Toaster::of(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    // Only direct children count, so a toaster deeper inside a sibling is not picked up.
    if (auto* toaster = w->findChild<Toaster*>(QString(), Qt::FindDirectChildrenOnly))
      return toaster;
  }
  return nullptr;
}

void showAppToast(const QWidget* context, const QString& message, FeedbackKind kind) {
  if (Toaster* toaster = Toaster::of(context)) toaster->show(message, kind);
}

}  // namespace cdl
