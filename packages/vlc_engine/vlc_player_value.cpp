/*
 * Turns loosely typed QVariant data from the plugin into plain value structs, and compares, hashes
 * and prints them. An event goes through fromEvent, which gathers what it could read in a Changes
 * record and hands it, with the resolved state, to copyWith, which applies it to a copy of the
 * previous value. No state is kept between calls: the caller holds the last value and passes it in
 * again. Fields pass through small typed readers that give nothing for a wrong type, so one bad
 * field does not spoil the others.
 */
#include "packages/vlc_engine/vlc_player_value.h"

#include <algorithm>
#include <cmath>

#include "core/util/variant_kinds.h"

namespace cdl::vlc {

namespace {

// A finite number, or nothing.
std::optional<double> finiteNumber(const QVariant& v) {
  if (isIntegerVariant(v)) return v.toDouble();
  if (isRealVariant(v)) {
    const double d = v.toDouble();
    // NaN and infinity are dropped here, so callers can compare, clamp and round the result
    // without checking again.
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// An integer, or a finite real truncated.
std::optional<qint64> truncatedInt(const QVariant& v) {
  if (isIntegerVariant(v)) return v.toLongLong();
  if (isRealVariant(v)) {
    const double d = v.toDouble();
    // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    if (std::isfinite(d)) return qint64(std::trunc(d));
  }
  return std::nullopt;
}

std::optional<QString> optString(const QVariant& v) {
  // The type is checked first because toString() would also turn a number such as 5 into "5".
  if (v.typeId() == QMetaType::QString) return v.toString();
  return std::nullopt;
}

std::optional<int> optInt(const QVariant& v) {
  if (auto i = truncatedInt(v)) return int(*i);
  return std::nullopt;
}

}  // namespace

QString vlcPlaybackStateName(VlcPlaybackState state) {
  // Indexed by the enum's integer value, so the order must match the declaration of
  // VlcPlaybackState; a new state needs its name at the same place.
  static const char* names[] = {"idle",   "opening", "buffering", "playing",
                                "paused", "stopped", "ended",     "error"};
  return QString::fromLatin1(names[int(state)]);
}

// Tries each state's name in turn; the match is exact and case-sensitive. The loop ends at error,
// which therefore has to stay the last enumerator.
std::optional<VlcPlaybackState> vlcPlaybackStateFromName(const QString& name) {
  for (int i = 0; i <= int(VlcPlaybackState::error); ++i)
    if (vlcPlaybackStateName(VlcPlaybackState(i)) == name) return VlcPlaybackState(i);
  return std::nullopt;
}

bool deepEquals(const QVariant& a, const QVariant& b) {
  if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
    const QVariantMap x = a.toMap(), y = b.toMap();
    if (x.size() != y.size()) return false;
    // With equal sizes, finding every key of x in y proves the key sets equal. The contains()
    // check matters because value() gives an invalid QVariant for a missing key, which would match
    // an invalid value stored in x.
    for (auto it = x.begin(); it != x.end(); ++it)
      if (!y.contains(it.key()) || !deepEquals(it.value(), y.value(it.key()))) return false;
    return true;
  }
  if (a.typeId() == QMetaType::QVariantList && b.typeId() == QMetaType::QVariantList) {
    const QVariantList x = a.toList(), y = b.toList();
    if (x.size() != y.size()) return false;
    for (qsizetype i = 0; i < x.size(); ++i)
      if (!deepEquals(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

namespace {
// Recursive hash in which lists depend on order and maps do not. Nested values start from seed 0,
// and the caller's seed is mixed in once per container.
size_t deepHash(const QVariant& v, size_t seed) {
  if (v.typeId() == QMetaType::QVariantMap) {
    size_t h = 0;  // unordered: sum of entry hashes
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it)
      h += qHashMulti(0, it.key(), deepHash(it.value(), 0));
    return qHashMulti(seed, h);
  }
  if (v.typeId() == QMetaType::QVariantList) {
    size_t h = seed;
    for (const auto& e : v.toList()) h = qHashMulti(h, deepHash(e, 0));
    return h;
  }
  // The type id is mixed in so that the number 5 and the string "5", which print alike, hash
  // apart.
  return qHashMulti(seed, v.toString(), v.typeId());
}
}  // namespace

QString VlcPlayerError::toString() const {
  // An empty message prints like a missing one. Both texts go into a single arg() call, so a "%2"
  // inside the code is not taken for a placeholder.
  if (message && !message->isEmpty())
    return QStringLiteral("VlcPlayerError(%1, %2)").arg(code, *message);
  return QStringLiteral("VlcPlayerError(%1)").arg(code);
}

size_t qHash(const VlcPlayerError& error, size_t seed) {
  return qHashMulti(seed, error.code, error.message.value_or(QString()),
                    deepHash(error.details, 0));
}

// The base class is initialised before error_, so the text is built while error is still intact
// and the move comes last. what() falls back to the code when there is no message.
VlcPlayerException::VlcPlayerException(VlcPlayerError error)
    : std::runtime_error((QStringLiteral("VlcPlayerException(") +
                          error.message.value_or(error.code) + QStringLiteral(")"))
                             .toStdString()),
      error_(std::move(error)) {}

// Starts from a full copy, so a field left empty in the changes keeps its old value. Only the
// state is always replaced.
VlcPlayerValue VlcPlayerValue::copyWith(VlcPlaybackState newState, const Changes& c) const {
  VlcPlayerValue v = *this;
  v.state = newState;
  if (c.position) v.position = *c.position;
  if (c.duration) v.duration = *c.duration;
  if (c.volume) v.volume = *c.volume;
  if (c.playbackSpeed) v.playbackSpeed = *c.playbackSpeed;
  if (c.audioDelay) v.audioDelay = *c.audioDelay;
  if (c.subtitleDelay) v.subtitleDelay = *c.subtitleDelay;
  if (c.isReady) v.isReady = *c.isReady;
  if (c.isSeekable) v.isSeekable = *c.isSeekable;
  if (c.isLive) v.isLive = *c.isLive;
  if (c.clearVideoSize)
    v.videoSize.reset();
  else if (c.videoSize)
    v.videoSize = c.videoSize;
  if (c.clearBufferingProgress)
    v.bufferingProgress.reset();
  else if (c.bufferingProgress)
    v.bufferingProgress = c.bufferingProgress;
  // error and errorDescription change together. Clearing wins, then a full error, whose message
  // becomes the description (none if it has no message), and last a bare description, which is
  // wrapped in an error with the code "playback_error".
  if (c.clearError) {
    v.error.reset();
    v.errorDescription.reset();
  } else if (c.error) {
    v.error = c.error;
    v.errorDescription = c.error->message;
  } else if (c.errorDescription) {
    v.error = VlcPlayerError{QStringLiteral("playback_error"), c.errorDescription, {}};
    v.errorDescription = c.errorDescription;
  }
  return v;
}

// Anything but a map returns the previous value untouched, error included. The state is resolved
// first because readiness and the clearing rules below depend on it; an unknown or missing name
// keeps the previous state.
VlcPlayerValue VlcPlayerValue::fromEvent(const QVariant& event, const VlcPlayerValue& previous) {
  if (event.typeId() != QMetaType::QVariantMap) return previous;
  const QVariantMap e = event.toMap();
  VlcPlaybackState state = previous.state;
  if (e.value(QStringLiteral("state")).typeId() == QMetaType::QString)
    state = vlcPlaybackStateFromName(e.value(QStringLiteral("state")).toString())
                .value_or(previous.state);

  Changes c;
  // Separates a missing key, which keeps the old size, from a key with an unusable value, which
  // clears it. For example, 320 by 0 sets this flag.
  bool sizeUnusable = false;
  if (e.contains(QStringLiteral("videoSize"))) {
    const QVariant vs = e.value(QStringLiteral("videoSize"));
    std::optional<double> w, h;
    if (vs.typeId() == QMetaType::QVariantMap) {
      w = finiteNumber(vs.toMap().value(QStringLiteral("width")));
      h = finiteNumber(vs.toMap().value(QStringLiteral("height")));
    }
    if (w && h && *w > 0 && *h > 0)
      c.videoSize = QSizeF(*w, *h);
    else
      sizeUnusable = true;
  }
  bool bufferingUnusable = false;
  if (e.contains(QStringLiteral("bufferingProgress"))) {
    // A number is clamped, so 1.7 becomes 1.0; a present value that is not a finite number clears
    // the progress even while buffering.
    if (auto p = finiteNumber(e.value(QStringLiteral("bufferingProgress"))))
      c.bufferingProgress = std::clamp(*p, 0.0, 1.0);
    else
      bufferingUnusable = true;
  }
  // A map under "error" takes precedence; the flat keys are read only without one. In the flat
  // form a code or a description is enough, but details alone do not make an error.
  const QVariant errorValue = e.value(QStringLiteral("error"));
  if (errorValue.typeId() == QMetaType::QVariantMap) {
    const QVariantMap m = errorValue.toMap();
    c.error = VlcPlayerError{
        optString(m.value(QStringLiteral("code"))).value_or(QStringLiteral("playback_error")),
        optString(m.value(QStringLiteral("message"))), m.value(QStringLiteral("details"))};
  } else {
    const auto code = optString(e.value(QStringLiteral("errorCode")));
    const auto description = optString(e.value(QStringLiteral("errorDescription")));
    if (code || description)
      c.error = VlcPlayerError{code.value_or(QStringLiteral("playback_error")), description,
                               e.value(QStringLiteral("errorDetails"))};
  }
  // Reads milliseconds and returns microseconds: 1234.6 rounds to 1235 and becomes 1235000. A
  // negative or unreadable number gives nothing, so copyWith keeps the old time.
  auto millis = [&](const char* key) -> std::optional<Micros> {
    auto n = finiteNumber(e.value(QLatin1String(key)));
    if (!n || *n < 0) return std::nullopt;
    return Micros(qint64(std::llround(*n)) * 1000);
  };
  c.position = millis("position");
  c.duration = millis("duration");
  const QVariant volume = e.value(QStringLiteral("volume"));
  if (isIntegerVariant(volume))
    c.volume = volume.toInt();
  else if (auto v = finiteNumber(volume))
    c.volume = int(std::lround(*v));
  if (auto s = finiteNumber(e.value(QStringLiteral("playbackSpeed")))) c.playbackSpeed = *s;
  // Unlike the position, delays are taken as microseconds without scaling, and negative values are
  // accepted.
  if (auto d = finiteNumber(e.value(QStringLiteral("audioDelay"))))
    c.audioDelay = Micros(std::llround(*d));
  if (auto d = finiteNumber(e.value(QStringLiteral("subtitleDelay"))))
    c.subtitleDelay = Micros(std::llround(*d));
  // Without an explicit flag, readiness follows from the resolved state and is never carried over.
  // A bare position event during playing gives true, the same event during buffering gives false.
  const QVariant ready = e.value(QStringLiteral("isReady"));
  if (ready.typeId() == QMetaType::Bool)
    c.isReady = ready.toBool();
  else
    c.isReady = state == VlcPlaybackState::playing || state == VlcPlaybackState::paused ||
                state == VlcPlaybackState::stopped || state == VlcPlaybackState::ended;
  if (e.value(QStringLiteral("isSeekable")).typeId() == QMetaType::Bool)
    c.isSeekable = e.value(QStringLiteral("isSeekable")).toBool();
  if (e.value(QStringLiteral("isLive")).typeId() == QMetaType::Bool)
    c.isLive = e.value(QStringLiteral("isLive")).toBool();
  // These states drop the size even if the same event brings a valid one, since copyWith lets
  // clearing win.
  c.clearVideoSize = sizeUnusable || state == VlcPlaybackState::idle ||
                     state == VlcPlaybackState::opening || state == VlcPlaybackState::error;
  c.clearBufferingProgress = bufferingUnusable || state != VlcPlaybackState::buffering;
  // An error lasts only as long as events repeat it: the next map event without one clears it,
  // even a bare position.
  c.clearError = !c.error;
  return previous.copyWith(state, c);
}

VlcMediaSource::VlcMediaSource(QUrl u, QMap<QString, QString> headers, QStringList options)
    : uri(std::move(u)), httpHeaders(std::move(headers)), mediaOptions(std::move(options)) {
  // Checks the member, not the parameter u, which has already been moved from.
  if (uri.toString().isEmpty())
    throw VlcArgumentError(QStringLiteral("uri"), QStringLiteral("Must be non-empty."));
}

QString VlcMediaSource::toString() const {
  QStringList headers;
  for (auto it = httpHeaders.begin(); it != httpHeaders.end(); ++it)
    headers << it.key() + ": " + it.value();
  return QStringLiteral(
             "VlcMediaSource(uri: %1, httpHeaders: {%2}, mediaOptions: [%3], startPosition: %4)")
      .arg(uri.toString(), headers.join(QStringLiteral(", ")),
           mediaOptions.join(QStringLiteral(", ")))
      .arg(startPosition.count());
}

size_t qHash(const VlcMediaSource& s, size_t seed) {
  size_t h = qHashMulti(seed, s.uri.toString());
  // QMap iterates in key order, so the order in which headers were inserted does not affect the
  // hash.
  for (auto it = s.httpHeaders.begin(); it != s.httpHeaders.end(); ++it)
    h = qHashMulti(h, it.key(), it.value());
  for (const auto& o : s.mediaOptions) h = qHashMulti(h, o);
  return qHashMulti(h, qint64(s.startPosition.count()));
}

QList<VlcTrackDescription> decodeTrackDescriptions(const QVariant& reply) {
  QList<VlcTrackDescription> out;
  if (reply.typeId() != QMetaType::QVariantList) return out;
  for (const auto& entry : reply.toList()) {
    // Entries that are not maps are skipped, so the result can be shorter than the reply. A map
    // without a usable id stays in the list with id -1.
    if (entry.typeId() != QMetaType::QVariantMap) continue;
    const QVariantMap m = entry.toMap();
    VlcTrackDescription d;
    d.id = int(truncatedInt(m.value(QStringLiteral("id"))).value_or(-1));
    d.name = optString(m.value(QStringLiteral("name"))).value_or(QString());
    d.language = optString(m.value(QStringLiteral("language")));
    out << d;
  }
  return out;
}

VlcMediaInfo decodeMediaInfo(const QVariant& reply) {
  // A reply that is no map yields an empty one, and the fields below then take their defaults.
  const QVariantMap m = reply.toMap();
  VlcMediaInfo info;
  info.title = optString(m.value(QStringLiteral("title")));
  info.artist = optString(m.value(QStringLiteral("artist")));
  info.album = optString(m.value(QStringLiteral("album")));
  const qint64 ms = truncatedInt(m.value(QStringLiteral("duration"))).value_or(0);
  // Milliseconds to microseconds; a missing or negative duration becomes zero.
  info.duration = Micros(ms < 0 ? 0 : ms * 1000);
  auto tracks = [&](const char* key) {
    QList<VlcMediaTrackInfo> out;
    const QVariant list = m.value(QLatin1String(key));
    if (list.typeId() != QMetaType::QVariantList) return out;
    for (const auto& entry : list.toList()) {
      if (entry.typeId() != QMetaType::QVariantMap) continue;
      const QVariantMap t = entry.toMap();
      VlcMediaTrackInfo ti;
      ti.type = optString(t.value(QStringLiteral("type"))).value_or(QStringLiteral("unknown"));
      ti.codec = optString(t.value(QStringLiteral("codec")));
      ti.language = optString(t.value(QStringLiteral("language")));
      // The numbers stay optional, so an unreported value can be told from a reported 0.
      ti.bitrate = optInt(t.value(QStringLiteral("bitrate")));
      ti.width = optInt(t.value(QStringLiteral("width")));
      ti.height = optInt(t.value(QStringLiteral("height")));
      ti.channels = optInt(t.value(QStringLiteral("channels")));
      ti.sampleRate = optInt(t.value(QStringLiteral("sampleRate")));
      out << ti;
    }
    return out;
  };
  info.videoTracks = tracks("videoTracks");
  info.audioTracks = tracks("audioTracks");
  info.subtitleTracks = tracks("subtitleTracks");
  return info;
}

VlcMediaStats decodeMediaStats(const QVariant& reply) {
  const QVariantMap m = reply.toMap();
  VlcMediaStats s;
  const QVariant available = m.value(QStringLiteral("available"));
  // Needs a real bool: toBool() alone would accept a string such as "yes".
  s.available = available.typeId() == QMetaType::Bool && available.toBool();
  // Counters are truncated to integers while rates keep their fraction; both fall back to zero, so
  // a missing counter looks like one that has not moved.
  auto i = [&](const char* key) { return truncatedInt(m.value(QLatin1String(key))).value_or(0); };
  auto r = [&](const char* key) { return finiteNumber(m.value(QLatin1String(key))).value_or(0.0); };
  s.readBytes = i("readBytes");
  s.inputBitrate = r("inputBitrate");
  s.demuxReadBytes = i("demuxReadBytes");
  s.demuxBitrate = r("demuxBitrate");
  s.demuxCorrupted = i("demuxCorrupted");
  s.demuxDiscontinuity = i("demuxDiscontinuity");
  s.decodedVideo = i("decodedVideo");
  s.decodedAudio = i("decodedAudio");
  s.displayedPictures = i("displayedPictures");
  s.lostPictures = i("lostPictures");
  s.playedAudioBuffers = i("playedAudioBuffers");
  s.lostAudioBuffers = i("lostAudioBuffers");
  s.sentPackets = i("sentPackets");
  s.sentBytes = i("sentBytes");
  s.sendBitrate = r("sendBitrate");
  return s;
}

}  // namespace cdl::vlc
