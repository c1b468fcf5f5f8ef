#pragma once

#include <QCoroTask>
#include <QObject>
#include <memory>

#include "packages/vlc_engine/vlc_player_value.h"
#include "platform/channels/event_channel.h"
#include "platform/channels/method_channel.h"

namespace cdl::vlc {

// The client of one native VLC player of the "vlc_player" plugin. The native player exists only
// while a VlcPlayer view has attached the controller; the media source is kept across detaches
// and sent again on the next attach. Everything runs on the UI thread.
class VlcPlayerController : public QObject {
  Q_OBJECT
 public:
  // messenger: the engine's when null.
  explicit VlcPlayerController(QStringList options = {},
                               platform::BinaryMessenger* messenger = nullptr,
                               QObject* parent = nullptr);
  ~VlcPlayerController() override;

  const VlcPlayerValue& value() const { return value_; }
  const QStringList& options() const { return options_; }
  std::optional<qint64> viewId() const { return viewId_; }
  std::optional<qint64> textureId() const { return textureId_; }
  bool isAttached() const { return viewId_.has_value(); }
  bool isDisposed() const { return disposed_; }
  const std::optional<VlcMediaSource>& mediaSource() const { return source_; }

  QCoro::Task<void> setMedia(VlcMediaSource source);
  QCoro::Task<void> play();
  QCoro::Task<void> pause();
  QCoro::Task<void> stop();
  QCoro::Task<void> seekTo(Micros position);
  QCoro::Task<void> setVolume(int volume);
  QCoro::Task<void> setPlaybackSpeed(double speed);
  QCoro::Task<QList<VlcTrackDescription>> getAudioTracks();
  QCoro::Task<QList<VlcTrackDescription>> getSubtitleTracks();
  QCoro::Task<void> setAudioTrack(int id);
  QCoro::Task<void> setSubtitleTrack(int id);
  QCoro::Task<void> disableSubtitle();
  QCoro::Task<void> addSubtitle(QUrl uri);
  QCoro::Task<void> setAudioDelay(Micros delay);
  QCoro::Task<void> setSubtitleDelay(Micros delay);
  QCoro::Task<QByteArray> takeSnapshot();
  QCoro::Task<VlcMediaInfo> getMediaInfo();
  QCoro::Task<VlcMediaStats> getMediaStats();
  // The picture's forced display aspect (none: the video's own) and clockwise quarter turns.
  // Kept like the media source: sent now when attached, and again on every attach.
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio);
  QCoro::Task<void> setVideoRotation(int quarterTurns);
  std::optional<double> videoAspect() const { return videoAspect_; }
  int videoRotation() const { return videoRotation_; }
  // Final; a native view that exists is destroyed without waiting.
  void dispose();

  // For the video view alone: create the native view (gives its texture id) and destroy it.
  QCoro::Task<qint64> attachTexturePlayer();
  QCoro::Task<void> detach();

 Q_SIGNALS:
  void valueChanged();

 private:
  // "viewId" and the call's own keys; throws the disposed or detached state error.
  QVariantMap attachedArgs(QVariantMap own = {}) const;
  QCoro::Task<QVariant> invoke(QString method, QVariantMap args);
  QCoro::Task<void> command(QString method, QVariantMap own = {});
  QCoro::Task<void> sendSource(VlcMediaSource source, bool autoPlay);
  QCoro::Task<void> sendPicture();
  void subscribe(qint64 viewId);
  void onEvent(const QVariant& event);
  void onEventError(const QString& code, const QString& message, const QVariant& details);
  void setValue(VlcPlayerValue value);
  void throwIfDisposed() const;

  QStringList options_;
  platform::BinaryMessenger* messenger_;
  platform::MethodChannel channel_;
  VlcPlayerValue value_;
  std::optional<qint64> viewId_;
  std::optional<qint64> textureId_;
  std::optional<VlcMediaSource> source_;
  bool autoPlay_ = false;
  std::optional<double> videoAspect_;
  int videoRotation_ = 0;
  std::unique_ptr<platform::EventChannel> events_;
  bool disposed_ = false;
};

}  // namespace cdl::vlc
