/*
 * Drives one libmpv client and presents it as a player. Property changes from the client are
 * stored in plain fields, and sync() builds a fresh snapshot from them and publishes it. Opening a
 * file resolves and prepares the input, sends its properties and only then loads it. Most work is
 * done in coroutines that may outlive the player, so they hold a QPointer and check it after
 * waiting before they touch a member. A generation number, raised by each open, lets late results
 * of an earlier file be recognised.
 */
#include "packages/mpv_engine/mpv_backend.h"

#include <QBuffer>
#include <QCoroSignal>
#include <QDir>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <cmath>
#include <vector>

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

// Kept outside the coroutines. g++ 12: see docs/ARCHITECTURE.md
const QStringList kBitmapCodecs = {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub"};
// Without an embedded bitmap subtitle, set at start-up and again after one.
const QString kMpvSeekableCache = QStringLiteral("auto");
const QString kMpvSubVisibility = QStringLiteral("no");

// One folder shared by all players of the process. The mutex guards path, which is written by
// setCacheDirectory() and read while a player's options are built.
struct CacheDirectory {
  QMutex mutex;
  QString path;
};

CacheDirectory& cacheDirectory() {
  static CacheDirectory directory;
  return directory;
}

}  // namespace

bool MpvBackend::isSupported() { return true; }

// Takes effect for players created afterwards, since the path is read only when an option list is
// built. An empty string, or a folder that cannot be made, leaves the cache folder option out of
// that list.
void MpvBackend::setCacheDirectory(const QString& directory) {
  // libmpv makes its files there but not the folder.
  const bool usable = directory.isEmpty() || QDir().mkpath(directory);
  if (!usable) CDL_WARN("playback") << "The players' cache folder could not be made:" << directory;
  CacheDirectory& cache = cacheDirectory();
  const QMutexLocker lock(&cache.mutex);
  cache.path = usable ? directory : QString();
}

QFuture<void> MpvBackend::startAhead() { return MpvClient::startAhead(playerOptions(Options{})); }

// Builds the start options for both the constructor and startAhead(). The list holds names as bare
// pointers, so add only constants that outlive it. Only videoWithoutView and audioOutput change
// the result; the cache folder comes from the shared setting.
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
  {
    // libmpv has no folder of its own for the file cache when it reads no configuration.
    CacheDirectory& cache = cacheDirectory();
    const QMutexLocker lock(&cache.mutex);
    if (!cache.path.isEmpty()) add(property::kCacheDir, cache.path);
  }
  // 33554432 bytes are 32 MiB, allowed once for data ahead of the playing position and once for
  // data behind it.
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
  // The constructor records this value and the next two as already sent. Changing one here without
  // its record would make setUnlessSent() skip a change that is needed.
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
  // These three match what playerOptions() has just handed to libmpv, so the first track list does
  // not send the same values again.
  subVisibilitySent_ = kMpvSubVisibility;
  seekableCacheSent_ = kMpvSeekableCache;
  mkvPrerollSent_ = kMpvMkvPrerollSeconds;
  using Format = MpvClient::Format;
  // Each property observed here has its branch in onProperty(). One added without a branch would
  // be ignored there.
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
    // The failure stays until open() resets it, and sync() ranks it above every other status.
    failed_ = true;
    sync();
  });

  statsTimer_.setInterval(1000);
  connect(&statsTimer_, &QTimer::timeout, this,
          [this] { fireAndForget(sampleReadSpeed(), "read speed"); });
  statsTimer_.start();
}

MpvBackend::~MpvBackend() { dispose(); }

// A QCoro task starts running when it is called and goes on after its handle is destroyed, so
// dropping the handle at the end of this function detaches it. An exception that escaped the
// coroutine would reach nobody.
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
    // A pause property without a value counts as paused.
    paused_ = value.isValid() ? value.toBool() : true;
  } else if (name == property::kEofReached) {
    // Only true is taken over. A later false leaves ended_ as it is, and open() resets it.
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
    // Empty parameters mean that there is no picture, so the size is forgotten instead of becoming
    // zero by zero.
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
    // Runs before the return below, because a change of subtitle track can leave the rotation as
    // it was.
    fireAndForget(applyNativeSubtitleVisibility(value.toList()), "subtitle visibility");
    if (rotation == videoRotation_) return;
    videoRotation_ = rotation;
    placeVideoSize();
    if (viewTurnsPicture_) emit pictureTurnChanged(pictureTurn());
  } else if (name == property::kSubText || name == property::kSecondarySubText) {
    (name == property::kSubText ? subText_ : secondarySubText_) = value.toString();
    QString text = subText_;
    // The secondary text goes above the primary one, with a line break only if both exist. When
    // both are empty an empty text is sent, which tells listeners that the subtitle has ended.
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
  // Adding 360 makes negative angles work: -90 gives 270, and 270 % 180 is 90, so 1920x1080
  // becomes 1080x1920. Angles of 0 and 180 keep the size.
  const bool turned = ((videoRotation_ % 360) + 360) % 180 == 90;
  width_ = turned ? *displayHeight_ : *displayWidth_;
  height_ = turned ? *displayWidth_ : *displayHeight_;
}

// The order of the tests is the priority: an error hides the end of the file, which hides idle,
// and so on. An unpaused file counts as opening until it has a duration or a position other than
// zero.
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
  // libmpv counts in seconds and the snapshot in microseconds, so 1.5 becomes 1500000.
  s->position = Micros(std::llround(timePos_ * 1e6));
  s->duration = Micros(std::llround(duration_ * 1e6));
  s->canSeek = seekable_;
  if (width_ && height_ && *width_ >= 1) s->videoSize = QSizeF(*width_, *height_);
  // The second half covers the start, when the core is idle at position zero although playback was
  // asked for.
  s->buffering = pausedForCache_ || (opened_ && coreIdle_ && !paused_ && timePos_ == 0);
  s->speed = speed_;
  s->volume = int(std::lround(volume_));
  const bool live = s->status == PlaybackStatus::opening || s->status == PlaybackStatus::playing ||
                    s->status == PlaybackStatus::paused;
  if (live) s->readSpeed = readSpeed_;
  publish(std::move(s));
  // While the file is not known to be seekable, each sync asks again. The flag keeps this to one
  // request at a time.
  if (opened_ && !seekable_ && !refreshingSeekable_) fireAndForget(refreshSeekable(), "seekable");
}

QCoro::Task<void> MpvBackend::refreshSeekable() {
  QPointer self(this);
  refreshingSeekable_ = true;
  try {
    const QVariant v = co_await getProperty(property::kSeekable);
    if (!self) co_return;
    const bool seekable = v.toBool();
    // Cleared on both the normal and the failure path, or sync() would never ask again.
    refreshingSeekable_ = false;
    if (seekable != seekable_ && !disposed_) {
      seekable_ = seekable;
      sync();
    }
  } catch (const std::exception&) {
    if (self) refreshingSeekable_ = false;
  }
}

// Skips a turn while the previous sample is still waiting, so a slow answer does not pile up
// requests from the timer.
QCoro::Task<void> MpvBackend::sampleReadSpeed() {
  if (disposed_ || sampling_ || !opened_ || ended_ || failed_) co_return;
  QPointer self(this);
  sampling_ = true;
  const int generation = generation_;
  std::optional<double> speed;
  // Tells a failed read, which keeps the last speed, from an answer that is no usable number,
  // which clears it.
  bool read = false;
  try {
    const QVariant v = co_await getProperty(property::kCacheSpeed);
    read = true;
    bool ok = false;
    const double bytes = v.toDouble(&ok);
    // Bytes become megabytes per second: 2500000 is stored as 2.5.
    if (ok && bytes >= 0 && v.typeId() != QMetaType::QString) speed = bytes / 1e6;
  } catch (const std::exception&) {
    CDL_DEBUG("playback") << property::kCacheSpeed << "not read:" << currentExceptionText();
  }
  if (!self) co_return;
  // Reset before the checks below, so that a sample thrown away for an old generation does not
  // block the following ones.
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

// The list is taken by value because the coroutine can still be suspended when the caller's copy
// is gone. An embedded bitmap subtitle makes libmpv draw subtitles and turns the seekable cache
// off; an external one only does the former.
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
  // Each task starts as it is pushed, so the requests are under way together before the first is
  // awaited.
  std::vector<QCoro::Task<void>> setting;
  setting.push_back(setUnlessSent(property::kSubVisibility, visibility, &subVisibilitySent_));
  setting.push_back(
      setUnlessSent(property::kDemuxerSeekableCache, seekableCache, &seekableCacheSent_));
  // The usual preroll is restored only without an embedded bitmap subtitle. While one is selected,
  // the value is left alone here.
  if (!embeddedBitmapSub_)
    setting.push_back(setUnlessSent(property::kDemuxerMkvSubtitlePrerollSecs, kMpvMkvPrerollSeconds,
                                    &mkvPrerollSent_));
  // Each task has its own try block, so one refused property does not keep the others from being
  // awaited.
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
  // The value is recorded before the request is made, so a second call during the wait sees it and
  // sends nothing. The pointer leads into this object, hence the check of self before it is
  // cleared after a failure.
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
    // Moved to a local before waiting, so that a second call in the meantime finds the member
    // empty and does not close the same server twice.
    auto server = std::move(server_);
    co_await server->close();
    if (!self) co_return;
  }
  if (convertedAudio_) {
    auto file = std::move(convertedAudio_);
    try {
      // libmpv may still be reading the converted file, so playback is stopped before the file is
      // closed. If the stop fails, the file is closed all the same.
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
  // Raised before the first wait, so that an older open() or speed sample still under way can see
  // that it is out of date.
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
    // Only kept here and rethrown below, after the check that the player still exists and after
    // opened_ is reset, so that the published status can fall back to idle.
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

  // The previous file's server and converted audio are released before the new input is prepared,
  // so that the members are free for their successors.
  co_await releasePrepared();
  if (!self) co_return;

  MpvInput input = co_await prepareMpvInput(uri, tuning_);
  if (!self) {
    // The player is gone and the file was never stored in it, so this coroutine is its last owner
    // and has to remove it.
    if (input.convertedAudio) input.convertedAudio->removeNow();
    co_return;
  }
  // Another open() or a dispose() came during the preparation. The converted file belongs to
  // nobody then, and storing it would replace the newer one.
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
  // The tasks were all started in the loop above. A property that libmpv refuses ends open() with
  // its exception before anything is loaded.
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
  // Loading is requested before unpausing, and both are under way before either is awaited.
  QCoro::Task<QVariant> loading = client_->restartingCommand(args2);
  restarting.release();
  QCoro::Task<void> unpausing = setProperty(property::kPause, false);
  co_await std::move(loading);
  if (!self) co_return;
  co_await std::move(unpausing);
  if (!self) co_return;
  sync();
}

// --- shutdown ------------------------------------------------------------------------------------

void MpvBackend::dispose() {
  // Both close() and the destructor come here, so a second call must do nothing.
  if (disposed_) return;
  // Set before any signal is emitted, so that slots calling back and coroutines that resume find
  // the player closed, and onProperty() and sync() do nothing more.
  disposed_ = true;
  if (attaching_) {
    attaching_ = false;
    // Wakes an open() that waits for the video output, which would otherwise stay suspended.
    emit videoOutputAttached();
  }
  statsTimer_.stop();
  if (server_) {
    server_->close();  // closes at once; the task finishes immediately
    server_.reset();
  }
  for (const QString& dir : std::as_const(subtitleDirs_)) {
    // The lambda copies the path, since the list is cleared right after the loop while the removal
    // may still be running.
    offThread([dir] { QDir(dir).removeRecursively(); });
  }
  subtitleDirs_.clear();
  emit shuttingDown();
  // The converted audio goes once libmpv no longer reads it.
  auto audio = std::shared_ptr<ConvertedAudioFile>(std::move(convertedAudio_));
  auto removeAudio = [audio] {
    if (audio) audio->removeNow();
  };
  // The task is kept for close() to await. Without a close() the shutdown is started but nobody
  // waits for it.
  shutdown_ = client_->terminate(removeAudio);
  disposeValue();
}

QCoro::Task<void> MpvBackend::close() {
  dispose();
  if (shutdown_) {
    // Taken out of the member first, so a second close() finds nothing to await and returns at
    // once. Nothing after the wait touches the player, which may be gone by then.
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
