/*
 * Reads a result JSON into transcript, window and segment structs, from the outside in. The typed
 * readers share one lookup and one error path, so a bad value at any depth throws
 * std::invalid_argument and no partial transcript is returned. Unknown keys are ignored.
 */
#include "packages/speech_binding/raw_transcript.h"

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace cdl {
namespace {

// Null counts as absent.
const nlohmann::json* transcriptField(const nlohmann::json& object, const char* key) {
  // The pointer returned points into object, so it is valid only while object lives unchanged.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void transcriptTypeError(const char* key) {
  throw std::invalid_argument(std::string("transcript: bad value of \"") + key + "\"");
}

// Passing no fallback makes the key required: absent or null then throws like a wrong type.
int64_t transcriptInteger(const nlohmann::json& object, const char* key,
                          std::optional<int64_t> fallback) {
  const nlohmann::json* v = transcriptField(object, key);
  if (!v) {
    if (!fallback) transcriptTypeError(key);
    return *fallback;
  }
  // The JSON library stores large positive integers as unsigned. Without the range check
  // 18446744073709551615 would pass as an integer and turn into -1. A number written with a
  // fraction, such as 1.5, is refused rather than rounded.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    transcriptTypeError(key);
  return v->get<int64_t>();
}

double transcriptNumber(const nlohmann::json& object, const char* key, double fallback) {
  const nlohmann::json* v = transcriptField(object, key);
  if (!v) return fallback;
  if (!v->is_number()) transcriptTypeError(key);
  return v->get<double>();
}

QString transcriptText(const nlohmann::json& object, const char* key, const QString& fallback) {
  const nlohmann::json* v = transcriptField(object, key);
  if (!v) return fallback;
  if (!v->is_string()) transcriptTypeError(key);
  return QString::fromStdString(v->get<std::string>());
}

const nlohmann::json& transcriptList(const nlohmann::json& object, const char* key) {
  // Static because the function returns a reference; a local array would be gone before the
  // caller's loop reads it.
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* v = transcriptField(object, key);
  if (!v) return empty;
  if (!v->is_array()) transcriptTypeError(key);
  return *v;
}

}  // namespace

RawSegment RawSegment::fromJson(const nlohmann::json& json) {
  // An element that is not an object has no key of its own, so the error names the list it stands
  // in.
  if (!json.is_object()) transcriptTypeError("segments");
  RawSegment segment;
  segment.startMs = transcriptInteger(json, "start_ms", std::nullopt);
  segment.endMs = transcriptInteger(json, "end_ms", std::nullopt);
  segment.text = transcriptText(json, "text", QString());
  segment.noSpeechProb = transcriptNumber(json, "no_speech_prob", 0);
  return segment;
}

RawWindow RawWindow::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) transcriptTypeError("windows");
  RawWindow window;
  window.offsetMs = transcriptInteger(json, "offset_ms", std::nullopt);
  window.durationMs = transcriptInteger(json, "duration_ms", std::nullopt);
  // Absent or null leaves the default false; a number such as 1 is not taken as a boolean.
  if (const nlohmann::json* s = transcriptField(json, "skipped")) {
    if (!s->is_boolean()) transcriptTypeError("skipped");
    window.skipped = s->get<bool>();
  }
  for (const auto& s : transcriptList(json, "segments"))
    window.segments.push_back(RawSegment::fromJson(s));
  return window;
}

RawTranscript RawTranscript::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("transcript: not an object");
  RawTranscript t;
  t.language = transcriptText(json, "language", "auto");
  t.audioMs = transcriptInteger(json, "audio_ms", 0);
  t.windowMs = transcriptInteger(json, "window_ms", 30000);
  t.overlapMs = transcriptInteger(json, "overlap_ms", 0);
  for (const auto& w : transcriptList(json, "windows")) t.windows.push_back(RawWindow::fromJson(w));
  return t;
}

}  // namespace cdl
