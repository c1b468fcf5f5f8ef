/*
 * Turns raw recognition windows into one ordered segment list, moves it to media time, checks it,
 * and writes and reads the transcript document. Data runs from a RawTranscript through
 * mergeWindows to toMediaTime, and validateSegments can then check the result against the same
 * range. rawTranscriptOfSegments puts finished segments back at the start of that path as a single
 * window. Reading a document checks presence, type and integer fit, but not the order or range of
 * the times.
 */
#include "capabilities/speech/transcript.h"

#include <QRegularExpression>
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/util/format_error.h"

namespace cdl {
namespace {

constexpr int kTranscriptTextLimit = 500;  // UTF-16 code units
constexpr double kTranscriptNoSpeechLimit = 0.8;

// Times come from outside (backends, documents): sums saturate instead of overflowing.
int64_t transcriptSum(int64_t a, int64_t b) {
  int64_t out = 0;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which end was
  // passed: max + 1 gives max, min + -1 gives min.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// The first `limit` code units, one fewer when the cut would split a surrogate pair.
QString transcriptTextCut(const QString& text) {
  if (text.size() <= kTranscriptTextLimit) return text;
  int n = kTranscriptTextLimit;
  // The text is longer than 500 here, so index 500 exists. A pair at indexes 499 and 500 would be
  // halved, so the cut moves back to 499.
  if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
  return text.left(n);
}

// Never returning lets callers use a field pointer straight after their check.
[[noreturn]] void transcriptDocumentError(const char* key) {
  throw std::invalid_argument(std::string("transcript document: bad value of \"") + key + "\"");
}

// Null means the key is absent; a key holding JSON null still gives a pointer and then fails the
// caller's type check. The pointer leads into the object, so it must not outlive it.
const OrderedJson* transcriptDocumentField(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

QString transcriptDocumentText(const OrderedJson& object, const char* key,
                               std::optional<QString> fallback = std::nullopt) {
  const OrderedJson* v = transcriptDocumentField(object, key);
  if (!v && fallback) return *fallback;
  if (!v || !v->is_string()) transcriptDocumentError(key);
  return QString::fromStdString(v->get<std::string>());
}

int64_t transcriptDocumentInteger(const OrderedJson& object, const char* key) {
  const OrderedJson* v = transcriptDocumentField(object, key);
  // Unsigned numbers count as integers too; without the bound, 18446744073709551615 would wrap to
  // -1.
  if (!v || !v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    transcriptDocumentError(key);
  return v->get<int64_t>();
}

}  // namespace

OrderedJson TranscriptSegment::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["start_ms"] = startMs;
  j["end_ms"] = endMs;
  j["text"] = text.toStdString();
  return j;
}

OrderedJson Transcript::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = 1;
  j["resource_ref"] = resourceRef.toStdString();
  j["audio_track_ref"] = audioTrackRef.toStdString();
  j["range_start_ms"] = rangeStartMs;
  j["range_end_ms"] = rangeEndMs;
  j["whole_media"] = wholeMedia;
  j["timebase"] = "media_ms";
  j["language"] = language.toStdString();
  j["backend"] = backend.toStdString();
  j["model_id"] = modelId.toStdString();
  j["model_revision"] = modelRevision.toStdString();
  j["engine_version"] = engineVersion.toStdString();
  j["timestamp_level"] = timestampLevel.toStdString();
  // fromJson refuses parameters that are not an object, so anything else is written as {} to keep
  // the document readable.
  j["parameters"] = parameters.is_object() ? parameters : OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const TranscriptSegment& s : segments) list.push_back(s.toJson());
  j["segments"] = std::move(list);
  return j;
}

// Absent optional keys leave the defaults in place, while a present one of the wrong type throws.
// "schema_version", "timebase" and unknown keys are not looked at.
Transcript Transcript::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw std::invalid_argument("transcript document: not an object");
  Transcript t;
  t.resourceRef = transcriptDocumentText(json, "resource_ref");
  t.audioTrackRef = transcriptDocumentText(json, "audio_track_ref");
  t.rangeStartMs = transcriptDocumentInteger(json, "range_start_ms");
  t.rangeEndMs = transcriptDocumentInteger(json, "range_end_ms");
  if (const OrderedJson* whole = transcriptDocumentField(json, "whole_media")) {
    if (!whole->is_boolean()) transcriptDocumentError("whole_media");
    t.wholeMedia = whole->get<bool>();
  }
  t.language = transcriptDocumentText(json, "language");
  t.backend = transcriptDocumentText(json, "backend");
  t.modelId = transcriptDocumentText(json, "model_id");
  t.modelRevision = transcriptDocumentText(json, "model_revision", QString());
  t.engineVersion = transcriptDocumentText(json, "engine_version", QString());
  t.timestampLevel = transcriptDocumentText(json, "timestamp_level", QStringLiteral("segment"));
  if (const OrderedJson* parameters = transcriptDocumentField(json, "parameters")) {
    if (!parameters->is_object()) transcriptDocumentError("parameters");
    t.parameters = *parameters;
  }
  const OrderedJson* list = transcriptDocumentField(json, "segments");
  if (!list || !list->is_array()) transcriptDocumentError("segments");
  t.segments.reserve(list->size());
  for (const OrderedJson& s : *list) {
    if (!s.is_object()) transcriptDocumentError("segments");
    TranscriptSegment segment;
    segment.startMs = transcriptDocumentInteger(s, "start_ms");
    segment.endMs = transcriptDocumentInteger(s, "end_ms");
    segment.text = transcriptDocumentText(s, "text");
    t.segments.push_back(std::move(segment));
  }
  return t;
}

bool isTranscriptAnnotation(const QString& text) {
  // The anchors and the classes that exclude the closing sign demand one bracket pair around the
  // whole text: "(laughs)" matches, "(a) b (c)" does not.
  static const QRegularExpression annotation(
      QStringLiteral("^\\s*(\\[[^\\]]*\\]|\\([^)]*\\)|（[^）]*）|【[^】]*】|\\*[^*]*\\*|♪+)\\s*$"),
      QRegularExpression::UseUnicodePropertiesOption);
  return annotation.match(text).hasMatch();
}

std::vector<TranscriptSegment> mergeWindows(const RawTranscript& raw) {
  std::vector<const RawWindow*> windows;
  windows.reserve(raw.windows.size());
  for (const RawWindow& w : raw.windows) windows.push_back(&w);
  // Sorting pointers leaves raw untouched and copies no segments. The limit below relies on the
  // next entry being the later window.
  std::stable_sort(windows.begin(), windows.end(), [](const RawWindow* x, const RawWindow* y) {
    return x->offsetMs < y->offsetMs;
  });

  std::vector<TranscriptSegment> merged;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const RawWindow& window = *windows[i];
    // The last window has no limit, because no later window would pick up what starts past its
    // length.
    std::optional<int64_t> limit;
    if (i + 1 < windows.size()) limit = transcriptSum(window.offsetMs, raw.windowMs);
    for (const RawSegment& segment : window.segments) {
      int64_t s = segment.startMs;
      int64_t e = segment.endMs;
      // A segment that starts outside its window belongs to a neighbour.
      if (s < window.offsetMs || (limit && s >= *limit)) continue;
      // Whitespace is normalised before the comparison below, so line breaks or double spaces do
      // not hide a repeat. Dropped segments never reach the overlap step and so cannot cut a
      // neighbour.
      const QString text = segment.text.simplified();
      if (text.isEmpty() || isTranscriptAnnotation(text) ||
          segment.noSpeechProb > kTranscriptNoSpeechLimit || s < 0)
        continue;
      if (e < s) continue;
      // A length of zero or less switches this bound off.
      if (raw.audioMs > 0) {
        if (s >= raw.audioMs) continue;
        e = std::min(e, raw.audioMs);
      }
      if (!merged.empty()) {
        TranscriptSegment& last = merged.back();
        if (last.text == text && s < last.endMs) {  // the same words heard twice in the overlap
          last.endMs = std::max(last.endMs, e);
          continue;
        }
        // Keeps starts ascending and spans apart. After 3000..5000, a segment 2000..6000 starts
        // too early to cut the earlier one, so it becomes 5000..6000; one at 4000 would instead
        // end the earlier one at 4000. A segment wholly covered shrinks to zero length, since e is
        // raised to s.
        if (s < last.endMs) {
          if (last.startMs >= s) s = last.endMs;
          if (s < last.endMs) last.endMs = s;
          e = std::max(e, s);
        }
      }
      merged.push_back({s, e, transcriptTextCut(text)});
    }
  }
  return merged;
}

std::vector<TranscriptSegment> toMediaTime(const std::vector<TranscriptSegment>& segments,
                                           int64_t rangeStartMs, int64_t rangeEndMs) {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (const TranscriptSegment& s : segments) {
    const int64_t start = transcriptSum(rangeStartMs, s.startMs);
    if (start >= rangeEndMs) continue;
    // std::clamp needs its lower bound not above the upper one, hence the max with 0 for a
    // negative range end.
    const int64_t end = std::clamp<int64_t>(transcriptSum(rangeStartMs, s.endMs), 0,
                                            std::max<int64_t>(rangeEndMs, 0));
    out.push_back({start, end, s.text});
  }
  return out;
}

void validateSegments(const std::vector<TranscriptSegment>& segments, int64_t rangeStartMs,
                      int64_t rangeEndMs) {
  const TranscriptSegment* previous = nullptr;
  for (const TranscriptSegment& s : segments) {
    if (s.startMs < 0 || s.endMs < s.startMs) throw FormatError(QStringLiteral("segment_range"));
    // Equal starts pass, and overlap is not checked. Order is tested before the range, so a
    // segment that breaks both reports "segment_order".
    if (previous && s.startMs < previous->startMs)
      throw FormatError(QStringLiteral("segment_order"));
    if (s.startMs < rangeStartMs) throw FormatError(QStringLiteral("segment_before_range"));
    if (s.endMs > rangeEndMs) throw FormatError(QStringLiteral("segment_after_range"));
    if (s.text.trimmed().isEmpty()) throw FormatError(QStringLiteral("segment_empty"));
    previous = &s;
  }
}

RawTranscript rawTranscriptOfSegments(const QString& language, int64_t lengthMs,
                                      std::vector<TranscriptSegment> segments) {
  // mergeWindows compares a segment only with the last one kept, so repeats from two chunks must
  // first be brought next to each other.
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const TranscriptSegment& x, const TranscriptSegment& y) { return x.startMs < y.startMs; });
  RawTranscript raw;
  raw.language = language;
  raw.audioMs = lengthMs;
  raw.windowMs = lengthMs;
  raw.overlapMs = 0;
  RawWindow window;
  // A single window at 0 is also the last one, so mergeWindows gives it no limit; lengthMs still
  // bounds the segments through audioMs when it is positive.
  window.offsetMs = 0;
  window.durationMs = lengthMs;
  window.segments.reserve(segments.size());
  for (TranscriptSegment& s : segments)
    window.segments.push_back({s.startMs, s.endMs, std::move(s.text), 0});
  raw.windows.push_back(std::move(window));
  return raw;
}

}  // namespace cdl
