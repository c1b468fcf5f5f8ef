/*
 * Gives the player's controls their colours, fonts and accessible roles. Colours that depend on
 * the theme and text fonts go through theme(), which builds one dark theme per locale name and
 * keeps it for later calls; the other colours are constants. For accessibility,
 * setPlayerAccessibleRole() stores the role as a dynamic property on the widget, and a factory
 * registered with Qt reads it back when an interface is asked for.
 */
#include "features/player/widgets/player_style.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <map>

#include "l10n/app_localizations.h"
#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl::player {

namespace {

const char kPlayerRoleProperty[] = "cdlPlayerAccessibleRole";

// A widget of the kit under its role; a button adds its selected state and the press action.
class PlayerKitAccessible : public QAccessibleWidget {
 public:
  PlayerKitAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (auto* button = qobject_cast<QAbstractButton*>(widget())) {
      s.checkable = button->isCheckable();
      s.checked = button->isChecked();
      s.pressed = button->isDown();
    }
    return s;
  }
  QStringList actionNames() const override {
    if (qobject_cast<QAbstractButton*>(widget()) && widget()->isEnabled()) return {pressAction()};
    return QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    auto* button = qobject_cast<QAbstractButton*>(widget());
    if (button && name == pressAction()) {
      // A press on a disabled button ends here without a click and is not passed to the base
      // class.
      if (button->isEnabled()) button->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

// Returning nullptr lets Qt go on to its other factories, so widgets without the role property
// keep their usual interface. The role is read once, when the interface is created.
QAccessibleInterface* playerKitAccessibility(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  const QVariant role = widget->property(kPlayerRoleProperty);
  if (!role.isValid()) return nullptr;
  return new PlayerKitAccessible(widget, QAccessible::Role(role.toInt()));
}

}  // namespace

QColor PlayerStyle::accent(const QWidget* context) { return theme(context).colors.primary; }
QColor PlayerStyle::text() { return QColor(250, 250, 250); }
QColor PlayerStyle::mutedText() { return QColor(181, 181, 190); }
QColor PlayerStyle::background() { return QColor(9, 9, 11); }
QColor PlayerStyle::amber() { return QColor(242, 184, 75); }
QColor PlayerStyle::glassFill() { return QColor(20, 20, 24, 224); }
QColor PlayerStyle::glassBorder() { return QColor(255, 255, 255, 31); }

// Lightness is the mean of the largest and smallest channel, so the fallback red gives (248 + 113)
// / 2 / 255, about 0.71, well above the 0.5 limit.
QColor PlayerStyle::error(const QWidget* context) {
  const QColor destructive = theme(context).colors.destructive;
  // The dark theme's destructive fill is too dark for text on the near-black page.
  return destructive.lightnessF() >= 0.5 ? destructive : QColor(248, 113, 113);
}

const AppTheme& PlayerStyle::theme(const QWidget* context) {
  // A map keeps references valid as languages are added.
  static std::map<QString, AppTheme> themes;
  const QString locale = AppLocalizations::of(context).localeName();
  auto it = themes.find(locale);
  if (it == themes.end())
    it = themes.emplace(locale, AppTheme::dark().withLocaleFonts(locale)).first;
  return it->second;
}

QFont PlayerStyle::font(const QWidget* context, qreal pixelSize, QFont::Weight weight,
                        bool tabular) {
  QFont font;
  font.setFamilies(theme(context).fontFamilies);
  // Qt rejects pixel sizes of zero or less, so a size such as 0.4, which rounds to 0, becomes 1.
  font.setPixelSize(qMax(1, qRound(pixelSize)));
  font.setWeight(weight);
  // The theme's text faces draw figures at one width already.
  (void)tabular;
  return font;
}

QFont PlayerStyle::iconFont(int pixelSize) { return appIconFont(pixelSize); }

void setPlayerAccessibleRole(QWidget* widget, QAccessible::Role role) {
  // The static initialiser runs once, so the factory is registered a single time however many
  // widgets are given a role.
  static const bool installed = [] {
    QAccessible::installFactory(playerKitAccessibility);
    return true;
  }();
  (void)installed;
  widget->setProperty(kPlayerRoleProperty, int(role));
}

}  // namespace cdl::player
