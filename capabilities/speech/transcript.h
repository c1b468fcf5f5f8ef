#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "core/util/json.h"
#include "packages/speech_binding/raw_transcript.h"

namespace cdl {

// One piece of recognised speech; times are media milliseconds once moved by toMediaTime, audio
// milliseconds before.
struct TranscriptSegment {
  int64_t startMs = 0;
  int64_t endMs = 0;
  QString text;

  // {"start_ms", "end_ms", "text"}.
  OrderedJson toJson() const;
  bool operator==(const TranscriptSegment&) const = default;
};

// Recognised speech of one range of one resource's track, with what made it: the one stored
// transcript form (work files, chunk cache, saved transcripts).
struct Transcript {
  QString resourceRef;  // source instance id and item id joined with ":"
  QString audioTrackRef;
  int64_t rangeStartMs = 0;
  int64_t rangeEndMs = 0;
  bool wholeMedia = false;
  QString language = "auto";
  QString backend;  // the backend kind
  QString modelId;
  QString modelRevision;
  QString engineVersion;
  QString timestampLevel = "segment";
  OrderedJson parameters = OrderedJson::object();
  std::vector<TranscriptSegment> segments;

  // The transcript document, keys in their fixed order (with "schema_version" 1 and "timebase"
  // "media_ms").
  OrderedJson toJson() const;
  // Reads a document (a Json converts, losing only the order of "parameters"); throws
  // std::invalid_argument when a required value is missing or any value has the wrong type.
  static Transcript fromJson(const OrderedJson& json);
};

// Whether a text is only a bracketed remark ([Music], (laughs), 【…】, *…*) or a run of ♪.
bool isTranscriptAnnotation(const QString& text);

// The windows' segments as one list in audio time: each window keeps only the segments that
// start inside it, annotations, silence (no-speech probability above 0.8) and blank texts go,
// the same words heard in the overlap of two windows come out once, and overlapping segments are
// cut so that none starts before the previous one ends.
std::vector<TranscriptSegment> mergeWindows(const RawTranscript& raw);

// Audio-time segments moved to media time for the range a..b: segments that would start at or
// after b go, ends are clamped to 0..b.
std::vector<TranscriptSegment> toMediaTime(const std::vector<TranscriptSegment>& segments,
                                           int64_t rangeStartMs, int64_t rangeEndMs);

// Throws FormatError whose message is the first rule a segment breaks: "segment_range",
// "segment_order", "segment_before_range", "segment_after_range" or "segment_empty".
void validateSegments(const std::vector<TranscriptSegment>& segments, int64_t rangeStartMs,
                      int64_t rangeEndMs);

// Segments of several transcripts, already in audio time of one 0..lengthMs span, as one raw
// window sorted by start (stable), so that mergeWindows joins the same words heard at the seam of
// two of them: the merge of chunk transcripts.
RawTranscript rawTranscriptOfSegments(const QString& language, int64_t lengthMs,
                                      std::vector<TranscriptSegment> segments);

}  // namespace cdl
