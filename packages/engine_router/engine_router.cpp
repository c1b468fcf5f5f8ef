/*
 * Chooses the playback engine for an address and names the other one for a second try. The
 * address's extension is looked up in a fixed table, and what the table lacks goes to the default
 * engine. If the wanted engine is not available, VLC takes its place, and failing that the first
 * one in the list.
 */
#include "packages/engine_router/engine_router.h"

#include "packages/mpv_engine/mpv_backend.h"

namespace cdl::media {

using playback::MediaEngine;

const QHash<QString, MediaEngine>& EngineRouter::extensionTable() {
  static const QHash<QString, MediaEngine> table{{QStringLiteral("mpc"), MediaEngine::vlc},
                                                 {QStringLiteral("mpp"), MediaEngine::vlc},
                                                 {QStringLiteral("mp+"), MediaEngine::vlc},
                                                 {QStringLiteral("cda"), MediaEngine::vlc},
                                                 {QStringLiteral("sid"), MediaEngine::vlc}};
  return table;
}

QString EngineRouter::extensionOf(const QUrl& uri) {
  const QStringList segments =
      uri.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.isEmpty()) return {};
  const QString& last = segments.last();
  const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
  // Index 0 counts as no extension: ".mpc" gives "", while "a.b.MPC" gives "mpc".
  if (dot <= 0) return {};
  return last.mid(dot + 1).toLower();
}

QList<MediaEngine> EngineRouter::engines() const {
  // A list given at construction is used as it stands. An empty one makes engineFor throw, which
  // the computed list cannot, as it holds VLC from the start.
  if (engines_) return *engines_;
  QList<MediaEngine> out{MediaEngine::vlc};
  if (MpvBackend::isSupported()) out << MediaEngine::mpv;
  return out;
}

MediaEngine EngineRouter::engineFor(const QUrl& uri) const {
  const MediaEngine wanted = extensionTable().value(extensionOf(uri), defaultEngine);
  const QList<MediaEngine> available = engines();
  if (available.contains(wanted)) return wanted;
  if (available.contains(MediaEngine::vlc)) return MediaEngine::vlc;
  if (available.isEmpty()) throw std::logic_error("no playback engine");
  return available.first();
}

std::optional<MediaEngine> EngineRouter::fallbackFor(MediaEngine engine) const {
  const MediaEngine other = engine == MediaEngine::mpv ? MediaEngine::vlc : MediaEngine::mpv;
  if (engines().contains(other)) return other;
  return std::nullopt;
}

}  // namespace cdl::media
