// Device settings that belong with sources: the scan extension list and the artwork cache limit.

#include "capabilities/sources/source_manager.h"

#include "capabilities/sources/source_manager_call.h"

#include <QRegularExpression>

namespace cdl {

using manager_detail::fail;

// Entries are lower case and carry no dot, the form that setScanExtensions() accepts.
const QStringList& defaultScanExtensions() {
  static const QStringList list{
      // video
      "mp4", "mkv", "avi", "mov", "webm", "m4v", "ts", "m2ts", "mts", "wmv", "flv", "rmvb", "mpg", "mpeg", "3gp",
      "vob", "asf", "rm", "divx", "xvid", "qt", "m2t", "m2v", "tp", "wtv", "mxf", "dv", "3g2", "amv", "f4v", "mk3d",
      "mpe", "ogv", "ogm", "pva", "nsv", "fli", "svq3", "vp3", "ty", "rec",
      // audio
      "mp3", "flac", "m4a", "aac", "wav", "ogg", "opus", "ape", "wma", "aiff", "alac", "dsf", "wv", "mka", "rf64",
      "ac3", "eac3", "ec3", "dts", "mp2", "mpa", "oga", "aif", "aifc", "au", "ra", "gsm", "m4b", "adx", "ast", "mmf",
      "amr", "awb", "act", "mod", "xm", "it", "s3m", "669", "amf", "far", "med", "okt", "stm", "ult", "dmf", "gdm",
      "imf", "m15", "sfx", "nsf", "gym", "dsm", "aax", "uni", "dsp", "hps", "ymf", "nmf", "sid"};
  return list;
}

// Keeps the order of first mention and drops repeats: "*.MKV, mp4;.mkv" gives "mkv", "mp4". Odd
// characters are not refused here but in setScanExtensions().
QStringList parseScanExtensions(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[\\s,;，；、]+"));
  // Takes off one leading "." or "*."; a dot further in stays, so "tar.gz" is later refused on
  // saving.
  static const QRegularExpression leadingDot(QStringLiteral("^\\*?\\."));
  QStringList out;
  for (QString piece : text.split(separators)) {
    piece.remove(leadingDot);
    piece = piece.toLower();
    if (!piece.isEmpty() && !out.contains(piece)) out.append(piece);
  }
  return out;
}

// Does not load by itself: before the configuration is open the built-in list is given. A saved
// empty list is returned as empty, since only the absence of a value falls back.
QStringList SourceManager::scanExtensions() {
  if (!configuration_) return defaultScanExtensions();
  try {
    const std::optional<QStringList> stored = configuration_->scanExtensions();
    if (stored) return *stored;
  } catch (const std::exception&) {
    // A damaged stored value counts as none saved.
  }
  return defaultScanExtensions();
}

QCoro::Task<void> SourceManager::setScanExtensions(QStringList extensions) {
  // The manager may be destroyed while load() is suspended. The pointer is then null and has to be
  // tested before configuration_, which is a member.
  QPointer self(this);
  co_await load();
  if (!self || !configuration_) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  // The built-in list (101 entries) must be savable as it ships, with room for the user's own.
  static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]{1,16}$"));
  // Nothing is normalised here: ".mkv" or "MKV" fails the whole list. An empty list passes.
  const bool valid = extensions.size() <= kMaxScanExtensions &&
                     std::all_of(extensions.begin(), extensions.end(),
                                 [](const QString& e) { return allowed.match(e).hasMatch(); });
  if (!valid) fail(ErrorCode::invalidInput, ManagerText::BadScanExtensions);
  configuration_->saveScanExtensions(extensions);
}

QCoro::Task<void> SourceManager::setArtworkCacheQuotaMb(int megabytes) {
  QPointer self(this);
  co_await load();
  if (!self || !configuration_) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  // A size between the steps, such as 300, is refused and not rounded.
  static const QList<int> allowed{128, 256, 512, 1024, 2048};
  if (!allowed.contains(megabytes)) fail(ErrorCode::invalidInput, ManagerText::BadArtworkLimit);
  configuration_->saveArtworkCacheQuotaMb(megabytes);
}

}  // namespace cdl
