#include "packages/mpv_engine/mpv_backend.h"

#include <QBuffer>
#include <QCoroSignal>
#include <QDir>
#include <QImage>
#include <cmath>
#include <vector>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "packages/media_inputs/external_subtitle.h"
#include "packages/media_inputs/off_thread.h"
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

double toDouble(const QVariant& v, double fallback = 0) {
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok ? d : fallback;
}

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

// Kept outside the coroutines. g++ 12: see docs/ARCHITECTURE.md
const QStringList kBitmapCodecs = {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub"};
// Without an embedded bitmap subtitle, set at start-up and again after one.
const QString kMpvSeekableCache = QStringLiteral("auto");
const QString kMpvMkvPrerollSeconds = QStringLiteral("1");
const QString kMpvSubVisibility = QStringLiteral("no");

QVariantList cmdArgs(const QString& a, const QString& b = QString(), const QString& c = QString(),
                     const QString& d = QString(), const QString& e = QString()) {
  QVariantList out;
  out << a;
  if (!b.isNull()) out << b;
  if (!c.isNull()) out << c;
  if (!d.isNull()) out << d;
  if (!e.isNull()) out << e;
  return out;
}

// A restart announced ahead of the steps before its command: released once the command is sent,
// or when the steps end without it.
class AnnouncedRestart {
 public:
  explicit AnnouncedRestart(MpvClient* client) : client_(client) { client->announceRestart(); }
  AnnouncedRestart(const AnnouncedRestart&) = delete;
  AnnouncedRestart& operator=(const AnnouncedRestart&) = delete;
  ~AnnouncedRestart() { release(); }
  void release() {
    if (MpvClient* client = client_.data()) {
      client_.clear();
      client->releaseRestart();
    }
  }

 private:
  QPointer<MpvClient> client_;
};

}  // namespace

bool MpvBackend::isSupported() { return true; }

QFuture<void> MpvBackend::startAhead() { return MpvClient::startAhead(playerOptions(Options{})); }

QList<std::pair<const char*, QString>> MpvBackend::playerOptions(const Options& options) {
  QList<std::pair<const char*, QString>> out;
  const auto add = [&out](const char* name, const QString& value) { out.append({name, value}); };
  const QString no = QString::fromUtf8("no");
  const QString yes = QString::fromUtf8("yes");
  add(property::kConfig, no);
  add(property::kTerminal, no);
  add(property::kVideoTrack, options.videoWithoutView ? QString::fromUtf8("auto") : no);
  add(property::kVideoOutput, QString::fromUtf8("null"));
  if (!options.audioOutput.isEmpty()) add(property::kAudioOutput, options.audioOutput);
  // Without a sound card the player still plays, timed as if sound came out.
  add(property::kAudioFallbackToNull, yes);
  add(property::kIdle, yes);
  add(property::kPause, yes);
  add(property::kKeepOpen, yes);
  add(property::kAudioDisplay, no);
  add(property::kNetworkTimeout, QString::fromUtf8("5"));
  add(property::kCache, yes);
  add(property::kCacheOnDisk, yes);
  add(property::kDemuxerMaxBytes, QString::fromUtf8("33554432"));
  add(property::kDemuxerMaxBackBytes, QString::fromUtf8("33554432"));
  add(property::kDemuxerLavfOptions, lavfOptions(true));
  add(property::kHrSeek, yes);
  add(property::kHrSeekFramedrop, no);
  add(property::kScale, QString::fromUtf8("bilinear"));
  add(property::kDscale, QString::fromUtf8("bilinear"));
  for (const char* name :
       {property::kDither, property::kCorrectDownscaling, property::kLinearDownscaling,
        property::kSigmoidUpscaling, property::kHdrComputePeak}) {
    add(name, no);
  }
  add(property::kSubsFallback, yes);
  add(property::kSubsWithMatchingAudio, yes);
  add(property::kOsc, no);
  add(property::kOsdLevel, QString::fromUtf8("0"));
  add(property::kSubAss, no);
  // Text subtitles are drawn by the view; without a font provider libass keeps out of fontconfig,
  // which the toolkit owns (both shutting it down corrupts the heap at exit).
  add(property::kSubFontProvider, QString::fromUtf8("none"));
  add(property::kSubVisibility, kMpvSubVisibility);
  add(property::kDemuxerSeekableCache, kMpvSeekableCache);
  add(property::kDemuxerMkvSubtitlePrerollSecs, kMpvMkvPrerollSeconds);
  add(property::kSecondarySubVisibility, no);
  add(property::kInputDefaultBindings, no);
  add(property::kInputVoKeyboard, no);
  // mpv's own overlays take keys this embedded player never hands it; their scripts would start
  // with the player, and libmpv loads the first file only once its scripts have started.
  add(property::kLoadStatsOverlay, no);
  add(property::kLoadOsdConsole, no);
  add(property::kLoadAutoProfiles, no);
  return out;
}

MpvBackend::MpvBackend(Options options, QObject* parent)
    : PlayerBackend(parent),
      options_(std::move(options)),
      client_(std::make_unique<MpvClient>(playerOptions(options_))) {
  MpvClient& mpv = *client_;
  subVisibilitySent_ = kMpvSubVisibility;
  seekableCacheSent_ = kMpvSeekableCache;
  mkvPrerollSent_ = kMpvMkvPrerollSeconds;
  using Format = MpvClient::Format;
  mpv.start({
      {property::kPause, Format::flag},
      {property::kEofReached, Format::flag},
      {property::kTimePos, Format::number},
      {property::kDuration, Format::number},
      {property::kVolume, Format::number},
      {property::kSpeed, Format::number},
      {property::kPausedForCache, Format::flag},
      {property::kCoreIdle, Format::flag},
      {property::kVideoParams, Format::node},
      {property::kTrackList, Format::node},
      {property::kSubText, Format::text},
      {property::kSecondarySubText, Format::text},
  });
  connect(client_.get(), &MpvClient::propertyChanged, this, &MpvBackend::onProperty);
  connect(client_.get(), &MpvClient::fileFailed, this, [this] {
    failed_ = true;
    sync();
  });

  statsTimer_.setInterval(1000);
  connect(&statsTimer_, &QTimer::timeout, this,
          [this] { fireAndForget(sampleReadSpeed(), "read speed"); });
  statsTimer_.start();
}

MpvBackend::~MpvBackend() { dispose(); }

void MpvBackend::fireAndForget(QCoro::Task<void>&& task, const char* what) {
  // Each of these coroutines catches its own failures; this only keeps the task detached.
  Q_UNUSED(what);
  auto detached = std::move(task);
}

QCoro::Task<QVariant> MpvBackend::getProperty(QByteArray name) {
  return client_->getProperty(std::move(name));
}

QCoro::Task<void> MpvBackend::setProperty(QByteArray name, QVariant value) {
  return client_->setProperty(std::move(name), std::move(value));
}

QCoro::Task<QVariant> MpvBackend::command(QVariantList args) {
  return client_->command(std::move(args));
}

// --- state ---------------------------------------------------------------------------------------

void MpvBackend::onProperty(const QByteArray& name, const QVariant& value) {
  if (disposed_) return;
  if (name == property::kPause) {
    paused_ = value.isValid() ? value.toBool() : true;
  } else if (name == property::kEofReached) {
    if (value.toBool()) ended_ = true;
  } else if (name == property::kTimePos) {
    timePos_ = toDouble(value);
  } else if (name == property::kDuration) {
    duration_ = toDouble(value);
  } else if (name == property::kVolume) {
    volume_ = toDouble(value, 100);
  } else if (name == property::kSpeed) {
    speed_ = toDouble(value, 1);
  } else if (name == property::kPausedForCache) {
    pausedForCache_ = value.toBool();
  } else if (name == property::kCoreIdle) {
    coreIdle_ = value.toBool();
  } else if (name == property::kVideoParams) {
    const QVariantMap params = value.toMap();
    if (params.isEmpty()) {
      displayWidth_.reset();
      displayHeight_.reset();
    } else {
      displayWidth_ = toDouble(params.value(field::kDisplayWidth));
      displayHeight_ = toDouble(params.value(field::kDisplayHeight));
    }
    placeVideoSize();
  } else if (name == property::kTrackList) {
    // The video's own turn: "rotate" of the video parameters adds the user's, which the player
    // page lays out itself, and follows it only after libmpv has reconfigured.
    int rotation = 0;
    for (const QVariant& t : value.toList()) {
      const QVariantMap m = t.toMap();
      if (m.value(field::kType).toString() == track_type::kVideo &&
          m.value(field::kSelected).toBool())
        rotation = int(toDouble(m.value(field::kDemuxRotation)));
    }
    fireAndForget(applyNativeSubtitleVisibility(value.toList()), "subtitle visibility");
    if (rotation == videoRotation_) return;
    videoRotation_ = rotation;
    placeVideoSize();
    if (viewTurnsPicture_) emit pictureTurnChanged(pictureTurn());
  } else if (name == property::kSubText || name == property::kSecondarySubText) {
    (name == property::kSubText ? subText_ : secondarySubText_) = value.toString();
    QString text = subText_;
    if (!secondarySubText_.isEmpty())
      text = secondarySubText_ + (text.isEmpty() ? QString() : "\n" + text);
    emit subtitleTextChanged(text);
    return;
  } else {
    return;
  }
  sync();
}

void MpvBackend::placeVideoSize() {
  if (!displayWidth_ || !displayHeight_) {
    width_.reset();
    height_.reset();
    return;
  }
  const bool turned = ((videoRotation_ % 360) + 360) % 180 == 90;
  width_ = turned ? *displayHeight_ : *displayWidth_;
  height_ = turned ? *displayWidth_ : *displayHeight_;
}

void MpvBackend::sync() {
  if (disposed_) return;
  auto s = std::make_shared<PlayerSnapshot>();
  if (failed_)
    s->status = PlaybackStatus::error;
  else if (ended_)
    s->status = PlaybackStatus::ended;
  else if (!opened_)
    s->status = PlaybackStatus::idle;
  else if (paused_)
    s->status = PlaybackStatus::paused;
  else if (duration_ != 0 || timePos_ != 0)
    s->status = PlaybackStatus::playing;
  else
    s->status = PlaybackStatus::opening;
  s->position = Micros(std::llround(timePos_ * 1e6));
  s->duration = Micros(std::llround(duration_ * 1e6));
  s->canSeek = seekable_;
  if (width_ && height_ && *width_ >= 1) s->videoSize = QSizeF(*width_, *height_);
  s->buffering = pausedForCache_ || (opened_ && coreIdle_ && !paused_ && timePos_ == 0);
  s->speed = speed_;
  s->volume = int(std::lround(volume_));
  const bool live = s->status == PlaybackStatus::opening || s->status == PlaybackStatus::playing ||
                    s->status == PlaybackStatus::paused;
  if (live) s->readSpeed = readSpeed_;
  publish(std::move(s));
  if (opened_ && !seekable_ && !refreshingSeekable_) fireAndForget(refreshSeekable(), "seekable");
}

QCoro::Task<void> MpvBackend::refreshSeekable() {
  QPointer self(this);
  refreshingSeekable_ = true;
  try {
    const QVariant v = co_await getProperty(property::kSeekable);
    if (!self) co_return;
    const bool seekable = v.toBool();
    refreshingSeekable_ = false;
    if (seekable != seekable_ && !disposed_) {
      seekable_ = seekable;
      sync();
    }
  } catch (const std::exception&) {
    if (self) refreshingSeekable_ = false;
  }
}

QCoro::Task<void> MpvBackend::sampleReadSpeed() {
  if (disposed_ || sampling_ || !opened_ || ended_ || failed_) co_return;
  QPointer self(this);
  sampling_ = true;
  const int generation = generation_;
  std::optional<double> speed;
  bool read = false;
  try {
    const QVariant v = co_await getProperty(property::kCacheSpeed);
    read = true;
    bool ok = false;
    const double bytes = v.toDouble(&ok);
    if (ok && bytes >= 0 && v.typeId() != QMetaType::QString) speed = bytes / 1e6;
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kCacheSpeed << "not read:" << currentExceptionText();
  }
  if (!self) co_return;
  sampling_ = false;
  if (!read || disposed_ || generation != generation_) co_return;
  if (speed == readSpeed_) co_return;
  readSpeed_ = speed;
  sync();
}

QCoro::Task<QVariantList> MpvBackend::trackList() {
  const QVariant v = co_await getProperty(property::kTrackList);
  co_return v.toList();
}

QCoro::Task<void> MpvBackend::updateNativeSubtitleVisibility() {
  if (disposed_) co_return;
  QPointer self(this);
  QCoro::Task<QVariantList> reading = trackList();
  QVariantList tracks;
  try {
    tracks = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    if (self && !disposed_)
      CDL_DEBUG("playback") << "Could not update bitmap subtitle visibility: " << e.what();
    co_return;
  }
  if (!self) co_return;
  QCoro::Task<void> applying = applyNativeSubtitleVisibility(tracks);
  co_await std::move(applying);
}

QCoro::Task<void> MpvBackend::applyNativeSubtitleVisibility(QVariantList tracks) {
  if (disposed_) co_return;
  QPointer self(this);
  bool bitmap = false;
  bool embedded = false;
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value(field::kType).toString() != track_type::kSub || !m.value(field::kSelected).toBool())
      continue;
    if (kBitmapCodecs.contains(m.value(field::kCodec).toString())) bitmap = true;
    if (!m.value(field::kExternal).toBool()) embedded = true;
  }
  embeddedBitmapSub_ = bitmap && embedded;
  // Only what changed goes to libmpv, all at once. g++ 12: see docs/ARCHITECTURE.md
  const QString visibility = bitmap ? QString::fromUtf8("yes") : QString::fromUtf8("no");
  const QString seekableCache = embeddedBitmapSub_ ? QString::fromUtf8("no") : kMpvSeekableCache;
  std::vector<QCoro::Task<void>> setting;
  setting.push_back(setUnlessSent(property::kSubVisibility, visibility, &subVisibilitySent_));
  setting.push_back(
      setUnlessSent(property::kDemuxerSeekableCache, seekableCache, &seekableCacheSent_));
  if (!embeddedBitmapSub_)
    setting.push_back(setUnlessSent(property::kDemuxerMkvSubtitlePrerollSecs, kMpvMkvPrerollSeconds,
                                    &mkvPrerollSent_));
  for (auto& task : setting) {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      if (self && !disposed_)
        CDL_DEBUG("playback") << "Could not update bitmap subtitle visibility: " << e.what();
    }
    if (!self) co_return;
  }
}

QCoro::Task<void> MpvBackend::setUnlessSent(QByteArray name, QString value, QString* sent) {
  if (*sent == value) co_return;
  QPointer self(this);
  *sent = value;
  QCoro::Task<void> setting = setProperty(name, value);
  std::exception_ptr failure;
  try {
    co_await std::move(setting);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (self) sent->clear();  // libmpv may or may not have it: sent again next time
  std::rethrow_exception(failure);
}

// --- open ----------------------------------------------------------------------------------------

QCoro::Task<void> MpvBackend::releasePrepared() {
  QPointer self(this);
  if (server_) {
    auto server = std::move(server_);
    co_await server->close();
    if (!self) co_return;
  }
  if (convertedAudio_) {
    auto file = std::move(convertedAudio_);
    try {
      const QVariantList args1 = cmdArgs(QString::fromUtf8(command::kStop));
      co_await command(args1);
    } catch (const std::exception&) {
      CDL_DEBUG("playback") << "Could not stop before releasing a converted audio file:"
                            << currentExceptionText();
    }
    co_await file->close();
    if (!self) co_return;
  }
}

QCoro::Task<void> MpvBackend::open(QUrl uri) {
  QPointer self(this);
  if (disposed_) throw PlayerStateError(QString::fromUtf8("The player is closed"));
  AnnouncedRestart restarting(client_.get());
  const int generation = ++generation_;
  readSpeed_.reset();
  opened_ = true;
  ended_ = false;
  failed_ = false;
  seekable_ = false;
  timePos_ = 0;
  duration_ = 0;

  std::exception_ptr refused;
  try {
    uri = co_await resolveMpvInput(uri);
  } catch (const MediaInputUnsupported&) {
    refused = std::current_exception();
  }
  if (!self) co_return;
  if (refused) {
    opened_ = false;
    sync();
    std::rethrow_exception(refused);
  }
  const QString extension = inputExtension(uri);
  matroska_ = extension == "mkv" || extension == "mk3d" || extension == "webm";
  embeddedBitmapSub_ = false;

  co_await releasePrepared();
  if (!self) co_return;

  MpvInput input = co_await prepareMpvInput(uri, tuning_);
  if (!self) {
    if (input.convertedAudio) input.convertedAudio->removeNow();
    co_return;
  }
  if (input.convertedAudio && (disposed_ || generation != generation_)) {
    co_await input.convertedAudio->close();
    co_return;
  }
  mmf_ = extension == "mmf";
  server_ = std::move(input.server);
  convertedAudio_ = std::move(input.convertedAudio);

  // One round trip for all the input's properties, then one for loading and unpausing: libmpv
  // may reorder requests in flight together, and these need only to precede loadfile.
  std::vector<QCoro::Task<void>> setting;
  for (const auto& entry : input.properties)
    setting.push_back(setProperty(entry.first, entry.second));
  for (auto& task : setting) co_await std::move(task);
  if (!self) co_return;

  // A view attached just before this open is still giving libmpv its video output: loading
  // before that plays without a picture (and a clip without sound would end at once).
  if (attaching_) {
    co_await qCoro(this, &MpvBackend::videoOutputAttached);
    if (!self) co_return;
  }

  lastTarget_ = input.target;
  const QVariantList args2 =
      cmdArgs(QString::fromUtf8(command::kLoadfile), input.target, QString::fromUtf8("replace"));
  QCoro::Task<QVariant> loading = client_->restartingCommand(args2);
  restarting.release();
  QCoro::Task<void> unpausing = setProperty(property::kPause, false);
  co_await std::move(loading);
  if (!self) co_return;
  co_await std::move(unpausing);
  if (!self) co_return;
  sync();
}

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

// --- shutdown ------------------------------------------------------------------------------------

void MpvBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (attaching_) {
    attaching_ = false;
    emit videoOutputAttached();
  }
  statsTimer_.stop();
  if (server_) {
    server_->close();  // closes at once; the task finishes immediately
    server_.reset();
  }
  for (const QString& dir : std::as_const(subtitleDirs_)) {
    offThread([dir] { QDir(dir).removeRecursively(); });
  }
  subtitleDirs_.clear();
  emit shuttingDown();
  // The converted audio goes once libmpv no longer reads it.
  auto audio = std::shared_ptr<ConvertedAudioFile>(std::move(convertedAudio_));
  auto removeAudio = [audio] {
    if (audio) audio->removeNow();
  };
  shutdown_ = client_->terminate(removeAudio);
  disposeValue();
}

QCoro::Task<void> MpvBackend::close() {
  dispose();
  if (shutdown_) {
    auto task = std::move(*shutdown_);
    shutdown_.reset();
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      CDL_DEBUG("playback") << "Could not close mpv: " << e.what();
    }
  }
}

}  // namespace cdl::media
