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
};

struct RawWindow {
  int64_t offsetMs = 0;
  int64_t durationMs = 0;
  bool skipped = false;
  std::vector<RawSegment> segments;
};

// A speech job's transcript as the speech library wrote it: windows in time order, each with the
// engine's segments in audio time.
struct RawTranscript {
  QString language = "auto";
  int64_t audioMs = 0;
  int64_t windowMs = 30000;
  double overlapMs = 0;
  std::vector<RawWindow> windows;

  // Reads the job's result JSON; absent keys take their defaults, a window or segment without its
  // times and any value of the wrong type throw std::invalid_argument.
  static RawTranscript fromJson(const nlohmann::json& json);
};

}  // namespace cdl
