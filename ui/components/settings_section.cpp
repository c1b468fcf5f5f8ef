/*
 * Builds the parts of a settings list: rows with an optional tap action, cards that group rows
 * between dividers, a scope that hides section titles, and a row that offers a choice. The choice
 * row wraps a plain row and rebuilds it whenever the window changes between compact and wide, so a
 * tap leads to a sheet in one form and to a popup menu in the other. What depends on the
 * surroundings (theme, hidden titles, compactness) is first worked out in the constructors and
 * again on later events, because a widget is often created before it has its final parent.
 */
#include "ui/components/settings_section.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {
constexpr char32_t kChevronRight = 0xE06F;
constexpr char32_t kChevronDown = 0xE06D;
constexpr char32_t kSelector = 0xE211;  // chevrons-up-down

// A widget counts as a row when its class derives from SettingsRowContent. The section puts such
// widgets straight into the card and wraps all others in margins.
bool isRow(QWidget* w) { return dynamic_cast<SettingsRowContent*>(w) != nullptr; }
}  // namespace

// --- header scope ------------------------------------------------------------------------------

SettingsHeaderScope::SettingsHeaderScope(bool hidden, QWidget* child, QWidget* parent)
    : QWidget(parent), hidden_(hidden) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
}

// Starts at the widget itself and walks outward, and the nearest scope decides. A scope that does
// not hide, placed inside one that does, therefore shows its titles again. Without a scope the
// titles show.
bool SettingsHeaderScope::hiddenOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    if (auto* scope = qobject_cast<const SettingsHeaderScope*>(w)) return scope->hidden();
  }
  return false;
}

// --- row ---------------------------------------------------------------------------------------

namespace {

// A row with a tap action is announced as a button.
QAccessibleInterface* settingsRowAccessibility(const QString& key, QObject* object) {
  // Qt asks with the full class name, namespace included. Returning null leaves the object to the
  // other factories and to Qt's default, which is also how rows without a tap action are handled.
  if (key != QLatin1String("cdl::SettingsRow")) return nullptr;
  auto* row = qobject_cast<SettingsRow*>(object);
  if (!row || !row->tappable()) return nullptr;
  return new QAccessibleWidget(row, QAccessible::Button);
}

// Every row constructor calls this, and the flag lets only the first call through. It has no lock
// because widgets are created on the UI thread.
void installSettingsRowAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(settingsRowAccessibility);
}

}  // namespace

// Makes a form row with the input below its label at any text scale. The row's object name comes
// from the key, so "url" gives "url-row". The row has no parent yet, so the caller has to place
// it.
SettingsRow* SettingsRow::field(const QString& label, QWidget* input, const QString& key) {
  Options o;
  o.trailing = input;
  o.stacked = true;
  auto* row = new SettingsRow(label, o);
  row->setObjectName(key + QStringLiteral("-row"));
  return row;
}

// Lays out one horizontal line (leading control or icon, texts, trailing control, chevron) inside
// a vertical layout that takes the trailing control when it is stacked. Stacking is decided once
// here, so a later change of the text scale does not move the control of an existing row.
SettingsRow::SettingsRow(const QString& label, Options options, QWidget* parent)
    : QFrame(parent),
      trailing_(options.trailing),
      onTap_(std::move(options.onTap)),
      destructive_(options.destructive),
      emphasised_(options.emphasised) {
  installSettingsRowAccessibility();
  setMinimumHeight(52);
  setAccessibleName(label);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 8, 16, 8);
  outer->setSpacing(8);
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  outer->addLayout(line);
  if (options.leading) {
    leading_ = options.leading;
    line->addWidget(leading_, 0, Qt::AlignVCenter);
  } else if (options.icon) {
    icon_ = new IconView(AppIcon(*options.icon), 18, this);
    line->addWidget(icon_, 0, Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  label_ = new AppText(label, AppTextRole::P, this);
  label_->setWordWrap(true);
  texts->addWidget(label_);
  // setDescription() finds this layout by its name.
  texts->setObjectName(QStringLiteral("texts"));
  line->addLayout(texts, 1);
  // This has to follow addLayout: setDescription() searches the row's object tree, and the texts
  // layout only joins that tree on the line above.
  if (!options.description.isEmpty()) setDescription(options.description);
  // More than 24 px for 16 px of text is a text scale above 1.5: the control moves under the label.
  stackedLayout_ = trailing_ && (options.stacked || AppTextScale::scale(16) > 24);
  if (trailing_) {
    // The row becomes the parent and so the owner of the control it was given.
    trailing_->setParent(this);
    if (stackedLayout_)
      outer->addWidget(trailing_, 0, Qt::AlignLeft);
    else
      line->addWidget(trailing_, 0, Qt::AlignVCenter | Qt::AlignRight);
  }
  if (options.chevron) {
    chevron_ = new IconView(AppIcon(kChevronRight), 16, this);
    chevron_->setObjectName(QStringLiteral("settings-row-chevron"));
    line->addWidget(chevron_, 0, Qt::AlignVCenter);
  }
  // Only a row with an action takes part in keyboard focus and shows the hand cursor.
  if (onTap_) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }
  applyTheme(AppTheme::of(this));
}

QString SettingsRow::label() const { return label_->text(); }

// The accessible name is a separate copy of the label and has to change with it.
void SettingsRow::setLabel(const QString& text) {
  label_->setText(text);
  setAccessibleName(text);
}

// The text widget is created on the first call and then reused. Empty text hides it instead of
// removing it, so a later call can show it again.
void SettingsRow::setDescription(const QString& text) {
  if (!description_) {
    description_ = new AppText(text, AppTextRole::Muted, this);
    description_->setWordWrap(true);
    if (auto* texts = findChild<QVBoxLayout*>(QStringLiteral("texts")))
      texts->addWidget(description_);
  }
  description_->setText(text);
  description_->setVisible(!text.isEmpty());
}

void SettingsRow::activate() {
  if (onTap_) onTap_();
}

// The label gets a function for its colour, and the flags are copied into it so that it does not
// depend on the row. Destructive wins over emphasised when both are set. Of the trailing controls
// only a direct AppText is coloured here.
void SettingsRow::applyTheme(const AppTheme& theme) {
  const bool destructive = destructive_, emphasised = emphasised_;
  label_->setColorOverride([destructive, emphasised](const AppTheme& t) {
    if (destructive) return t.colors.destructive;
    if (emphasised) return t.colors.primary;
    return t.colors.foreground;
  });
  if (icon_) icon_->setColor(theme.colors.mutedForeground);
  if (chevron_) chevron_->setColor(theme.colors.mutedForeground);
  if (auto* text = qobject_cast<AppText*>(trailing_)) text->applyTheme(theme);
  update();
}

void SettingsRow::mousePressEvent(QMouseEvent* event) {
  if (onTap_ && event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
    // An accepted press makes this row receive the matching release, even when the pointer has
    // left it by then.
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void SettingsRow::mouseReleaseEvent(QMouseEvent* event) {
  if (onTap_ && pressed_ && event->button() == Qt::LeftButton) {
    // The pressed look ends before the action runs, so an overlay opened by the action does not
    // leave the row highlighted. A release outside the row only cancels the press.
    pressed_ = false;
    update();
    if (rect().contains(event->position().toPoint())) activate();
    event->accept();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void SettingsRow::keyPressEvent(QKeyEvent* event) {
  if (onTap_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                 event->key() == Qt::Key_Space)) {
    // A held key sends repeats. They are accepted but do nothing, so one long press activates the
    // row once.
    if (!event->isAutoRepeat()) activate();
    event->accept();
    return;
  }
  QFrame::keyPressEvent(event);
}

// Only the tint is painted here, under the child widgets. A pressed row is tinted at 8 %, and a
// row that merely has focus at 5 %.
void SettingsRow::paintEvent(QPaintEvent*) {
  if (!pressed_ && !hasFocus()) return;
  QPainter p(this);
  QColor c = AppTheme::of(this).colors.foreground;
  c.setAlphaF(pressed_ ? 0.08 : 0.05);
  p.fillRect(rect(), c);
}

void SettingsRow::resizeEvent(QResizeEvent* event) {
  // A trailing control takes at most 55 % of the row on one line.
  if (trailing_ && !stackedLayout_) trailing_->setMaximumWidth(int(width() * 0.55));
  QFrame::resizeEvent(event);
}

bool SettingsRow::event(QEvent* e) {
  // Qt polishes a widget before it is first shown, when it normally has its final parent, so the
  // colours set in the constructor are corrected here.
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QFrame::event(e);
}

// --- section -----------------------------------------------------------------------------------

namespace {

// The card and its dividers paint their theme colours themselves: a style sheet on the card
// would restyle every row inside it, and a list that filters as the user types builds new rows
// on each letter.
class SettingsCardFrame : public QFrame {
 public:
  using QFrame::QFrame;
  void setLook(const QColor& fill, const QColor& border, double radius) {
    // An unchanged look returns early and saves a repaint when the theme is applied again.
    if (fill == fill_ && border == border_ && radius == radius_) return;
    fill_ = fill;
    border_ = border;
    radius_ = radius;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 1));
    p.setBrush(fill_);
    // The pen is centred on the outline, so the half-pixel inset keeps the 1-pixel border inside
    // the widget: a width of 100 is drawn from 0.5 to 99.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  QColor fill_ = Qt::transparent;
  QColor border_ = Qt::transparent;
  double radius_ = 0;
};

class SettingsDividerLine : public QFrame {
 public:
  using QFrame::QFrame;
  void setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

 private:
  QColor color_ = Qt::transparent;
};

}  // namespace

// Stacks the title, the card and the footnote. The title and the footnote are only created when
// they have text, so header_ and footnote_ can stay null. The layouts take over the children,
// while children_ keeps them in the given order without their wrappers.
SettingsSection::SettingsSection(const QString& title, QList<QWidget*> children,
                                 const QString& description, QWidget* parent)
    : QWidget(parent), children_(std::move(children)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(8);
  if (!title.isEmpty()) {
    header_ = new AppText(title, AppTextRole::Small, this);
    header_->setObjectName(QStringLiteral("settings-section-header"));
    header_->setContentsMargins(4, 8, 4, 0);
    column->addWidget(header_);
  }
  card_ = new SettingsCardFrame(this);
  card_->setObjectName(QStringLiteral("settings-section-card"));
  auto* cardLayout = new QVBoxLayout(card_);
  // One pixel on each side keeps the rows from covering the border that the card paints.
  cardLayout->setContentsMargins(1, 1, 1, 1);
  cardLayout->setSpacing(0);
  for (int i = 0; i < children_.size(); ++i) {
    if (i > 0) {
      auto* divider = new SettingsDividerLine(card_);
      divider->setFixedHeight(1);
      divider->setObjectName(QStringLiteral("settings-divider"));
      dividers_ << divider;
      cardLayout->addWidget(divider);
    }
    QWidget* child = children_[i];
    if (isRow(child)) {
      cardLayout->addWidget(child);
    } else {
      // Free controls line up with the rows.
      auto* margin = new QWidget(card_);
      auto* inner = new QVBoxLayout(margin);
      inner->setContentsMargins(16, 12, 16, 12);
      inner->addWidget(child);
      cardLayout->addWidget(margin);
    }
  }
  column->addWidget(card_);
  if (!description.isEmpty()) {
    footnote_ = new AppText(description, AppTextRole::Muted, this);
    footnote_->setObjectName(QStringLiteral("settings-section-footnote"));
    footnote_->setWordWrap(true);
    footnote_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(footnote_);
  }
  // This is only a first guess, as the section usually has no enclosing scope yet. event() repeats
  // it later.
  refreshHeader();
}

// Tells whether the title should show by the scope rules, even while the window itself is not on
// screen. A section without a title gives false.
bool SettingsSection::headerShown() const {
  return header_ && !SettingsHeaderScope::hiddenOf(this);
}

void SettingsSection::refreshHeader() {
  if (header_) header_->setVisible(headerShown());
}

void SettingsSection::applyTheme(const AppTheme& theme) {
  // The casts hold because the constructor creates the card and the dividers as exactly these
  // types.
  static_cast<SettingsCardFrame*>(card_)->setLook(theme.colors.card, theme.colors.border,
                                                  theme.cardRadius);
  for (QFrame* d : dividers_) static_cast<SettingsDividerLine*>(d)->setColor(theme.colors.border);
  if (header_)
    header_->setColorOverride([](const AppTheme& t) { return t.colors.mutedForeground; });
}

bool SettingsSection::event(QEvent* e) {
  // ParentChange only reports a new direct parent. Show also covers a scope that was added further
  // up in the meantime.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) refreshHeader();
  if (e->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QWidget::event(e);
}

// --- menu row ----------------------------------------------------------------------------------

SettingsMenuRow::SettingsMenuRow(const QString& label, QList<SettingsMenuItem> items,
                                 std::optional<QString> value, const QString& description,
                                 QWidget* parent)
    : QWidget(parent),
      label_(label),
      description_(description),
      items_(std::move(items)),
      value_(std::move(value)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // Unnamed: the row inside is the one accessible control of that name.
  compact_ = isCompactSettings(this);
  // Builds the form for the compactness known so far. followCompactness() replaces it if the final
  // window turns out differently.
  rebuild();
}

// Replaces the inner row, and in the wide form the menu, with new ones for the current form.
// Pointers taken earlier from row() or menu() are out of date afterwards.
void SettingsMenuRow::rebuild() {
  if (row_) {
    retireWidget(row_);
  }
  if (menu_) menu_->deleteLater();
  menu_ = nullptr;
  // The anchor belonged to the old row. Clearing it and the menu keeps toggleMenu() from using
  // either after a change to the compact form.
  anchor_ = nullptr;
  SettingsRow::Options o;
  o.description = description_;
  if (compact_) {
    if (value_) o.trailing = new AppText(*value_, AppTextRole::Muted);
    o.chevron = true;
    // The sheet's actions are put together on each tap from items_. The sheet then runs as a
    // detached task, and the tap does not wait for it.
    o.onTap = [this] {
      QList<SettingsSheetAction> actions;
      for (const SettingsMenuItem& item : items_)
        actions << SettingsSheetAction{item.label, item.callback, false, item.selected};
      detach(showSettingsActionSheet(this, actions, label_), QStringLiteral("settings menu"));
    };
  } else {
    auto* anchor = new QWidget;
    anchor->setObjectName(QStringLiteral("settings-menu-anchor"));
    auto* line = new QHBoxLayout(anchor);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    // The test is for a value being present, not for its text: an empty string still builds the
    // value label and its arrow, and only a missing value gives the selector icon.
    if (value_) {
      auto* text = new ElidedText(*value_, AppTextRole::P, anchor);
      text->setObjectName(QStringLiteral("settings-menu-value"));
      text->setColorOverride([](const AppTheme& t) { return t.colors.primary; });
      text->setWordWrap(false);
      // Without a minimum width the text can shrink and be elided when the row caps its trailing
      // control.
      text->setMinimumWidth(0);
      line->addWidget(text, 1);
      auto* indicator = new IconView(AppIcon(kChevronDown), 14, anchor);
      indicator->setObjectName(QStringLiteral("settings-menu-indicator"));
      indicator->setColor(AppTheme::of(this).colors.primary);
      line->addWidget(indicator);
    } else {
      auto* selector = new IconView(AppIcon(kSelector), 16, anchor);
      selector->setObjectName(QStringLiteral("settings-menu-selector"));
      selector->setColor(AppTheme::of(this).colors.mutedForeground);
      line->addWidget(selector);
    }
    anchor_ = anchor;
    o.trailing = anchor;
    o.onTap = [this] { toggleMenu(); };
    // The menu is a child of this widget and not of the inner row, so replacing the row does not
    // delete it and rebuild() has to.
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("settings-menu"));
    for (const SettingsMenuItem& item : items_) {
      QAction* action = menu_->addAction(item.label);
      action->setCheckable(true);
      action->setChecked(item.selected);
      // The connection keeps its own copy of the callback and does not refer back to the item in
      // the list.
      auto callback = item.callback;
      connect(action, &QAction::triggered, this, [callback] {
        if (callback) callback();
      });
    }
    connect(menu_, &QMenu::aboutToShow, this, &SettingsMenuRow::focusMenu);
  }
  row_ = new SettingsRow(label_, std::move(o), this);
  // The inner row takes over this widget's object name. During construction that name is still
  // empty, so the default is used until a rebuild.
  row_->setObjectName(objectName().isEmpty() ? QStringLiteral("settings-menu-row") : objectName());
  // The current choice, read after the row's name.
  if (value_) row_->setAccessibleDescription(*value_);
  layout_->addWidget(row_);
  built_ = true;
}

bool SettingsMenuRow::event(QEvent* e) {
  if (e->type() == QEvent::Polish || e->type() == QEvent::Show) colorIcons();
  return QWidget::event(e);
}

void SettingsMenuRow::colorIcons() {
  // The icons take the theme of the window the row sits in.
  const AppTheme& theme = AppTheme::of(this);
  if (auto* i = findChild<IconView*>(QStringLiteral("settings-menu-indicator")))
    i->setColor(theme.colors.primary);
  if (auto* i = findChild<IconView*>(QStringLiteral("settings-menu-selector")))
    i->setColor(theme.colors.mutedForeground);
}

// A second call closes an open menu. In the compact form there is no menu and nothing happens.
void SettingsMenuRow::toggleMenu() {
  if (!menu_) return;
  if (menu_->isVisible()) {
    menu_->hide();
    return;
  }
  // The menu opens with its corner at the lower left of the anchor, or from the middle of the
  // widget's bottom edge when there is no anchor.
  const QPoint at = anchor_ ? anchor_->mapToGlobal(QPoint(0, anchor_->height()))
                            : mapToGlobal(QPoint(width() / 2, height()));
  menu_->popup(at);
}

void SettingsMenuRow::focusMenu() {
  // On television the first entry takes focus once the menu is on screen.
  if (!AppExperience::isTelevision(this)) return;
  QPointer<QMenu> menu(menu_);
  // aboutToShow comes before the menu is visible, so the selection waits for the next pass of the
  // event loop. A rebuild may delete the menu in between, which the QPointer notices.
  QTimer::singleShot(0, this, [menu] {
    if (menu && menu->isVisible() && !menu->actions().isEmpty())
      menu->setActiveAction(menu->actions().front());
  });
}

// Rebuilds only when the form really changes, so an ordinary resize keeps the row and an open
// menu. compact_ is set first because rebuild() reads it, and because a resize caused by the new
// row then finds nothing left to do.
void SettingsMenuRow::followCompactness() {
  const bool compact = isCompactSettings(this);
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  }
}

void SettingsMenuRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  followCompactness();
}

void SettingsMenuRow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The row may have come into another window since it was built, and that need not bring a resize
  // of its own.
  followCompactness();
}

}  // namespace cdl
