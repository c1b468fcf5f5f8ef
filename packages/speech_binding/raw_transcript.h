#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace cdl {

struct RawSegment {
  int64_t startMs = 0;
  int64_t endMs = 0;
  QString text;
  double noSpeechProb = 0;

  // Throws std::invalid_argument without integer times or on a value of the wrong type.
  static RawSegment fromJson(const nlohmann::json& json);
};

struct RawWindow {
  int64_t offsetMs = 0;
  int64_t durationMs = 0;
  bool skipped = false;
  std::vector<RawSegment> segments;

  // Throws std::invalid_argument without integer "offset_ms" and "duration_ms" or on a value of
  // the wrong type.
  static RawWindow fromJson(const nlohmann::json& json);
};

// A speech backend's answer: recognition windows, each with the engine's segments in audio time
// (milliseconds from the start of the audio file).
struct RawTranscript {
  QString language = "auto";
  int64_t audioMs = 0;
  int64_t windowMs = 30000;
  int64_t overlapMs = 0;
  std::vector<RawWindow> windows;

  // Reads a result JSON; absent and null keys take their defaults, a window or segment without
  // its times and any value of the wrong type throw std::invalid_argument.
  static RawTranscript fromJson(const nlohmann::json& json);
};

}  // namespace cdl
