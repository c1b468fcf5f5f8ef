#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "capabilities/subtitles/library_recognized_subtitles.h"
#include "features/player/controller/player_adjust.h"
#include "features/player/model/subtitle_state.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

class PlaybackHistory;

// The subtitle options of the open media, the shown one, added files and saved recognised
// subtitles, and the once-per-media restore of the saved choice. Selection changes run one at a
// time; of several waiting, only the newest runs.
class SubtitleController : public QObject {
  Q_OBJECT
 public:
  struct Options {
    Adjust adjust;
    playback::PlayerBackend* backend = nullptr;
    // The engine behind the backend, or null without media; the backend itself when unset.
    std::function<playback::PlayerBackend*()> activeEngine;
    PlaybackHistory* history = nullptr;
    std::function<std::optional<ResourceRef>()> currentResource;
    LibraryRecognizedSubtitles* recognized = nullptr;
    // The system's preferred languages; systemLanguages() when unset.
    std::function<QStringList()> systemLanguages;
  };

  explicit SubtitleController(Options options, QObject* parent = nullptr);

  const SubtitleState& state() const { return state_; }
  // "system", "off" or a language tag.
  QString preferredLanguage = QStringLiteral("system");

  QCoro::Task<bool> choose(QString key);
  QCoro::Task<bool> chooseRecognized(RecognizedSubtitle subtitle);
  QCoro::Task<bool> addFile(QUrl file);
  QCoro::Task<bool> turnOff();
  QCoro::Task<bool> apply(SubtitleSelection selection);
  QCoro::Task<bool> setDelay(playback::Micros delay);
  QCoro::Task<void> refresh();
  QCoro::Task<QList<RecognizedSubtitle>> savedSubtitles();
  QCoro::Task<void> reloadSaved();
  QCoro::Task<bool> restore();
  void reset();
  void dispose();

  static QStringList systemLanguages();

 signals:
  void changed();

 private:
  struct Attachment {
    QString key;
    QUrl file;
    SubtitleSource source;
    std::optional<int> trackId;
  };
  using Work = std::function<QCoro::Task<bool>(int generation)>;

  QCoro::Task<bool> enqueue(Work work);
  QCoro::Task<bool> chooseWork(QString key, int generation);
  QCoro::Task<bool> addWork(QString key, QUrl file, int generation);
  QCoro::Task<bool> turnOffWork(int generation);
  QCoro::Task<void> attachSteps(Attachment attachment, int generation);
  QCoro::Task<void> awaitTrack(QString key, int generation);
  QCoro::Task<void> awaitThenSelect(QString key, int generation);
  QCoro::Task<bool> chooseAutomatically(QStringList languages);
  QCoro::Task<bool> restoreSteps(std::optional<SubtitleChoice> choice, int generation);
  QCoro::Task<void> reloadLoop();
  void absorb(const QList<playback::PlayerSubtitleTrack>& tracks);
  void publish(std::optional<SubtitleSelection> selection = std::nullopt,
               std::optional<QString> lastChosen = std::nullopt);
  void recordChosen(const QString& key);
  Attachment* attachment(const QString& key);
  // The engine read this embedded option's track from a file of its own beside the media.
  bool sidecarTrack(int trackId) const;
  bool current(int generation) const { return !disposed_ && generation_ == generation; }

  Options options_;
  SubtitleState state_;
  bool disposed_ = false;
  bool restoring_ = false;
  QList<playback::PlayerSubtitleTrack> tracks_;
  QList<RecognizedSubtitle> saved_;
  QSet<int> seen_;
  std::vector<Attachment> attachments_;
  int generation_ = 0;
  int latestRequest_ = 0;
  QFuture<void> tail_;
  bool subscribed_ = false;
  bool reloading_ = false;
  bool reloadAgain_ = false;
};

}  // namespace cdl::player
