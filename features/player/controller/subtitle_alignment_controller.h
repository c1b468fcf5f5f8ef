#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "capabilities/subtitles/subtitle_alignment.h"
#include "features/player/model/subtitle_choice.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

class SubtitleController;

enum class AlignmentPhase { idle, reading, matching, result, review, failed };
// "AlignmentPhase.idle" and so on.
QString alignmentPhaseName(AlignmentPhase phase);

struct ManualDelayEntry {
  QDateTime at;  // local time
  playback::Micros delay{0};
};

// Re-times the selected subtitle file of one player session against a synced reference SRT:
// reads both files, matches them off the main thread, writes an aligned copy into application
// storage, hands it to the subtitle controller as a preview or for good, and undoes it. Also
// applies manual subtitle delays and keeps what was applied during this playback.
class SubtitleAlignmentController : public QObject {
  Q_OBJECT
 public:
  using Aligner = std::function<AlignmentResult(QString source, QString reference, qint64 ms)>;
  struct Options {
    SubtitleController* subtitles = nullptr;
    // The current media's duration; none or zero when unknown.
    std::function<playback::Micros()> mediaDuration;
    // appSupportDirectory when unset.
    std::function<QCoro::Task<QString>()> supportDirectory;
    // Local now; the system clock when unset.
    std::function<QDateTime()> clock;
    // alignReference when unset; runs on a pool thread with its arguments by value.
    Aligner align;
    std::chrono::milliseconds readLimit{10000};
    std::chrono::milliseconds matchLimit{15000};
  };

  // The largest file read; one byte more is "too_large".
  static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

  explicit SubtitleAlignmentController(Options options, QObject* parent = nullptr);
  ~SubtitleAlignmentController() override;

  AlignmentPhase phase() const { return phase_; }
  const std::optional<AlignmentResult>& result() const { return result_; }
  const std::optional<QUrl>& reference() const { return reference_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  bool previewing() const { return previewing_; }
  bool accepted() const { return accepted_; }
  const QList<QDateTime>& acceptedAt() const { return acceptedAt_; }
  const QList<ManualDelayEntry>& manualHistory() const { return manualHistory_; }
  const std::optional<playback::Micros>& manualBaseline() const { return manualBaseline_; }
  const std::optional<playback::Micros>& manualDelay() const { return manualDelay_; }
  const std::optional<QString>& sourceKey() const { return sourceKey_; }
  const std::optional<QString>& alignedKey() const { return alignedKey_; }
  const std::optional<QUrl>& alignedFile() const { return alignedFile_; }
  const std::optional<QUrl>& sourceFile() const { return sourceFile_; }
  const std::optional<QString>& sourceDigest() const { return sourceDigest_; }
  const std::optional<playback::Micros>& delayBeforeApply() const { return delayBeforeApply_; }
  int generation() const { return generation_; }
  bool disposed() const { return disposed_; }

  // The local file of an option that can be aligned: an external "file:" subtitle, or a saved
  // recognised subtitle in SRT form; none for embedded tracks and no option.
  static std::optional<QUrl> fileOf(const SubtitleOption* option);
  bool running() const {
    return phase_ == AlignmentPhase::reading || phase_ == AlignmentPhase::matching;
  }
  // Reading, matching, busy, previewing or accepted: no new reference or alignment.
  bool locked() const { return running() || busy_ || previewing_ || accepted_; }
  bool sourceUnchanged() const;
  bool canApply() const;
  bool canUndo() const;
  bool canRestoreManual() const;

  void setReference(QUrl reference);
  QCoro::Task<void> start();
  void cancel();
  QCoro::Task<bool> useCandidate(bool accept = false);
  QCoro::Task<bool> restore();
  QCoro::Task<bool> setManualDelay(playback::Micros delay);
  QCoro::Task<bool> restoreManual();
  void reset();
  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<bool> applySteps(bool accept, int generation);
  QCoro::Task<bool> restoreSteps(int generation);
  QCoro::Task<bool> manualSteps(playback::Micros delay, int generation);
  void selectionChanged();
  void publish();
  bool current(int generation) const { return !disposed_ && generation_ == generation; }
  std::optional<QString> selectedKey() const;
  playback::Micros subtitleDelay() const;

  Options options_;
  AlignmentPhase phase_ = AlignmentPhase::idle;
  std::optional<AlignmentResult> result_;
  std::optional<QUrl> reference_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool previewing_ = false;
  bool accepted_ = false;
  QList<QDateTime> acceptedAt_;
  QList<ManualDelayEntry> manualHistory_;
  std::optional<playback::Micros> manualBaseline_;
  std::optional<playback::Micros> manualDelay_;
  std::optional<QString> sourceKey_;
  std::optional<QString> alignedKey_;
  std::optional<QUrl> alignedFile_;
  std::optional<QUrl> sourceFile_;
  std::optional<QString> sourceDigest_;
  std::optional<playback::Micros> delayBeforeApply_;
  int generation_ = 0;
  bool disposed_ = false;
};

}  // namespace cdl::player
