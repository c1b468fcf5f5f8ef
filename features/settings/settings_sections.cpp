/*
 * Builds the sections behind the settings entries and ties them to the appearance controller in
 * both directions. Appearance, playback and developer sections create their whole content from the
 * controller's current values, send a person's choice back to it, and are rebuilt once its change
 * signal has been handled. The two subtitle rows keep their drop-down and refill or reselect it
 * instead, and the About section stays as built while some of its texts follow the language.
 * Callers go through the make functions, since the constructors of the rebuilt sections leave them
 * empty.
 */
#include "features/settings/settings_sections.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QKeyEvent>
#include <QPainter>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "data/storage/app_directories.h"
#include "features/settings/app_theme_controller.h"
#include "features/settings/app_update_widgets.h"
#include "features/settings/server_environment_settings.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"

namespace cdl {

namespace {

constexpr char32_t kSubtitlesIcon = 58276;

// One clock for all About sections, kept as a function static so that it is created on first use
// and can be replaced through the reference.
AboutSection::Clock& aboutClock() {
  static AboutSection::Clock clock = [] { return QDateTime::currentDateTime(); };
  return clock;
}

// A tap target over the version text that also catches taps on its empty area; a button to the
// keyboard (Space or Enter) and to accessibility.
class TapTarget : public QAbstractButton {
 public:
  TapTarget(QWidget* child, std::function<void()> onTap) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(child);
    // Clicks on the text would otherwise go to the child and not reach the button.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumSize(48, 32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Mouse, Space and Enter all end in clicked, so a tap is counted in one place however it was
    // made.
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
  }
  // Keeps the target at 48 by 32 or more even when the version text is short.
  QSize sizeHint() const override { return layout()->sizeHint().expandedTo(minimumSize()); }

 protected:
  // Draws nothing but the focus ring. The child paints the version itself, and the text set on the
  // button is not painted.
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = AppTheme::of(this);
    p.setPen(QPen(theme.colors.ring, 2));
    // A 2 pixel pen covers 1 pixel on each side of its path, so the path is moved in by 1 to keep
    // the ring inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), theme.radius, theme.radius);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // A held key repeats quickly, and counting each repeat would reach the eight taps that
      // unlock the developer entry with one long press.
      if (!event->isAutoRepeat()) click();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
};

QComboBox* dropDown(const QString& name, const QString& label) {
  auto* combo = new QComboBox;
  combo->setObjectName(name);
  combo->setAccessibleName(label);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return combo;
}

}  // namespace

// --- controller sections -----------------------------------------------------------------------

ControllerSection::ControllerSection(AppThemeController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  // The content is not built here: build() belongs to the subclass, and a virtual call from this
  // constructor would not reach it. make() calls rebuild() once the object is complete.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (controller_) {
    // Rebuilt after the change's own handlers have run (a menu may be closing).
    connect(controller_, &AppThemeController::changed, this, [this] {
      // Several changes in one turn of the event loop lead to one rebuild, which reads the final
      // values.
      if (pending_) return;
      pending_ = true;
      // With the section as its context the timer is dropped if the section is destroyed first.
      QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so a change signalled during it queues another one and is
        // not lost.
        pending_ = false;
        rebuild();
      });
    });
  }
}

void ControllerSection::rebuild() {
  // Null on the first call from make(), when there is nothing to replace yet.
  if (content_) {
    retireWidget(content_);
  }
  content_ = build();
  // Null when build() returns some other kind of widget, so section_ has to be checked before use.
  section_ = qobject_cast<SettingsSection*>(content_);
  layout()->addWidget(content_);
  broadcastTheme(content_);
}

// Gives null when there is no controller or no failed save, and callers add the result only when
// it is set. Since every rebuild asks again, the alert goes away with the first rebuild after the
// failure has cleared.
QWidget* ControllerSection::saveFailureAlert() {
  if (!controller_ || !controller_->saveFailure()) return nullptr;
  auto* alert =
      new AppAlert(uiText(this, UiText::PreferencesSaveFailed),
                   uiText(this, UiText::SaveFailedDescription), nullptr, FeedbackKind::Error);
  alert->setObjectName(QStringLiteral("preferences-save-failed"));
  return alert;
}

QWidget* AppearanceSection::make(AppThemeController* controller) {
  auto* section = new AppearanceSection(controller);
  section->setObjectName(QStringLiteral("appearance"));
  section->rebuild();
  return section;
}

QWidget* AppearanceSection::build() {
  AppThemeController* c = controller_;
  const AppLocalizations& l = AppLocalizations::of(this);
  SettingsChoiceRow::Options palettes;
  for (AppPalette p : allPalettes()) palettes << qMakePair(paletteName(p), paletteLabel(p, l));
  // The callbacks hold a guarded pointer because the controller can be destroyed before the rows.
  // A choice made after that does nothing.
  QPointer<AppThemeController> guard(c);
  auto* theme = new SettingsChoiceRow(uiText(this, UiText::Theme),
                                      c ? paletteName(c->palette()) : QStringLiteral("dark"),
                                      palettes, [guard](const QString& key) {
                                        if (guard) guard->setPalette(parsePalette(key));
                                      });
  theme->setObjectName(QStringLiteral("settings-theme"));
  const QStringList keys{"system", "en", "zh-Hans", "zh-Hant"};
  SettingsChoiceRow::Options languages{{"system", uiText(this, UiText::System)},
                                       {"en", QStringLiteral("English")},
                                       {"zh-Hans", QStringLiteral("简体中文")},
                                       {"zh-Hant", QStringLiteral("繁體中文")}};
  // A stored language outside the list, such as "fr", is shown as System. It is not overwritten;
  // only a choice in the row writes a new value.
  const QString language =
      c && keys.contains(c->language()) ? c->language() : QStringLiteral("system");
  auto* lang = new SettingsChoiceRow(uiText(this, UiText::Language), language, languages,
                                     [guard](const QString& key) {
                                       if (guard) guard->setLanguage(key);
                                     });
  lang->setObjectName(QStringLiteral("settings-language"));
  QList<QWidget*> rows{theme, lang};
  if (QWidget* alert = saveFailureAlert()) rows << alert;
  return new SettingsSection(uiText(this, UiText::Appearance), rows);
}

QWidget* PlaybackSection::make(AppThemeController* controller) {
  auto* section = new PlaybackSection(controller);
  section->setObjectName(QStringLiteral("playback"));
  section->rebuild();
  return section;
}

QWidget* PlaybackSection::build() {
  QPointer<AppThemeController> guard(controller_);
  // The stored state is passed in before the signal is connected below, so building the row does
  // not write the value back.
  auto* toggle = new AppSwitch(controller_ && controller_->followSystemOrientation());
  toggle->setObjectName(QStringLiteral("follow-system-orientation"));
  toggle->setAccessibleName(uiText(this, UiText::FollowSystemOrientation));
  connect(toggle, &QAbstractButton::toggled, this, [guard](bool on) {
    if (guard) guard->setFollowSystemOrientation(on);
  });
  SettingsRow::Options o;
  o.trailing = toggle;
  QList<QWidget*> rows{new SettingsRow(uiText(this, UiText::FollowSystemOrientation), o)};
  if (QWidget* alert = saveFailureAlert()) rows << alert;
  return new SettingsSection(uiText(this, UiText::GroupPlayback), rows);
}

namespace {

// Fills a drop-down from the controller again whenever it changes (after the change's own
// handlers have run: the drop-down may be closing), so its entries and choice follow the stored
// value.
void followSubtitleController(QComboBox* combo, AppThemeController* controller,
                              const std::function<void()>& fill) {
  // Filled once right away, so the drop-down has its content even without a controller, which then
  // has no changes to follow.
  fill();
  if (!controller) return;
  // Shared by both lambdas, since they run long after this function has returned. It lets several
  // changes in a row cause a single refill.
  auto pending = std::make_shared<bool>(false);
  QObject::connect(controller, &AppThemeController::changed, combo, [combo, fill, pending] {
    if (*pending) return;
    *pending = true;
    // The drop-down is the context, so a refill still queued when it is destroyed is dropped and
    // never touches it.
    QTimer::singleShot(0, combo, [fill, pending] {
      *pending = false;
      fill();
    });
  });
}

}  // namespace

QWidget* makeSubtitleLanguageRow(AppThemeController* controller) {
  const QString label = uiText(nullptr, UiText::DefaultSubtitleLanguage);
  auto* combo = dropDown(QStringLiteral("settings-subtitle-language"), label);
  QPointer<AppThemeController> guard(controller);
  followSubtitleController(combo, controller, [combo, guard] {
    QList<QPair<QString, QString>> entries{{"system", uiText(nullptr, UiText::System)},
                                           {"off", uiText(nullptr, UiText::SubtitlesOff)},
                                           {"zh", QStringLiteral("中文")},
                                           {"en", QStringLiteral("English")}};
    // Without a controller the row still works as a display and stands on System.
    const QString value = guard ? guard->subtitleLanguage() : QStringLiteral("system");
    bool known = false;
    for (const auto& e : entries) known = known || e.first == value;
    // A stored value outside the list still shows, as its own entry.
    if (!known && !value.isEmpty()) entries << qMakePair(value, value);
    // Clearing and refilling moves the current index several times. Signals are held back until
    // the right entry is selected, so nothing listening takes that for a change.
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const auto& [key, text] : entries) combo->addItem(text, key);
    // findData gives -1 for a value that has no entry, which here can only be an empty one, and
    // max turns that into the first entry, System.
    combo->setCurrentIndex(std::max(0, combo->findData(value)));
  });
  // Uses activated because it is sent for a person's choice only. A refill from the controller
  // therefore never saves its own value again.
  QObject::connect(combo, &QComboBox::activated, combo, [combo, guard](int index) {
    const QString chosen = combo->itemData(index).toString();
    if (!chosen.isEmpty() && guard) guard->setSubtitleLanguage(chosen);
  });
  SettingsRow::Options o;
  o.icon = kSubtitlesIcon;
  o.trailing = combo;
  auto* row = new SettingsRow(label, o);
  followLanguage(row, [row, combo] {
    const QString shown = uiText(row, UiText::DefaultSubtitleLanguage);
    row->setLabel(shown);
    combo->setAccessibleName(shown);
    // Entries are found by key and not by position, so the extra entry of an unlisted value does
    // not disturb this. Language names stay as they are in every language.
    combo->setItemText(combo->findData(QStringLiteral("system")), uiText(row, UiText::System));
    combo->setItemText(combo->findData(QStringLiteral("off")), uiText(row, UiText::SubtitlesOff));
  });
  return row;
}

QWidget* makeSubtitleSizeRow(AppThemeController* controller) {
  const QString label = uiText(nullptr, UiText::SubtitleSize);
  auto* combo = dropDown(QStringLiteral("settings-subtitle-size"), label);
  const QList<double> scales{0.75, 1.0, 1.25, 1.5, 2.0};
  for (double s : scales) combo->addItem(QStringLiteral("%1%").arg(std::lround(s * 100)), s);
  QPointer<AppThemeController> guard(controller);
  followSubtitleController(combo, controller, [combo, guard, scales] {
    const double value = guard ? guard->subtitleScale() : 1.0;
    // Compares exactly, which works because all five scales have exact binary values. Any other
    // stored scale, such as 1.1, gives -1 and shows index 1, 100%, while the stored value stays
    // until the person chooses.
    const int index = scales.indexOf(value);
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(index >= 0 ? index : 1);
  });
  QObject::connect(combo, &QComboBox::activated, combo, [combo, guard](int i) {
    const QVariant chosen = combo->itemData(i);
    if (chosen.isValid() && guard) guard->setSubtitleScale(chosen.toDouble());
  });
  SettingsRow::Options o;
  o.icon = kSubtitlesIcon;
  o.trailing = combo;
  auto* row = new SettingsRow(label, o);
  followLanguage(row, [row, combo] {
    const QString shown = uiText(row, UiText::SubtitleSize);
    row->setLabel(shown);
    combo->setAccessibleName(shown);
  });
  return row;
}

QWidget* DeveloperSection::make(AppThemeController* controller) {
  auto* section = new DeveloperSection(controller);
  section->setObjectName(QStringLiteral("developer"));
  section->rebuild();
  return section;
}

QWidget* DeveloperSection::build() {
  QPointer<AppThemeController> guard(controller_);
  // Shown as on only when the mode is on and the entry is unlocked, so a stored mode alone does
  // not switch it on.
  auto* toggle = new AppSwitch(controller_ && controller_->developerMode() &&
                               controller_->developerEntryUnlocked());
  toggle->setObjectName(QStringLiteral("developer-mode"));
  toggle->setAccessibleName(uiText(this, UiText::DebugTools));
  connect(toggle, &QAbstractButton::toggled, this, [guard](bool on) {
    if (guard) guard->setDeveloperMode(on);
  });
  SettingsRow::Options o;
  o.description = uiText(this, UiText::DebugToolsDescription);
  o.trailing = toggle;
  auto* debug = new SettingsRow(uiText(this, UiText::DebugTools), o);
  auto* environment =
      new ServerEnvironmentSettings(std::nullopt, AppLocalizations::of(this).localeName());
  return new SettingsSection(uiText(this, UiText::DeveloperMode), {debug, environment});
}

// --- about -------------------------------------------------------------------------------------

AboutSection::AboutSection(AppThemeController* controller, AppUpdateService* updates,
                           QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("about"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* version = new AppText(QCoreApplication::applicationVersion(), AppTextRole::Muted);
  version->setObjectName(QStringLiteral("about-version-text"));
  auto* target = new TapTarget(version, [this] { tapVersion(); });
  target->setObjectName(QStringLiteral("about-version"));
  target->setAccessibleName(QStringLiteral("Cinderlux ") + version->text());
  // The same words as the accessible name; paintEvent never draws them.
  target->setText(target->accessibleName());
  SettingsRow::Options o;
  o.description = uiText(this, UiText::AboutTagline);
  o.trailing = target;
  auto* row = new SettingsRow(QStringLiteral("Cinderlux"), o);
  row->setObjectName(QStringLiteral("about-row"));
  // This section is not rebuilt on a change, so each translated text has to follow the language by
  // itself, here and for the header below.
  followLanguage(row, [row] { row->setDescription(uiText(row, UiText::AboutTagline)); });
  QList<QWidget*> children{row};
  // Without an update service the section consists of the version row alone.
  if (updates) children << new AppUpdateSettings(updates);
  auto* section = new SettingsSection(uiText(this, UiText::AboutCinderlux), children);
  followText(section->header(), uiTextOf(UiText::AboutCinderlux));
  layout->addWidget(section);
}

void AboutSection::setClockForTesting(Clock clock) {
  // An empty function brings back the real time, so a test can undo its clock by passing {}.
  aboutClock() = clock ? std::move(clock) : [] { return QDateTime::currentDateTime(); };
}

// Counts quick taps and unlocks the developer entry on the eighth. Without a controller there is
// nothing to unlock, and once unlocked a tap only says so and leaves the count alone.
void AboutSection::tapVersion() {
  if (!controller_) return;
  if (controller_->developerEntryUnlocked()) {
    showAppToast(this, uiText(this, UiText::DeveloperAlreadyShown));
    return;
  }
  // The gap is measured from the previous tap and not from the first, so 1999 ms still continues
  // the count and 2000 ms starts it at 1. A clock set back gives a negative gap and also starts
  // again.
  const QDateTime now = aboutClock()();
  // A pause of 2 s or more starts the count again.
  if (!lastTap_ || lastTap_->msecsTo(now) >= 2000 || lastTap_->msecsTo(now) < 0)
    taps_ = 1;
  else
    ++taps_;
  lastTap_ = now;
  const int remaining = 8 - taps_;
  if (remaining <= 0) {
    // Reset before the unlock, because this object may no longer exist afterwards.
    taps_ = 0;
    // Unlocking signals a change, and a handler may destroy this section, so the message is shown
    // only if it is still there.
    QPointer<AboutSection> self(this);
    controller_->unlockDeveloperEntry();
    if (self) showAppToast(this, uiText(this, UiText::DeveloperNowShown), FeedbackKind::Success);
    return;
  }
  // Taps 1 to 3 leave 7, 6 and 5 and stay silent; tap 4 leaves 4 and is the first to show a
  // message.
  if (remaining <= 4) showAppToast(this, uiText(this, UiText::DeveloperTapsLeft).arg(remaining));
}

}  // namespace cdl
