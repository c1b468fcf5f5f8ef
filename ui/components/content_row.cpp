/*
 * Builds list rows from a tappable surface, which holds the leading part and the texts, and a
 * trailing part beside or below it. The surface handles hover, focus, mouse and keys itself and
 * runs its copy of the tap action; without an action it stays passive. The row's grid holds
 * surface and trailing part, and each resize decides again which cell the trailing part takes.
 */
#include "ui/components/content_row.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/adaptive/app_experience.h"
#include "ui/components/app_text.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {

// Rows are announced as buttons only when they can be tapped.
QAccessibleInterface* rowAccessibility(const QString& key, QObject* object) {
  // Qt asks the factory with class names, including those of other widgets; null leaves them to
  // the other factories. The key must match the qualified class name, so renaming the class or its
  // namespace means changing this string.
  if (key != QLatin1String("cdl::ContentRowSurface")) return nullptr;
  auto* surface = qobject_cast<ContentRowSurface*>(object);
  if (!surface) return nullptr;
  return new QAccessibleWidget(surface,
                               surface->tappable() ? QAccessible::Button : QAccessible::Grouping);
}

// The flag keeps the factory from being registered again with every surface that is built.
void installAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(rowAccessibility);
}

}  // namespace

ContentRowSurface::ContentRowSurface(std::function<void()> onTap, bool television, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), television_(television) {
  installAccessibility();
  // On television any way of focusing works. Elsewhere only the Tab key does, so a mouse click
  // does not leave the row in its focused fill. A row without an action is skipped by the focus
  // chain.
  setFocusPolicy(onTap_ ? (television_ ? Qt::StrongFocus : Qt::TabFocus) : Qt::NoFocus);
  if (onTap_) setCursor(Qt::PointingHandCursor);
  setMinimumHeight(48);
}

void ContentRowSurface::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = theme.colors.card;
  if (onTap_ && (hovered_ || hasFocus())) fill = theme.colors.accent;
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()), theme.radius, theme.radius);
  if (television_ && hasFocus()) {
    painter.setPen(QPen(theme.colors.ring, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), theme.radius, theme.radius);
  }
}

void ContentRowSurface::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void ContentRowSurface::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void ContentRowSurface::mouseReleaseEvent(QMouseEvent* event) {
  // The tap happens on release and only inside the surface, so dragging off before letting go
  // cancels it.
  if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    onTap_();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void ContentRowSurface::keyPressEvent(QKeyEvent* event) {
  if (onTap_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                 event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
    onTap_();
    return;
  }
  // Other keys go to the base class, which leaves them unaccepted so that the parent can handle
  // them.
  QWidget::keyPressEvent(event);
}

void ContentRowSurface::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void ContentRowSurface::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

ContentRow::ContentRow(QWidget* title, QWidget* subtitle, QWidget* leading, QWidget* trailing,
                       std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), trailing_(trailing) {
  // Asked after the base class has set the parent, so the lookup can start from this widget. A row
  // without an action keeps the ordinary margins even on television.
  const bool tv = AppExperience::isTelevision(this) && onTap_;
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(12, 4, 12, 4);
  grid_->setHorizontalSpacing(8);
  grid_->setVerticalSpacing(4);

  // The surface gets a copy of the action; the row keeps its own for tappable().
  surface_ = new ContentRowSurface(onTap_, tv, this);
  auto* line = new QHBoxLayout(surface_);
  if (tv)
    line->setContentsMargins(12, 12, 12, 12);
  else
    line->setContentsMargins(4, 12, 4, 12);
  line->setSpacing(0);
  if (leading) {
    line->addWidget(leading, 0, Qt::AlignVCenter);
    line->addSpacing(tv ? 16 : 12);
  }
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(4);
  // A title or subtitle that is an AppText loses the role its caller gave it; other widgets are
  // left as they are.
  if (auto* t = qobject_cast<AppText*>(title)) t->setRole(AppTextRole::Small);
  texts->addWidget(title);
  if (subtitle) {
    if (auto* t = qobject_cast<AppText*>(subtitle)) t->setRole(AppTextRole::Muted);
    texts->addWidget(subtitle);
  }
  line->addLayout(texts, 1);
  grid_->addWidget(surface_, 0, 0);
  if (trailing_) grid_->addWidget(trailing_, 0, 1, Qt::AlignVCenter);
}

ContentRow* ContentRow::withText(const QString& title, const QString& subtitle, QWidget* leading,
                                 QWidget* trailing, std::function<void()> onTap, QWidget* parent) {
  auto* titleView = new AppText(title, AppTextRole::Small);
  titleView->setWordWrap(true);
  AppText* subtitleView = nullptr;
  // Without a subtitle no label is made, which also avoids the spacing of 4 under the title.
  if (!subtitle.isEmpty()) {
    subtitleView = new AppText(subtitle, AppTextRole::Muted);
    subtitleView->setWordWrap(true);
  }
  return new ContentRow(titleView, subtitleView, leading, trailing, std::move(onTap), parent);
}

bool ContentRow::trailingFitsInline(int availableWidth, double textScale) {
  // 16 stands for the base text size: a scale of 1.5 gives 24 and still fits, 1.6 gives 25.6 and
  // does not.
  return availableWidth >= 360 && 16.0 * textScale <= 24.0;
}

void ContentRow::place(int width) {
  if (!trailing_) return;
  const bool fits = trailingFitsInline(width, AppTextScale::factor());
  // inline_ starts out true, so placed_ is needed to let the first call through; later calls touch
  // the grid only when the answer changes.
  if (placed_ && fits == inline_) return;
  placed_ = true;
  inline_ = fits;
  // Taken out first, since the grid would otherwise hold two entries for the same widget.
  grid_->removeWidget(trailing_);
  if (fits)
    grid_->addWidget(trailing_, 0, 1, Qt::AlignVCenter);
  else
    grid_->addWidget(trailing_, 1, 0, Qt::AlignRight);
  // Extra width goes to the surface, while the trailing part's column keeps to its content.
  grid_->setColumnStretch(0, 1);
}

void ContentRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place(width());
}

}  // namespace cdl
