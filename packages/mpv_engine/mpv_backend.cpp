#include "packages/mpv_engine/mpv_backend.h"

#include <mpv/client.h>

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStringDecoder>
#include <QBuffer>
#include <clocale>
#include <cmath>

#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "packages/media_inputs/external_subtitle.h"
#include "packages/mpv_engine/mpv_input_preparation.h"
#include "packages/mpv_engine/mpv_video_widget.h"
#include "packages/media_inputs/off_thread.h"
#include "packages/media_inputs/protected_audio.h"

namespace cdl::media {

using namespace playback;

MpvError::MpvError(int code, const QString& what)
    : std::runtime_error((what + ": " + QString::fromUtf8(mpv_error_string(code))).toStdString()), code_(code) {}

namespace {

QVariant fromNode(const mpv_node& node) {
  switch (node.format) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING: return QString::fromUtf8(node.u.string);
    case MPV_FORMAT_FLAG: return bool(node.u.flag);
    case MPV_FORMAT_INT64: return qlonglong(node.u.int64);
    case MPV_FORMAT_DOUBLE: return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
      QVariantList list;
      for (int i = 0; i < node.u.list->num; ++i) list << fromNode(node.u.list->values[i]);
      return list;
    }
    case MPV_FORMAT_NODE_MAP: {
      QVariantMap map;
      for (int i = 0; i < node.u.list->num; ++i) map.insert(QString::fromUtf8(node.u.list->keys[i]), fromNode(node.u.list->values[i]));
      return map;
    }
    case MPV_FORMAT_BYTE_ARRAY:
      return QByteArray(static_cast<const char*>(node.u.ba->data), qsizetype(node.u.ba->size));
    default: return {};
  }
}

// mpv_node trees built from QVariant; the holder keeps every buffer alive for one call.
struct NodeBuilder {
  std::vector<std::unique_ptr<mpv_node_list>> lists;
  std::vector<std::unique_ptr<mpv_node[]>> nodes;
  std::vector<QByteArray> strings;

  mpv_node build(const QVariant& v) {
    mpv_node n{};
    switch (v.typeId()) {
      case QMetaType::Bool:
        n.format = MPV_FORMAT_FLAG;
        n.u.flag = v.toBool();
        break;
      case QMetaType::Int:
      case QMetaType::LongLong:
        n.format = MPV_FORMAT_INT64;
        n.u.int64 = v.toLongLong();
        break;
      case QMetaType::Double:
        n.format = MPV_FORMAT_DOUBLE;
        n.u.double_ = v.toDouble();
        break;
      case QMetaType::QVariantList: {
        const QVariantList list = v.toList();
        auto l = std::make_unique<mpv_node_list>();
        auto values = std::make_unique<mpv_node[]>(size_t(list.size()));
        for (qsizetype i = 0; i < list.size(); ++i) values[size_t(i)] = build(list[i]);
        l->num = int(list.size());
        l->values = values.get();
        l->keys = nullptr;
        n.format = MPV_FORMAT_NODE_ARRAY;
        n.u.list = l.get();
        lists.push_back(std::move(l));
        nodes.push_back(std::move(values));
        break;
      }
      default:
        strings.push_back(v.toString().toUtf8());
        n.format = MPV_FORMAT_STRING;
        n.u.string = const_cast<char*>(strings.back().constData());
        break;
    }
    return n;
  }
};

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
  const QVariant v = track.value(QString::fromUtf8("id"));
  bool ok = false;
  const int id = v.toString().toInt(&ok);
  if (!ok) return std::nullopt;
  return id;
}

QString trackTitle(const QVariantMap& track, int id) {
  if (auto t = optText(track, "title")) return *t;
  if (auto c = optText(track, "codec")) return *c;
  return QString::fromUtf8("Track %1").arg(id);
}

QString decimal(double value) { return QString::number(value, 'g', 17); }

// Protocols FFmpeg may open on its own (segments, keys, nested playlists). A network input never
// gets "file", so a remote playlist cannot make the player read local files.
QString lavfOptions(bool allowFile) {
  QStringList protocols = {"udp", "rtp", "tcp", "tls", "data"};
  if (allowFile) protocols << "file";
  protocols << "http" << "https" << "crypto";
  return QString::fromUtf8("seg_max_retry=5,strict=experimental,allowed_extensions=ALL,protocol_whitelist=[") +
         protocols.join(',') + "]";
}

// Tables of open() and the subtitle check, kept outside the coroutines (GCC 12 mishandles
// initializer lists inside coroutine frames).
const QStringList kGmeExtensions = {"nsf", "nsfe", "gym", "spc", "vgm", "gbs", "hes", "kss", "sap", "ay"};
const QHash<QString, QString> kLavfFormats = {{"adp", "adp"}, {"dtk", "adp"}, {"thd", "truehd"}, {"truehd", "truehd"},
                                              {"dts", "dts"}, {"dtshd", "dts"}, {"iamf", "iamf"}};
const QStringList kProbeYes = {"mp4", "m4v", "mov", "qt", "m4a", "3gp", "3g2"};
const QStringList kHrSeekYes = {"mpc", "mpp", "mp+", "mac", "ape", "shn", "wv", "mmf", "aa"};
const QStringList kBitmapCodecs = {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub"};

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

void ensureInitialized() {
  static bool done = false;
  if (done) return;
  done = true;
  // libmpv refuses to start under any other numeric locale.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace

bool MpvBackend::isSupported() { return true; }

MpvBackend::MpvBackend(Options options, QObject* parent) : PlayerBackend(parent), options_(std::move(options)) {
  ensureInitialized();
  mpv_ = mpv_create();
  if (!mpv_) throw MpvError(MPV_ERROR_NOMEM, QString::fromUtf8("Could not create mpv"));
  auto opt = [this](const char* name, const QString& value) {
    const int rc = mpv_set_option_string(mpv_, name, value.toUtf8().constData());
    if (rc < 0) CDL_WARN("playback") << "mpv option" << name << "refused:" << mpv_error_string(rc);
  };
  opt("config", "no");
  opt("terminal", "no");
  opt("vid", options_.videoWithoutView ? "auto" : "no");
  opt("vo", "null");
  if (!options_.audioOutput.isEmpty()) opt("ao", options_.audioOutput);
  opt("idle", "yes");
  opt("pause", "yes");
  opt("keep-open", "yes");
  opt("audio-display", "no");
  opt("network-timeout", "5");
  opt("cache", "yes");
  opt("cache-on-disk", "yes");
  opt("demuxer-max-bytes", "33554432");
  opt("demuxer-max-back-bytes", "33554432");
  opt("demuxer-lavf-o", lavfOptions(true));
  opt("hr-seek", "yes");
  opt("hr-seek-framedrop", "no");
  opt("scale", "bilinear");
  opt("dscale", "bilinear");
  for (const char* name : {"dither", "correct-downscaling", "linear-downscaling", "sigmoid-upscaling", "hdr-compute-peak"}) {
    opt(name, "no");
  }
  opt("subs-fallback", "yes");
  opt("subs-with-matching-audio", "yes");
  opt("osc", "no");
  opt("osd-level", "0");
  opt("sub-ass", "no");
  // Text subtitles are drawn by the view; without a font provider libass keeps out of fontconfig,
  // which the toolkit owns (both shutting it down corrupts the heap at exit).
  opt("sub-font-provider", "none");
  opt("sub-visibility", "no");
  opt("secondary-sub-visibility", "no");
  opt("input-default-bindings", "no");
  opt("input-vo-keyboard", "no");
  const int rc = mpv_initialize(mpv_);
  if (rc < 0) {
    mpv_terminate_destroy(mpv_);
    mpv_ = nullptr;
    throw MpvError(rc, QString::fromUtf8("Could not start mpv"));
  }
  mpv_request_log_messages(mpv_, "warn");
  struct Observed {
    const char* name;
    mpv_format format;
  };
  const Observed observed[] = {
      {"pause", MPV_FORMAT_FLAG},         {"eof-reached", MPV_FORMAT_FLAG},  {"time-pos", MPV_FORMAT_DOUBLE},
      {"duration", MPV_FORMAT_DOUBLE},    {"volume", MPV_FORMAT_DOUBLE},     {"speed", MPV_FORMAT_DOUBLE},
      {"paused-for-cache", MPV_FORMAT_FLAG}, {"core-idle", MPV_FORMAT_FLAG}, {"video-params", MPV_FORMAT_NODE},
      {"track-list", MPV_FORMAT_NODE},    {"sub-text", MPV_FORMAT_STRING},   {"secondary-sub-text", MPV_FORMAT_STRING},
  };
  for (const Observed& o : observed) mpv_observe_property(mpv_, 0, o.name, o.format);
  mpv_set_wakeup_callback(mpv_, [](void* ctx) {
    auto* self = static_cast<MpvBackend*>(ctx);
    if (self->wakeupQueued_.exchange(true)) return;
    QMetaObject::invokeMethod(self, &MpvBackend::drainEvents, Qt::QueuedConnection);
  }, this);

  statsTimer_.setInterval(1000);
  connect(&statsTimer_, &QTimer::timeout, this, [this] { fireAndForget(sampleReadSpeed(), "read speed"); });
  statsTimer_.start();
}

MpvBackend::~MpvBackend() { dispose(); }

void MpvBackend::fireAndForget(QCoro::Task<void>&& task, const char* what) {
  // Each of these coroutines catches its own failures; this only keeps the task detached.
  Q_UNUSED(what);
  auto detached = std::move(task);
}

// --- binding -------------------------------------------------------------------------------------

void MpvBackend::drainEvents() {
  wakeupQueued_ = false;
  while (mpv_) {
    mpv_event* event = mpv_wait_event(mpv_, 0);
    if (event->event_id == MPV_EVENT_NONE) break;
    handleEvent(event);
  }
}

void MpvBackend::handleEvent(mpv_event* event) {
  switch (event->event_id) {
    case MPV_EVENT_PROPERTY_CHANGE: {
      auto* p = static_cast<mpv_event_property*>(event->data);
      QVariant value;
      if (p->format == MPV_FORMAT_FLAG) value = bool(*static_cast<int*>(p->data));
      else if (p->format == MPV_FORMAT_DOUBLE) value = *static_cast<double*>(p->data);
      else if (p->format == MPV_FORMAT_STRING) value = QString::fromUtf8(*static_cast<char**>(p->data));
      else if (p->format == MPV_FORMAT_NODE) value = fromNode(*static_cast<mpv_node*>(p->data));
      onProperty(QByteArray(p->name), value);
      break;
    }
    case MPV_EVENT_END_FILE: {
      auto* e = static_cast<mpv_event_end_file*>(event->data);
      if (e->reason == MPV_END_FILE_REASON_ERROR) {
        CDL_DEBUG("playback") << "mpv could not play the file:" << mpv_error_string(e->error);
        failed_ = true;
        sync();
      }
      break;
    }
    case MPV_EVENT_GET_PROPERTY_REPLY:
    case MPV_EVENT_SET_PROPERTY_REPLY:
    case MPV_EVENT_COMMAND_REPLY: {
      auto promise = pending_.take(event->reply_userdata);
      if (!promise) break;
      if (event->error < 0) {
        promise->setException(std::make_exception_ptr(MpvError(event->error, QString::fromUtf8("mpv call failed"))));
      } else {
        QVariant value;
        if (event->event_id == MPV_EVENT_GET_PROPERTY_REPLY) {
          auto* p = static_cast<mpv_event_property*>(event->data);
          if (p->format == MPV_FORMAT_NODE) value = fromNode(*static_cast<mpv_node*>(p->data));
        } else if (event->event_id == MPV_EVENT_COMMAND_REPLY) {
          value = fromNode(static_cast<mpv_event_command*>(event->data)->result);
        }
        promise->addResult(value);
      }
      promise->finish();
      break;
    }
    case MPV_EVENT_LOG_MESSAGE: {
      auto* m = static_cast<mpv_event_log_message*>(event->data);
      CDL_DEBUG("playback") << "mpv" << m->prefix << QString::fromUtf8(m->text).trimmed();
      break;
    }
    default: break;
  }
}

namespace {
QCoro::Task<QVariant> awaitReply(std::shared_ptr<QPromise<QVariant>> promise, int rc, QByteArray what) {
  if (rc < 0) throw MpvError(rc, QString::fromUtf8(what));
  QFuture<QVariant> future = promise->future();
  promise.reset();
  try {
    co_return co_await awaitFuture(future);  // rethrows the player's error
  } catch (const FutureCancelled&) {
  }
  co_return QVariant();
}
}  // namespace

QCoro::Task<QVariant> MpvBackend::getProperty(QByteArray name) {
  if (!mpv_) throw PlayerStateError(QString::fromUtf8("The player is closed"));
  auto promise = std::make_shared<QPromise<QVariant>>();
  promise->start();
  const quint64 id = nextReply_++;
  pending_.insert(id, promise);
  const int rc = mpv_get_property_async(mpv_, id, name.constData(), MPV_FORMAT_NODE);
  if (rc < 0) pending_.remove(id);
  return awaitReply(std::move(promise), rc, "Could not read " + name);
}

QCoro::Task<void> MpvBackend::setProperty(QByteArray name, QVariant value) {
  if (!mpv_) throw PlayerStateError(QString::fromUtf8("The player is closed"));
  auto promise = std::make_shared<QPromise<QVariant>>();
  promise->start();
  const quint64 id = nextReply_++;
  pending_.insert(id, promise);
  NodeBuilder builder;
  mpv_node node = builder.build(value);
  const int rc = mpv_set_property_async(mpv_, id, name.constData(), MPV_FORMAT_NODE, &node);
  if (rc < 0) pending_.remove(id);
  co_await awaitReply(std::move(promise), rc, "Could not set " + name);
}

QCoro::Task<QVariant> MpvBackend::command(QVariantList args) {
  if (!mpv_) throw PlayerStateError(QString::fromUtf8("The player is closed"));
  auto promise = std::make_shared<QPromise<QVariant>>();
  promise->start();
  const quint64 id = nextReply_++;
  pending_.insert(id, promise);
  NodeBuilder builder;
  mpv_node node = builder.build(args);
  const int rc = mpv_command_node_async(mpv_, id, &node);
  if (rc < 0) pending_.remove(id);
  return awaitReply(std::move(promise), rc, "Could not run " + args.value(0).toString().toUtf8());
}

// --- state ---------------------------------------------------------------------------------------

void MpvBackend::onProperty(const QByteArray& name, const QVariant& value) {
  if (disposed_) return;
  if (name == "pause") {
    paused_ = value.isValid() ? value.toBool() : true;
  } else if (name == "eof-reached") {
    if (value.toBool()) ended_ = true;
  } else if (name == "time-pos") {
    timePos_ = toDouble(value);
  } else if (name == "duration") {
    duration_ = toDouble(value);
  } else if (name == "volume") {
    volume_ = toDouble(value, 100);
  } else if (name == "speed") {
    speed_ = toDouble(value, 1);
  } else if (name == "paused-for-cache") {
    pausedForCache_ = value.toBool();
  } else if (name == "core-idle") {
    coreIdle_ = value.toBool();
  } else if (name == "video-params") {
    const QVariantMap params = value.toMap();
    if (params.isEmpty()) {
      width_.reset();
      height_.reset();
    } else {
      double w = toDouble(params.value("dw"));
      double h = toDouble(params.value("dh"));
      const int rotate = int(toDouble(params.value("rotate")));
      if (rotate != 0 && rotate != 180) std::swap(w, h);
      width_ = w;
      height_ = h;
    }
  } else if (name == "track-list") {
    fireAndForget(updateNativeSubtitleVisibility(), "subtitle visibility");
    return;
  } else if (name == "sub-text" || name == "secondary-sub-text") {
    (name == "sub-text" ? subText_ : secondarySubText_) = value.toString();
    QString text = subText_;
    if (!secondarySubText_.isEmpty()) text = secondarySubText_ + (text.isEmpty() ? QString() : "\n" + text);
    emit subtitleTextChanged(text);
    return;
  } else {
    return;
  }
  sync();
}

void MpvBackend::sync() {
  if (disposed_) return;
  auto s = std::make_shared<PlayerSnapshot>();
  if (failed_) s->status = PlaybackStatus::error;
  else if (ended_) s->status = PlaybackStatus::ended;
  else if (!opened_) s->status = PlaybackStatus::idle;
  else if (paused_) s->status = PlaybackStatus::paused;
  else if (duration_ != 0 || timePos_ != 0) s->status = PlaybackStatus::playing;
  else s->status = PlaybackStatus::opening;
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
    const QVariant v = co_await getProperty("seekable");
    if (!self) co_return;
    const bool seekable = v.toBool();
    refreshingSeekable_ = false;
    if (seekable != seekable_ && !disposed_) {
      seekable_ = seekable;
      sync();
    }
  } catch (...) {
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
    const QVariant v = co_await getProperty("cache-speed");
    read = true;
    bool ok = false;
    const double bytes = v.toDouble(&ok);
    if (ok && bytes >= 0 && v.typeId() != QMetaType::QString) speed = bytes / 1e6;
  } catch (...) {
    CDL_DEBUG("playback") << "cache-speed not read:" << currentExceptionText();
  }
  if (!self) co_return;
  sampling_ = false;
  if (!read || disposed_ || generation != generation_) co_return;
  if (speed == readSpeed_) co_return;
  readSpeed_ = speed;
  sync();
}

QCoro::Task<QVariantList> MpvBackend::trackList() {
  const QVariant v = co_await getProperty("track-list");
  co_return v.toList();
}

QCoro::Task<void> MpvBackend::updateNativeSubtitleVisibility() {
  if (disposed_) co_return;
  QPointer self(this);
  try {
    const QVariantList tracks = co_await trackList();
    if (!self || disposed_) co_return;
    bool bitmap = false;
    bool embedded = false;
    for (const QVariant& t : tracks) {
      const QVariantMap m = t.toMap();
      if (m.value("type").toString() != "sub" || !m.value("selected").toBool()) continue;
      if (kBitmapCodecs.contains(m.value("codec").toString())) bitmap = true;
      if (!m.value("external").toBool()) embedded = true;
    }
    embeddedBitmapSub_ = bitmap && embedded;
    // Values are computed before each co_await: GCC 12 destroys temporaries of a conditional
    // inside an await expression twice.
    const QString visibility = bitmap ? QString::fromUtf8("yes") : QString::fromUtf8("no");
    co_await setProperty("sub-visibility", visibility);
    if (!self || disposed_) co_return;
    const QString seekableCache = embeddedBitmapSub_ ? QString::fromUtf8("no") : seekableCacheOption_;
    co_await setProperty("demuxer-seekable-cache", seekableCache);
    if (!self || disposed_) co_return;
    if (!embeddedBitmapSub_) co_await setProperty("demuxer-mkv-subtitle-preroll-secs", mkvPrerollSeconds_);
  } catch (const std::exception& e) {
    if (self && !disposed_) CDL_DEBUG("playback") << "Could not update bitmap subtitle visibility: " << e.what();
  }
}

// --- open ----------------------------------------------------------------------------------------

QCoro::Task<void> MpvBackend::releasePrepared() {
  QPointer self(this);
  if (server_) {
    auto server = std::move(server_);
    co_await server->close();
    if (!self) co_return;
  }
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<ConvertedAudioFile>& slot = i == 0 ? gcAudio_ : nmfAudio_;
    if (!slot) continue;
    auto file = std::move(slot);
    try {
      const QVariantList args1 = cmdArgs(QString::fromUtf8("stop"));
      co_await command(args1);
    } catch (...) {
      CDL_DEBUG("playback") << "Could not stop before releasing a converted audio file:" << currentExceptionText();
    }
    co_await file->close();
    if (!self) co_return;
  }
}

QCoro::Task<void> MpvBackend::open(QUrl uri) {
  QPointer self(this);
  if (disposed_) throw PlayerStateError(QString::fromUtf8("The player is closed"));
  const int generation = ++generation_;
  readSpeed_.reset();
  opened_ = true;
  ended_ = false;
  failed_ = false;
  seekable_ = false;
  timePos_ = 0;
  duration_ = 0;

  QString extension = inputExtension(uri);
  if ((extension == "aax" || extension == "aaxc") && uri.isLocalFile()) {
    const bool isProtected = co_await isProtectedAax(uri.toLocalFile());
    if (!self) co_return;
    if (isProtected) {
      opened_ = false;
      sync();
      throw MediaInputUnsupported(MediaInputProblem::protectedAudio);
    }
  }
  if ((extension == "strm" || extension == "asx") && uri.isLocalFile()) {
    try {
      const QString path = uri.toLocalFile();
      auto readAll = [path] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("unreadable pointer file");
        return f.readAll();
      };
      const QByteArray bytes = co_await offThread(readAll);
      if (!self) co_return;
      QStringDecoder decoder(QStringDecoder::Utf8);
      const QString text = decoder.decode(bytes);
      if (!decoder.hasError()) {
        const auto resolved = extension == "strm" ? resolveStrmContent(text, uri) : resolveAsxContent(text, uri);
        if (resolved) uri = *resolved;
      }
    } catch (const std::exception& e) {
      CDL_DEBUG("playback") << "pointer file not followed:" << e.what();
    }
    if (!self) co_return;
  }
  extension = inputExtension(uri);
  matroska_ = extension == "mkv" || extension == "mk3d" || extension == "webm";
  embeddedBitmapSub_ = false;

  co_await releasePrepared();
  if (!self) co_return;

  if ((extension == "dsp" || extension == "hps" || extension == "ymf") && uri.isLocalFile()) {
    auto file = co_await GcAudioFile::prepare(uri.toLocalFile(), extension);
    if (!self) {
      file->removeNow();
      co_return;
    }
    if (disposed_ || generation != generation_) {
      co_await file->close();
      co_return;
    }
    uri = QUrl::fromLocalFile(file->output());
    gcAudio_ = std::move(file);
  }
  if (extension == "nmf" && uri.isLocalFile()) {
    auto file = co_await NmfAudioFile::prepare(uri.toLocalFile());
    if (!self) {
      file->removeNow();
      co_return;
    }
    if (disposed_ || generation != generation_) {
      co_await file->close();
      co_return;
    }
    uri = QUrl::fromLocalFile(file->output());
    nmfAudio_ = std::move(file);
  }

  const QString format = kGmeExtensions.contains(extension) ? QString::fromUtf8("libgme") : kLavfFormats.value(extension);
  mmf_ = extension == "mmf";

  // Target address.
  QString target = uri.toString();
  bool localTarget = uri.isLocalFile();
  const QString scheme = uri.scheme().toLower();
  if (scheme == "bluray" || scheme == "dvd") {
    QUrl asFile = uri;
    asFile.setScheme(QString::fromUtf8("file"));
    target = scheme + "://longest/" + QDir::toNativeSeparators(asFile.toLocalFile());
    localTarget = true;
  } else if (extension == "ifo" && uri.isLocalFile()) {
    target = "dvd://longest/" + QDir::toNativeSeparators(resolveIfoDirectory(uri.toLocalFile()));
  } else if ((extension == "iso" || extension == "img" || extension == "nrg" || extension == "bin") && uri.isLocalFile()) {
    const auto disc = co_await detectLocalIsoScheme(uri);
    if (!self) co_return;
    target = disc ? *disc + "://longest/" + QDir::toNativeSeparators(uri.toLocalFile()) : uri.toLocalFile();
  } else if (extension == "001" && uri.isLocalFile()) {
    const QStringList parts = discoverSplitParts(uri.toLocalFile());
    if (!parts.isEmpty()) {
      auto server = co_await SplitVolumeServer::start(parts);
      if (!self) co_return;
      target = server->address().toString();
      localTarget = false;
      server_ = std::move(server);
    }
  } else if (extension == "mogg" && uri.isLocalFile()) {
    const auto offset = co_await detectLocalMoggOffset(uri);
    if (!self) co_return;
    if (offset) {
      auto server = co_await SplitVolumeServer::startSlice(uri.toLocalFile(), *offset);
      if (!self) co_return;
      target = server->address().toString();
      localTarget = false;
      server_ = std::move(server);
    }
  } else if (extension == "vox" && uri.isLocalFile() && QFileInfo(uri.toLocalFile()).isFile()) {
    const QString path = uri.toLocalFile();
    auto server = co_await SplitVolumeServer::startPrefixed(path, buildVoxWavHeader(QFileInfo(path).size()));
    if (!self) co_return;
    target = server->address().toString();
    localTarget = false;
    server_ = std::move(server);
  }
  if (uri.isLocalFile() && target == uri.toString()) target = uri.toLocalFile();

  co_await setProperty("demuxer-lavf-format", format);
  if (!self) co_return;
  const QString probeInfo =
      lavfProbeInfo_ ? *lavfProbeInfo_ : kProbeYes.contains(extension) ? QString::fromUtf8("yes") : QString::fromUtf8("auto");
  co_await setProperty("demuxer-lavf-probe-info", probeInfo);
  if (!self) co_return;
  const QString hrSeek = kHrSeekYes.contains(extension) ? QString::fromUtf8("yes") : QString::fromUtf8("default");
  co_await setProperty("hr-seek", hrSeek);
  if (!self) co_return;
  co_await setProperty("hr-seek-demuxer-offset", hrSeekDemuxerOffset_);
  if (!self) co_return;
  // Unsafe playlist entries only for the one playlist being opened now.
  const QString unsafePlaylists = (extension == "m3u" || extension == "pls") ? QString::fromUtf8("yes") : QString::fromUtf8("no");
  co_await setProperty("load-unsafe-playlists", unsafePlaylists);
  if (!self) co_return;
  co_await setProperty("demuxer-lavf-o", lavfOptions(localTarget));
  if (!self) co_return;

  lastTarget_ = target;
  const QVariantList args2 = cmdArgs(QString::fromUtf8("loadfile"), target, QString::fromUtf8("replace"));
  co_await command(args2);
  if (!self) co_return;
  co_await setProperty("pause", false);
  if (!self) co_return;
  sync();
}

// --- transport and tracks ------------------------------------------------------------------------

QCoro::Task<void> MpvBackend::play() {
  QPointer self(this);
  if (ended_) {
    ended_ = false;
    const QVariantList args3 = cmdArgs(QString::fromUtf8("seek"), QString::fromUtf8("0"), QString::fromUtf8("absolute"));
    co_await command(args3);
    if (!self) co_return;
  }
  co_await setProperty("pause", false);
}

QCoro::Task<void> MpvBackend::pause() { co_await setProperty("pause", true); }

QCoro::Task<void> MpvBackend::stop() {
  QPointer self(this);
  opened_ = false;
  ended_ = false;
  ++generation_;
  readSpeed_.reset();
  const QVariantList args4 = cmdArgs(QString::fromUtf8("stop"));
  co_await command(args4);
  if (!self || disposed_) co_return;
  timePos_ = 0;
  duration_ = 0;
  width_.reset();
  height_.reset();
  seekable_ = false;
  publish(initialSnapshot());
}

QCoro::Task<void> MpvBackend::seek(Micros position) {
  QPointer self(this);
  ended_ = false;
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
  QString offset = hrSeekDemuxerOffset_;
  if (mmf_) {
    offset = asDouble(seconds + 1);
  } else if (embeddedBitmapSub_) {
    if (matroska_) {
      co_await setProperty("demuxer-mkv-subtitle-preroll-secs",
                           decimal(std::max(parsed(mkvPrerollSeconds_, 1), 15.0)));
      if (!self) co_return;
      offset = asDouble(parsed(hrSeekDemuxerOffset_, 0));
    } else {
      const double base = parsed(hrSeekDemuxerOffset_, 0);
      offset = base > 15 ? asDouble(base) : QString::fromUtf8("15");
    }
  }
  co_await setProperty("hr-seek-demuxer-offset", offset);
  if (!self) co_return;
  const QVariantList args5 = cmdArgs(QString::fromUtf8("seek"), QString::number(seconds, 'f', 4), QString::fromUtf8("absolute"));
  co_await command(args5);
}

QCoro::Task<void> MpvBackend::setVolume(int volume) {
  co_await setProperty("volume", double(std::clamp(volume, 0, 100)));
}

QCoro::Task<void> MpvBackend::setSpeed(double speed) { co_await setProperty("speed", speed); }

QCoro::Task<QList<PlayerAudioTrack>> MpvBackend::getAudioTracks() {
  const QVariantList tracks = co_await trackList();
  QList<PlayerAudioTrack> out;
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value("type").toString() != "audio") continue;
    const auto id = trackId(m);
    if (!id) continue;
    out.append({*id, trackTitle(m, *id), optText(m, "lang")});
  }
  co_return out;
}

QCoro::Task<QList<PlayerSubtitleTrack>> MpvBackend::getSubtitleTracks() {
  const QVariantList tracks = co_await trackList();
  QList<PlayerSubtitleTrack> out;
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value("type").toString() != "sub") continue;
    const auto id = trackId(m);
    if (!id) continue;
    PlayerSubtitleTrack track{*id, trackTitle(m, *id), optText(m, "lang"), std::nullopt, std::nullopt};
    if (m.contains("default")) track.isDefault = m.value("default").toBool();
    if (m.contains("forced")) track.forced = m.value("forced").toBool();
    out.append(track);
  }
  co_return out;
}

namespace {
bool hasTrack(const QVariantList& tracks, const QString& type, int id) {
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    if (m.value("type").toString() == type && trackId(m) == id) return true;
  }
  return false;
}
}  // namespace

QCoro::Task<void> MpvBackend::setAudioTrack(int id) {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return;
  if (!hasTrack(tracks, "audio", id)) throw PlayerStateError(QString::fromUtf8("No audio track %1").arg(id));
  co_await setProperty("aid", QString::number(id));
}

QCoro::Task<void> MpvBackend::setSubtitleTrack(int id) {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return;
  if (!hasTrack(tracks, "sub", id)) throw PlayerStateError(QString::fromUtf8("No subtitle track %1").arg(id));
  co_await setProperty("sid", QString::number(id));
  if (!self) co_return;
  co_await updateNativeSubtitleVisibility();
}

QCoro::Task<void> MpvBackend::disableSubtitle() {
  QPointer self(this);
  co_await setProperty("sid", QString::fromUtf8("no"));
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
  const QVariantList args6 = cmdArgs(QString::fromUtf8("sub-add"), text, QString::fromUtf8("select"), QString::fromUtf8("external"), QString::fromUtf8("auto"));
  co_await command(args6);
  if (!self) co_return;
  co_await updateNativeSubtitleVisibility();
}

QCoro::Task<void> MpvBackend::setSubtitleDelay(Micros delay) {
  co_await setProperty("sub-delay", decimal(double(delay.count()) / 1e6));
}

QCoro::Task<void> MpvBackend::setAudioDelay(Micros delay) {
  co_await setProperty("audio-delay", decimal(double(delay.count()) / 1e6));
}

QCoro::Task<void> MpvBackend::setSubtitleScale(double scale) {
  if (disposed_) co_return;
  subtitleScale_ = scale;
  emit subtitleScaleChanged(scale);
  co_await setProperty("sub-scale", decimal(scale));
}

QCoro::Task<PlayerMediaInfo> MpvBackend::getMediaInfo() {
  QPointer self(this);
  const QVariantList tracks = co_await trackList();
  if (!self) co_return {};
  const QVariant title = co_await getProperty("media-title");
  PlayerMediaInfo info;
  if (title.isValid() && !title.toString().isEmpty()) info.title = title.toString();
  for (const QVariant& t : tracks) {
    const QVariantMap m = t.toMap();
    const QString type = m.value("type").toString();
    PlayerTrackInfo track;
    track.type = type == "video" ? "video" : type == "audio" ? "audio" : type == "sub" ? "subtitle" : "unknown";
    track.codec = optText(m, "codec");
    track.language = optText(m, "lang");
    track.width = optInt(m, "demux-w");
    track.height = optInt(m, "demux-h");
    track.channels = optInt(m, "demux-channel-count");
    track.sampleRate = optInt(m, "demux-samplerate");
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
  try { frameNumber = co_await getProperty("estimated-frame-number"); } catch (...) { CDL_DEBUG("playback") << "estimated-frame-number not read:" << currentExceptionText(); }
  if (!self) co_return std::nullopt;
  try { timePos = co_await getProperty("time-pos"); } catch (...) { CDL_DEBUG("playback") << "time-pos not read:" << currentExceptionText(); }
  if (!self) co_return std::nullopt;
  try { fps = co_await getProperty("estimated-vf-fps"); } catch (...) { CDL_DEBUG("playback") << "estimated-vf-fps not read:" << currentExceptionText(); }
  if (!self) co_return std::nullopt;
  try { drops = co_await getProperty("frame-drop-count"); } catch (...) { CDL_DEBUG("playback") << "frame-drop-count not read:" << currentExceptionText(); }
  if (!self) co_return std::nullopt;
  try { decoderDrops = co_await getProperty("decoder-frame-drop-count"); } catch (...) { CDL_DEBUG("playback") << "decoder-frame-drop-count not read:" << currentExceptionText(); }
  if (!self) co_return std::nullopt;
  PlayerStats stats;
  stats.displayedFrames = int(read(frameNumber));
  if (stats.displayedFrames == 0) stats.displayedFrames = int(std::lround(toDouble(timePos) * toDouble(fps)));
  stats.lostFrames = int(read(drops) + read(decoderDrops));
  co_return stats;
}

QCoro::Task<QByteArray> MpvBackend::takeSnapshot() {
  QVariant shot;
  try {
    const QVariantList args7 = cmdArgs(QString::fromUtf8("screenshot-raw"), QString::fromUtf8("video"));
    shot = co_await command(args7);
  } catch (const MpvError&) {
    throw PlayerStateError(QString::fromUtf8("No video frame to snapshot"));
  }
  const QVariantMap m = shot.toMap();
  const QByteArray data = m.value("data").toByteArray();
  const int w = m.value("w").toInt();
  const int h = m.value("h").toInt();
  const int stride = m.value("stride").toInt();
  if (data.isEmpty() || w <= 0 || h <= 0 || stride < w * 4 || data.size() < qsizetype(stride) * h) {
    throw PlayerStateError(QString::fromUtf8("No video frame to snapshot"));
  }
  auto encode = [data, w, h, stride] {
    const QImage image(reinterpret_cast<const uchar*>(data.constData()), w, h, stride, QImage::Format_RGB32);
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

void MpvBackend::videoAttached() {
  if (disposed_ || videoAttached_ || options_.videoWithoutView) return;
  videoAttached_ = true;
  fireAndForget(attachVideoOutput(), "attach video");
}

QCoro::Task<void> MpvBackend::attachVideoOutput() {
  QPointer self(this);
  try {
    co_await setProperty("vo", QString::fromUtf8("libmpv"));
    if (!self) co_return;
    co_await setProperty("hwdec", QString::fromUtf8("auto"));
    if (!self) co_return;
    co_await setProperty("vid", QString::fromUtf8("auto"));
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "could not attach video:" << e.what();
  }
}

// --- shutdown ------------------------------------------------------------------------------------

void MpvBackend::dispose() {
  if (disposed_) return;
  disposed_ = true;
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
  if (mpv_) {
    mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
    mpv_handle* handle = std::exchange(mpv_, nullptr);
    auto gc = std::shared_ptr<ConvertedAudioFile>(std::move(gcAudio_));
    auto nmf = std::shared_ptr<ConvertedAudioFile>(std::move(nmfAudio_));
    shutdown_ = offThread([handle, gc, nmf] {
      mpv_terminate_destroy(handle);
      if (gc) gc->removeNow();
      if (nmf) nmf->removeNow();
    });
  }
  for (auto& promise : pending_) {
    promise->setException(std::make_exception_ptr(PlayerStateError(QString::fromUtf8("The player is closed"))));
    promise->finish();
  }
  pending_.clear();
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
