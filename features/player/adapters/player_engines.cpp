#include "features/player/adapters/player_engines.h"

#include <mutex>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/storage/app_directories.h"

#include "packages/mpv_engine/mpv_backend.h"
#include "packages/mpv_engine/mpv_library.h"
#include "packages/mpv_engine/mpv_video_widget.h"

namespace cdl::player {

namespace {

// The players' file cache goes to the application's cache folder (memory without one).
void useCacheFolderForPlayers() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      media::MpvBackend::setCacheDirectory(platformCacheDirectory() +
                                           QStringLiteral("/player-cache"));
    } catch (const AppDirectoryError& error) {
      CDL_INFO("playback") << "Players keep their cache in memory:" << error.what();
    }
  });
}

}  // namespace

std::unique_ptr<media::RoutedPlayerBackend> createPlayerBackend() {
  useCacheFolderForPlayers();
  QList<playback::MediaEngine> engines{playback::MediaEngine::vlc};
  if (media::MpvBackend::isSupported()) engines << playback::MediaEngine::mpv;
  return std::make_unique<media::RoutedPlayerBackend>(media::EngineRouter(engines));
}

bool playbackEngineSupported() { return true; }

void warmUpVideoOutput(bool draw) {
  if (media::MpvBackend::isSupported()) media::MpvVideoWidget::warmUp(draw);
}

namespace {

QFuture<void>& engineStartedAhead() {
  static QFuture<void> started;
  return started;
}

}  // namespace

void preloadPlaybackEngines() {
  if (media::MpvBackend::isSupported()) media::preloadMpvLibrary();
}

void listPlaybackEngineLibrariesAhead() {
  if (media::MpvBackend::isSupported()) media::listMpvLibraryStepsAhead();
}

void startPlaybackEngineAhead() {
  useCacheFolderForPlayers();
  if (media::MpvBackend::isSupported()) engineStartedAhead() = media::MpvBackend::startAhead();
}

QCoro::Task<void> playbackEnginesLoaded() {
  if (!media::MpvBackend::isSupported()) co_return;
  // Without the library the router falls back to VLC: its answer is not needed here.
  QCoro::Task<bool> loading = awaitFuture(media::mpvLibraryLoading());
  co_await std::move(loading);
  // The player started ahead is ready for the first engine, or will not be.
  if (QFuture<void> ahead = engineStartedAhead(); ahead.isValid()) {
    FutureSettled settled(ahead);  // g++ 12: see docs/ARCHITECTURE.md
    co_await settled;
  }
}

}  // namespace cdl::player
