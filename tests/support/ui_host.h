#pragma once

// A window for screen tests: a theme provider with a root navigator and a toaster, a memory
// appearance store, and helpers to click, find toasts and save screenshots. Header only: it is
// used by the test programs of ui and above.

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "core/l10n/text_language.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "tests/support/test_support.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/theme/app_background.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/stock_widget_style.h"
#include "ui/tokens/app_motion.h"

namespace cdl::test {

// Animations off for a scope, as the platform's request does: every transition jumps to its end.
class AnimationsOff {
 public:
  AnimationsOff() : previous_(AppMotion::animationsDisabled()) {
    AppMotion::setAnimationsDisabled(true);
  }
  ~AnimationsOff() { AppMotion::setAnimationsDisabled(previous_); }
  AnimationsOff(const AnimationsOff&) = delete;
  AnimationsOff& operator=(const AnimationsOff&) = delete;

 private:
  bool previous_;
};

class UiHost : public QWidget, public ThemeProvider {
 public:
  explicit UiHost(Brightness brightness = Brightness::Dark, const QString& locale = "en")
      : theme_(AppTheme::build(brightness).withLocaleFonts(locale)) {
    setObjectName(QStringLiteral("ui-host"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    background_ = new AppBackground(this, BackgroundDecoration{});
    layout->addWidget(background_);
    auto* inner = new QVBoxLayout(background_);
    inner->setContentsMargins(0, 0, 0, 0);
    navigator_ = new AppNavigator;
    inner->addWidget(navigator_);
    toaster_ = new Toaster(this);
    // Stock widgets (line edits, combo boxes) take the shell's palette, as in the program.
    setPalette(StockWidgetStyle::palette(theme_));
    resize(800, 700);
  }
  const AppTheme& providedTheme() const override { return theme_; }
  AppNavigator* navigator() const { return navigator_; }
  Toaster* toaster() const { return toaster_; }
  QString toast() const { return toaster_->current() ? toaster_->current()->message() : QString(); }
  // A language switch as the root view makes it, with the fonts of the new language.
  void switchLanguage(const QString& name);
  void showPage(QWidget* page) {
    navigator_->push(page);
    show();
    broadcastTheme(this);
    QApplication::processEvents();
  }

 private:
  AppTheme theme_;
  AppBackground* background_;
  AppNavigator* navigator_;
  Toaster* toaster_;
};

// The process-wide language for one test ("en", "zh_Hans", "zh_Hant"): the screens' texts and,
// as the program sets both together, the texts raised below them (stored errors, workers).
inline void setProcessLanguage(const QString& name) {
  AppLocale locale{"en", {}, {}};
  TextLanguage language = TextLanguage::English;
  if (name == QLatin1String("zh_Hant")) {
    locale = {"zh", "Hant", {}};
    language = TextLanguage::TraditionalChinese;
  }
  if (name == QLatin1String("zh_Hans")) {
    locale = {"zh", "Hans", {}};
    language = TextLanguage::SimplifiedChinese;
  }
  setL10n(lookupAppLocalizations(locale));
  setTextLanguage(language);
}

class ScopedLocale {
 public:
  explicit ScopedLocale(const QString& name)
      : previous_(&l10n()), previousLanguage_(currentTextLanguage()) {
    setProcessLanguage(name);
  }
  ~ScopedLocale() {
    setL10n(*previous_);
    setTextLanguage(previousLanguage_);
  }

 private:
  const AppLocalizations* previous_;
  TextLanguage previousLanguage_;
};

// The four looks a screen is pictured in, English and Traditional Chinese, light and dark: calls
// `shoot` in each language with its name, the brightness, whether it is Chinese and the pictures'
// suffix.
inline void forEachLook(const std::function<void(const QString& locale, Brightness, bool chinese,
                                                 const QString& suffix)>& shoot) {
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      ScopedLocale language(QString::fromLatin1(locale));
      shoot(QString::fromLatin1(locale), brightness,
            QLatin1String(locale) == QLatin1String("zh_Hant"),
            QStringLiteral("%1-%2").arg(QLatin1String(locale),
                                        brightness == Brightness::Light ? "light" : "dark"));
    }
  }
}

// Switches the language as the root view does: the new texts first, then a LanguageChange to
// every widget under root, open pages and the pages beneath them alike. Keep a ScopedLocale
// around the test to restore the language after.
inline void switchLanguage(QWidget* root, const QString& name) {
  setProcessLanguage(name);
  QList<QPointer<QWidget>> tree{root};
  for (QWidget* w : root->findChildren<QWidget*>()) tree << w;
  QEvent change(QEvent::LanguageChange);
  for (const QPointer<QWidget>& w : tree)
    if (w) QCoreApplication::sendEvent(w, &change);
  QApplication::processEvents();
}

inline void UiHost::switchLanguage(const QString& name) {
  theme_ = theme_.withLocaleFonts(name);
  broadcastTheme(this);
  cdl::test::switchLanguage(this, name);
}

inline QString artifactsDir() {
  QString dir = qEnvironmentVariable("CDL_TEST_ARTIFACTS");
  if (dir.isEmpty()) dir = QStringLiteral(CDL_BINARY_DIR "/test-artifacts");
  QDir().mkpath(dir);
  return dir;
}

// The colour shown at a point of a widget in its window's rendering.
inline QColor shownColor(QWidget* window, const QWidget* w, QPoint local) {
  QApplication::processEvents();
  const QImage shot = window->grab().toImage();
  return QColor(shot.pixel(w->mapTo(window, local)));
}

// Saves the widget's rendering as <artifacts>/<name>.png; false when nothing was written.
inline bool screenshot(QWidget* w, const QString& name) {
  QApplication::processEvents();
  return w->grab().save(artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

template <typename T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

// The settings form dialog over root's window once it is shown, or null after the wait.
inline QWidget* shownFormDialog(QWidget* root) {
  QWidget* found = nullptr;
  waitUntil([&] {
    found = root->findChild<QWidget*>(QStringLiteral("settings-form-dialog"));
    return found && found->isVisible();
  });
  return found && found->isVisible() ? found : nullptr;
}

// A left click in the middle of a widget, as a person does it.
inline void click(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  QApplication::processEvents();
}

// Every shown control under root that takes the keyboard focus but lacks an object name, an
// accessible name or a role of its own (a bare client area), one line each: what a screen
// reader user or a test could not find.
inline QStringList controlsWithoutNames(QWidget* root) {
  QStringList missing;
  const QList<QWidget*> all = root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    if (!w->isVisibleTo(root) || !w->isEnabled() || w->focusPolicy() == Qt::NoFocus) continue;
    // A scroll area's frame is not a control; what scrolls inside it is checked on its own.
    if (w->inherits("QAbstractScrollArea")) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    QStringList lacks;
    if (w->objectName().isEmpty()) lacks << QStringLiteral("object name");
    if (!a || a->text(QAccessible::Name).trimmed().isEmpty()) lacks << QStringLiteral("name");
    if (!a || a->role() == QAccessible::NoRole || a->role() == QAccessible::Client)
      lacks << QStringLiteral("role");
    if (lacks.isEmpty()) continue;
    QString path;
    for (QWidget* p = w; p && p != root; p = p->parentWidget()) {
      const QString step = p->objectName().isEmpty()
                               ? QString::fromLatin1(p->metaObject()->className())
                               : p->objectName();
      path = path.isEmpty() ? step : step + QLatin1Char('>') + path;
    }
    missing << path + QStringLiteral(" lacks ") + lacks.join(QStringLiteral(", "));
  }
  return missing;
}

}  // namespace cdl::test
