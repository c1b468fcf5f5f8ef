/*
 * Builds the rows of the source list and the actions menu at their end. A SourceListRow puts its
 * texts into a SourceRowArea, which takes taps and keys, and moves the side text below the title
 * when space is short. SourceActionsMenu owns the button and opens a SourceActionsPopup as a child
 * of the window; the popup closes itself on outside presses and runs the chosen action after it
 * has closed. Menu and popup refer to each other only weakly, as either may go first.
 */
#include "features/sources/view/widgets/source_list_widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "l10n/source_page_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {

constexpr char32_t kActionsGlyph = 0xE0B6;

// A row's tap area is a button only when it can be tapped, and says whether it is expanded.
class SourceRowAccessible : public QAccessibleWidget {
 public:
  explicit SourceRowAccessible(SourceRowArea* area)
      : QAccessibleWidget(area, area->tappable() ? QAccessible::Button : QAccessible::Grouping) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    auto* area = static_cast<SourceRowArea*>(widget());
    // A row without an expanded value is not announced as expandable; a value of false reports
    // expandable and collapsed.
    if (area->expanded()) {
      s.expandable = true;
      s.expanded = *area->expanded();
      s.collapsed = !*area->expanded();
    }
    return s;
  }
};

// Qt passes the class name with its namespace, so renaming either class or the namespace must be
// followed here. Null leaves the object to other factories.
QAccessibleInterface* sourceRowAccessibility(const QString& key, QObject* object) {
  if (key == QLatin1String("cdl::SourceActionsPopup")) {
    auto* popup = qobject_cast<SourceActionsPopup*>(object);
    return popup ? new QAccessibleWidget(popup, QAccessible::PopupMenu) : nullptr;
  }
  if (key != QLatin1String("cdl::SourceRowArea")) return nullptr;
  auto* area = qobject_cast<SourceRowArea*>(object);
  return area ? new SourceRowAccessible(area) : nullptr;
}

// Called from the constructors of both the row area and the popup, since either may be the first
// to exist.
void installSourceRowAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(sourceRowAccessibility);
}

// The 8-pixel divider before a destructive entry: a 1-pixel line in the border colour.
class SourceMenuDivider : public QWidget {
 public:
  explicit SourceMenuDivider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("source-actions-divider"));
    setFixedHeight(8);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(AppTheme::of(this).colors.border, 1));
    painter.drawLine(QPointF(0, 4.5), QPointF(width(), 4.5));
  }
};

}  // namespace

// ---- the actions menu -------------------------------------------------------------------------

SourceActionEntry::SourceActionEntry(const SourceRowAction& action, QWidget* parent)
    : QAbstractButton(parent), icon_(action.icon), destructive_(action.destructive) {
  setText(action.label);
  setAccessibleName(action.label);
  if (!action.key.isEmpty()) setObjectName(action.key);
  // An action without a handler stays in the menu as a disabled entry, drawn muted and passed over
  // when focus is placed.
  setEnabled(static_cast<bool>(action.onPressed));
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

QColor SourceActionEntry::colorIn(const AppTheme& theme) const {
  // Disabled wins over destructive, so an unavailable delete entry does not appear in the warning
  // colour.
  if (!isEnabled()) return theme.colors.mutedForeground;
  if (destructive_) return theme.colors.destructive;
  return theme.colors.popoverForeground;
}

QSize SourceActionEntry::sizeHint() const {
  const AppTheme& theme = AppTheme::of(this);
  const QFontMetrics metrics(theme.small.font());
  // The first three numbers add up to 42, the x at which paintEvent() starts the text, so the two
  // must change together. A label 100 pixels wide asks for 158, of which paintEvent() gives the
  // text 108.
  return {12 + 18 + 12 + metrics.horizontalAdvance(text()) + 16,
          std::max(36, metrics.height() + 16)};
}

void SourceActionEntry::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isEnabled() && (hasFocus() || underMouse())) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.colors.accent);
    painter.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 6, 6);
  }
  const QColor color = colorIn(theme);
  paintIconGlyph(painter, icon_, QRectF(12, (height() - 18) / 2.0, 18, 18), color);
  painter.setFont(theme.small.font());
  painter.setPen(color);
  painter.drawText(QRect(42, 0, width() - 50, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

void SourceActionEntry::enterEvent(QEnterEvent* event) {
  // Hover takes the focus along, so the entry focused before loses its highlight and only one
  // enabled entry looks chosen.
  if (isEnabled()) setFocus(Qt::MouseFocusReason);
  update();
  QAbstractButton::enterEvent(event);
}

void SourceActionEntry::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // click() does nothing on a disabled button, so no check is needed here.
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

SourceActionsPopup::SourceActionsPopup(const QList<SourceRowAction>& actions,
                                       SourceActionsMenu* owner, const QString& title)
    : QFrame(owner->window()), owner_(owner) {
  installSourceRowAccessibility();
  setObjectName(QStringLiteral("source-actions-popup"));
  setAccessibleName(title);
  // close() therefore also ends the popup's life, but through a deferred delete, so code running
  // after close() in a handler can still finish.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 4, 1, 4);
  column->setSpacing(0);
  QPointer<QWidget> menu(owner);
  for (const SourceRowAction& action : actions) {
    if (action.destructive) {
      column->addWidget(new SourceMenuDivider(this));
      ++dividers_;
    }
    auto* entry = new SourceActionEntry(action, this);
    // Copied, because the handler outlives the loop and must not depend on the list the entry came
    // from.
    std::function<void()> run = action.onPressed;
    connect(entry, &QAbstractButton::clicked, this, [this, menu, run] {
      close();
      if (!run) return;
      auto* owner = qobject_cast<SourceActionsMenu*>(menu.data());
      // Runs after the popup is gone: an action may open a dialog or drop this row.
      if (owner && owner->menuEnabled()) QTimer::singleShot(0, owner, [run] { run(); });
    });
    column->addWidget(entry);
    entries_.append(entry);
  }
  // The filter sits on the application because a press outside the popup is delivered to some
  // other widget.
  qApp->installEventFilter(this);
}

SourceActionsPopup::~SourceActionsPopup() { qApp->removeEventFilter(this); }

void SourceActionsPopup::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(theme.colors.border, 1));
  painter.setBrush(theme.colors.popover);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

void SourceActionsPopup::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    QPointer<SourceActionsMenu> owner = owner_;
    close();
    if (owner) owner->button()->setFocus(Qt::PopupFocusReason);
    return;
  }
  if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
    const bool forward = event->key() == Qt::Key_Down;
    const int n = int(entries_.size());
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (entries_[i]->hasFocus()) at = i;
    for (int step = 1; step <= n; ++step) {
      // Adding n before the second remainder keeps the index from going negative. With three
      // entries, Up from entry 0 gives -1 % 3 + 3 = 2, and Down from entry 2 gives 3 % 3 = 0.
      // Disabled entries cost one more step.
      const int i = ((at + (forward ? step : -step)) % n + n) % n;
      if (entries_[i]->isEnabled()) {
        entries_[i]->setFocus(Qt::TabFocusReason);
        break;
      }
    }
    return;
  }
  QFrame::keyPressEvent(event);
}

bool SourceActionsPopup::eventFilter(QObject* watched, QEvent* event) {
  // A closed popup still receives events until its deferred delete has run.
  if (!isVisible()) return false;
  const QEvent::Type type = event->type();
  // The position is worked out once, in open(), and would no longer match the button after a
  // resize.
  if (type == QEvent::Resize && watched == parentWidget()) {
    close();
  } else if (type == QEvent::MouseButtonPress || type == QEvent::Wheel) {
    // Qt also sends mouse events to the QWindow before the widget. That is no QWidget, so target
    // is null and the event is ignored; otherwise a press on an entry would close the popup before
    // its click.
    auto* target = qobject_cast<QWidget*>(watched);
    // The owner's button toggles the menu itself when it is clicked.
    const bool inside = target && (target == this || isAncestorOf(target));
    const bool onButton =
        target && owner_ && (target == owner_->button() || owner_->button()->isAncestorOf(target));
    // If a press on the button closed the popup, the click that follows would find it closed and
    // open it again. A wheel turn over the button does close it.
    if (target && !inside && !(onButton && type == QEvent::MouseButtonPress)) close();
  }
  // Nothing is consumed, so the press that closes the popup still acts on what lies under it.
  return false;
}

SourceActionsMenu::SourceActionsMenu(QString title, QList<SourceRowAction> actions, bool enabled,
                                     QWidget* parent)
    : QWidget(parent), title_(std::move(title)), actions_(std::move(actions)), enabled_(enabled) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const QString tip = sourcePageText(this, SourcePageText::ActionsFor).arg(title_);
  button_ = new AppButton(AppIcon(kActionsGlyph), tip, AppButtonVariant::Ghost, this);
  button_->setObjectName(QStringLiteral("source-actions-button"));
  button_->setButtonHeight(48);
  button_->setFixedSize(48, 48);
  button_->setEnabled(enabled_);
  button_->installEventFilter(this);
  layout->addWidget(button_);
  connect(button_, &QAbstractButton::clicked, this, &SourceActionsMenu::toggle);
}

SourceActionsMenu::~SourceActionsMenu() {
  // The window is the popup's parent, so it would otherwise outlive the menu.
  if (popup_) delete popup_.data();
}

bool SourceActionsMenu::eventFilter(QObject* watched, QEvent* event) {
  // Space clicks any button; Enter opens this one too, as keyboard users expect of a menu.
  if (watched == button_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat() &&
        button_->isEnabled()) {
      toggle();
      // Consumed, so the button cannot also turn the same key into a click and toggle the menu
      // back.
      return true;
    }
  }
  // Hiding the row does not hide the popup, which belongs to the window, so it is closed along
  // with the button.
  if (watched == button_ && event->type() == QEvent::Hide) close();
  return QWidget::eventFilter(watched, event);
}

// Visibility counts, not just the pointer: a closed popup awaiting its deletion is no longer open,
// and toggle() may already create the next one.
bool SourceActionsMenu::isOpen() const { return popup_ && popup_->isVisible(); }

void SourceActionsMenu::toggle() {
  if (isOpen()) {
    close();
    return;
  }
  if (enabled_) open();
}

void SourceActionsMenu::close() {
  if (popup_) popup_->close();
}

void SourceActionsMenu::open() {
  QWidget* window = button_->window();
  auto* popup = new SourceActionsPopup(actions_, this, button_->toolTip());
  popup_ = popup;
  // The placement below needs the final size.
  popup->adjustSize();
  // 4 pixels below the button, right-aligned with it; above it when the window ends first.
  const QPoint below = button_->mapTo(window, QPoint(button_->width(), button_->height() + 4));
  QPoint at(below.x() - popup->width(), below.y());
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow; a
  // popup wider than the window starts at 0.
  at.setX(std::clamp(at.x(), 0, std::max(0, window->width() - popup->width())));
  if (at.y() + popup->height() > window->height())
    at.setY(std::max(0, button_->mapTo(window, QPoint(0, 0)).y() - 4 - popup->height()));
  popup->move(at);
  popup->show();
  popup->raise();
  for (SourceActionEntry* entry : popup->entries())
    if (entry->isEnabled()) {
      // Focus goes in after show(), to the first enabled entry; if all are disabled, it stays
      // where it was.
      entry->setFocus(Qt::PopupFocusReason);
      break;
    }
}

// ---- the row ----------------------------------------------------------------------------------

SourceRowArea::SourceRowArea(std::function<void()> onTap, std::optional<bool> expanded,
                             QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), expanded_(expanded) {
  installSourceRowAccessibility();
  setObjectName(QStringLiteral("source-row-area"));
  // A row without a tap handler is no tab stop, and paintEvent() gives it no highlight.
  setFocusPolicy(onTap_ ? Qt::TabFocus : Qt::NoFocus);
  if (onTap_) setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void SourceRowArea::activate() {
  if (onTap_) onTap_();
}

void SourceRowArea::paintEvent(QPaintEvent*) {
  if (!onTap_ || !(hovered_ || hasFocus())) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(AppTheme::of(this).colors.accent);
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void SourceRowArea::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void SourceRowArea::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void SourceRowArea::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing outside the area cancels the tap.
  if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    // The tap may rebuild the list this row is in.
    std::function<void()> tap = onTap_;
    tap();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void SourceRowArea::keyPressEvent(QKeyEvent* event) {
  if (onTap_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                 event->key() == Qt::Key_Space)) {
    // Copied for the same reason as in mouseReleaseEvent(): the call may destroy this widget and
    // its member with it.
    std::function<void()> tap = onTap_;
    tap();
    return;
  }
  QWidget::keyPressEvent(event);
}

SourceListRow::SourceListRow(Parts parts, QWidget* parent)
    : QWidget(parent),
      onTap_(std::move(parts.onTap)),
      expanded_(parts.expanded),
      meta_(parts.meta),
      trailing_(parts.trailing) {
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);
  area_ = new SourceRowArea(onTap_, expanded_, this);
  area_->setAccessibleName(parts.title);
  auto* inner = new QHBoxLayout(area_);
  inner->setContentsMargins(4, 12, 4, 12);
  inner->setSpacing(12);
  if (parts.leading) {
    // The leading widget and the texts let the mouse through, so a tap on them lands on the area.
    // The trailing widget sits outside the area and keeps its own clicks.
    parts.leading->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(parts.leading, 0, Qt::AlignVCenter);
  }
  column_ = new QVBoxLayout;
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(4);
  title_ = new AppText(parts.title, AppTextRole::Small, area_);
  title_->setObjectName(QStringLiteral("source-row-title"));
  title_->setWordWrap(true);
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  column_->addWidget(title_);
  if (parts.subtitle) {
    parts.subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    column_->addWidget(parts.subtitle);
  }
  inner->addLayout(column_, 1);
  row_->addWidget(area_, 1);
  gap_ = new QWidget(this);
  gap_->setFixedWidth(12);
  gap_->hide();
  row_->addWidget(gap_);
  if (meta_) {
    meta_->setWordWrap(true);
    meta_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  if (trailing_) row_->addWidget(trailing_, 0, Qt::AlignVCenter);
  // Gives the side text its parent and its place before the first resize event arrives.
  place(width());
}

bool SourceListRow::compactFor(int width, double textScale) {
  // At 480 pixels and scale 1.5 the row is still wide, because 16 * 1.5 is exactly 24; one pixel
  // less or a larger scale makes it compact.
  return width < 480 || 16.0 * textScale > 24.0;
}

void SourceListRow::activate() { area_->activate(); }

void SourceListRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place(width());
}

void SourceListRow::place(int width) {
  const bool compact = compactFor(width, AppTextScale::factor());
  // While the mode stays the same, only the width limit follows the row: at 800 pixels the side
  // text may take 280. Moving the widget on every resize would hide it and rebuild the layout each
  // time.
  if (placed_ && compact == compact_) {
    if (meta_ && !compact_) meta_->setMaximumWidth(std::max(0, int(width * 0.35)));
    return;
  }
  placed_ = true;
  compact_ = compact;
  if (!meta_) return;
  // The side text may be in either layout, or in neither on the first run; removing it from a
  // layout that does not hold it does nothing.
  column_->removeWidget(meta_);
  row_->removeWidget(meta_);
  if (compact_) {
    meta_->setParent(area_);
    // Lifts the 35 percent limit left over from the wide mode, so the text can use the full
    // column.
    meta_->setMaximumWidth(QWIDGETSIZE_MAX);
    meta_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    column_->addWidget(meta_);
    gap_->hide();
  } else {
    meta_->setParent(this);
    meta_->setMaximumWidth(std::max(0, int(width * 0.35)));
    meta_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A 12-pixel gap, then the side text, then the menu.
    gap_->show();
    // Index 2 follows the area at 0 and the gap at 1, and pushes the trailing widget to 3.
    row_->insertWidget(2, meta_, 0, Qt::AlignVCenter);
  }
  // setParent() hides a widget, so it has to be shown again after each move.
  meta_->show();
  area_->updateGeometry();
  updateGeometry();
}

AppText* sourceRowText(const QString& text, QWidget* parent) {
  auto* label = new AppText(text, AppTextRole::Muted, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace cdl
