#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/space/space_model.h"
#include "core/async/single_flight.h"
#include "core/capabilities/contract_types.h"
#include "data/library/library_service.h"
#include "features/player/controller/player_adjust.h"
#include "features/player/model/subtitle_choice.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

// The item being played and its library ids.
struct PlaybackSession {
  std::optional<ResourceRef> ref;
  std::optional<QString> resourceId;
  std::optional<QString> sessionId;

  // Keeps only the reference: nothing more is written for this media.
  PlaybackSession detached() const { return PlaybackSession{ref, std::nullopt, std::nullopt}; }
};

// A picked local file: its address and display name.
struct LocalMedia {
  QUrl uri;
  QString name;
};

// The watch history of one player: registers what plays, opens the library and space sessions,
// resumes once, checkpoints progress and space samples, and keeps the subtitle choice. No
// failure of it stops playback: failures go to onHistoryFailed.
class PlaybackHistory : public QObject {
  Q_OBJECT
 public:
  struct Options {
    playback::PlayerBackend* backend = nullptr;
    Adjust adjust;
    std::function<void()> onHistoryFailed;
    std::function<void(const QString&)> onTitle;
    std::function<void()> onReady;
    // A service owned by someone else, or null: one is then opened on demand and owned.
    LibraryService* library = nullptr;
    std::function<QCoro::Task<std::unique_ptr<LibraryService>>()> openLibrary;
    // The space sync of the library; sync off when unset.
    std::shared_ptr<SpaceModel> space;
    // A monotonic clock in milliseconds.
    std::function<qint64()> nowMs;
  };

  explicit PlaybackHistory(Options options, QObject* parent = nullptr);
  ~PlaybackHistory() override;

  // Never fails; generation: the one to guard with (the current one when none).
  QCoro::Task<void> track(ResourceRef ref, QString name, std::optional<QString> localPath,
                          std::optional<SourceEntry> entry = std::nullopt,
                          std::optional<int> generation = std::nullopt);
  QCoro::Task<void> trackLocal(LocalMedia media);
  // The given service or the one opened once on demand; fails with "Player is closed" after
  // dispose and with the open's error.
  QCoro::Task<LibraryService*> ensureLibrary();

  void checkpoint(bool force, std::optional<QString> event = std::nullopt);
  // True when it started the resume seek (the caller then skips the tools for this snapshot).
  bool onPlayback(const playback::PlayerSnapshot& snapshot);
  playback::Micros resumeAt(playback::Micros position);
  void finish();
  void dispose();

  void saveSubtitleChoice(const SubtitleChoice& choice);
  std::optional<SubtitleChoice> loadSubtitleChoice();

  const PlaybackSession& session() const { return session_; }
  std::optional<playback::Micros> pendingResume() const { return resume_; }
  LibraryService* library() const { return library_; }
  SpaceModel& space() const { return *space_; }
  bool onlyResource = false;
  // The latest space subtitle-rule save, for whoever wants its outcome; cleared by finish().
  std::optional<QFuture<void>> pendingRuleSave;
  int generation() const { return generation_; }

 private:
  QCoro::Task<void> trackSteps(ResourceRef ref, QString name, std::optional<QString> localPath,
                               std::optional<SourceEntry> entry, int guard);
  void applySpaceResume(const QString& resourceId, const QString& sessionId);
  bool stale(int guard) const { return disposed_ || generation_ != guard; }
  QCoro::Task<void> runResume(playback::Micros target, int generation);
  QCoro::Task<void> saveProgress(QString resourceId, QString sessionId, playback::Micros position,
                                 playback::Micros duration, bool completed);
  QCoro::Task<void> openOwnedLibrary();
  void failed();
  qint64 now() const { return options_.nowMs(); }

  Options options_;
  LibraryService* library_ = nullptr;
  std::unique_ptr<LibraryService> owned_;
  SingleFlight<int, void> opening_;
  std::shared_ptr<SpaceModel> space_;
  PlaybackSession session_;
  std::optional<playback::Micros> resume_;
  bool resuming_ = false;
  // The resume seek's target until the engine reports a position there (or gives up on it).
  std::optional<playback::Micros> resumeTarget_;
  qint64 resumeIssuedAt_ = 0;
  int generation_ = 0;
  std::optional<qint64> lastCheckpointAt_;
  std::optional<playback::Micros> lastPosition_;
  std::optional<qint64> lastSampleAt_;
  std::optional<playback::PlaybackStatus> lastSampleStatus_;
  bool disposed_ = false;
};

}  // namespace cdl::player
