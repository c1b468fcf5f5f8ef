/*
 * Keeps this device's source settings and answers questions about offered sources and connections,
 * reaching everything else through hooks supplied by the owner. Reads work at once and fall back
 * to a default, while writes wait for the owner's load, then validate and save. This object may be
 * destroyed while a coroutine is suspended, so each one that waits on a hook checks a QPointer
 * before it touches a member again.
 */
#include "capabilities/sources/source_device_settings.h"

#include "capabilities/sources/source_manager_call.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>

namespace cdl {

using manager_detail::fail;

const QStringList& defaultScanExtensions() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const QStringList list{
      // video
      "mp4", "mkv", "avi", "mov", "webm", "m4v", "ts", "m2ts", "mts", "wmv", "flv", "rmvb", "mpg",
      "mpeg", "3gp", "vob", "asf", "rm", "divx", "xvid", "qt", "m2t", "m2v", "tp", "wtv", "mxf",
      "dv", "3g2", "amv", "f4v", "mk3d", "mpe", "ogv", "ogm", "pva", "nsv", "fli", "svq3", "vp3",
      "ty", "rec",
      // audio
      "mp3", "flac", "m4a", "aac", "wav", "ogg", "opus", "ape", "wma", "aiff", "alac", "dsf", "wv",
      "mka", "rf64", "ac3", "eac3", "ec3", "dts", "mp2", "mpa", "oga", "aif", "aifc", "au", "ra",
      "gsm", "m4b", "adx", "ast", "mmf", "amr", "awb", "act", "mod", "xm", "it", "s3m", "669",
      "amf", "far", "med", "okt", "stm", "ult", "dmf", "gdm", "imf", "m15", "sfx", "nsf", "gym",
      "dsm", "aax", "uni", "dsp", "hps", "ymf", "nmf", "sid"};
  return list;
}

QStringList parseScanExtensions(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[\\s,;，；、]+"));
  static const QRegularExpression leadingDot(QStringLiteral("^\\*?\\."));
  QStringList out;
  // "*.MP4, .mkv;mp4" splits into three pieces and gives mp4 and mkv; the last is a repeat,
  // because lower-casing comes before the comparison. Only one dot is removed, so "..ts" becomes
  // ".ts", which setScanExtensions() refuses.
  for (QString piece : text.split(separators)) {
    piece.remove(leadingDot);
    piece = piece.toLower();
    if (!piece.isEmpty() && !out.contains(piece)) out.append(piece);
  }
  return out;
}

SourceDeviceSettings::SourceDeviceSettings(SourceDeviceSettingsHooks hooks)
    : hooks_(std::move(hooks)) {}

QStringList SourceDeviceSettings::scanExtensions() const {
  SourceConfigurationService* configuration = hooks_.configuration();
  if (!configuration) return defaultScanExtensions();
  try {
    const std::optional<QStringList> stored = configuration->scanExtensions();
    if (stored) return *stored;
  } catch (const std::exception&) {
    // A damaged stored value counts as none saved.
  }
  return defaultScanExtensions();
}

QCoro::Task<void> SourceDeviceSettings::setScanExtensions(QStringList extensions) {
  QPointer self(this);
  auto loading = hooks_.load();
  co_await std::move(loading);
  // The hooks are members and go away with the object, so they are only called while self is still
  // set.
  SourceConfigurationService* configuration = self ? hooks_.configuration() : nullptr;
  if (!configuration) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  // The built-in list (101 entries) must be savable as it ships, with room for the user's own.
  static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]{1,16}$"));
  // An empty list passes, since all_of holds when there are no elements. Repeats are not looked
  // for here; parseScanExtensions() is what drops them.
  const bool valid = extensions.size() <= kMaxScanExtensions &&
                     std::all_of(extensions.begin(), extensions.end(),
                                 [](const QString& e) { return allowed.match(e).hasMatch(); });
  if (!valid) fail(ErrorCode::invalidInput, ManagerText::BadScanExtensions);
  configuration->saveScanExtensions(extensions);
}

int SourceDeviceSettings::artworkCacheQuotaMb() const {
  SourceConfigurationService* configuration = hooks_.configuration();
  if (!configuration) return 256;
  try {
    // Compared at full width before the cast to int, so an oversized number cannot be cut down to
    // an allowed one. A stored 300 reads as 256.
    const std::optional<qint64> stored = configuration->artworkCacheQuotaMb();
    if (stored &&
        (*stored == 128 || *stored == 256 || *stored == 512 || *stored == 1024 || *stored == 2048))
      return static_cast<int>(*stored);
  } catch (const std::exception&) {
  }
  return 256;
}

QCoro::Task<void> SourceDeviceSettings::setArtworkCacheQuotaMb(int megabytes) {
  QPointer self(this);
  auto loading = hooks_.load();
  co_await std::move(loading);
  SourceConfigurationService* configuration = self ? hooks_.configuration() : nullptr;
  if (!configuration) fail(ErrorCode::cancelled, ManagerText::SettingsChanged);
  // Must stay the same five values that artworkCacheQuotaMb() accepts; one allowed only here would
  // be saved and then read back as 256.
  static const QList<int> allowed{128, 256, 512, 1024, 2048};
  if (!allowed.contains(megabytes)) fail(ErrorCode::invalidInput, ManagerText::BadArtworkLimit);
  configuration->saveArtworkCacheQuotaMb(megabytes);
}

// ---- offered sources and connections ------------------------------------------------------------

QCoro::Task<void> SourceDeviceSettings::hideDiscoveredSource(DiscoveredSource source, bool hidden) {
  QPointer self(this);
  auto getting = hooks_.remote();
  const std::shared_ptr<SourceRemoteAccess> service = co_await std::move(getting);
  if (!self || !service) co_return;
  // The local shared pointer keeps the service alive during this wait, even if the settings object
  // goes away.
  co_await service->setSourceHidden(source, hidden);
}

QCoro::Task<std::optional<QString>> SourceDeviceSettings::connectorSecret(DiscoveredSource source) {
  const auto connection = source.connection();
  if (!connection) co_return std::nullopt;
  const auto secret = connection->find("secret");
  // A missing secret and a null one are treated alike, and both return before the remote access
  // service is asked for.
  if (secret == connection->end() || secret->is_null()) co_return std::nullopt;
  QPointer self(this);
  auto getting = hooks_.remote();
  const std::shared_ptr<SourceRemoteAccess> service = co_await std::move(getting);
  if (!self || !service) co_return std::nullopt;
  co_return co_await service->openConnectorSecret(source);
}

// Has three answers: nullopt means that the route is unknown or too old to tell, not that it ran
// remotely.
std::optional<bool> SourceDeviceSettings::connectionUsesLocal(const QString& instanceId) const {
  if (!hooks_.ready(instanceId)) return std::nullopt;
  if (!hooks_.transport) return std::nullopt;
  const std::optional<SelectedPath> path = hooks_.transport->selectedPath(instanceId);
  // A path seen 29,999 ms ago still counts and one seen 30,000 ms ago does not. If the clock was
  // set back, the difference is negative and the path counts as recent.
  if (!path || QDateTime::currentMSecsSinceEpoch() - path->atMs >= 30000) return std::nullopt;
  return path->local;
}

}  // namespace cdl
