#pragma once

#include <QDateTime>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "features/player/model/playback_tools_state.h"
#include "features/player/model/player_state.h"
#include "features/player/model/video_frame.h"
#include "features/player/widgets/player_controls.h"
#include "features/player/widgets/player_seek_bar.h"
#include "features/player/widgets/player_timer.h"
#include "packages/playback/player_backend.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;
class QLabel;
class QProgressBar;

namespace cdl::player {

// ---- The fading frame around a bar -------------------------------------------------------

// Fades its child in and out with the controls-visible flag (300 ms, none with reduced
// motion); while hidden the child takes no pointer and is hidden from accessibility. Reports
// the pointer entering and leaving its whole area, visible or not.
class PlayerChromeFrame : public QWidget {
  Q_OBJECT
 public:
  // `opaque` false lets the pointer through where the child does not cover.
  explicit PlayerChromeFrame(QWidget* child, bool opaque = true, QWidget* parent = nullptr);
  void setControlsVisible(bool visible);
  bool controlsVisible() const { return visible_; }
  // The child's drawn opacity now (0..1).
  double opacity() const;
  QWidget* child() const { return child_; }
  // Zero turns the fade off (the platform asks for reduced motion).
  void setFadeDuration(int milliseconds);
  void setOnHoverChanged(std::function<void(bool hovered)> onHoverChanged);

  QSize sizeHint() const override;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void finishFade();
  QPointer<QWidget> child_;
  bool opaque_;
  bool visible_ = true;
  int fadeMs_ = 300;
  QGraphicsOpacityEffect* effect_;
  QVariantAnimation* fade_;
  std::function<void(bool)> onHoverChanged_;
};

// ---- Status chips ------------------------------------------------------------------------

enum class AlignmentChipPhase { idle, reading, matching, done };

// The state the chips are built from.
struct StatusChipInputs {
  AlignmentChipPhase alignmentPhase = AlignmentChipPhase::idle;
  bool alignmentHasResult = false;
  bool alignmentUsable = false;
  bool alignmentAccepted = false;
  PlaybackToolsState tools;
  QDateTime now;  // the current local time, for the sleep chip
  playback::Micros audioDelay{0};
  playback::Micros subtitleDelay{0};
  VideoFrameSettings frame;
};

// What the chips do; an empty action makes its gesture do nothing.
struct StatusChipActions {
  std::function<void()> openAlignment;
  std::function<void()> openSpeed, resetSpeed;
  std::function<void()> openSleep, cancelSleep;
  std::function<void()> advanceAb, clearAb;
  std::function<void()> openSync, resetAudioDelay, resetSubtitleDelay;
  std::function<void()> openFrame, resetFrame;
  std::function<void()> cycleRepeat, repeatOff;
};

struct StatusChip {
  QString key;  // object name: "chip-alignment", "chip-speed", "chip-sleep", "chip-ab",
                // "chip-audio-delay", "chip-subtitle-delay", "chip-picture", "chip-repeat"
  PlayerChipSpec spec;
};

// The chips in their order; those whose condition fails are left out. Texts in the language
// of `context`.
QList<StatusChip> statusChips(const StatusChipInputs& inputs, const StatusChipActions& actions,
                              const QWidget* context = nullptr);

// A row of chips, 6 px apart, rebuilt from a list.
class PlayerStatusChipRow : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerStatusChipRow(QWidget* parent = nullptr);
  void setChips(const QList<StatusChip>& chips);
  QList<PlayerChip*> chips() const;
};

// ---- Picture-in-picture button, read speed, time text ------------------------------------

// The 40 px button: "Exit picture in picture" in the accent colour while in it, else
// "Picture in picture". Entering needs `mediaEnabled`; leaving is always offered, so an error
// or a busy open never traps the user in the small window. No press action while `switching`.
PlayerIconButtonSpec pictureInPictureButtonSpec(bool inPictureInPicture, bool mediaEnabled,
                                                bool switching, std::function<void()> toggle,
                                                const QWidget* context = nullptr);

// "12.35 MB/s"; "-- MB/s" when unknown. The same in every language.
QString readSpeedText(std::optional<double> megabytesPerSecond);

// The read-speed label ("playback-read-speed") and, for remote media, the "Remote" badge
// ("playback-remote-badge") whose tooltip also opens on a tap.
class PlayerReadSpeedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerReadSpeedLabel(QWidget* parent = nullptr);
  void setReadSpeed(std::optional<double> megabytesPerSecond);
  void setRemote(bool remote);
  QString text() const;
  QWidget* badge() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retranslate();
  QLabel* label_;
  QLabel* badge_;
};

// "01:05 / 02:00", "01:05 / -00:55" (remaining), "01:05 / --:--" without a duration.
QString timeText(playback::Micros duration, double shownPositionMs, bool showRemaining);

// The position the bar, the time text and the television progress show: the scrub position
// when set, else the tools position, clamped to 0..the duration (1 ms without one).
double shownPositionMs(std::optional<double> scrubPositionMs, playback::Micros toolsPosition,
                       playback::Micros duration);
// The seek bar's maximum: the duration in whole milliseconds when above zero, else 1.
double seekBarMaximumMs(playback::Micros duration);
// The A-B marks as fractions of the duration; empty below 1 ms.
SeekMarks seekMarksFor(const AbLoop& ab, playback::Micros duration);

// Sets every input of the control bar's seek bar but its two callbacks: value, maximum,
// seekable, label "Playback position", marks, hover label (formatClock), lane height,
// full thumb off, and the key "playback-progress".
struct SeekBarInputs {
  double shownPositionMs = 0;
  playback::Micros duration{0};
  bool seekable = false;
  SeekMarks marks;
  double lane = 20;
};
void applySeekBarInputs(PlayerSeekBar& bar, const SeekBarInputs& inputs);

// ---- Status layers -----------------------------------------------------------------------

// The message of a player error; for no error while the engine reports an error status, the
// generic "Playback failed. Check the file or choose another."; none when neither.
std::optional<QString> playbackErrorText(std::optional<PlayerError> error, bool engineError,
                                         const QWidget* context = nullptr);
// "1.5× fast forward · release to restore" for the boost of the current speed.
QString boostText(double speed, const QWidget* context = nullptr);

struct FlashMessage {
  PlayerGlyph icon = PlayerGlyph::play;
  QString text;
  QString detail;
  bool operator==(const FlashMessage&) const = default;
};

// The 900 ms feedback message of the commands. A new flash replaces the one shown and
// restarts the time; after dispose nothing changes.
class PlayerFlash : public QObject {
  Q_OBJECT
 public:
  static constexpr int kFlashMs = 900;
  explicit PlayerFlash(PlayerTimerFactory timers = {}, QObject* parent = nullptr);
  ~PlayerFlash() override;
  void flash(PlayerGlyph icon, const QString& text, const QString& detail = {});
  const std::optional<FlashMessage>& current() const { return current_; }
  bool timerActive() const;
  void dispose();

 signals:
  void changed();

 private:
  std::optional<FlashMessage> current_;
  std::unique_ptr<PlayerTimer> timer_;
  bool disposed_ = false;
};

// What the status layers show.
struct StatusLayerState {
  bool noMedia = false;               // `name` of the player state is none
  bool loading = false;               // busy, or the engine is opening
  std::optional<QString> errorText;   // playbackErrorText
  std::optional<QString> boostText;   // while boosting
  std::optional<FlashMessage> flash;  // drawn only while not boosting
  QMargins insets;                    // the page's safe-area insets
};

// The layers over the video in their stacking order: skip prompt (given by the page), empty,
// loading and error messages, the hold-to-speed message, the flash ("player-osd") and the
// statistics card (given by the page). Takes no pointer itself.
class PlayerStatusLayers : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerStatusLayers(QWidget* parent = nullptr);
  void setState(const StatusLayerState& state);
  const StatusLayerState& state() const { return state_; }
  // Placed 24 px from the right and 112 px above the bottom inset; null removes it.
  void setSkipPrompt(QWidget* prompt);
  // Placed 16 px right of the left and 56 px below the top inset; null removes it.
  void setStatsCard(QWidget* card);

  QWidget* emptyLayer() const;
  QWidget* loadingLayer() const;
  QLabel* errorLayer() const;
  PlayerOsd* boostLayer() const;
  PlayerOsd* flashLayer() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  void retranslate();
  StatusLayerState state_;
  QWidget* empty_;
  QLabel* emptyText_;
  QWidget* loading_;
  QProgressBar* loadingBar_;
  QLabel* error_;
  PlayerOsd* boost_;
  PlayerOsd* flash_;
  QPointer<QWidget> skipPrompt_;
  QPointer<QWidget> statsCard_;
};

// ---- Video layer -------------------------------------------------------------------------

// Where the video view goes in a space of size w by h: `layoutVideo` of the box (h by w for
// an odd rotation), stretched horizontally by its scale and centred; it may overflow the
// space, which clips it.
QRectF videoViewGeometry(QSizeF space, std::optional<QSizeF> videoSize,
                         const VideoFrameSettings& frame, int rotationQuarterTurns);

// Holds the engine's video view, placed by the frame settings and the rotation, clipped to
// itself. Ignores the pointer: the gesture area around it takes taps and wheels.
class PlayerVideoLayer : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerVideoLayer(QWidget* parent = nullptr);
  // The view is reparented into the layer.
  void setVideoView(QWidget* view);
  QWidget* videoView() const { return view_; }
  void setVideoSize(std::optional<QSizeF> size);
  void setFrame(const VideoFrameSettings& frame);
  void setRotation(int quarterTurns);
  int rotation() const { return rotation_; }
  const VideoFrameSettings& frame() const { return frame_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QPointer<QWidget> view_;
  std::optional<QSizeF> videoSize_;
  VideoFrameSettings frame_;
  int rotation_ = 0;
};

// ---- Label helpers -----------------------------------------------------------------------

// "1/4", "1/2", "Original", "2×", else the percentage ("75%", "13%").
QString zoomLabel(double zoom, const QWidget* context = nullptr);
// "Best fit", "Fill", "Original size".
QString fitLabel(VideoFitMode mode, const QWidget* context = nullptr);
// "Video rotation".
QString displayLabel(const QWidget* context = nullptr);
// The aspect label of an index; "Default" for 0.
QString aspectLabel(int aspectIndex, const QWidget* context = nullptr);
// The picture chip's text: the aspect label, at index 0 the fit label.
QString frameChipLabel(const VideoFrameSettings& frame, const QWidget* context = nullptr);
// "Cinderlux" when neither a library title nor a media name is known.
QString playerTitle(const std::optional<QString>& libraryTitle,
                    const std::optional<QString>& mediaName);

}  // namespace cdl::player
