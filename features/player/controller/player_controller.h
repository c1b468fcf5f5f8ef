#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/display/screen_awake_coordinator.h"
#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "capabilities/subtitles/library_recognized_subtitles.h"
#include "data/analytics/playback_analytics.h"
#include "features/player/controller/audio_track_controller.h"
#include "features/player/controller/playback_history.h"
#include "features/player/controller/playback_tools_controller.h"
#include "features/player/controller/subtitle_alignment_controller.h"
#include "features/player/controller/subtitle_controller.h"
#include "features/player/model/player_state.h"
#include "packages/engine_router/routed_player_backend.h"

namespace cdl::player {

// The controller of one player view: opens media on the routed backend, owns and releases the
// playable stream, recovers a broken stream once, feeds every snapshot to history, analytics and
// the feature controllers, keeps the display awake while it plays, and records breadcrumbs.
class PlayerController : public QObject {
  Q_OBJECT
 public:
  struct Options {
    Adjust adjust;
    media::RoutedPlayerBackend* backend = nullptr;
    std::function<bool()> controlsEnabled;
    LibraryService* library = nullptr;  // none: the history opens its own on demand
    SourceManager* sources = nullptr;
    std::function<void()> onBoostEnded;
    std::function<void()> onCommandFailed;
    std::function<void()> onHistoryFailed;
    std::function<void()> onSleepPaused;
    std::function<void()> onStatusChanged;
    std::function<void(const QString&)> onTitle;

    // Seams with working defaults.
    std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> openLibrary;
    std::shared_ptr<SpaceModel> space;                 // sync off when unset
    ScreenAwakeCoordinator* screenAwake = nullptr;     // the shared one when unset
    std::shared_ptr<SourceRemoteTransport> transport;  // the sources' transport when unset
    PlaybackAnalytics::Sink analytics;                 // the analytics service when unset
    // Crash reporting of a failed command; reportDiagnostic with the role player when unset.
    std::function<void(std::exception_ptr, QString stack)> reportError;
    // Opens a song smart playlist (".xsp") into a stream; unsupported when unset.
    std::function<QCoro::Task<std::shared_ptr<PlayableStream>>(QUrl, LibraryService*,
                                                               SourceManager*)>
        openSmartPlaylist;
    std::function<qint64()> nowMs;     // monotonic, for history and tools
    std::function<QDateTime()> clock;  // wall clock, for snapshots and sleep
    std::function<QStringList()> systemLanguages;
    std::function<QString()> downloadsDir;
    std::function<QString()> documentsDir;
    // Where aligned subtitle copies go; appSupportDirectory when unset.
    std::function<QCoro::Task<QString>()> supportDirectory;
  };

  explicit PlayerController(Options options, QObject* parent = nullptr);
  ~PlayerController() override;

  const PlayerState& state() const { return state_; }
  PlaybackHistory& history() { return *history_; }
  PlaybackToolsController& tools() { return *tools_; }
  AudioTrackController& audio() { return *audio_; }
  SubtitleController& subtitles() { return *subtitles_; }
  SubtitleAlignmentController& alignment() { return *alignment_; }
  MediaInfoController& info() { return *info_; }
  const std::shared_ptr<PlayableStream>& stream() const { return stream_; }
  int mediaEpoch() const { return mediaEpoch_; }
  bool recoveryPending() const { return recovery_.has_value(); }

  void beginMedia(QString name);
  QCoro::Task<void> openSelection(SourceSelection selection);
  QCoro::Task<void> openLocal(LocalMedia media);
  void failOpen();
  // Runs one backend action; a failure becomes the state's error, never the caller's.
  QCoro::Task<void> command(QCoro::Task<void> action);
  // Fails when the backend stop or the after-stop action fails.
  QCoro::Task<void> stopMedia(std::function<QCoro::Task<void>()> afterStop = {});
  void endMedia();
  QCoro::Task<void> releaseStream();
  void setBusy(bool busy);
  void setClosing(bool closing);
  void setBackground(bool background);
  bool canControlMedia() const;
  void onPlayback();
  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  void changed();

 private:
  void set(PlayerState state);
  void syncScreenAwake();
  void record(const QString& event, QVariantMap data = {});
  PlaybackAnalytics& analytics();
  void resetFeatures();
  QCoro::Task<void> openStep(std::shared_ptr<PlayableStream> stream);
  QCoro::Task<void> openSmartStep(QUrl file, int epoch);
  QCoro::Task<void> openLocalStep(QUrl uri);
  QCoro::Task<void> recoverStream(std::shared_ptr<PlayableStream> stream);
  QCoro::Task<void> recoveryBody(std::shared_ptr<PlayableStream> stream, int epoch);
  static QCoro::Task<void> runRecovery(QPointer<PlayerController> self,
                                       std::shared_ptr<PlayableStream> stream, int epoch,
                                       int serial, std::shared_ptr<QPromise<void>> done);
  bool recoveryValid(const std::shared_ptr<PlayableStream>& stream, int epoch) const;
  void refreshRemote();
  void restoreSubtitle();
  void startCommand(QCoro::Task<void> action);
  playback::SnapshotPtr snapshot() const;

  Options options_;
  media::RoutedPlayerBackend* backend_;
  PlayerState state_;
  std::unique_ptr<ScreenAwakeSession> awake_;
  PlaybackHistory* history_ = nullptr;
  PlaybackToolsController* tools_ = nullptr;
  AudioTrackController* audio_ = nullptr;
  LibraryRecognizedSubtitles* recognized_ = nullptr;
  SubtitleController* subtitles_ = nullptr;
  SubtitleAlignmentController* alignment_ = nullptr;
  MediaInfoController* info_ = nullptr;
  std::unique_ptr<PlaybackAnalytics> analytics_;
  std::shared_ptr<PlayableStream> stream_;
  int mediaEpoch_ = 0;
  std::optional<QString> sourceId_;
  std::optional<QFuture<void>> recovery_;
  int recoverySerial_ = 0;
  playback::PlaybackStatus lastStatus_ = playback::PlaybackStatus::idle;
  bool historyReady_ = false;
  bool playingSeen_ = false;
  bool subtitleRestored_ = false;
  std::function<void()> pathSubscription_;
  bool pathSubscribed_ = false;
  bool disposed_ = false;
};

}  // namespace cdl::player
