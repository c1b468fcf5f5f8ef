/*
 * Shows action sheets, confirmations and form dialogs as overlays inside the window, and offers a
 * choice row that adapts to the window's width. An overlay covers its window, places a card on it
 * and ends once through finish, which emits the chosen index, or -1 when dismissed; the coroutines
 * wait for that signal and turn the index into a callback, a bool or an int. The choice row opens
 * a menu in a wide window and pushes a page of choices in a narrow one.
 */
#include "ui/adaptive/settings_sheets.h"

#include <QAbstractButton>
#include <QCoroSignal>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

// Used for the selected line of a sheet and for the current value on a choice page.
constexpr char32_t kCheck = 0xE06C;

// A card of the theme's card colour with a one-pixel border and rounded corners.
class SheetCard : public QWidget {
 public:
  explicit SheetCard(int radius, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A one-pixel pen is centred on its path, so the half-pixel inset makes the border cover whole
    // pixels and stay inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    p.fillPath(path, t.colors.card);
    p.setPen(QPen(t.colors.border, 1));
    p.drawPath(path);
  }

 private:
  int radius_;
};

// One line of a sheet: 56 high, its label centred, an optional check after it.
class SheetLine : public QAbstractButton {
 public:
  // Without a colour the label is painted in the theme's primary colour.
  SheetLine(const QString& label, bool bold, bool check, std::optional<QColor> color,
            QWidget* parent)
      : QAbstractButton(parent), bold_(bold), check_(check), color_(color) {
    setText(label);
    setAccessibleName(label);
    setFixedHeight(56);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override { return {240, 56}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Focus is shown like a press, which makes the line reached by keyboard visible.
    if (isDown() || hasFocus()) {
      QColor ink = t.colors.foreground;
      ink.setAlphaF(0.06);
      p.fillRect(rect(), ink);
    }
    QFont f = t.p.font();
    f.setPixelSize(17);
    f.setWeight(bold_ ? QFont::DemiBold : QFont::Normal);
    p.setFont(f);
    const QColor c = color_.value_or(t.colors.primary);
    p.setPen(c);
    const int textWidth = QFontMetrics(f).horizontalAdvance(text());
    // Label and check are centred as one group: in a width of 240 a label 100 wide with a check
    // totals 126, so it starts at 57 and the check at 165. The label's rectangle gets 2 spare
    // pixels.
    const int total = textWidth + (check_ ? 8 + 18 : 0);
    const int x = (width() - total) / 2;
    p.drawText(QRect(x, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    // The check stays in the primary colour even when the line has a colour of its own.
    if (check_)
      paintIconGlyph(p, kCheck, QRectF(x + textWidth + 8, (height() - 18) / 2.0, 18, 18),
                     t.colors.primary);
  }

 private:
  bool bold_, check_;
  std::optional<QColor> color_;
};

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  // The colour is fixed in the style sheet when the line is made.
  line->setStyleSheet(
      QStringLiteral("background: %1;").arg(AppTheme::of(parent).colors.border.name()));
  return line;
}

// A sheet at the bottom of the window: one card with an optional heading and the actions, another
// with the cancel line. It finishes with the position of the action in the list, or -1 for cancel.
class ActionSheet : public SettingsOverlay {
 public:
  ActionSheet(QWidget* window, const QList<SettingsSheetAction>& actions, const QString& title,
              const QString& message)
      : SettingsOverlay(window) {
    setObjectName(QStringLiteral("settings-sheet"));
    // A sheet without a title is announced by its message.
    setAccessibleName(title.isEmpty() ? message : title);
    card_ = new QWidget(this);
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* main = new SheetCard(14, card_);
    main->setObjectName(QStringLiteral("settings-sheet-main"));
    auto* mainColumn = new QVBoxLayout(main);
    // Keeps the lines off the card's one-pixel border.
    mainColumn->setContentsMargins(1, 1, 1, 1);
    mainColumn->setSpacing(0);
    // Without title and message the heading and the divider below it are left out.
    if (!title.isEmpty() || !message.isEmpty()) {
      auto* heading = new QWidget(main);
      heading->setObjectName(QStringLiteral("settings-sheet-heading"));
      auto* h = new QVBoxLayout(heading);
      h->setContentsMargins(16, 12, 16, 12);
      h->setSpacing(4);
      if (!title.isEmpty()) {
        auto* t = new AppText(title, AppTextRole::Small, heading);
        t->setObjectName(QStringLiteral("settings-sheet-title"));
        t->setTextFormat(Qt::PlainText);
        t->setAlignment(Qt::AlignCenter);
        QFont f = t->font();
        f.setWeight(QFont::DemiBold);
        t->setFont(f);
        t->setColorOverride([](const AppTheme& th) { return th.colors.mutedForeground; });
        h->addWidget(t);
      }
      if (!message.isEmpty()) {
        auto* m = new AppText(message, AppTextRole::Muted, heading);
        m->setObjectName(QStringLiteral("settings-sheet-message"));
        // Messages quote names from peers (devices, Connectors): never read as markup.
        m->setTextFormat(Qt::PlainText);
        m->setAlignment(Qt::AlignCenter);
        m->setWordWrap(true);
        h->addWidget(m);
      }
      mainColumn->addWidget(heading);
      mainColumn->addWidget(divider(main));
    }
    auto* scroll = new QScrollArea(main);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the card's colour show behind the lines.
    scroll->viewport()->setAutoFillBackground(false);
    auto* lines = new QWidget;
    auto* l = new QVBoxLayout(lines);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    const AppTheme& theme = AppTheme::of(window);
    for (int i = 0; i < actions.size(); ++i) {
      // Dividers stand only between lines, so n actions get n - 1 of them.
      if (i > 0) {
        auto* d = divider(lines);
        d->setObjectName(QStringLiteral("settings-sheet-divider"));
        l->addWidget(d);
      }
      const SettingsSheetAction& a = actions[i];
      auto* line = new SheetLine(
          a.label, false, a.selected,
          a.destructive ? std::optional(theme.colors.destructive) : std::nullopt, lines);
      line->setObjectName(QStringLiteral("sheet-action-%1").arg(i));
      // The index refers to the caller's list, which must keep its order until the sheet has
      // finished.
      connect(line, &QAbstractButton::clicked, this, [this, i] { finish(i); });
      l->addWidget(line);
    }
    scroll->setWidget(lines);
    lines->setAutoFillBackground(false);  // setWidget turned it on
    // The list is never taller than its lines and may shrink to one line, from where it scrolls.
    // Three actions make 3 * 56 + 2 = 170 at most and 56 at least.
    scroll->setMaximumHeight(lines->sizeHint().height());
    scroll->setMinimumHeight(std::min(lines->sizeHint().height(), 56));
    mainColumn->addWidget(scroll);
    column->addWidget(main);
    auto* cancelCard = new SheetCard(14, card_);
    auto* c = new QVBoxLayout(cancelCard);
    c->setContentsMargins(1, 1, 1, 1);
    auto* cancel =
        new SheetLine(uiText(window, UiText::Cancel), true, false, std::nullopt, cancelCard);
    cancel->setObjectName(QStringLiteral("sheet-cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { finish(-1); });
    c->addWidget(cancel);
    column->addWidget(cancelCard);
    // Called here and not in the base constructor, because place is virtual and needs the finished
    // card_.
    place();
    show();
    raise();
    // Gives the overlay's child the keyboard, so unhandled keys such as Escape travel up to
    // keyPressEvent.
    cancel->setFocus();
  }

 protected:
  void place() override {
    QWidget* w = parentWidget();
    setGeometry(w->rect());
    // Leaves 8 pixels at either side up to a width of 640: a window 400 wide gives a card of 384
    // at x = 8, one 1000 wide a card of 640 at x = 180.
    const int width = std::min(w->width() - 16, 640);
    // Caps the sheet at 8 pixels from the top and bottom; the scrolling list gives up the missing
    // height.
    const int height = std::min(card_->sizeHint().height(), w->height() - 16);
    card_->setGeometry((w->width() - width) / 2, w->height() - 8 - height, width, height);
  }
};

// A centred question with two buttons. It finishes with 1 for confirm and 0 for cancel, while a
// tap outside or Escape gives -1.
class ConfirmDialog : public SettingsOverlay {
 public:
  ConfirmDialog(QWidget* window, const QString& cancelLabel, const QString& confirmLabel,
                const QString& message, const QString& title, bool destructive)
      : SettingsOverlay(window) {
    setObjectName(QStringLiteral("settings-dialog"));
    setAccessibleName(title);
    auto* card = new SheetCard(12, this);
    card_ = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    auto* t = new AppText(title, AppTextRole::H4, card);
    t->setObjectName(QStringLiteral("settings-dialog-title"));
    t->setTextFormat(Qt::PlainText);
    t->setWordWrap(true);
    column->addWidget(t);
    auto* m = new AppText(message, AppTextRole::Muted, card);
    m->setObjectName(QStringLiteral("settings-dialog-message"));
    // Messages quote names from peers (devices, Connectors): never read as markup.
    m->setTextFormat(Qt::PlainText);
    m->setWordWrap(true);
    column->addWidget(m);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new AppButton(cancelLabel, AppButtonVariant::Ghost, card);
    cancel->setObjectName(QStringLiteral("settings-dialog-cancel"));
    auto* ok = new AppButton(
        confirmLabel, destructive ? AppButtonVariant::Destructive : AppButtonVariant::Primary,
        card);
    ok->setObjectName(QStringLiteral("settings-dialog-confirm"));
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    column->addSpacing(8);
    column->addLayout(buttons);
    connect(cancel, &QAbstractButton::clicked, this, [this] { finish(0); });
    connect(ok, &QAbstractButton::clicked, this, [this] { finish(1); });
    place();
    show();
    raise();
    // Here the confirming button starts with the focus, unlike in the sheet, where it is the
    // cancel line.
    ok->setFocus();
  }

 protected:
  void place() override {
    QWidget* w = parentWidget();
    setGeometry(w->rect());
    const int width = std::min(w->width() - 32, 480);
    // The width is fixed before the height is asked for, since the wrapped texts need more height
    // in a narrower card.
    card_->setFixedWidth(width);
    // A layout whose height does not depend on its width answers with a value below zero; then the
    // size hint is used.
    const int height = card_->heightForWidth(width) > 0 ? card_->heightForWidth(width)
                                                        : card_->sizeHint().height();
    card_->setGeometry((w->width() - width) / 2, (w->height() - height) / 2, width, height);
  }
};

// A centred card around a body supplied by the caller, which becomes part of the dialog and is
// deleted with it. It finishes with the position of the button pressed, or -1 when dismissed.
class FormDialog : public SettingsOverlay {
 public:
  FormDialog(QWidget* window, const QString& title, QWidget* body,
             const QList<SettingsDialogButton>& buttons, int maxWidth, int maxHeight)
      : SettingsOverlay(window), maxWidth_(maxWidth), maxHeight_(maxHeight) {
    setObjectName(QStringLiteral("settings-form-dialog"));
    setAccessibleName(title);
    auto* card = new SheetCard(12, this);
    card_ = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* t = new AppText(title, AppTextRole::H4, card);
    t->setObjectName(QStringLiteral("settings-dialog-title"));
    t->setWordWrap(true);
    column->addWidget(t);
    // A maxHeight of zero or less means no scrolling: the body then sits directly in the card.
    if (maxHeight_ > 0) {
      scroll_ = new QScrollArea(card);
      scroll_->setObjectName(QStringLiteral("settings-dialog-scroll"));
      scroll_->setFrameShape(QFrame::NoFrame);
      scroll_->setWidgetResizable(true);
      scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      scroll_->setWidget(body);
      scroll_->viewport()->setAutoFillBackground(false);
      // Has to follow setWidget, which switches the body's background filling on.
      body->setAutoFillBackground(false);
      column->addWidget(scroll_, 1);
    } else {
      body->setParent(card);
      column->addWidget(body);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (int i = 0; i < buttons.size(); ++i) {
      auto* button = new AppButton(buttons[i].label, AppButtonVariant(buttons[i].variant), card);
      button->setObjectName(buttons[i].key);
      button->setAccessibleName(buttons[i].label);
      row->addWidget(button);
      connect(button, &QAbstractButton::clicked, this, [this, i] { finish(i); });
    }
    column->addSpacing(4);
    column->addLayout(row);
    // The body was made by the caller before it had a place here, so the theme is handed down
    // again before the card is measured.
    broadcastTheme(this);
    place();
    show();
    raise();
    body->setFocus();
  }

 protected:
  void place() override {
    QWidget* w = parentWidget();
    setGeometry(w->rect());
    const int width = std::min(w->width() - 32, maxWidth_);
    card_->setFixedWidth(width);
    int height = card_->heightForWidth(width) > 0 ? card_->heightForWidth(width)
                                                  : card_->sizeHint().height();
    if (scroll_) {
      // The body scrolls within maxHeight; the title and buttons stay.
      const int bodyHeight = scroll_->widget()->heightForWidth(width - 48) > 0
                                 ? scroll_->widget()->heightForWidth(width - 48)
                                 : scroll_->widget()->sizeHint().height();
      // The chrome is all but the scroll area. With a card height of 500 and a scroll hint of 300
      // it is 200; a body of 900 limited to 400 then gives a card of 600.
      const int chrome = height - scroll_->sizeHint().height();
      height = chrome + std::min(bodyHeight, maxHeight_);
    }
    // The window has the last word: in one 500 high that card becomes 484.
    height = std::min(height, w->height() - 16);
    card_->setGeometry((w->width() - width) / 2, (w->height() - height) / 2, width, height);
  }

 private:
  int maxWidth_, maxHeight_;
  QScrollArea* scroll_ = nullptr;
};

QWidget* hostOf(QWidget* context) {
  // Overlays cover the whole window, not just the widget that asked. A null context gives null,
  // and the callers then return without showing anything.
  QWidget* window = context ? context->window() : nullptr;
  return window;
}

}  // namespace

// Judged by the width of the window, not of the widget: 599 is compact, 600 is not. A null context
// counts as wide.
bool isCompactSettings(const QWidget* context) {
  if (!context) return false;
  const QWidget* window = context->window();
  return window->width() < 600;
}

// window must not be null. The overlay is its child and watches it for size changes; derived
// constructors still have to set card_, place the overlay and show it.
SettingsOverlay::SettingsOverlay(QWidget* window) : QWidget(window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  window->installEventFilter(this);
}

void SettingsOverlay::finish(int index) {
  // finished is emitted at most once, even if a second click or key arrives.
  if (done_) return;
  done_ = true;
  // Must come before setParent(nullptr), after which the window can no longer be reached from
  // here.
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  hide();
  // Detached before the signal, so a listener that destroys the window does not destroy the
  // overlay in the middle of emitting.
  setParent(nullptr);
  emit finished(index);
  // Whoever awaits finished() resumes through a call queued on this overlay, which its deletion
  // would drop (the window system's dispatch may run deferred deletions first): delete it only
  // after that call.
  QMetaObject::invokeMethod(this, &QObject::deleteLater, Qt::QueuedConnection);
}

void SettingsOverlay::mousePressEvent(QMouseEvent* event) {
  // A tap outside the card closes it without a choice.
  if (card_ && !card_->geometry().contains(event->position().toPoint())) finish(-1);
}

void SettingsOverlay::keyPressEvent(QKeyEvent* event) {
  // Key_Back is the back key of Android devices.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    finish(-1);
    return;
  }
  QWidget::keyPressEvent(event);
}

void SettingsOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 110));
}

bool SettingsOverlay::eventFilter(QObject* watched, QEvent* event) {
  // The overlay is not in the window's layout, so it has to follow each resize by itself.
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // The window still handles the event itself.
  return false;
}

// The arguments are taken by value because they must live in the coroutine while it waits; context
// is used only before the wait.
QCoro::Task<void> showSettingsActionSheet(QWidget* context, QList<SettingsSheetAction> actions,
                                          QString title, QString message) {
  QWidget* window = hostOf(context);
  if (!window) co_return;
  auto* sheet = new ActionSheet(window, actions, title, message);
  QPointer<QWidget> guard(sheet);
  auto waiting = qCoro(sheet, &SettingsOverlay::finished);  // g++ 12: see docs/ARCHITECTURE.md
  const int chosen = co_await std::move(waiting);
  // Dismissal gives -1 and runs nothing, and an action may have no callback. The callback runs
  // after the sheet is hidden.
  if (chosen >= 0 && chosen < actions.size() && actions[chosen].callback)
    actions[chosen].callback();
}

QCoro::Task<bool> showSettingsConfirm(QWidget* context, QString cancelLabel, QString confirmLabel,
                                      QString message, QString title, bool destructive) {
  QWidget* window = hostOf(context);
  if (!window) co_return false;
  // A narrow window gets the same question as an action sheet with a single action.
  if (isCompactSettings(context)) {
    // Shared with the callback, which is copied along with its action. It stays false when the
    // sheet is cancelled or dismissed.
    auto confirmed = std::make_shared<bool>(false);
    QList<SettingsSheetAction> actions{
        SettingsSheetAction{confirmLabel, [confirmed] { *confirmed = true; }, destructive, false}};
    QCoro::Task<void> sheet = showSettingsActionSheet(context, actions, title, message);
    co_await std::move(sheet);
    co_return *confirmed;
  }
  auto* dialog = new ConfirmDialog(window, cancelLabel, confirmLabel, message, title, destructive);
  auto waiting = qCoro(dialog, &SettingsOverlay::finished);  // g++ 12: see docs/ARCHITECTURE.md
  const int chosen = co_await std::move(waiting);
  // Both 0 (cancel) and -1 (dismissed) mean no.
  co_return chosen == 1;
}

QCoro::Task<int> showSettingsFormDialog(QWidget* context, QString title, QWidget* body,
                                        QList<SettingsDialogButton> buttons, int maxWidth,
                                        int maxHeight) {
  QWidget* window = hostOf(context);
  if (!window) {
    // This function owns the body from the call on, so it deletes it when there is no window to
    // show it in.
    delete body;
    co_return -1;
  }
  auto* dialog = new FormDialog(window, title, body, buttons, maxWidth, maxHeight);
  auto waiting = qCoro(dialog, &SettingsOverlay::finished);  // g++ 12: see docs/ARCHITECTURE.md
  const int chosen = co_await std::move(waiting);
  // The position in buttons, or -1 when the dialog was dismissed.
  co_return chosen;
}

AppPage* pushSettingsPage(QWidget* context, const QString& title,
                          const std::function<QList<QWidget*>(QWidget* page)>& children) {
  AppNavigator* navigator = AppNavigator::of(context);
  // Returns before anything is made, so children is not called without a navigator.
  if (!navigator) return nullptr;
  auto* list = new SettingsListView;
  auto* page = new AppPage(title, list, PageContextData{QStringLiteral("settings_form")}, {}, true);
  // children gets the page before it is pushed, so its widgets can refer to it, but the page has
  // no navigator above it yet.
  for (QWidget* child : children(page)) list->addChild(child);
  navigator->push(page, QStringLiteral("AppPage"));
  return page;
}

// --- choice row --------------------------------------------------------------------------------

SettingsChoiceRow::SettingsChoiceRow(const QString& title, QString value, Options options,
                                     std::function<void(const QString&)> onChanged,
                                     const QString& description, bool enabled,
                                     std::function<QWidget*(const QString&)> leading,
                                     QWidget* parent)
    : QWidget(parent),
      title_(title),
      description_(description),
      value_(std::move(value)),
      options_(std::move(options)),
      onChanged_(std::move(onChanged)),
      enabled_(enabled),
      leading_(std::move(leading)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // Unnamed: the one accessible "title" is the row inside, a button with the value as its
  // description.
  compact_ = isCompactSettings(this);
  // rebuild chooses the form by compact_, so that must be set first. A row without a parent is its
  // own window, so this first answer may be wrong; showEvent corrects it.
  rebuild();
  // Callers name the row after making it: the row inside carries the name.
  connect(this, &QObject::objectNameChanged, this, [this](const QString& name) {
    if (menuRow_) menuRow_->row()->setObjectName(name);
    if (row_) row_->setObjectName(name);
  });
}

// Empty when the value is not among the options.
QString SettingsChoiceRow::currentLabel() const {
  for (const auto& [key, label] : options_)
    if (key == value_) return label;
  return {};
}

// Replaces the inner row. An enabled row is a menu row in a wide window and a row that opens a
// page in a compact one; a disabled row is a plain row at either width.
void SettingsChoiceRow::rebuild() {
  // At most one of the two is set.
  QWidget* old = menuRow_ ? static_cast<QWidget*>(menuRow_) : row_;
  if (old) {
    retireWidget(old);
  }
  menuRow_ = nullptr;
  row_ = nullptr;
  // The new inner row has missed earlier name changes, so it takes the present name here.
  const QString name = objectName();
  bool known = false;
  // A value that no option has is passed on as no value, not as an empty label.
  for (const auto& option : options_) known = known || option.first == value_;
  if (enabled_ && !compact_) {
    QList<SettingsMenuItem> items;
    for (const auto& [key, label] : options_) {
      // The menu entry holds copies of the callback and the key and no pointer to this row, so it
      // does not depend on the row still existing.
      auto changed = onChanged_;
      const QString k = key;
      items << SettingsMenuItem{label,
                                [changed, k] {
                                  if (changed) changed(k);
                                },
                                key == value_};
    }
    menuRow_ = new SettingsMenuRow(
        title_, items, known ? std::optional(currentLabel()) : std::nullopt, description_, this);
    menuRow_->row()->setObjectName(name);
    layout_->addWidget(menuRow_);
    return;
  }
  SettingsRow::Options o;
  o.description = description_;
  o.trailing = new AppText(currentLabel(), AppTextRole::Muted);
  o.trailing->setObjectName(QStringLiteral("settings-choice-value"));
  // A disabled row still shows its value but has neither chevron nor tap.
  if (enabled_) {
    o.chevron = true;
    o.onTap = [this] { openPage(); };
  }
  row_ = new SettingsRow(title_, std::move(o), this);
  row_->setObjectName(name);
  // The value is announced as the description of the row that carries the title.
  row_->setAccessibleDescription(currentLabel());
  layout_->addWidget(row_);
}

// Opens the choices as a page of their own; without a navigator a tap does nothing.
void SettingsChoiceRow::openPage() {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) return;
  auto* page = new SettingsChoicePage(title_, value_, options_, leading_);
  // The row can be destroyed while the page is open, for instance when its settings are rebuilt,
  // so both pointers are guarded.
  QPointer<SettingsChoiceRow> self(this);
  QPointer<AppNavigator> nav(navigator);
  // The connection is bound to the page, so it lasts as long as the page and not as long as the
  // row.
  connect(page, &SettingsChoicePage::chosen, page, [self, nav, page](const QString& key) {
    // Pops only while this page is on top, so that no other page is closed by mistake.
    if (nav && nav->top() && nav->top()->page == page) nav->maybePop();
    // Checked after the pop, which may itself lead to the row going away.
    if (!self) return;
    bool known = false;
    for (const auto& option : self->options_) known = known || option.first == key;
    // The page shows the options as they were when it opened, so the key is compared with the
    // row's present ones. Choosing the value already set only closes the page.
    if (known && key != self->value_ && self->onChanged_) self->onChanged_(key);
  });
  navigator->push(page, QStringLiteral("SettingsChoicePage"));
}

void SettingsChoiceRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool compact = isCompactSettings(this);
  // Rebuilds only when the window crosses 600: going from 620 to 610 keeps the menu row, going on
  // to 599 replaces it.
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  }
}

void SettingsChoiceRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The row is often made before it is placed in its window, whose width is known for certain only
  // now.
  const bool compact = isCompactSettings(this);
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  }
}

// Lists the options with a check at the current one. It only emits chosen with the key; closing
// the page and reporting the change are left to the receiver.
SettingsChoicePage::SettingsChoicePage(const QString& title, const QString& value,
                                       const SettingsChoiceRow::Options& options,
                                       const std::function<QWidget*(const QString&)>& leading,
                                       QWidget* parent)
    : AppPage(title, new SettingsListView, PageContextData{QStringLiteral("settings_choice")}, {},
              true, parent) {
  QList<QWidget*> rows;
  for (const auto& [key, label] : options) {
    SettingsRow::Options o;
    if (key == value) {
      auto* check = new IconView(AppIcon(kCheck), 20);
      check->setObjectName(QStringLiteral("choice-check"));
      check->setColor(AppTheme::of(this).colors.primary);
      o.trailing = check;
    }
    if (leading) o.leading = leading(key);
    // The handler needs its own copy, because key refers into options, which may be gone by the
    // time of the tap.
    const QString k = key;
    o.onTap = [this, k] { emit chosen(k); };
    auto* row = new SettingsRow(label, std::move(o));
    row->setObjectName(QStringLiteral("choice-") + key);
    rows << row;
  }
  // The cast holds because the constructor above passed a SettingsListView as the body.
  static_cast<SettingsListView*>(body())->addChild(new SettingsSection({}, rows));
}

}  // namespace cdl
