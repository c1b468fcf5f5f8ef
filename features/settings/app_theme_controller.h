#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "features/settings/appearance_settings_store.h"
#include "ui/theme/app_palette.h"

namespace cdl {

class AppLocalizations;
class AppThemeController;

// The appearance scope: the controller of the root view above a widget, or null. The root view's
// module answers (set through setAppearanceLookup).
AppThemeController* appearanceOf(const QWidget* context);
using AppearanceLookup = AppThemeController* (*)(const QWidget*);
void setAppearanceLookup(AppearanceLookup lookup);

// The user's appearance and player preferences: palette, interface language, subtitle scale and
// language, developer mode and entry, orientation following. Loaded from the settings table
// before the first frame, written back on every change; changed() fires on every change.
class AppThemeController : public QObject {
  Q_OBJECT
 public:
  using VersionProvider = std::function<std::optional<QString>()>;
  static inline const QString kPreferenceSaveFailed = QStringLiteral("preferenceSaveFailed");

  explicit AppThemeController(QObject* parent = nullptr);
  // A controller over a given store opener (the configuration service of its window).
  explicit AppThemeController(AppearanceStoreOpener opener, QObject* parent = nullptr);
  ~AppThemeController() override;

  // The controller of this window (each window is its own process).
  static AppThemeController& forWindow();
  // How controllers made without an opener reach the settings table (by default the
  // configuration database of the active environment).
  static void setDefaultStoreOpener(AppearanceStoreOpener opener);
  void setVersionProvider(VersionProvider provider) { versionProvider_ = std::move(provider); }

  // Opens the configuration database of the active environment (unless an opener was given)
  // and reads the stored preferences; never fails and does not notify.
  QCoro::Task<void> load();
  // Reads with the store at hand (the given opener, or the database opened by load).
  void loadNow();

  AppPalette palette() const { return palette_; }
  AppThemeMode mode() const { return paletteMode(palette_); }
  const QString& language() const { return language_; }
  bool developerMode() const { return developerMode_; }
  bool developerEntryUnlocked() const { return developerEntryUnlocked_; }
  bool followSystemOrientation() const { return followSystemOrientation_; }
  double subtitleScale() const { return subtitleScale_; }
  const QString& subtitleLanguage() const { return subtitleLanguage_; }
  // "preferenceSaveFailed" after a failed write, until the next successful one.
  const std::optional<QString>& saveFailure() const { return saveFailure_; }
  // "Could not save preferences" in the given language, or empty when nothing failed.
  QString saveFailureText(const AppLocalizations& l) const;

  void setPalette(AppPalette palette);
  void setMode(AppThemeMode mode);
  void setLanguage(const QString& language);
  // Takes the language the main window chose and stored, without storing it again (a player
  // window follows its main window).
  void adoptLanguage(const QString& language);
  void setSubtitleScale(double scale);
  void setSubtitleLanguage(const QString& language);
  void setDeveloperMode(bool enabled);
  void setFollowSystemOrientation(bool follow);
  void unlockDeveloperEntry();

  // Follows the sync space's account: a new account id re-reads palette, language and subtitle
  // preferences. The model must have a changed() signal.
  void bindSpace(QObject* model, std::function<std::optional<QString>()> accountId);
  QObject* boundSpace() const { return space_; }
  void dispose();

  // The shortest decimal text that reads back to the same number ("1.0", "1.25").
  static QString formatScale(double scale);

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void deliverSpaceChange() { sharedChanged(); }

 private:
  AppearanceSettingsStore* store();
  bool save(const QString& key, const QString& value);
  AppPalette readPalette(AppearanceSettingsStore& store);
  void readSharedPreferences(AppearanceSettingsStore& store);
  void sharedChanged();

  AppearanceStoreOpener opener_;
  std::unique_ptr<AppearanceSettingsStore> store_;
  std::optional<QString> directory_;  // the configuration directory, once load found it
  VersionProvider versionProvider_;

  AppPalette palette_ = AppPalette::Dark;
  QString language_ = QStringLiteral("system");
  bool developerMode_ = false;
  bool developerEntryUnlocked_ = false;
  bool followSystemOrientation_ = true;
  double subtitleScale_ = 1.0;
  QString subtitleLanguage_ = QStringLiteral("system");
  std::optional<QString> saveFailure_;

  QPointer<QObject> space_;
  std::function<std::optional<QString>()> spaceAccountId_;
  std::optional<QString> lastAccountId_;
  QMetaObject::Connection spaceConnection_;
};

}  // namespace cdl
