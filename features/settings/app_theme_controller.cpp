/*
 * Keeps the appearance preferences (palette, language, subtitles, developer options, orientation)
 * in memory and mirrors them to a key/value text store that is opened on first need. Setters
 * change the member and emit changed() before writing, so the interface reacts even when the write
 * fails. Palette and language are then read back from the store, and a failed write is kept as a
 * failure that can be shown as text. A bound model can announce an account change, which makes the
 * account-dependent preferences be read again. Without an opener, load() has to find the directory
 * before any store can be opened.
 */
#include "features/settings/app_theme_controller.h"

#include <QCoreApplication>
#include <cmath>

#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/storage/app_directories.h"
#include "l10n/app_localizations.h"

namespace cdl {

namespace {
AppearanceLookup g_appearanceLookup = nullptr;
}

// Returns null until setAppearanceLookup() has installed a lookup, so callers must be ready for no
// controller.
AppThemeController* appearanceOf(const QWidget* context) {
  return g_appearanceLookup ? g_appearanceLookup(context) : nullptr;
}

void setAppearanceLookup(AppearanceLookup lookup) { g_appearanceLookup = lookup; }

namespace {

// A function-local static is built on first use, so it can be set or read from other static
// initialisers without depending on their order.
AppearanceStoreOpener& defaultOpener() {
  static AppearanceStoreOpener opener;
  return opener;
}

// An unset application version counts as none, so an empty string is never stored or compared as a
// version.
std::optional<QString> packageVersion() {
  const QString v = QCoreApplication::applicationVersion();
  if (v.isEmpty()) return std::nullopt;
  return v;
}

}  // namespace

AppThemeController::AppThemeController(QObject* parent) : AppThemeController({}, parent) {}

AppThemeController::AppThemeController(AppearanceStoreOpener opener, QObject* parent)
    : QObject(parent), opener_(std::move(opener)), versionProvider_(packageVersion) {}

AppThemeController::~AppThemeController() = default;

// The application object must exist before the first call, because it becomes the parent and
// destroys the controller with itself. The static pointer is set once and not renewed.
AppThemeController& AppThemeController::forWindow() {
  static auto* controller = new AppThemeController(qApp);
  return *controller;
}

// Affects only controllers that have no opener of their own and have not opened a store yet, since
// store() keeps what it opened first.
void AppThemeController::setDefaultStoreOpener(AppearanceStoreOpener opener) {
  defaultOpener() = std::move(opener);
}

// Opens the store once and caches it. The controller's own opener wins, then the default one, then
// the directory found by load(). Throws when none is available, so callers run it inside a try
// block.
AppearanceSettingsStore* AppThemeController::store() {
  if (store_) return store_.get();
  if (opener_)
    store_ = opener_();
  else if (defaultOpener())
    store_ = defaultOpener()();
  else if (directory_)
    store_ = std::make_unique<ConfigurationServiceAppearanceStore>(
        std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(*directory_)));
  else
    throw std::runtime_error("the configuration database has not been located yet");
  return store_.get();
}

QString AppThemeController::formatScale(double scale) {
  // Shortest round-tripping text, keeping one decimal for whole numbers.
  for (int precision = 1; precision <= 17; ++precision) {
    // Tries one more decimal each round until the text parses back to the same double: 1.25 fails
    // with one decimal and returns "1.25" with two, while 1 returns "1.0" at once.
    const QString text = QString::number(scale, 'f', precision);
    if (text.toDouble() == scale) {
      QString trimmed = text;
      while (trimmed.endsWith(QLatin1Char('0')) && !trimmed.endsWith(QLatin1String(".0")))
        trimmed.chop(1);
      return trimmed;
    }
  }
  // Reached when 17 decimals are not enough, as for very small values; 17 significant digits
  // identify any finite double.
  return QString::number(scale, 'g', 17);
}

AppPalette AppThemeController::readPalette(AppearanceSettingsStore& s) {
  const std::optional<QString> mode = s.appearance(QStringLiteral("themeMode"));
  // A recognised special palette takes precedence over the theme mode. An absent or unknown name
  // falls through to the mode, which is why setMode() has to clear this key.
  if (const auto special = s.appearance(QStringLiteral("themePalette"))) {
    if (auto palette = paletteByName(*special)) return *palette;
  }
  return parsePalette(mode.value_or(QString()));
}

void AppThemeController::readSharedPreferences(AppearanceSettingsStore& s) {
  bool ok = false;
  const auto scale = s.appearance(QStringLiteral("subtitleScale"));
  const double parsed = scale ? scale->toDouble(&ok) : 0;
  // Text that is not a number gives 1.0, and so does "inf", which parses but is not finite. No
  // range is enforced here.
  subtitleScale_ = ok && std::isfinite(parsed) ? parsed : 1.0;
  subtitleLanguage_ =
      s.appearance(QStringLiteral("subtitleLanguage")).value_or(QStringLiteral("system"));
}

QCoro::Task<void> AppThemeController::load() {
  // The controller may be destroyed while the coroutine is suspended, so this guard is checked
  // after each co_await before a member is touched.
  QPointer self(this);
  if (!store_ && !opener_ && !defaultOpener()) {
    try {
      const QString directory = co_await appSupportDirectory();
      if (!self) co_return;
      // Set before the service is opened, so that if opening fails, store() can still try this
      // directory later.
      directory_ = directory;
      auto service = co_await SourceConfigurationService::open();
      if (!self) co_return;
      store_ = std::make_unique<ConfigurationServiceAppearanceStore>(std::move(service));
    } catch (const std::exception& e) {
      CDL_INFO("appearance") << "Preferences not loaded:" << e.what();
      co_return;
    }
  }
  loadNow();
}

// Absent keys get defaults. If a read throws, members already assigned keep their new values and
// the rest stay as they were. It does not emit changed().
void AppThemeController::loadNow() {
  try {
    AppearanceSettingsStore& s = *store();
    palette_ = readPalette(s);
    language_ = s.appearance(QStringLiteral("language")).value_or(QStringLiteral("system"));
    developerMode_ = s.appearance(QStringLiteral("developerMode")) == QStringLiteral("true");
    const auto entryVersion = s.appearance(QStringLiteral("developerEntryVersion"));
    if (entryVersion && !entryVersion->isEmpty()) {
      std::optional<QString> running;
      try {
        running = versionProvider_ ? versionProvider_() : std::nullopt;
      } catch (const std::exception&) {
        running.reset();
      }
      // The unlock holds only for the version that stored it: an entry of "2.1" read while "2.2"
      // runs leaves the developer entry locked.
      developerEntryUnlocked_ = running && *running == *entryVersion;
    }
    // Only the exact text "false" turns this off, so a missing value means on.
    followSystemOrientation_ =
        s.appearance(QStringLiteral("followSystemOrientation")) != QStringLiteral("false");
    readSharedPreferences(s);
  } catch (const std::exception& e) {
    CDL_INFO("appearance") << "Preferences not loaded:" << e.what();
  }
}

// Turns store exceptions into a false result and a remembered failure, which the next successful
// save clears. The member set by the caller is not rolled back.
bool AppThemeController::save(const QString& key, const QString& value) {
  try {
    store()->saveAppearance(key, value);
    saveFailure_.reset();
    return true;
  } catch (const std::exception& e) {
    CDL_WARN("appearance") << "Could not save" << key << ":" << e.what();
    saveFailure_ = kPreferenceSaveFailed;
    // Announces the failure itself, so callers can return on false without emitting again.
    Q_EMIT changed();
    return false;
  }
}

QString AppThemeController::saveFailureText(const AppLocalizations& l) const {
  return saveFailure_ ? l.preferenceSaveFailed() : QString();
}

void AppThemeController::setPalette(AppPalette palette) {
  // A palette that is also a plain mode goes through setMode(), which stores it under the other
  // key and clears any special palette.
  if (auto mode = themeModeByName(paletteName(palette))) {
    setMode(*mode);
    return;
  }
  palette_ = palette;
  Q_EMIT changed();
  if (!save(QStringLiteral("themePalette"), paletteName(palette))) return;
  try {
    palette_ = readPalette(*store());
  } catch (const std::exception& e) {
    CDL_WARN("appearance") << "Could not read the palette back:" << e.what();
  }
  Q_EMIT changed();
}

void AppThemeController::setMode(AppThemeMode mode) {
  palette_ = parsePalette(themeModeName(mode));
  Q_EMIT changed();
  if (!save(QStringLiteral("themeMode"), themeModeName(mode))) return;
  try {
    const auto special = store()->appearance(QStringLiteral("themePalette"));
    // A special palette left in the store would override the new mode in the readPalette() below.
    if (special && !special->isEmpty() && !save(QStringLiteral("themePalette"), QString())) return;
    palette_ = readPalette(*store());
  } catch (const std::exception& e) {
    CDL_WARN("appearance") << "Could not read the palette back:" << e.what();
  }
  Q_EMIT changed();
}

void AppThemeController::setLanguage(const QString& language) {
  language_ = language;
  Q_EMIT changed();
  if (!save(QStringLiteral("language"), language)) return;
  try {
    language_ = store()->appearance(QStringLiteral("language")).value_or(language);
  } catch (const std::exception& e) {
    CDL_WARN("appearance") << "Could not read the language back:" << e.what();
  }
  Q_EMIT changed();
}

// Changes the language in memory only; the next read from the store replaces it.
void AppThemeController::adoptLanguage(const QString& language) {
  if (language.isEmpty() || language == language_) return;
  language_ = language;
  Q_EMIT changed();
}

void AppThemeController::setSubtitleScale(double scale) {
  subtitleScale_ = scale;
  Q_EMIT changed();
  save(QStringLiteral("subtitleScale"), formatScale(scale));
}

void AppThemeController::setSubtitleLanguage(const QString& language) {
  subtitleLanguage_ = language;
  Q_EMIT changed();
  save(QStringLiteral("subtitleLanguage"), language);
}

void AppThemeController::setDeveloperMode(bool enabled) {
  developerMode_ = enabled;
  Q_EMIT changed();
  save(QStringLiteral("developerMode"), enabled ? QStringLiteral("true") : QStringLiteral("false"));
}

void AppThemeController::setFollowSystemOrientation(bool follow) {
  followSystemOrientation_ = follow;
  Q_EMIT changed();
  save(QStringLiteral("followSystemOrientation"),
       follow ? QStringLiteral("true") : QStringLiteral("false"));
}

void AppThemeController::unlockDeveloperEntry() {
  if (developerEntryUnlocked_) return;
  developerEntryUnlocked_ = true;
  Q_EMIT changed();
  std::optional<QString> version;
  try {
    version = versionProvider_ ? versionProvider_() : std::nullopt;
  } catch (const std::exception&) {
    version.reset();
  }
  // Without a known version the unlock is not stored and lasts only as long as this controller.
  if (version) save(QStringLiteral("developerEntryVersion"), *version);
}

void AppThemeController::bindSpace(QObject* model,
                                   std::function<std::optional<QString>()> accountId) {
  // Binding the same model again keeps the existing connection and the earlier account callback.
  if (model && model == space_) return;
  if (spaceConnection_) disconnect(spaceConnection_);
  space_ = model;
  spaceAccountId_ = std::move(accountId);
  // The string-based connect is needed because the model is known only as a QObject; it must have
  // a changed() signal, which is checked at run time.
  if (model) spaceConnection_ = connect(model, SIGNAL(changed()), this, SLOT(deliverSpaceChange()));
  sharedChanged();
}

void AppThemeController::sharedChanged() {
  if (!space_ || !spaceAccountId_) return;
  const std::optional<QString> account = spaceAccountId_();
  // The model can signal for other reasons, so the store is read again only when the account
  // differs from the last one seen.
  if (account == lastAccountId_) return;
  lastAccountId_ = account;
  try {
    AppearanceSettingsStore& s = *store();
    // Developer mode, the developer entry and orientation are not read again here, so they carry
    // over between accounts.
    palette_ = readPalette(s);
    language_ = s.appearance(QStringLiteral("language")).value_or(QStringLiteral("system"));
    readSharedPreferences(s);
  } catch (const std::exception& e) {
    CDL_WARN("appearance") << "Preferences of the new account not read:" << e.what();
  }
  Q_EMIT changed();
}

// Disconnects first so no account change arrives once the store is gone. Loaded values stay
// readable.
void AppThemeController::dispose() {
  if (spaceConnection_) disconnect(spaceConnection_);
  space_ = nullptr;
  store_.reset();
}

}  // namespace cdl
