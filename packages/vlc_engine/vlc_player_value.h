#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace cdl::vlc {

using Micros = std::chrono::microseconds;

enum class VlcPlaybackState { idle, opening, buffering, playing, paused, stopped, ended, error };

QString vlcPlaybackStateName(VlcPlaybackState state);
std::optional<VlcPlaybackState> vlcPlaybackStateFromName(const QString& name);

// Deep equality of codec values: maps by key set and values, lists element by element.
bool deepEquals(const QVariant& a, const QVariant& b);

struct VlcPlayerError {
  QString code;
  std::optional<QString> message;
  QVariant details;

  bool operator==(const VlcPlayerError& o) const {
    return code == o.code && message == o.message && deepEquals(details, o.details);
  }
  // "VlcPlayerError(<code>, <message>)", or "VlcPlayerError(<code>)" without a message.
  QString toString() const;
};
size_t qHash(const VlcPlayerError& error, size_t seed = 0);

// An error the plugin answered with.
class VlcPlayerException : public std::runtime_error {
 public:
  explicit VlcPlayerException(VlcPlayerError error);
  const VlcPlayerError& error() const { return error_; }

 private:
  VlcPlayerError error_;
};

// An argument the controller refuses before sending anything.
class VlcArgumentError : public std::invalid_argument {
 public:
  VlcArgumentError(QString name, const QString& message)
      : std::invalid_argument(
            (QStringLiteral("Invalid argument (") + name + QStringLiteral("): ") + message)
                .toStdString()),
        name_(std::move(name)) {}
  const QString& name() const { return name_; }

 private:
  QString name_;
};

// A command the controller's state does not allow ("The controller is not attached to a
// VlcPlayer.").
class VlcStateError : public std::logic_error {
 public:
  explicit VlcStateError(const QString& message) : std::logic_error(message.toStdString()) {}
};

// What copyWith changes; a clearing switch wins over a given value.
struct VlcPlayerValueChanges {
  std::optional<Micros> position, duration;
  std::optional<int> volume;
  std::optional<double> playbackSpeed;
  std::optional<Micros> audioDelay, subtitleDelay;
  std::optional<bool> isReady, isSeekable, isLive;
  std::optional<QSizeF> videoSize;
  std::optional<double> bufferingProgress;
  std::optional<VlcPlayerError> error;
  std::optional<QString> errorDescription;
  bool clearVideoSize = false;
  bool clearBufferingProgress = false;
  bool clearError = false;
};

struct VlcPlayerValue {
  VlcPlaybackState state = VlcPlaybackState::idle;
  Micros position{0};
  Micros duration{0};
  int volume = 100;  // 0..200
  double playbackSpeed = 1.0;
  Micros audioDelay{0};
  Micros subtitleDelay{0};
  bool isReady = false;
  bool isSeekable = false;
  bool isLive = false;
  std::optional<QSizeF> videoSize;
  std::optional<double> bufferingProgress;
  std::optional<VlcPlayerError> error;
  std::optional<QString> errorDescription;

  bool operator==(const VlcPlayerValue&) const = default;

  using Changes = VlcPlayerValueChanges;
  VlcPlayerValue copyWith(VlcPlaybackState newState, const Changes& changes = {}) const;

  // Decodes one plugin event against the previous value; never fails.
  static VlcPlayerValue fromEvent(const QVariant& event, const VlcPlayerValue& previous);
};

struct VlcMediaSource {
  // Throws VlcArgumentError on "uri" for an empty address.
  explicit VlcMediaSource(QUrl uri, QMap<QString, QString> httpHeaders = {},
                          QStringList mediaOptions = {});
  QUrl uri;
  QMap<QString, QString> httpHeaders;
  QStringList mediaOptions;
  Micros startPosition{0};

  bool operator==(const VlcMediaSource& o) const {
    return uri == o.uri && httpHeaders == o.httpHeaders && mediaOptions == o.mediaOptions;
  }
  QString toString() const;
};
size_t qHash(const VlcMediaSource& source, size_t seed = 0);

struct VlcTrackDescription {
  int id = -1;
  QString name;
  std::optional<QString> language;
  bool operator==(const VlcTrackDescription&) const = default;
};

struct VlcMediaTrackInfo {
  QString type = QStringLiteral("unknown");
  std::optional<QString> codec, language;
  std::optional<int> bitrate, width, height, channels, sampleRate;
  bool operator==(const VlcMediaTrackInfo&) const = default;
};

struct VlcMediaInfo {
  std::optional<QString> title, artist, album;
  Micros duration{0};
  QList<VlcMediaTrackInfo> videoTracks, audioTracks, subtitleTracks;
  bool operator==(const VlcMediaInfo&) const = default;
};

struct VlcMediaStats {
  bool available = false;
  qint64 readBytes = 0;
  double inputBitrate = 0;
  qint64 demuxReadBytes = 0;
  double demuxBitrate = 0;
  qint64 demuxCorrupted = 0, demuxDiscontinuity = 0, decodedVideo = 0, decodedAudio = 0,
         displayedPictures = 0, lostPictures = 0, playedAudioBuffers = 0, lostAudioBuffers = 0,
         sentPackets = 0, sentBytes = 0;
  double sendBitrate = 0;
  bool operator==(const VlcMediaStats&) const = default;
};

// Lenient readers of plugin replies: a value of the wrong type becomes absent.
QList<VlcTrackDescription> decodeTrackDescriptions(const QVariant& reply);
VlcMediaInfo decodeMediaInfo(const QVariant& reply);
VlcMediaStats decodeMediaStats(const QVariant& reply);

}  // namespace cdl::vlc
