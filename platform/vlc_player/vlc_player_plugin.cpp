/*
 * Plays media through libVLC for numbered views: method calls come in on one channel, pictures go
 * to a registered texture and events to a channel of each view. A new player starts on a worker
 * thread and waits in starting_, then startFinished moves it to players_, where later calls find
 * it by view id. libVLC's threads share the frame buffer with the UI thread under frameMutex_, and
 * what they report is queued to the plugin's thread. Teardown goes through retire, which destroys
 * the player on another thread that the plugin's destructor waits for.
 */
#include "platform/vlc_player/vlc_player_plugin.h"

#include <QBuffer>
#include <QTransform>
#include <atomic>
#include <chrono>
#include <QMutex>
#include <QPointer>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/channels/event_channel.h"
#include "platform/engine/texture_registry.h"
#include "platform/vlc_player/vlc_library.h"

namespace cdl::platform {

namespace {

// Copies the text and frees nothing, so the caller still owns the pointer; null gives a null
// string.
QString text(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// These names are the values of the state key in events. A value outside the enumerators leaves
// the switch and reads as idle.
const char* stateName(libvlc_state_t state) {
  switch (state) {
    case libvlc_NothingSpecial:
      return "idle";
    case libvlc_Opening:
      return "opening";
    case libvlc_Buffering:
      return "buffering";
    case libvlc_Playing:
      return "playing";
    case libvlc_Paused:
      return "paused";
    case libvlc_Stopped:
      return "stopped";
    case libvlc_Ended:
      return "ended";
    case libvlc_Error:
      return "error";
  }
  return "idle";
}

QString trackType(libvlc_track_type_t type) {
  switch (type) {
    case libvlc_track_audio:
      return QStringLiteral("audio");
    case libvlc_track_video:
      return QStringLiteral("video");
    case libvlc_track_text:
      return QStringLiteral("subtitle");
    default:
      return QStringLiteral("unknown");
  }
}

}  // namespace

// One libVLC instance and player behind a view id. libVLC calls the static callbacks on its own
// threads; they only copy data and post it to the UI thread, never call back into libVLC.
class VlcNativePlayer {
 public:
  // Touches nothing of libVLC, so it is cheap on the plugin's thread; the slow part is in start().
  VlcNativePlayer(VlcPlayerPlugin* plugin, qint64 viewId) : plugin_(plugin), viewId_(viewId) {}

  // May run on a retiring thread: the texture, a QObject of the plugin's thread, goes back there
  // to be freed.
  ~VlcNativePlayer() {
    // Stopping comes first: it ends the callbacks that use this object's buffer and mutex, which
    // are destroyed after this body. The pointer is null when start() failed early.
    if (mp_) {
      libvlc_media_player_stop(mp_);
      libvlc_media_player_release(mp_);
    }
    if (media_) libvlc_media_release(media_);
    if (vlc_) libvlc_release(vlc_);
    if (textureId_) TextureRegistry::instance().unregisterTexture(textureId_);
    // The plugin is still there to receive this, because its destructor waits for the retiring
    // threads.
    if (texture_)
      QMetaObject::invokeMethod(
          plugin_, [texture = std::move(texture_)]() mutable { texture.reset(); },
          Qt::QueuedConnection);
  }

  // On the plugin's thread, before start(): the picture the view draws.
  void makeTexture() {
    texture_ = std::make_shared<VideoTexture>();
    textureId_ = TextureRegistry::instance().registerTexture(texture_);
  }

  // Any thread; gives an empty text on success, else why libVLC would not start.
  QString start(const QStringList& options) {
    QList<QByteArray> args{QByteArrayLiteral("--no-video-title-show")};
    // The pointers in argv only borrow the bytes held by args, so args has to live until
    // libvlc_new returns.
    for (const auto& o : options) args << o.toUtf8();
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.constData());
    vlc_ = libvlc_new(int(argv.size()), argv.data());
    // An empty result would mean success, so a missing libVLC message is replaced by a fixed one.
    if (!vlc_)
      return text(libvlc_errmsg()).isEmpty() ? QStringLiteral("libVLC could not start")
                                             : text(libvlc_errmsg());
    mp_ = libvlc_media_player_new(vlc_);
    if (!mp_) return QStringLiteral("libVLC could not make a player");
    libvlc_video_set_callbacks(mp_, &VlcNativePlayer::lock, &VlcNativePlayer::unlock,
                               &VlcNativePlayer::display, this);
    // No cleanup callback is needed: buffer_ belongs to this object and is simply reassigned at
    // the next format.
    libvlc_video_set_format_callbacks(mp_, &VlcNativePlayer::format, nullptr);
    libvlc_event_manager_t* em = libvlc_media_player_event_manager(mp_);
    // An event type needs both an entry here and a case in onEvent, which drops types it does not
    // know.
    for (libvlc_event_type_t type :
         {libvlc_MediaPlayerOpening, libvlc_MediaPlayerBuffering, libvlc_MediaPlayerPlaying,
          libvlc_MediaPlayerPaused, libvlc_MediaPlayerStopped, libvlc_MediaPlayerEndReached,
          libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
          libvlc_MediaPlayerLengthChanged, libvlc_MediaPlayerSeekableChanged})
      libvlc_event_attach(em, type, &VlcNativePlayer::onEvent, this);
    return {};
  }

  qint64 textureId() const { return textureId_; }

  // From now on nothing more reaches the plugin's views; the plugin waits for the teardown.
  void retire() { retired_.store(true); }

  // UI thread, after the video format is set up.
  void formatChanged() {
    unsigned w = 0, h = 0;
    // libVLC may not know the visible size yet, or may report zero; the decoder's size, perhaps
    // padded, then stands in.
    if (libvlc_video_get_size(mp_, 0, &w, &h) != 0 || !w || !h) {
      QMutexLocker lock(&frameMutex_);
      w = width_;
      h = height_;
    }
    // From here on display() crops frames to this size.
    visibleWidth_.store(w);
    visibleHeight_.store(h);
    post({{QStringLiteral("videoSize"), QVariantMap{{QStringLiteral("width"), double(w)},
                                                    {QStringLiteral("height"), double(h)}}}});
  }

  // The new media gets its options before it is handed to the player. If libVLC refuses the
  // address, the exception leaves the current source as it was.
  void setSource(const QVariantMap& args) {
    const QByteArray uri = args.value(QStringLiteral("uri")).toString().toUtf8();
    libvlc_media_t* media = libvlc_media_new_location(vlc_, uri.constData());
    if (!media)
      throw PlatformException(QStringLiteral("invalid_source"),
                              QStringLiteral("libVLC refused the address"));
    // libVLC 3 takes only these two headers, as media options.
    const QVariantMap headers = args.value(QStringLiteral("httpHeaders")).toMap();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      const QString value = it.value().toString();
      // A line break would end the header inside the HTTP request and begin another, so such a
      // value is skipped.
      if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) continue;
      if (it.key().compare(QLatin1String("User-Agent"), Qt::CaseInsensitive) == 0)
        libvlc_media_add_option(media, (":http-user-agent=" + value).toUtf8().constData());
      else if (it.key().compare(QLatin1String("Referer"), Qt::CaseInsensitive) == 0)
        libvlc_media_add_option(media, (":http-referrer=" + value).toUtf8().constData());
    }
    for (const auto& option : args.value(QStringLiteral("mediaOptions")).toStringList())
      libvlc_media_add_option(media, option.toUtf8().constData());
    // The player takes its own reference to the media. Ours is kept in media_ for the track, info
    // and statistics queries, and the old one is released only after the player has switched.
    libvlc_media_player_set_media(mp_, media);
    if (media_) libvlc_media_release(media_);
    media_ = media;
    // Nothing of the old source may show through. With the visible size at 0, display() uses the
    // full decoder size until formatChanged() runs, and without lastRaw_ a new aspect or turn
    // cannot bring the old picture back.
    lastState_.store(libvlc_NothingSpecial);
    visibleWidth_.store(0);
    visibleHeight_.store(0);
    texture_->clear();
    {
      QMutexLocker lock(&frameMutex_);
      lastRaw_ = QImage();
    }
    // Queued before playback is started, so these values reach the view ahead of the events that
    // play brings.
    post({{QStringLiteral("position"), 0},
          {QStringLiteral("duration"), 0},
          {QStringLiteral("isSeekable"), false}});
    if (args.value(QStringLiteral("autoPlay")).toBool()) libvlc_media_player_play(mp_);
  }

  // Runs one method on a player that has started. Volume, speed and delays are posted from here
  // because start() attaches no event for them, while play, pause and stop show up through
  // onEvent. A refusal is thrown as PlatformException, which handle() turns into an error reply;
  // methods without a value return an invalid QVariant.
  QVariant call(const QString& method, const QVariantMap& args) {
    if (method == QLatin1String("setSource")) {
      setSource(args);
    } else if (method == QLatin1String("play")) {
      libvlc_media_player_play(mp_);
    } else if (method == QLatin1String("pause")) {
      libvlc_media_player_set_pause(mp_, 1);
    } else if (method == QLatin1String("stop")) {
      libvlc_media_player_stop(mp_);
    } else if (method == QLatin1String("seekTo")) {
      // libVLC counts in milliseconds; a missing position reads as 0, the start.
      libvlc_media_player_set_time(mp_, args.value(QStringLiteral("position")).toLongLong());
    } else if (method == QLatin1String("setVolume")) {
      // The posted volume is the clamped one: 250 is set and reported as 200, and -5 as 0.
      const int volume = std::clamp(args.value(QStringLiteral("volume")).toInt(), 0, 200);
      libvlc_audio_set_volume(mp_, volume);
      post({{QStringLiteral("volume"), volume}});
    } else if (method == QLatin1String("setPlaybackSpeed")) {
      const double speed = args.value(QStringLiteral("speed")).toDouble();
      // The speed is posted only once libVLC has accepted it, so the view does not show a refused
      // value.
      if (libvlc_media_player_set_rate(mp_, float(speed)) != 0)
        throw PlatformException(QStringLiteral("invalid_speed"),
                                QStringLiteral("libVLC refused the speed"));
      post({{QStringLiteral("playbackSpeed"), speed}});
    } else if (method == QLatin1String("getAudioTracks")) {
      return tracks(libvlc_audio_get_track_description(mp_), libvlc_track_audio);
    } else if (method == QLatin1String("getSubtitleTracks")) {
      return tracks(libvlc_video_get_spu_description(mp_), libvlc_track_text);
    } else if (method == QLatin1String("setAudioTrack")) {
      if (libvlc_audio_set_track(mp_, args.value(QStringLiteral("id")).toInt()) != 0)
        throw PlatformException(QStringLiteral("invalid_track"),
                                QStringLiteral("No such audio track"));
    } else if (method == QLatin1String("setSubtitleTrack")) {
      if (libvlc_video_set_spu(mp_, args.value(QStringLiteral("id")).toInt()) != 0)
        throw PlatformException(QStringLiteral("invalid_track"),
                                QStringLiteral("No such subtitle track"));
    } else if (method == QLatin1String("disableSubtitle")) {
      // For libVLC, track -1 means no subtitles.
      libvlc_video_set_spu(mp_, -1);
    } else if (method == QLatin1String("addSubtitle")) {
      const QByteArray uri = args.value(QStringLiteral("uri")).toString().toUtf8();
      // The last argument selects the new subtitle as soon as it is loaded.
      if (libvlc_media_player_add_slave(mp_, libvlc_media_slave_type_subtitle, uri.constData(),
                                        true) != 0)
        throw PlatformException(QStringLiteral("invalid_subtitle"),
                                QStringLiteral("libVLC refused the subtitle"));
    } else if (method == QLatin1String("setAudioDelay")) {
      const qlonglong delay = args.value(QStringLiteral("delay")).toLongLong();
      // libVLC takes delays in microseconds and the number is passed on unchanged, so a quarter of
      // a second is 250000.
      libvlc_audio_set_delay(mp_, delay);
      post({{QStringLiteral("audioDelay"), delay}});
    } else if (method == QLatin1String("setSubtitleDelay")) {
      const qlonglong delay = args.value(QStringLiteral("delay")).toLongLong();
      libvlc_video_set_spu_delay(mp_, delay);
      post({{QStringLiteral("subtitleDelay"), delay}});
    } else if (method == QLatin1String("takeSnapshot")) {
      // The texture is given frames already stretched and turned, so the snapshot shows the forced
      // aspect and rotation too.
      const QImage frame = texture_->frame();
      if (frame.isNull())
        throw PlatformException(QStringLiteral("no_frame"),
                                QStringLiteral("No picture has been shown yet"));
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      frame.save(&buffer, "PNG");
      return png;
    } else if (method == QLatin1String("setVideoAspect")) {
      const double aspect = args.value(QStringLiteral("aspect")).toDouble();
      // Zero, negative, infinite and NaN values become 0, which shownFrame() reads as the video's
      // own shape.
      aspect_.store(std::isfinite(aspect) && aspect > 0 ? aspect : 0.0);
      redrawLastFrame();
    } else if (method == QLatin1String("setVideoRotation")) {
      // Brings any whole number into 0 to 3. The remainder of a negative number is negative in
      // C++, hence the added 4: -1 gives -1, then 3, and 5 gives 1.
      turns_.store(((args.value(QStringLiteral("quarterTurns")).toInt() % 4) + 4) % 4);
      redrawLastFrame();
    } else if (method == QLatin1String("getVideoTransform")) {
      return QVariantMap{{QStringLiteral("aspect"), aspect_.load()},
                         {QStringLiteral("quarterTurns"), turns_.load()}};
    } else if (method == QLatin1String("getMediaInfo")) {
      return mediaInfo();
    } else if (method == QLatin1String("getMediaStats")) {
      return mediaStats();
    } else {
      // handle() answers this exception with notImplemented.
      throw std::invalid_argument("not implemented");
    }
    return {};
  }

 private:
  // The picture as shown: stretched to the forced aspect, then turned. The decoder's frames stay
  // as they come; this runs on libVLC's thread for each frame and on the UI thread on a change.
  QImage shownFrame(const QImage& raw) const {
    // QImage shares its pixels, so with no aspect and no turn set this costs no copy.
    QImage out = raw;
    const double aspect = aspect_.load();
    if (aspect > 0 && !out.isNull()) {
      // The height stays and the width follows: a 720 by 576 frame with aspect 16:9 becomes 1024
      // by 576. The minimum of 1 keeps a tiny aspect from giving an empty image.
      const int width = std::max(1, int(std::lround(out.height() * aspect)));
      if (width != out.width())
        out = out.scaled(width, out.height(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    // Turning comes after stretching, so the aspect describes the unturned picture: 1024 by 576
    // with one quarter turn is shown as 576 by 1024.
    if (const int turns = turns_.load(); turns != 0 && !out.isNull())
      out = out.transformed(QTransform().rotate(90.0 * turns));
    return out;
  }

  // Shows a new aspect or turn at once, also while paused.
  void redrawLastFrame() {
    // Only the shared image is taken under the lock; scaling happens outside it, so libVLC's
    // threads are not held up.
    QImage raw;
    {
      QMutexLocker lock(&frameMutex_);
      raw = lastRaw_;
    }
    if (!raw.isNull()) texture_->setFrame(shownFrame(raw));
  }

  // Takes over the list and releases it at the end. Its entries carry just an id and a name, so
  // the language is looked up by id among the media's tracks of the same type.
  QVariantList tracks(libvlc_track_description_t* list, libvlc_track_type_t type) {
    QHash<int, QString> languages;
    if (media_) {
      libvlc_media_track_t** all = nullptr;
      const unsigned n = libvlc_media_tracks_get(media_, &all);
      for (unsigned i = 0; i < n; ++i)
        if (all[i]->i_type == type && all[i]->psz_language)
          languages.insert(all[i]->i_id, text(all[i]->psz_language));
      if (all) libvlc_media_tracks_release(all, n);
    }
    QVariantList out;
    for (auto* d = list; d; d = d->p_next) {
      QVariantMap entry{{QStringLiteral("id"), d->i_id},
                        {QStringLiteral("name"), text(d->psz_name)}};
      // The key is present even without a language, then with a null value. libVLC's own entry for
      // switching the track off, id -1, is such a case.
      entry.insert(QStringLiteral("language"),
                   languages.contains(d->i_id) ? QVariant(languages.value(d->i_id)) : QVariant());
      out << entry;
    }
    if (list) libvlc_track_description_list_release(list);
    return out;
  }

  QVariantMap mediaInfo() {
    QVariantMap out;
    // Before the first source the map has no keys at all.
    if (!media_) return out;
    auto meta = [&](libvlc_meta_t m) -> QVariant {
      // libVLC hands over a string that the caller must free, so it is copied first and then given
      // back to libVLC's own free function.
      char* value = libvlc_media_get_meta(media_, m);
      QVariant v = value ? QVariant(QString::fromUtf8(value)) : QVariant();
      libvlc_free(value);
      return v;
    };
    out[QStringLiteral("title")] = meta(libvlc_meta_Title);
    out[QStringLiteral("artist")] = meta(libvlc_meta_Artist);
    out[QStringLiteral("album")] = meta(libvlc_meta_Album);
    // In milliseconds, or -1 while libVLC does not know the length.
    out[QStringLiteral("duration")] = qlonglong(libvlc_media_get_duration(media_));
    QVariantList video, audio, subtitles;
    libvlc_media_track_t** all = nullptr;
    const unsigned n = libvlc_media_tracks_get(media_, &all);
    for (unsigned i = 0; i < n; ++i) {
      const libvlc_media_track_t* t = all[i];
      QVariantMap m{{QStringLiteral("type"), trackType(t->i_type)},
                    {QStringLiteral("codec"),
                     text(libvlc_media_get_codec_description(t->i_type, t->i_codec))},
                    {QStringLiteral("language"),
                     t->psz_language ? QVariant(text(t->psz_language)) : QVariant()},
                    {QStringLiteral("bitrate"), t->i_bitrate}};
      // The details are read only when their pointer is set; a video or audio track without them
      // goes into none of the three lists.
      if (t->i_type == libvlc_track_video && t->video) {
        m[QStringLiteral("width")] = t->video->i_width;
        m[QStringLiteral("height")] = t->video->i_height;
        video << m;
      } else if (t->i_type == libvlc_track_audio && t->audio) {
        m[QStringLiteral("channels")] = t->audio->i_channels;
        m[QStringLiteral("sampleRate")] = t->audio->i_rate;
        audio << m;
      } else if (t->i_type == libvlc_track_text) {
        subtitles << m;
      }
    }
    if (all) libvlc_media_tracks_release(all, n);
    out[QStringLiteral("videoTracks")] = video;
    out[QStringLiteral("audioTracks")] = audio;
    out[QStringLiteral("subtitleTracks")] = subtitles;
    return out;
  }

  QVariantMap mediaStats() {
    libvlc_media_stats_t s{};
    // Having no source and having no statistics yet look the same to the caller: available is
    // false and the counters are absent.
    if (!media_ || !libvlc_media_get_stats(media_, &s))
      return {{QStringLiteral("available"), false}};
    return {{QStringLiteral("available"), true},
            {QStringLiteral("readBytes"), s.i_read_bytes},
            {QStringLiteral("inputBitrate"), double(s.f_input_bitrate)},
            {QStringLiteral("demuxReadBytes"), s.i_demux_read_bytes},
            {QStringLiteral("demuxBitrate"), double(s.f_demux_bitrate)},
            {QStringLiteral("demuxCorrupted"), s.i_demux_corrupted},
            {QStringLiteral("demuxDiscontinuity"), s.i_demux_discontinuity},
            {QStringLiteral("decodedVideo"), s.i_decoded_video},
            {QStringLiteral("decodedAudio"), s.i_decoded_audio},
            {QStringLiteral("displayedPictures"), s.i_displayed_pictures},
            {QStringLiteral("lostPictures"), s.i_lost_pictures},
            {QStringLiteral("playedAudioBuffers"), s.i_played_abuffers},
            {QStringLiteral("lostAudioBuffers"), s.i_lost_abuffers},
            {QStringLiteral("sentPackets"), s.i_sent_packets},
            {QStringLiteral("sentBytes"), s.i_sent_bytes},
            {QStringLiteral("sendBitrate"), double(s.f_send_bitrate)}};
  }

  // Any thread: hands an event to the UI thread, where the view's event channel sends it.
  void post(QVariantMap event) {
    if (retired_.load()) return;
    // The queued call may run after this player is gone, so it carries the view id and a guarded
    // plugin pointer, not this. sendEvent() then drops the event if the view no longer exists.
    QPointer<VlcPlayerPlugin> plugin = plugin_;
    const qint64 viewId = viewId_;
    QMetaObject::invokeMethod(
        plugin_,
        [plugin, viewId, event = std::move(event)]() {
          if (plugin) plugin->sendEvent(viewId, event);
        },
        Qt::QueuedConnection);
  }

  // Turns a libVLC event into a map that holds only the keys that changed, so a receiver has to
  // merge it into what it already knows.
  static void onEvent(const libvlc_event_t* e, void* opaque) {
    auto* self = static_cast<VlcNativePlayer*>(opaque);
    QVariantMap ev;
    // Also remembers the state, which the buffering case needs later.
    auto setState = [&](libvlc_state_t state) {
      self->lastState_.store(state);
      ev[QStringLiteral("state")] = QString::fromLatin1(stateName(state));
    };
    switch (e->type) {
      case libvlc_MediaPlayerOpening:
        setState(libvlc_Opening);
        break;
      case libvlc_MediaPlayerBuffering: {
        // The cache fill is a percentage: 42 is sent as 0.42 with the state buffering. At 100 the
        // remembered state is sent again, so a player that was paused before buffering returns to
        // paused. Buffering itself is never remembered, or there would be nothing to return to.
        const double cache = e->u.media_player_buffering.new_cache;
        ev[QStringLiteral("bufferingProgress")] = cache / 100.0;
        if (cache < 100.0)
          ev[QStringLiteral("state")] = QStringLiteral("buffering");
        else
          ev[QStringLiteral("state")] = QString::fromLatin1(stateName(self->lastState_.load()));
        break;
      }
      case libvlc_MediaPlayerPlaying:
        setState(libvlc_Playing);
        break;
      case libvlc_MediaPlayerPaused:
        setState(libvlc_Paused);
        break;
      case libvlc_MediaPlayerStopped:
        setState(libvlc_Stopped);
        break;
      case libvlc_MediaPlayerEndReached:
        setState(libvlc_Ended);
        break;
      case libvlc_MediaPlayerEncounteredError:
        setState(libvlc_Error);
        // The error goes out in the same event as the error state, so the view gets both together.
        ev[QStringLiteral("error")] = QVariantMap{
            {QStringLiteral("code"), QStringLiteral("playback_error")},
            {QStringLiteral("message"), QStringLiteral("VLC could not play the media")}};
        break;
      case libvlc_MediaPlayerTimeChanged:
        ev[QStringLiteral("position")] = qlonglong(e->u.media_player_time_changed.new_time);
        break;
      case libvlc_MediaPlayerLengthChanged:
        ev[QStringLiteral("duration")] = qlonglong(e->u.media_player_length_changed.new_length);
        break;
      case libvlc_MediaPlayerSeekableChanged:
        ev[QStringLiteral("isSeekable")] = e->u.media_player_seekable_changed.new_seekable != 0;
        break;
      default:
        return;
    }
    self->post(std::move(ev));
  }

  // libVLC calls this before it delivers pictures of a new size. It chooses the pixel format,
  // sizes the buffer and tells libVLC the row length and row count that go with it.
  static unsigned format(void** opaque, char* chroma, unsigned* width, unsigned* height,
                         unsigned* pitches, unsigned* lines) {
    auto* self = static_cast<VlcNativePlayer*>(*opaque);
    // Four characters without a terminator, as libVLC expects. RV32 has four bytes per pixel and
    // matches the QImage format used in display().
    std::memcpy(chroma, "RV32", 4);
    const unsigned w = *width, h = *height;
    // Rows are rounded up to 32 bytes and their count to 16: for 1918 by 1080, 7672 bytes become
    // 7680 and 1080 rows become 1088.
    const unsigned pitch = (w * 4 + 31) & ~31u;
    const unsigned rows = (h + 15) & ~15u;
    {
      // The buffer and the sizes change together under the lock, so a reader cannot pair an old
      // size with a new buffer.
      QMutexLocker lock(&self->frameMutex_);
      self->width_ = w;
      self->height_ = h;
      self->pitch_ = pitch;
      self->buffer_.assign(size_t(pitch) * rows, 0);
    }
    pitches[0] = pitch;
    lines[0] = rows;
    // The decoder's size may be padded; the UI thread asks libVLC for the visible one.
    if (self->retired_.load()) return 1;
    QPointer<VlcPlayerPlugin> plugin = self->plugin_;
    const qint64 viewId = self->viewId_;
    QMetaObject::invokeMethod(
        self->plugin_,
        [plugin, viewId]() {
          if (plugin) plugin->formatChanged(viewId);
        },
        Qt::QueuedConnection);
    // The number of picture buffers; 0 would tell libVLC that the setup failed.
    return 1;
  }

  // The mutex stays locked when this returns and is released in unlock(), so the buffer is neither
  // read nor resized while libVLC writes a picture. With a single buffer no picture id is needed,
  // hence the null result.
  static void* lock(void* opaque, void** planes) {
    auto* self = static_cast<VlcNativePlayer*>(opaque);
    self->frameMutex_.lock();
    planes[0] = self->buffer_.data();
    return nullptr;
  }

  static void unlock(void* opaque, void*, void* const*) {
    static_cast<VlcNativePlayer*>(opaque)->frameMutex_.unlock();
  }

  static void display(void* opaque, void*) {
    auto* self = static_cast<VlcNativePlayer*>(opaque);
    QImage frame;
    {
      QMutexLocker lock(&self->frameMutex_);
      if (self->buffer_.empty()) return;
      // Cuts off the decoder's padding: with 1088 rows decoded and 1080 visible, 1080 are kept. A
      // visible size that is 0 or larger than the buffer's is ignored, which keeps the image
      // inside the buffer.
      const unsigned vw = self->visibleWidth_.load(), vh = self->visibleHeight_.load();
      const int w = int(vw && vw <= self->width_ ? vw : self->width_);
      const int h = int(vh && vh <= self->height_ ? vh : self->height_);
      // The QImage only wraps buffer_, which the next picture overwrites, so a deep copy is
      // needed.
      frame = QImage(self->buffer_.data(), w, h, int(self->pitch_), QImage::Format_RGB32).copy();
      // Kept without stretch or turn, so that redrawLastFrame() can apply new settings to the
      // original.
      self->lastRaw_ = frame;
    }
    // Done after the lock is released, so scaling does not block the next picture.
    self->texture_->setFrame(self->shownFrame(frame));
  }

  VlcPlayerPlugin* plugin_;
  qint64 viewId_;
  libvlc_instance_t* vlc_ = nullptr;
  libvlc_media_player_t* mp_ = nullptr;
  libvlc_media_t* media_ = nullptr;
  std::shared_ptr<VideoTexture> texture_;
  qint64 textureId_ = 0;
  // Written from libVLC's events and reset by setSource() on the UI thread.
  std::atomic<libvlc_state_t> lastState_{libvlc_NothingSpecial};
  // 0 until formatChanged() has run for the current source.
  std::atomic<unsigned> visibleWidth_{0}, visibleHeight_{0};
  // Guards buffer_, lastRaw_, width_, height_ and pitch_.
  QMutex frameMutex_;
  std::vector<uchar> buffer_;
  QImage lastRaw_;  // under frameMutex_
  std::atomic<double> aspect_{0.0};  // 0: the video's own
  // Clockwise quarter turns, 0 to 3.
  std::atomic<int> turns_{0};
  // Set once by retire() and never cleared.
  std::atomic<bool> retired_{false};
  unsigned width_ = 0, height_ = 0, pitch_ = 0;
};

VlcPlayerPlugin::VlcPlayerPlugin(BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), messenger_(messenger), channel_(QStringLiteral("vlc_player"), messenger) {
  // The handler can outlive the plugin, so it holds a guarded pointer and ignores calls that come
  // too late.
  QPointer<VlcPlayerPlugin> self(this);
  channel_.setMethodCallHandler(
      [self](const MethodCall& call, std::shared_ptr<MethodResult> result) {
        if (self) self->handle(call, std::move(result));
      });
}

// The messenger may be going away with its engine: leave it alone; the handler checks `self`.
VlcPlayerPlugin::~VlcPlayerPlugin() {
  for (auto& [viewId, starting] : starting_) {
    // The worker is still using the player until done is ready, so the player may be taken only
    // after this wait.
    starting->done.wait();
    retire(std::move(starting->player));
  }
  starting_.clear();
  for (auto& [viewId, player] : players_) retire(std::move(player));
  players_.clear();
  // The players were handed over before this loop, so their teardowns run side by side. No thread
  // that uses the plugin is left when it ends.
  for (auto& done : retiring_) done.wait();
}

// Stopping a libVLC player can block, so the destruction runs on its own thread. Futures of
// finished teardowns are dropped here first; the rest must stay, because destroying a future from
// std::async waits for its thread.
void VlcPlayerPlugin::retire(std::unique_ptr<VlcNativePlayer> player) {
  std::erase_if(retiring_, [](const std::future<void>& done) {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Set before the handover, so the events that stopping causes are no longer posted.
  player->retire();
  retiring_.push_back(
      std::async(std::launch::async, [gone = std::move(player)]() mutable { gone.reset(); }));
}

VlcPlayerPlugin* VlcPlayerPlugin::registerWith(PluginRegistrar* registrar) {
  // The messenger is also the QObject parent and so deletes the plugin.
  return new VlcPlayerPlugin(registrar->messenger(), registrar->messenger());
}

void VlcPlayerPlugin::handle(const MethodCall& call, std::shared_ptr<MethodResult> result) {
  const QVariantMap args = call.arguments.toMap();
  try {
    if (call.method == QLatin1String("create")) {
      create(args, std::move(result));
      return;
    }
    bool ok = false;
    const qint64 viewId = args.value(QStringLiteral("viewId")).toLongLong(&ok);
    // A missing or non-numeric view id is treated like an unknown one.
    auto it = ok ? players_.find(viewId) : players_.end();
    // Disposing an unknown view succeeds too, so a repeated dispose does no harm.
    if (call.method == QLatin1String("dispose")) {
      if (it != players_.end()) {
        retire(std::move(it->second));
        players_.erase(it);
      }
      result->success();
      return;
    }
    if (it == players_.end()) {
      result->error(QStringLiteral("unknown_view"),
                    QStringLiteral("No VLC player has this view id"));
      return;
    }
    result->success(it->second->call(call.method, args));
  } catch (const PlatformException& e) {
    result->error(e.code(), e.message(), e.details());
  } catch (const std::invalid_argument&) {
    result->notImplemented();
  }
}

// Returns before the player is ready: the reply is kept in the Starting entry and sent by
// startFinished().
void VlcPlayerPlugin::create(const QVariantMap& args, std::shared_ptr<MethodResult> result) {
  // Ids are not reused, so a late event of a disposed view cannot reach a newer one.
  const qint64 viewId = nextViewId_++;
  auto starting = std::make_unique<Starting>();
  starting->player = std::make_unique<VlcNativePlayer>(this, viewId);
  starting->player->makeTexture();
  starting->result = std::move(result);
  // The entry lives on the heap, so this pointer stays good when the unique_ptr is moved into the
  // map.
  Starting* own = starting.get();
  const QStringList options = args.value(QStringLiteral("options")).toStringList();
  // The destructor waits for this thread, so the plugin outlives it.
  own->done = std::async(std::launch::async, [this, own, viewId, options] {
    own->failure = own->player->start(options);
    // Queued, so startFinished() runs only after create() has returned to the event loop, when the
    // entry is already in starting_.
    QMetaObject::invokeMethod(
        this, [this, viewId] { startFinished(viewId); }, Qt::QueuedConnection);
  });
  starting_.emplace(viewId, std::move(starting));
}

void VlcPlayerPlugin::startFinished(qint64 viewId) {
  auto it = starting_.find(viewId);
  if (it == starting_.end()) return;
  std::unique_ptr<Starting> starting = std::move(it->second);
  starting_.erase(it);
  // The worker posts its call just before it ends; this wait makes sure it is finished before the
  // entry is destroyed.
  starting->done.wait();
  if (!starting->failure.isEmpty()) {
    starting->result->error(QStringLiteral("create_failed"), starting->failure);
    // A failed start may have left a libVLC instance behind, so it takes the same way out as a
    // working player.
    retire(std::move(starting->player));
    return;
  }
  // Read before the move below, which leaves starting->player null.
  const qint64 textureId = starting->player->textureId();
  // The player is entered before the reply goes out, so a call made with the new id finds it.
  players_.emplace(viewId, std::move(starting->player));
  starting->result->success(
      QVariantMap{{QStringLiteral("viewId"), viewId}, {QStringLiteral("textureId"), textureId}});
}

void VlcPlayerPlugin::formatChanged(qint64 viewId) {
  // The view may have been disposed while this call was queued.
  auto it = players_.find(viewId);
  if (it != players_.end()) it->second->formatChanged();
}

void VlcPlayerPlugin::sendEvent(qint64 viewId, const QVariantMap& event) {
  // Events of a view that is gone or still starting are dropped. View 7 sends on
  // vlc_player/events/7.
  if (!players_.count(viewId)) return;
  EventSink(QStringLiteral("vlc_player/events/") + QString::number(viewId), messenger_)
      .success(event);
}

}  // namespace cdl::platform
