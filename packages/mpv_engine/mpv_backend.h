#pragma once

#include <QTimer>
#include <QVariant>
#include <memory>

#include "packages/media_inputs/game_audio.h"
#include "packages/media_inputs/split_volume_server.h"
#include "packages/mpv_engine/mpv_client.h"
#include "packages/mpv_engine/mpv_input_preparation.h"
#include "packages/playback/player_backend.h"

namespace cdl::media {

// The playback engine over libmpv, through an MpvClient whose events arrive on the UI thread;
// inputs are prepared by prepareMpvInput(). The picture is drawn by the view from buildVideo()
// through libmpv's OpenGL render API.
class MpvBackend : public playback::PlayerBackend {
  Q_OBJECT
 public:
  struct Options {
    // "null" in tests; empty for the system's output.
    QString audioOutput;
    // Decode video into the null output without a view (tests, benchmarks).
    bool videoWithoutView = false;
  };

  MpvBackend() : MpvBackend(Options{}) {}
  explicit MpvBackend(Options options, QObject* parent = nullptr);
  ~MpvBackend() override;

  static bool isSupported();
  // Starts, once libmpv is open and on a pool thread, the player the process's first backend
  // made with the default options takes (MpvClient::startAhead).
  static QFuture<void> startAhead();
  // The options the player is created with, in the order they are set.
  static QList<std::pair<const char*, QString>> playerOptions(const Options& options);
  // The folder of the players' cache files (made when missing), set once before the first player
  // starts; without one, libmpv keeps its cache in memory. Each file leaves the folder once open.
  static void setCacheDirectory(const QString& directory);

  QCoro::Task<void> open(QUrl uri) override;
  QCoro::Task<void> play() override;
  QCoro::Task<void> pause() override;
  QCoro::Task<void> stop() override;
  QCoro::Task<void> seek(playback::Micros position) override;
  QCoro::Task<void> setVolume(int volume) override;
  QCoro::Task<void> setSpeed(double speed) override;
  QCoro::Task<QList<playback::PlayerAudioTrack>> getAudioTracks() override;
  QCoro::Task<void> setAudioTrack(int id) override;
  QCoro::Task<QList<playback::PlayerSubtitleTrack>> getSubtitleTracks() override;
  QCoro::Task<void> setSubtitleTrack(int id) override;
  QCoro::Task<void> disableSubtitle() override;
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override;
  QCoro::Task<void> setSubtitleDelay(playback::Micros delay) override;
  QCoro::Task<void> setAudioDelay(playback::Micros delay) override;
  QCoro::Task<void> setSubtitleScale(double scale) override;
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio) override;
  QCoro::Task<void> setVideoRotation(int quarterTurns) override;
  QCoro::Task<void> setSubtitleLift(int pixels) override;
  QCoro::Task<playback::PlayerMediaInfo> getMediaInfo() override;
  QCoro::Task<std::optional<playback::PlayerStats>> getStats() override;
  QCoro::Task<QByteArray> takeSnapshot() override;
  QWidget* buildVideo(QWidget* parent) override;
  QCoro::Task<void> close() override;
  void dispose() override;

  bool supportsSubtitleScale() const override { return true; }

  // The binding, for the view and for tests.
  mpv_handle* handle() const { return client_->handle(); }
  // The view's render context, freed on another thread: the handle outlives it.
  void destroyAfter(std::shared_future<void> work) { client_->destroyAfter(std::move(work)); }
  QCoro::Task<QVariant> getProperty(QByteArray name);
  QCoro::Task<void> setProperty(QByteArray name, QVariant value);
  QCoro::Task<QVariant> command(QVariantList args);
  double subtitleScale() const { return subtitleScale_; }
  int subtitleLift() const { return subtitleLift_; }
  QString subtitleText() const { return subText_; }
  // The address handed to libmpv by the last open (tests).
  QString lastTarget() const { return lastTarget_; }
  // Called by the view once its render context exists. `turnsPicture`: the view turns the
  // picture itself by pictureTurn() (libmpv's software renderer cannot), and libmpv turns none.
  void videoAttached(bool turnsPicture = false);
  // Quarter turns clockwise of the picture: the video's own and the user's.
  int pictureTurn() const;

 signals:
  void subtitleTextChanged(const QString& text);
  void subtitleScaleChanged(double scale);
  void subtitleLiftChanged(int pixels);
  // Before the player goes away: the view must free its render context now.
  void shuttingDown();
  // The video output a view asked for is set (or will not be: the player is closing).
  void videoOutputAttached();
  // The picture's quarter turns changed, for a view that turns it itself.
  void pictureTurnChanged(int quarterTurns);

 private:
  void onProperty(const QByteArray& name, const QVariant& value);
  void sync();
  // width_ and height_ from the display size, swapped for a video turned a quarter.
  void placeVideoSize();
  QCoro::Task<void> refreshSeekable();
  QCoro::Task<void> sampleReadSpeed();
  // libmpv's own subtitle drawing and the demuxer settings for the chosen subtitle: from the
  // track list read again (after a choice), or as observed.
  QCoro::Task<void> updateNativeSubtitleVisibility();
  QCoro::Task<void> applyNativeSubtitleVisibility(QVariantList tracks);
  // Sets `name` unless `*sent`, what this engine last gave libmpv, is `value` already.
  QCoro::Task<void> setUnlessSent(QByteArray name, QString value, QString* sent);
  QCoro::Task<void> releasePrepared();
  QCoro::Task<QVariantList> trackList();
  void fireAndForget(QCoro::Task<void>&& task, const char* what);
  QCoro::Task<void> attachVideoOutput();
  // Until playback has restarted after the last load or seek.
  QCoro::Task<void> afterRestart();

  Options options_;
  std::unique_ptr<MpvClient> client_;
  QTimer statsTimer_;
  bool sampling_ = false;
  int generation_ = 0;
  std::optional<double> readSpeed_;
  bool opened_ = false;
  bool mmf_ = false;
  bool matroska_ = false;
  bool embeddedBitmapSub_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool seekable_ = false;
  bool refreshingSeekable_ = false;
  bool disposed_ = false;
  bool videoAttached_ = false;
  bool attaching_ = false;
  bool viewTurnsPicture_ = false;
  int userTurns_ = 0;
  const MpvInputTuning tuning_;
  // The values of these three that libmpv has from this engine; empty when unknown.
  QString subVisibilitySent_;
  QString seekableCacheSent_;
  QString mkvPrerollSent_;
  // Observed player state.
  bool paused_ = true;
  double timePos_ = 0;
  double duration_ = 0;
  double volume_ = 100;
  double speed_ = 1;
  bool pausedForCache_ = false;
  bool coreIdle_ = false;
  std::optional<double> width_;
  std::optional<double> height_;
  QString subText_;
  QString secondarySubText_;
  double subtitleScale_ = 1.0;
  int subtitleLift_ = 0;
  // The video's own rotation (the demuxer's, in degrees) and the display size before it.
  int videoRotation_ = 0;
  std::optional<double> displayWidth_;
  std::optional<double> displayHeight_;
  QString lastTarget_;
  std::unique_ptr<SplitVolumeServer> server_;
  std::unique_ptr<ConvertedAudioFile> convertedAudio_;
  QStringList subtitleDirs_;
  std::optional<QCoro::Task<void>> shutdown_;
};

}  // namespace cdl::media
