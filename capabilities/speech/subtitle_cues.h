#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>
#include <vector>

#include "capabilities/speech/transcript.h"

namespace cdl {

// One on-screen subtitle, in media milliseconds.
struct SubtitleCue {
  int64_t startMs = 0;
  int64_t endMs = 0;
  QString text;

  bool operator==(const SubtitleCue&) const = default;
};

enum class SubtitleFormat { srt, vtt };
// "srt" or "vtt": the file extension, also the format's stored and reported name.
QString subtitleFormatExtension(SubtitleFormat format);

// Width on screen in units: 2 for kana, CJK ideographs, Hangul syllables and compatibility
// ideographs, 1 for every other code point.
int displayWidth(QStringView text);

// Cues of at most 84 units of one-line text: long segments are split at sentence ends, then
// clause ends, then spaces, and their time is shared among the pieces by width. Blank segments
// are skipped; never throws.
std::vector<SubtitleCue> buildCues(const std::vector<TranscriptSegment>& segments);

// Throws FormatError "cue_range" (start below 0 or not below the end), "cue_order" (start before
// the previous cue's) or "cue_empty" (blank text) for the first cue that breaks a rule.
void validateCues(const std::vector<SubtitleCue>& cues);

// The cues as SRT and WebVTT text. A zero-length cue is shown for 500 ms (up to the next cue's
// start); the cues are then validated as validateCues does, which throws.
QString toSrt(const std::vector<SubtitleCue>& cues);
QString toVtt(const std::vector<SubtitleCue>& cues, const std::optional<QString>& note = {});
// toVtt with the note, or toSrt without it.
QString serialize(const std::vector<SubtitleCue>& cues, SubtitleFormat format,
                  const std::optional<QString>& note = {});

}  // namespace cdl
