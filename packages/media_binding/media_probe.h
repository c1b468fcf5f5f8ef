#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// One stream of a probe, as the media library describes it.
struct MediaStreamInfo {
  int index = 0;
  QString type;  // "video", "audio", "subtitle", "attachment" or "other"
  QString codec;
  bool decodable = false;
  int width = 0;
  int height = 0;
  int64_t fpsNum = 0;
  int64_t fpsDen = 0;
  int64_t avgFpsNum = 0;
  int64_t avgFpsDen = 0;
  int rotation = 0;
  bool attachedPic = false;
  QString colorTransfer = QStringLiteral("unknown");
  int sampleRate = 0;
  int channels = 0;
  QString language;
  QString title;
  bool isDefault = false;
  bool forced = false;
  int dvProfile = 0;  // 0: no Dolby Vision configuration

  // Throws std::invalid_argument for a missing required key or a value of the wrong type.
  static MediaStreamInfo fromJson(const Json& json);

  // Cover pictures are never video for the planner.
  bool isVideo() const { return type == QLatin1String("video") && !attachedPic; }
  bool isAudio() const { return type == QLatin1String("audio"); }
  bool isSubtitle() const { return type == QLatin1String("subtitle"); }
  bool isHdr() const {
    return colorTransfer == QLatin1String("smpte2084") ||
           colorTransfer == QLatin1String("arib-std-b67");
  }
};

// What the media library reports of one input.
struct MediaProbe {
  QString container;
  int64_t durationUs = 0;
  int64_t bitRate = 0;
  QList<MediaStreamInfo> streams;

  // Throws std::invalid_argument (or a JSON type error) for an object that breaks the rules.
  static MediaProbe fromJson(const Json& json);

  QList<MediaStreamInfo> video() const;
  // The first decodable default video, else the first decodable one.
  std::optional<MediaStreamInfo> primaryVideo() const;
  QList<MediaStreamInfo> audio() const;
  // The first default audio, else the first; decodability is not considered.
  std::optional<MediaStreamInfo> primaryAudio() const;
  QList<MediaStreamInfo> subtitles() const;
  std::optional<MediaStreamInfo> stream(int index) const;
  std::optional<std::chrono::microseconds> duration() const;
};

// What the media library can do. The empty record (available false) stands for a missing
// library or a failed query.
struct MediaCapabilities {
  bool available = false;
  QString version;
  QStringList encoders;
  QStringList muxers;
  QStringList filters;
  QStringList bitstreamFilters;

  static MediaCapabilities empty() { return {}; }
  static MediaCapabilities fromJson(const Json& json);

  bool hasEncoder(const QString& name) const { return encoders.contains(name); }
  bool hasMuxer(const QString& name) const { return muxers.contains(name); }
  bool hdrToneMapping() const;
  std::optional<QString> hardwareVideoEncoder() const;
};

}  // namespace cdl
