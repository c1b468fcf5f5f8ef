/*
 * Parses the JSON that describes a media file and the library's capabilities into typed values,
 * and answers the stream and encoder questions that planning depends on. The small readers at the
 * top share one rule: an absent or null key takes its default unless it is required, and a value
 * of the wrong type throws std::invalid_argument naming the key. Unknown keys are ignored. The
 * query methods only read the parsed lists and return copies, in the order the streams were
 * reported.
 */
#include "packages/media_binding/media_probe.h"

#include <stdexcept>

namespace cdl {
namespace {

[[noreturn]] void probeRuleBroken(const char* key) {
  throw std::invalid_argument(std::string("media probe: bad or missing \"") + key + "\"");
}

// The value of key, or none when it is absent or null.
const Json* probeMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the given object, so it must not outlive that object.
  return &*it;
}

// Unsigned values are handled first because a number above INT64_MAX would turn negative in the
// cast: 9223372036854775808 is refused. Floating-point numbers are refused too, even 1.0.
int64_t probeInteger(const Json& object, const char* key, int64_t fallback, bool required = false) {
  const Json* v = probeMember(object, key);
  if (!v) {
    if (required) probeRuleBroken(key);
    return fallback;
  }
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) probeRuleBroken(key);
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_integer()) probeRuleBroken(key);
  return v->get<int64_t>();
}

// Reads at full width and then checks the range, so 2147483648 throws instead of wrapping to a
// negative number.
int probeInt(const Json& object, const char* key, int fallback, bool required = false) {
  const int64_t value = probeInteger(object, key, fallback, required);
  if (value < INT32_MIN || value > INT32_MAX) probeRuleBroken(key);
  return static_cast<int>(value);
}

// An empty string counts as present and satisfies a required key.
QString probeText(const Json& object, const char* key, const QString& fallback,
                  bool required = false) {
  const Json* v = probeMember(object, key);
  if (!v) {
    if (required) probeRuleBroken(key);
    return fallback;
  }
  if (!v->is_string()) probeRuleBroken(key);
  return QString::fromStdString(v->get<std::string>());
}

bool probeFlag(const Json& object, const char* key) {
  const Json* v = probeMember(object, key);
  if (!v) return false;
  if (!v->is_boolean()) probeRuleBroken(key);
  return v->get<bool>();
}

// Repeated names are kept once, at their first position. A missing key gives an empty list, which
// later reads as nothing supported.
QStringList capabilityNames(const Json& object, const char* key) {
  QStringList names;
  const Json* v = probeMember(object, key);
  if (!v) return names;
  if (!v->is_array()) probeRuleBroken(key);
  for (const Json& item : *v) {
    if (!item.is_string()) probeRuleBroken(key);
    const QString name = QString::fromStdString(item.get<std::string>());
    if (!names.contains(name)) names.append(name);
  }
  return names;
}

}  // namespace

// Only index, type and codec are required. A stream without "decodable" counts as not decodable,
// so primaryVideo passes over it.
MediaStreamInfo MediaStreamInfo::fromJson(const Json& json) {
  if (!json.is_object()) probeRuleBroken("streams");
  MediaStreamInfo s;
  s.index = probeInt(json, "index", 0, true);
  s.type = probeText(json, "type", {}, true);
  s.codec = probeText(json, "codec", {}, true);
  s.decodable = probeFlag(json, "decodable");
  s.width = probeInt(json, "width", 0);
  s.height = probeInt(json, "height", 0);
  s.fpsNum = probeInteger(json, "fps_num", 0);
  s.fpsDen = probeInteger(json, "fps_den", 0);
  s.avgFpsNum = probeInteger(json, "avg_fps_num", 0);
  s.avgFpsDen = probeInteger(json, "avg_fps_den", 0);
  s.rotation = probeInt(json, "rotation", 0);
  s.attachedPic = probeFlag(json, "attached_pic");
  s.colorTransfer = probeText(json, "color_transfer", QStringLiteral("unknown"));
  s.sampleRate = probeInt(json, "sample_rate", 0);
  s.channels = probeInt(json, "channels", 0);
  s.language = probeText(json, "language", {});
  s.title = probeText(json, "title", {});
  s.isDefault = probeFlag(json, "default");
  s.forced = probeFlag(json, "forced");
  s.dvProfile = probeInt(json, "dv_profile", 0);
  // Accepted, not kept.
  probeInteger(json, "duration_us", 0);
  // Reading without storing still checks the type, so a number under this key makes the parse
  // throw.
  probeText(json, "pixel_format", {});
  probeFlag(json, "dv_enhancement_layer");
  return s;
}

// One malformed stream fails the whole probe. Missing streams give an empty list, and a missing
// duration becomes 0, which is treated as unknown.
MediaProbe MediaProbe::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("media probe: not an object");
  MediaProbe p;
  p.container = probeText(json, "container", {});
  p.durationUs = probeInteger(json, "duration_us", 0);
  p.bitRate = probeInteger(json, "bit_rate", 0);
  if (const Json* streams = probeMember(json, "streams")) {
    if (!streams->is_array()) probeRuleBroken("streams");
    for (const Json& s : *streams) p.streams.append(MediaStreamInfo::fromJson(s));
  }
  return p;
}

QList<MediaStreamInfo> MediaProbe::video() const {
  QList<MediaStreamInfo> out;
  for (const auto& s : streams)
    if (s.isVideo()) out.append(s);
  return out;
}

// Looks for a decodable default first, then for the first decodable stream. A default stream that
// cannot be decoded loses to a decodable one without the flag, and if none can be decoded the
// result is none.
std::optional<MediaStreamInfo> MediaProbe::primaryVideo() const {
  const QList<MediaStreamInfo> all = video();
  for (const auto& s : all)
    if (s.decodable && s.isDefault) return s;
  for (const auto& s : all)
    if (s.decodable) return s;
  return std::nullopt;
}

QList<MediaStreamInfo> MediaProbe::audio() const {
  QList<MediaStreamInfo> out;
  for (const auto& s : streams)
    if (s.isAudio()) out.append(s);
  return out;
}

// Unlike primaryVideo this ignores whether the track can be decoded, because it also serves
// copying. Callers that re-encode must check decodable themselves.
std::optional<MediaStreamInfo> MediaProbe::primaryAudio() const {
  const QList<MediaStreamInfo> all = audio();
  for (const auto& s : all)
    if (s.isDefault) return s;
  if (!all.isEmpty()) return all.first();
  return std::nullopt;
}

QList<MediaStreamInfo> MediaProbe::subtitles() const {
  QList<MediaStreamInfo> out;
  for (const auto& s : streams)
    if (s.isSubtitle()) out.append(s);
  return out;
}

// Matches the stream's own index, not its position in the list, and does not look at the type, so
// callers check that they got the kind they wanted.
std::optional<MediaStreamInfo> MediaProbe::stream(int index) const {
  for (const auto& s : streams)
    if (s.index == index) return s;
  return std::nullopt;
}

std::optional<std::chrono::microseconds> MediaProbe::duration() const {
  if (durationUs >= 1) return std::chrono::microseconds(durationUs);
  return std::nullopt;
}

MediaCapabilities MediaCapabilities::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("media capabilities: not an object");
  MediaCapabilities c;
  const Json* available = probeMember(json, "available");
  if (available && !available->is_boolean()) probeRuleBroken("available");
  // A missing flag means available; only an explicit false turns the library off.
  c.available = available ? available->get<bool>() : true;
  c.version = probeText(json, "ffmpeg", {});
  c.encoders = capabilityNames(json, "encoders");
  c.muxers = capabilityNames(json, "muxers");
  c.filters = capabilityNames(json, "filters");
  c.bitstreamFilters = capabilityNames(json, "bitstream_filters");
  // The result is dropped, but a malformed decoder list still throws.
  capabilityNames(json, "decoders");
  return c;
}

// All three filters are needed; with any one absent, HDR video is refused by the plans that decode
// it.
bool MediaCapabilities::hdrToneMapping() const {
  return filters.contains(QStringLiteral("zscale")) && filters.contains(QStringLiteral("tonemap")) &&
         filters.contains(QStringLiteral("format"));
}

// The order of the names is the preference if both are present.
std::optional<QString> MediaCapabilities::hardwareVideoEncoder() const {
  for (const char* name : {"h264_videotoolbox", "h264_mediacodec"}) {
    if (encoders.contains(QLatin1String(name))) return QString::fromLatin1(name);
  }
  return std::nullopt;
}

}  // namespace cdl
