#pragma once

#include <QHash>
#include <QList>
#include <QUrl>
#include <optional>

#include "packages/playback/player_backend.h"

namespace cdl::media {

// Which engine plays an address: the few formats that only VLC decodes well go there, everything
// else to mpv when it exists.
class EngineRouter {
 public:
  // Without a set, the available engines are computed on each read.
  explicit EngineRouter(std::optional<QList<playback::MediaEngine>> engines = std::nullopt)
      : engines_(std::move(engines)) {}
  explicit EngineRouter(QList<playback::MediaEngine> engines) : engines_(std::move(engines)) {}

  static constexpr playback::MediaEngine defaultEngine = playback::MediaEngine::mpv;
  static const QHash<QString, playback::MediaEngine>& extensionTable();
  // The lower-case extension of the last non-empty path segment; "" for none or a leading dot.
  static QString extensionOf(const QUrl& uri);

  QList<playback::MediaEngine> engines() const;
  playback::MediaEngine engineFor(const QUrl& uri) const;
  std::optional<playback::MediaEngine> fallbackFor(playback::MediaEngine engine) const;

 private:
  std::optional<QList<playback::MediaEngine>> engines_;
};

}  // namespace cdl::media
