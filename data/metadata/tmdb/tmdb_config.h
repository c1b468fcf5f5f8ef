#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>

#include "data/sources/config/system_source_secure_store.h"

namespace cdl {

// The public TMDB API and image hosts; the artwork service loads images only from the latter.
inline constexpr const char* kTmdbApiOrigin = "https://api.themoviedb.org";
inline constexpr const char* kTmdbImageHostName = "image.tmdb.org";

// Keys of the TMDB configuration: settings of the "metadata" namespace and the secure-store key.
inline constexpr const char* kTmdbModeSetting = "tmdbMode";
inline constexpr const char* kTmdbPlainTokenSetting = "tmdbToken";
inline constexpr const char* kTmdbRevisionSetting = "tmdbRevision";
inline constexpr const char* kTmdbTokenSecureKey = "metadata.tmdbToken";

// The "metadata" settings as the configuration reads them: key and fallback in, text out; and
// the writer that empties the old plain token.
using TmdbSettingReader = std::function<QString(const QString& key, const QString& fallback)>;
using TmdbSettingWriter = std::function<void(const QString& key, const QString& value)>;

// How TMDB is reached: in cloud mode through the platform's relay without any credential, else
// directly with the user's read access token.
struct TmdbConfig {
  QString token;  // trimmed; empty when none is stored
  bool cloud = true;

  bool configured() const { return cloud || !token.isEmpty(); }

  // The configuration of a token and a saved mode ("cloud", "local" or none).
  static TmdbConfig of(const QString& token, const QString& mode);

  // Reads the mode and the token. A token still kept in the plain "tmdbToken" setting is moved
  // into the secure store, and the setting emptied once the store has it; when the store fails,
  // the token is used anyway and the move is tried at the next read. A failing store reads as
  // empty.
  static QCoro::Task<TmdbConfig> fromSettings(
      TmdbSettingReader setting, TmdbSettingWriter store,
      SystemSourceSecureStore secure = SystemSourceSecureStore::instance());
};

}  // namespace cdl
