/*
 * Builds the TMDB configuration from the saved mode and the token, which is looked for in the
 * secure store first and in the plain setting second. A store that throws is logged and does not
 * end the read; the choice between cloud and local is left to of().
 */
#include "data/metadata/tmdb/tmdb_config.h"

#include <optional>

#include "core/util/logging.h"

namespace cdl {

QCoro::Task<TmdbConfig> TmdbConfig::fromSettings(TmdbSettingReader setting, TmdbSettingWriter store,
                                                 SystemSourceSecureStore secure) {
  const QString tokenKey = QString::fromLatin1(kTmdbTokenSecureKey);
  std::optional<QString> stored;
  QCoro::Task<std::optional<QString>> reading = secure.read(tokenKey);
  try {
    stored = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    CDL_WARN("tmdb") << "Reading the TMDB token from the secure store failed:"
                     << currentExceptionText();
  }
  QString token = stored.value_or(QString()).trimmed();
  if (token.isEmpty()) {
    const QString plainKey = QString::fromLatin1(kTmdbPlainTokenSetting);
    token = setting(plainKey, QString()).trimmed();
    if (!token.isEmpty()) {
      bool moved = true;
      QCoro::Task<void> writing = secure.write(tokenKey, token);
      try {
        co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (const std::exception&) {
        moved = false;
        CDL_WARN("tmdb") << "Moving the TMDB token into the secure store failed:"
                         << currentExceptionText();
      }
      // Emptied only after a write that did not throw, or the token would be lost when the store
      // refuses it.
      if (moved) store(plainKey, QString());
    }
  }
  const QString mode = setting(QString::fromLatin1(kTmdbModeSetting), QString());
  co_return TmdbConfig::of(token, mode);
}

TmdbConfig TmdbConfig::of(const QString& token, const QString& mode) {
  TmdbConfig config;
  // Raw text is accepted: " tok " becomes "tok", and blanks alone count as no token. This has to
  // come first, as the mode below depends on it: the mode "other" gives local with "tok" and cloud
  // without.
  config.token = token.trimmed();
  // No mode saved: a stored token means local.
  config.cloud =
      mode == QLatin1String("cloud") || (mode != QLatin1String("local") && config.token.isEmpty());
  return config;
}

}  // namespace cdl
