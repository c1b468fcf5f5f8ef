#include "packages/mpv_engine/mpv_backend.h"

#include <QBuffer>
#include <QCoroSignal>
#include <QDir>
#include <QImage>
#include <cmath>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "packages/media_inputs/external_subtitle.h"
#include "packages/media_inputs/off_thread.h"
#include "packages/mpv_engine/mpv_backend_parts.h"
#include "packages/mpv_engine/mpv_names.h"
#include "packages/mpv_engine/mpv_video_widget.h"

namespace cdl::media {

using namespace playback;

namespace {

namespace property = mpv::property;
namespace command = mpv::command;
namespace field = mpv::field;
namespace track_type = mpv::track_type;

// How long a track choice waits for the restart after a load or seek.
constexpr std::chrono::milliseconds kRestartWait{5000};

std::optional<QString> optText(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QString::fromLatin1(key));
  if (!v.isValid() || v.isNull()) return std::nullopt;
  const QString s = v.toString();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

std::optional<int> optInt(const QVariantMap& map, const char* key) {
  const QVariant v = map.value(QString::fromLatin1(key));
  if (!v.isValid() || v.isNull()) return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  if (!ok) return std::nullopt;
  return int(std::trunc(d));
}

std::optional<int> trackId(const QVariantMap& track) {
  const QVariant v = track.value(QString::fromUtf8(field::kId));
  bool ok = false;
  const int id = v.toString().toInt(&ok);
  if (!ok) return std::nullopt;
  return id;
}

QString trackTitle(const QVariantMap& track, int id) {
  if (auto t = optText(track, field::kTitle)) return *t;
  if (auto c = optText(track, field::kCodec)) return *c;
  return QString::fromUtf8("Track %1").arg(id);
}

QString decimal(double value) { return QString::number(value, 'g', 17); }

}  // namespace

// --- transport and tracks ------------------------------------------------------------------------

QCoro::Task<void> MpvBackend::play() {
  QPointer self(this);
  if (ended_) {
    ended_ = false;
    const QVariantList args3 = cmdArgs(QString::fromUtf8(command::kSeek), QString::fromUtf8("0"),
                                       QString::fromUtf8("absolute"));
    co_await client_->restartingCommand(args3);
    if (!self) co_return;
  }
  co_await setProperty(property::kPause, false);
}

QCoro::Task<void> MpvBackend::pause() { co_await setProperty(property::kPause, true); }

QCoro::Task<void> MpvBackend::stop() {
  QPointer self(this);
  opened_ = false;
  ended_ = false;
  ++generation_;
  readSpeed_.reset();
  client_->abandonRestart();
  const QVariantList args4 = cmdArgs(QString::fromUtf8(command::kStop));
  co_await command(args4);
  if (!self || disposed_) co_return;
  timePos_ = 0;
  duration_ = 0;
  width_.reset();
  height_.reset();
  displayWidth_.reset();
  displayHeight_.reset();
  seekable_ = false;
  publish(initialSnapshot());
}

QCoro::Task<void> MpvBackend::seek(Micros position) {
  QPointer self(this);
  ended_ = false;
  AnnouncedRestart restarting(client_.get());
  const double seconds = double(position.count()) / 1e6;
  auto parsed = [](const QString& text, double fallback) {
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? v : fallback;
  };
  auto asDouble = [](double v) {
    QString s = QString::number(v, 'g', 17);
    if (!s.contains('.') && !s.contains('e')) s += ".0";
    return s;
  };
  QString offset = tuning_.hrSeekDemuxerOffset;
  if (mmf_) {
    offset = asDouble(seconds + 1);
  } else if (embeddedBitmapSub_) {
    if (matroska_) {
      co_await setUnlessSent(property::kDemuxerMkvSubtitlePrerollSecs,
                             decimal(std::max(parsed(kMpvMkvPrerollSeconds, 1), 15.0)),
                             &mkvPrerollSent_);
      if (!self) co_return;
      offset = asDouble(parsed(tuning_.hrSeekDemuxerOffset, 0));
    } else {
      const double base = parsed(tuning_.hrSeekDemuxerOffset, 0);
      offset = base > 15 ? asDouble(base) : QString::fromUtf8("15");
    }
  }
  co_await setProperty(property::kHrSeekDemuxerOffset, offset);
  if (!self) co_return;
  const QVariantList args5 =
      cmdArgs(QString::fromUtf8(command::kSeek), QString::number(seconds, 'f', 4),
              QString::fromUtf8("absolute"));
  QCoro::Task<QVariant> seeking = client_->restartingCommand(args5);
  restarting.release();
  co_await std::move(seeking);
}

QCoro::Task<void> MpvBackend::afterRestart() {
  // libmpv 0.35 loses a seek when a track is switched while playback restarts after it: its
  // demuxer stays in underrun and the player stands still at the target, still "playing".
  // A restart libmpv never reports holds the choice back only so long.
  QCoro::Task<bool> restarted = finishedWithin(client_->restarted(), kRestartWait);
  co_await std::move(restarted);
}

QCoro::Task<void> MpvBackend::setVolume(int volume) {
  co_await setProperty(property::kVolume, double(std::clamp(volume, 0, 100)));
}

QCoro::Task<void> MpvBackend::setSpeed(double speed) {
  co_await setProperty(property::kSpeed, speed);
}

QCoro::Task<QList<PlayerAudioTrack>> MpvBackend::getAudioTracks() {
  const QVariantList tracks = co_await trackList();
  QList<PlayerAudioTrack> out;
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value(field::kType).toString() != track_type::kAudio) continue;
    const auto id = trackId(m);
    if (!id) continue;
    out.append({*id, trackTitle(m, *id), optText(m, field::kLang)});
  }
  co_return out;
}

QCoro::Task<QList<PlayerSubtitleTrack>> MpvBackend::getSubtitleTracks() {
  const QVariantList tracks = co_await trackList();
  QList<PlayerSubtitleTrack> out;
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value(field::kType).toString() != track_type::kSub) continue;
    const auto id = trackId(m);
    if (!id) continue;
    PlayerSubtitleTrack track{*id, trackTitle(m, *id), optText(m, field::kLang), std::nullopt,
                              std::nullopt};
    if (m.contains(field::kDefault)) track.isDefault = m.value(field::kDefault).toBool();
    if (m.contains(field::kForced)) track.forced = m.value(field::kForced).toBool();
    if (m.contains(field::kExternal)) track.external = m.value(field::kExternal).toBool();
    out.append(track);
  }
  co_return out;
}

namespace {
bool hasTrack(const QVariantList& tracks, const QString& type, int id) {
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value(field::kType).toString() == type && trackId(m) == id) return true;
  }
  return false;
}

bool hasExternalTrack(const QVariantList& tracks, int id) {
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value(field::kType).toString() == track_type::kSub && trackId(m) == id)
      return m.value(field::kExternal).toBool();
  }
  return false;
}
}  // namespace

QCoro::Task<void> MpvBackend::setAudioTrack(int id) {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return;
  if (!hasTrack(tracks, track_type::kAudio, id))
    throw PlayerStateError(QString::fromUtf8("No audio track %1").arg(id));
  co_await setProperty(property::kAudioTrack, QString::number(id));
}

QCoro::Task<void> MpvBackend::setSubtitleTrack(int id) {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return;
  if (!hasTrack(tracks, track_type::kSub, id))
    throw PlayerStateError(QString::fromUtf8("No subtitle track %1").arg(id));
  QCoro::Task<void> restarted = afterRestart();
  co_await std::move(restarted);
  if (!self) co_return;
  co_await setProperty(property::kSubtitleTrack, QString::number(id));
  if (!self) co_return;
  if (opened_ && !ended_ && !hasExternalTrack(tracks, id)) {
    // libmpv 0.35 reads a newly chosen embedded track through a refresh of its demuxer, which
    // just after a seek can leave the demuxer in underrun for good: a seek to where playback is
    // reads every chosen track afresh.
    const QVariantList args7 = cmdArgs(QString::fromUtf8(command::kSeek), QString::fromUtf8("0"),
                                       QString::fromUtf8("relative+exact"));
    QCoro::Task<QVariant> refreshing = client_->restartingCommand(args7);
    try {
      co_await std::move(refreshing);
    } catch (const std::exception& e) {
      CDL_DEBUG("playback") << "No seek after the subtitle choice:" << e.what();
    }
    if (!self) co_return;
  }
  co_await updateNativeSubtitleVisibility();
}

QCoro::Task<void> MpvBackend::disableSubtitle() {
  QPointer self(this);
  co_await setProperty(property::kSubtitleTrack, QString::fromUtf8("no"));
  if (!self) co_return;
  co_await updateNativeSubtitleVisibility();
}

QCoro::Task<void> MpvBackend::addExternalSubtitle(QUrl uri) {
  QPointer self(this);
  QString createdDir;
  const QUrl normalized = co_await normalizeExternalSubtitle(uri, &createdDir);
  if (!self) {
    if (!createdDir.isEmpty()) QDir(createdDir).removeRecursively();
    co_return;
  }
  if (!createdDir.isEmpty()) subtitleDirs_ << createdDir;
  const QString text = normalized.isLocalFile() ? normalized.toLocalFile() : normalized.toString();
  const QVariantList args6 =
      cmdArgs(QString::fromUtf8(command::kSubAdd), text, QString::fromUtf8("select"),
              QString::fromUtf8("external"), QString::fromUtf8("auto"));
  co_await command(args6);
  if (!self) co_return;
  co_await updateNativeSubtitleVisibility();
}

QCoro::Task<void> MpvBackend::setSubtitleDelay(Micros delay) {
  co_await setProperty(property::kSubDelay, decimal(double(delay.count()) / 1e6));
}

QCoro::Task<void> MpvBackend::setAudioDelay(Micros delay) {
  co_await setProperty(property::kAudioDelay, decimal(double(delay.count()) / 1e6));
}

QCoro::Task<void> MpvBackend::setSubtitleScale(double scale) {
  if (disposed_) co_return;
  subtitleScale_ = scale;
  emit subtitleScaleChanged(scale);
  co_await setProperty(property::kSubScale, decimal(scale));
}

QCoro::Task<void> MpvBackend::setVideoAspect(std::optional<double> ratio) {
  if (disposed_) co_return;
  // -1: the video's own aspect.
  const QString value = ratio && *ratio > 0 ? decimal(*ratio) : QString::fromUtf8("-1");
  co_await setProperty(property::kVideoAspectOverride, value);
}

QCoro::Task<void> MpvBackend::setVideoRotation(int quarterTurns) {
  if (disposed_) co_return;
  userTurns_ = ((quarterTurns % 4) + 4) % 4;
  if (viewTurnsPicture_) {
    emit pictureTurnChanged(pictureTurn());
    co_return;
  }
  // libmpv adds this to the video's own rotation.
  const QString value = QString::number(((quarterTurns % 4) + 4) % 4 * 90);
  co_await setProperty(property::kVideoRotate, value);
}

QCoro::Task<void> MpvBackend::setSubtitleLift(int pixels) {
  if (disposed_) co_return;
  subtitleLift_ = std::max(0, pixels);
  emit subtitleLiftChanged(subtitleLift_);
  co_return;
}

QCoro::Task<PlayerMediaInfo> MpvBackend::getMediaInfo() {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return {};
  const QVariant title = co_await getProperty(property::kMediaTitle);
  PlayerMediaInfo info;
  if (title.isValid() && !title.toString().isEmpty()) info.title = title.toString();
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    const QString type = m.value(field::kType).toString();
    PlayerTrackInfo track;
    track.type = type == track_type::kVideo   ? "video"
                 : type == track_type::kAudio ? "audio"
                 : type == track_type::kSub   ? "subtitle"
                                              : "unknown";
    track.codec = optText(m, field::kCodec);
    track.language = optText(m, field::kLang);
    track.width = optInt(m, field::kDemuxWidth);
    track.height = optInt(m, field::kDemuxHeight);
    track.channels = optInt(m, field::kDemuxChannelCount);
    track.sampleRate = optInt(m, field::kDemuxSampleRate);
    info.tracks.append(track);
  }
  co_return info;
}

QCoro::Task<std::optional<PlayerStats>> MpvBackend::getStats() {
  QPointer self(this);
  auto read = [](QVariant v) {
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    return v.typeId() == QMetaType::LongLong && ok ? n : 0;
  };
  QVariant frameNumber, timePos, fps, drops, decoderDrops;
  try {
    frameNumber = co_await getProperty(property::kEstimatedFrameNumber);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kEstimatedFrameNumber
                          << "not read:" << currentExceptionText();
  }
  if (!self) co_return std::nullopt;
  try {
    timePos = co_await getProperty(property::kTimePos);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kTimePos << "not read:" << currentExceptionText();
  }
  if (!self) co_return std::nullopt;
  try {
    fps = co_await getProperty(property::kEstimatedVfFps);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kEstimatedVfFps << "not read:" << currentExceptionText();
  }
  if (!self) co_return std::nullopt;
  try {
    drops = co_await getProperty(property::kFrameDropCount);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kFrameDropCount << "not read:" << currentExceptionText();
  }
  if (!self) co_return std::nullopt;
  try {
    decoderDrops = co_await getProperty(property::kDecoderFrameDropCount);
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kDecoderFrameDropCount
                          << "not read:" << currentExceptionText();
  }
  if (!self) co_return std::nullopt;
  PlayerStats stats;
  stats.displayedFrames = int(read(frameNumber));
  if (stats.displayedFrames == 0)
    stats.displayedFrames = int(std::lround(toDouble(timePos) * toDouble(fps)));
  stats.lostFrames = int(read(drops) + read(decoderDrops));
  co_return stats;
}

QCoro::Task<QByteArray> MpvBackend::takeSnapshot() {
  QVariant shot;
  try {
    const QVariantList args7 =
        cmdArgs(QString::fromUtf8(command::kScreenshotRaw), QString::fromUtf8("video"));
    shot = co_await command(args7);
  } catch (const MpvError&) {
    throw PlayerStateError(QString::fromUtf8("No video frame to snapshot"));
  }
  const QVariantMap m = shot.toMap();
  const QByteArray data = m.value(field::kData).toByteArray();
  const int w = m.value(field::kWidth).toInt();
  const int h = m.value(field::kHeight).toInt();
  const int stride = m.value(field::kStride).toInt();
  if (data.isEmpty() || w <= 0 || h <= 0 || stride < w * 4 || data.size() < qsizetype(stride) * h) {
    throw PlayerStateError(QString::fromUtf8("No video frame to snapshot"));
  }
  auto encode = [data, w, h, stride] {
    const QImage image(reinterpret_cast<const uchar*>(data.constData()), w, h, stride,
                       QImage::Format_RGB32);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
  };
  const QByteArray png = co_await offThread(encode);
  co_return png;
}

QWidget* MpvBackend::buildVideo(QWidget* parent) { return new MpvVideoWidget(this, parent); }

int MpvBackend::pictureTurn() const { return ((videoRotation_ / 90 + userTurns_) % 4 + 4) % 4; }

void MpvBackend::videoAttached(bool turnsPicture) {
  if (disposed_ || videoAttached_ || options_.videoWithoutView) return;
  videoAttached_ = true;
  viewTurnsPicture_ = turnsPicture;
  fireAndForget(attachVideoOutput(), "attach video");
}

QCoro::Task<void> MpvBackend::attachVideoOutput() {
  QPointer self(this);
  attaching_ = true;
  struct Attached {
    QPointer<MpvBackend> backend;
    ~Attached() {
      if (!backend || !backend->attaching_) return;
      backend->attaching_ = false;
      emit backend->videoOutputAttached();
    }
  } attached{self};
  try {
    // "no": not even the file's own turn, which the view then applies.
    if (viewTurnsPicture_) co_await setProperty(property::kVideoRotate, QString::fromUtf8("no"));
    if (!self) co_return;
    co_await setProperty(property::kVideoOutput, QString::fromUtf8("libmpv"));
    if (!self) co_return;
    co_await setProperty(property::kHwdec, QString::fromUtf8("auto"));
    if (!self) co_return;
    co_await setProperty(property::kVideoTrack, QString::fromUtf8("auto"));
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "could not attach video:" << e.what();
  }
}

}  // namespace cdl::media
