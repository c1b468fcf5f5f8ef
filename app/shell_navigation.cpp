/*
 * Chooses the shape of the shell's navigation and draws it. The side bar, the floating bottom bar
 * and the television bar each build the same four items through makeItems. A click only reports an
 * index to the bar's SelectFn; the selected mark moves when the owner calls setSelectedIndex, so
 * the bars never decide the selection themselves. Items are made in enum order, so an index, a
 * slot in items_ and an AppDestination value all agree, and reordering the enum reorders the bars.
 */
#include "app/shell_navigation.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "l10n/app_localizations.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

QString destinationName(AppDestination destination) {
  switch (destination) {
    case AppDestination::home:
      return QStringLiteral("home");
    case AppDestination::sources:
      return QStringLiteral("sources");
    case AppDestination::plugins:
      return QStringLiteral("plugins");
    case AppDestination::settings:
      return QStringLiteral("settings");
  }
  return {};
}

QString destinationLabel(AppDestination destination, const QWidget* context) {
  const AppLocalizations& t = AppLocalizations::of(context);
  switch (destination) {
    case AppDestination::home:
      return t.destinationHome();
    case AppDestination::sources:
      return t.destinationSources();
    case AppDestination::plugins:
      // Users see this destination as Ask; its key in destinationName stays `plugins`, and object
      // names are built from that key, not from this label.
      return t.destinationAsk();
    case AppDestination::settings:
      return t.destinationSettings();
  }
  return {};
}

AppIcon destinationIcon(AppDestination destination) {
  switch (destination) {
    case AppDestination::home:
      return AppIcon::House;
    case AppDestination::sources:
      return AppIcon::FolderOpen;
    case AppDestination::plugins:
      return AppIcon::MessageCircle;
    case AppDestination::settings:
      return AppIcon::Settings;
  }
  return AppIcon::Info;
}

ShellLayout chooseShellLayout(double availableWidth, double textScale, bool television) {
  if (television) return ShellLayout::TopBar;
  // Larger text makes the window count as narrower: 1000 wide at scale 1.5 gives w = 666.7 and the
  // collapsed side bar, while at scale 1 it gets the full one. Scales below 1 count as 1, so small
  // text does not earn a wider layout.
  const double t = std::clamp(textScale, 1.0, 2.0);
  const double w = availableWidth / t;
  if (w >= 840) return ShellLayout::SideBar;
  if (w >= 600) return ShellLayout::SideBarCollapsed;
  return ShellLayout::BottomBar;
}

double shellTextScale() { return AppTextScale::scale(16) / 16.0; }

// --- accessibility -----------------------------------------------------------------------------

namespace {

// A destination is a tab of its bar: selectable, marked selected while chosen, never a check box.
class NavigationItemAccessible : public QAccessibleWidget {
 public:
  explicit NavigationItemAccessible(NavigationItem* item)
      : QAccessibleWidget(item, QAccessible::PageTab) {}
  NavigationItem* item() const { return static_cast<NavigationItem*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return item()->accessibleName();
    return QAccessibleWidget::text(t);
  }
  // The selection lives in the button's checked flag, which would read as a tick box; it is
  // cleared here and reported as `selected` instead.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = false;
    s.checked = false;
    s.selectable = true;
    s.selected = item()->selected();
    return s;
  }
  QStringList actionNames() const override {
    return item()->isEnabled() ? QStringList{pressAction()} : QStringList{};
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && item()->isEnabled()) item()->click();
  }
};

// Qt calls the factory with an object's class names, from its own class up through its bases, so
// the keys must equal the qualified Q_OBJECT names, and a match is what makes the static_cast
// valid. A null result leaves the object to other factories.
QAccessibleInterface* navigationAccessibility(const QString& key, QObject* object) {
  if (key == QLatin1String("cdl::NavigationItem"))
    return new NavigationItemAccessible(static_cast<NavigationItem*>(object));
  if (key == QLatin1String("cdl::AppSidebar") || key == QLatin1String("cdl::AppBottomBar") ||
      key == QLatin1String("cdl::TvNavigation"))
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::PageTabList);
  return nullptr;
}

void installNavigationAccessibility() {
  // A function-local static runs its initialiser once, so the factory is installed with the first
  // item and not again for later ones.
  static const bool installed = [] {
    QAccessible::installFactory(navigationAccessibility);
    return true;
  }();
  (void)installed;
}

// Tells assistive technology that the selected tab changed.
void announceSelection(NavigationItem* item) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  // The flag says which part of the state changed, not its new value; a listener reads that from
  // NavigationItemAccessible::state(). The same event therefore serves selecting and deselecting.
  changed.selected = true;
  QAccessibleStateChangeEvent event(item, changed);
  QAccessible::updateAccessibility(&event);
}

}  // namespace

// --- NavigationItem --------------------------------------------------------------------------

NavigationItem::NavigationItem(AppDestination destination, Style style, QWidget* parent)
    : QAbstractButton(parent), destination_(destination), style_(style) {
  installNavigationAccessibility();
  setCheckable(true);
  // Exclusivity comes from selectItems. Qt's own would refuse to untick the checked button, and
  // the flip back in makeItems would then leave the clicked item selected.
  setAutoExclusive(false);
  setCursor(Qt::PointingHandCursor);
  const QString prefix = style == Style::Tv ? QStringLiteral("tv-nav-") : QStringLiteral("nav-");
  setObjectName(prefix + destinationName(destination));
  // Reached by moving focus (a click leaves focus where it was; television items never take it
  // on their own).
  setFocusPolicy(Qt::TabFocus);
  relabel();
}

// Runs at construction, on a language change and on a style change. The tooltip is set only where
// the label is not drawn, and the geometry update is needed because the television size hint
// depends on the text width.
void NavigationItem::relabel() {
  const QString label = destinationLabel(destination_, this);
  setText(label);
  setAccessibleName(label);
  setToolTip(style_ == Style::SideCollapsed ? label : QString());
  updateGeometry();
  update();
}

void NavigationItem::setSelected(bool selected) {
  // The old state is read before setChecked so that only a real change is announced; selectItems
  // calls this on every item, changed or not.
  const bool was = isChecked();
  setChecked(selected);
  if (was != selected) announceSelection(this);
  update();
}

void NavigationItem::applyTheme(const AppTheme& theme) {
  theme_ = theme;
  themed_ = true;
  update();
}

bool NavigationItem::event(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) relabel();
  // Qt sends Polish before the widget is first shown, so the item takes its theme then even if
  // nobody has called applyTheme.
  if (event->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QAbstractButton::event(event);
}

QSize NavigationItem::sizeHint() const {
  switch (style_) {
    case Style::Side:
    case Style::SideCollapsed:
      return {64, 48};
    case Style::Bottom:
      return {64, 48};
    case Style::Tv: {
      QFont font = this->font();
      font.setPixelSize(18);
      // The sum mirrors the television branch of paintEvent: 16 margin, 22 icon, 8 gap, the text
      // at 18 pixels, 16 margin. A label 60 wide gives 138 - 16 = 122. Change both places
      // together, because that branch does not elide its text.
      return {QFontMetrics(font).horizontalAdvance(text()) + 22 + 8 + 32, 52};
    }
  }
  return {64, 48};
}

namespace {

// Moves each channel the fraction t of the way from a to b: 0.2 towards 1.0 at t = 0.14 gives
// 0.312. Alpha is not carried over; the result is opaque.
QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                          float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

}  // namespace

// The palettes give the accent the card's own colour, so the side bar's accent is lifted
// towards its foreground to stand out from the bar.
QColor NavigationItem::selectedFill(const AppColorScheme& c) {
  return mix(c.accent, c.accentForeground, 0.14);
}

QColor NavigationItem::hoverFill(const AppColorScheme& c) {
  return mix(c.accent, c.accentForeground, 0.06);
}

void NavigationItem::paintEvent(QPaintEvent*) {
  const AppTheme& theme = themed_ ? theme_ : AppTheme::of(this);
  const AppColorScheme& c = theme.colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool on = isChecked();
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QFont font = theme.p.font();
  switch (style_) {
    case Style::Side:
    case Style::SideCollapsed: {
      const QColor fg = on ? c.accentForeground : c.mutedForeground;
      if (on || underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(on ? selectedFill(c) : hoverFill(c));
        p.drawRoundedRect(box, theme.radius, theme.radius);
      }
      if (hasFocus()) {
        p.setPen(QPen(c.ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), theme.radius, theme.radius);
      }
      if (style_ == Style::SideCollapsed) {
        paintAppIcon(p, destinationIcon(destination_),
                     QRectF((width() - 20) / 2.0, (height() - 20) / 2.0, 20, 20), fg);
      } else {
        paintAppIcon(p, destinationIcon(destination_), QRectF(14, (height() - 20) / 2.0, 20, 20),
                     fg);
        font.setWeight(on ? QFont::DemiBold : QFont::Medium);
        p.setFont(font);
        p.setPen(on ? c.accentForeground : c.foreground);
        // The text starts at 46, after the 14 margin, the 20 icon and a gap of 12; taking 52 from
        // the width leaves 6 free at the right edge.
        p.drawText(QRectF(46, 0, width() - 52, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width() - 52));
      }
      break;
    }
    case Style::Bottom: {
      const QColor fg = on ? c.primary : c.mutedForeground;
      if (on) {
        QColor pill = c.primary;
        pill.setAlphaF(0.16);
        p.setPen(Qt::NoPen);
        p.setBrush(pill);
        p.drawRoundedRect(box.adjusted(4, 4, -4, -4), (height() - 8) / 2.0, (height() - 8) / 2.0);
      }
      const double s = AppTextScale::scale(12);
      // Icon, gap and one line of text are centred as a block. With 12-pixel text the stack is 24
      // + 2 + 15.6 = 41.6, so in an item 50 high it starts at 4.2.
      const double stack = 24 + 2 + s * 1.3;
      const double top = (height() - stack) / 2.0;
      paintAppIcon(p, destinationIcon(destination_), QRectF((width() - 24) / 2.0, top, 24, 24), fg);
      font.setPixelSize(int(s));
      font.setWeight(QFont::DemiBold);
      p.setFont(font);
      p.setPen(fg);
      const QFontMetrics fm(font);
      p.drawText(QRectF(2, top + 26, width() - 4, s * 1.3), Qt::AlignHCenter | Qt::AlignTop,
                 fm.elidedText(text(), Qt::ElideRight, width() - 4));
      break;
    }
    case Style::Tv: {
      const bool focused = hasFocus();
      if (on || focused) {
        // Focus and selection show separately: the ring marks focus, the primary fill marks the
        // selected item, and an item that is focused but not selected gets the secondary fill.
        p.setPen(focused ? QPen(c.ring, 2) : Qt::NoPen);
        p.setBrush(on ? c.primary : c.secondary);
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), height() / 2.0 - 1, height() / 2.0 - 1);
      }
      const QColor fg = on ? c.primaryForeground : c.foreground;
      paintAppIcon(p, destinationIcon(destination_), QRectF(16, (height() - 22) / 2.0, 22, 22), fg);
      font.setPixelSize(18);
      font.setWeight(QFont::Medium);
      p.setFont(font);
      p.setPen(fg);
      p.drawText(QRectF(46, 0, width() - 46, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
      break;
    }
  }
}

// --- bars --------------------------------------------------------------------------------------

namespace {

std::array<NavigationItem*, 4> makeItems(QWidget* parent, NavigationItem::Style style,
                                         int selectedIndex, const SelectFn& onSelect) {
  std::array<NavigationItem*, 4> items{};
  for (int i = 0; i < kDestinationCount; ++i) {
    auto* item = new NavigationItem(AppDestination(i), style, parent);
    item->setSelected(i == selectedIndex);
    // Qt has already toggled the checkable button when `clicked` fires, which is why the handler
    // flips it back before reporting the index. The bar is the connection's context, so the
    // handler goes away with it.
    QObject::connect(item, &QAbstractButton::clicked, parent, [onSelect, i, item] {
      // A click must not untick the selected item: selection follows the shell.
      item->setChecked(!item->isChecked());
      if (onSelect) onSelect(i);
    });
    items[i] = item;
  }
  return items;
}

void selectItems(const std::array<NavigationItem*, 4>& items, int index) {
  for (int i = 0; i < kDestinationCount; ++i) items[i]->setSelected(i == index);
}

}  // namespace

// Starting collapsed_ at the opposite of the argument keeps the setCollapsed call at the end from
// returning early, so width, mark text and item styles get their first values there. That call
// must come after mark_ and items_ are filled, since it uses both.
AppSidebar::AppSidebar(int selectedIndex, SelectFn onSelect, bool collapsed, QWidget* parent)
    : QWidget(parent), collapsed_(!collapsed) {
  setObjectName(QStringLiteral("app-sidebar"));
  setAccessibleName(QStringLiteral("Cinderlux"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 20, 12, 16);
  column->setSpacing(4);
  mark_ = new AppText(QString(), AppTextRole::H4, this);
  mark_->setAlignment(Qt::AlignCenter);
  column->addWidget(mark_);
  column->addSpacing(16);
  items_ = makeItems(this, NavigationItem::Style::Side, selectedIndex, onSelect);
  for (NavigationItem* item : items_) {
    item->setFixedHeight(48);
    item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(item);
  }
  column->addStretch(1);
  setCollapsed(collapsed);
}

void AppSidebar::setSelectedIndex(int index) { selectItems(items_, index); }

void AppSidebar::setCollapsed(bool collapsed) {
  if (collapsed == collapsed_) return;
  collapsed_ = collapsed;
  setFixedWidth(collapsed ? 80 : 208);
  mark_->setText(collapsed ? QStringLiteral("CDL") : QStringLiteral("Cinderlux"));
  for (NavigationItem* item : items_)
    item->setStyle(collapsed ? NavigationItem::Style::SideCollapsed : NavigationItem::Style::Side);
  update();
}

void AppSidebar::applyTheme(const AppTheme& theme) {
  card_ = theme.colors.card;
  border_ = theme.colors.border;
  update();
}

void AppSidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const AppTheme& theme = AppTheme::of(this);
  p.fillRect(rect(), theme.colors.card);
  p.fillRect(QRect(width() - 1, 0, 1, height()), theme.colors.border);
}

AppBottomBar::AppBottomBar(int selectedIndex, SelectFn onSelect, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("app-bottom-bar"));
  setAccessibleName(QStringLiteral("Cinderlux"));
  // The pill does not fill its rectangle, so no opaque background may be painted behind its
  // rounded ends.
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->setSpacing(0);
  items_ = makeItems(this, NavigationItem::Style::Bottom, selectedIndex, onSelect);
  for (NavigationItem* item : items_) {
    item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    row->addWidget(item, 1);
  }
}

void AppBottomBar::setSelectedIndex(int index) { selectItems(items_, index); }

// Grows 1.4 pixels for each extra pixel of label size and drops the fraction: a scaled size of 12
// gives 62, and 18 gives 70.4, so 70.
int AppBottomBar::barHeight() { return int(62 + 1.4 * (AppTextScale::scale(12) - 12)); }

QRect AppBottomBar::placement(const QSize& host) {
  const int h = barHeight();
  // For a 400 by 800 host and a bar 62 high this is x 21, y 726, width 358. A host narrower than
  // 42 gets width 0, not a negative one.
  return {21, host.height() - 12 - h, std::max(0, host.width() - 42), h};
}

void AppBottomBar::applyTheme(const AppTheme& theme) {
  card_ = theme.colors.card;
  border_ = theme.colors.border;
  update();
}

void AppBottomBar::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The pill is set in from the widget's edges, with 4 left below it, so that the shadow, shifted
  // down by up to 3, is not cut off.
  const QRectF box = QRectF(rect()).adjusted(2, 1, -2, -4);
  const double radius = box.height() / 2.0;
  // The soft shadow under the pill.
  for (int i = 3; i >= 1; --i) {
    // The passes go from the darkest and highest to the faintest and lowest: alpha 42, 28 and 14
    // at offsets 1, 2 and 3.
    QColor shadow(0, 0, 0, 14 * i);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawRoundedRect(box.translated(0, 4 - i), radius, radius);
  }
  QLinearGradient fill(box.topLeft(), box.bottomLeft());
  QColor top = theme.colors.card, bottom = theme.colors.card;
  top.setAlphaF(0.92);
  bottom.setAlphaF(0.82);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  p.setBrush(fill);
  p.setPen(QPen(theme.colors.border, 1));
  p.drawRoundedRect(box, radius, radius);
}

TvNavigation::TvNavigation(int selectedIndex, SelectFn onSelect, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("tv-navigation"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(48, 24, 48, 8);
  row->setSpacing(12);
  name_ = new AppText(QStringLiteral("Cinderlux"), AppTextRole::H3, this);
  row->addWidget(name_);
  row->addStretch(1);
  // Focus moves on the next event-loop turn, after whatever onSelect does at once; a click alone
  // would not move it, because items take focus by tab only. The timer dies with the bar, and
  // items_ is read when it fires, long after the constructor has filled it.
  SelectFn select = [this, onSelect](int index) {
    if (onSelect) onSelect(index);
    QPointer<TvNavigation> self(this);
    QTimer::singleShot(0, this, [self, index] {
      if (self) self->items_[index]->setFocus(Qt::OtherFocusReason);
    });
  };
  items_ = makeItems(this, NavigationItem::Style::Tv, selectedIndex, select);
  for (NavigationItem* item : items_) row->addWidget(item);
}

void TvNavigation::setSelectedIndex(int index) { selectItems(items_, index); }

void TvNavigation::applyTheme(const AppTheme& theme) {
  QFont font = theme.h3.font();
  font.setPixelSize(24);
  font.setBold(true);
  name_->setFont(font);
}

}  // namespace cdl
