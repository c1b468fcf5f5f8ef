#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace cdl {

// One SRT block; the cue number is checked on parsing but not kept.
struct SrtCue {
  qint64 start = 0;  // ms
  qint64 end = 0;    // ms
  QString text;      // the cue's lines joined by "\n"
  QString settings;  // the rest of the timing line after the end time, as it stands

  bool operator==(const SrtCue&) const = default;
};

// A linear time mapping: t × scale + offset, rounded half away from zero.
struct AlignmentMapping {
  double scale = 1.0;
  double offset = 0.0;  // ms

  qint64 map(qint64 t) const;
  static AlignmentMapping identity() { return {}; }
};

class SrtDocument {
 public:
  // Throws FormatError with one of "empty", "invalid_srt", "invalid_time", "invalid_timeline",
  // "too_many_cues" as its message.
  static SrtDocument parse(const QString& text);

  const QList<SrtCue>& cues() const { return cues_; }
  // SRT text with every time mapped and the cues numbered afresh from 1. A time that maps below
  // zero is written as zero.
  QString exportSrt(const AlignmentMapping& mapping) const;

 private:
  QList<SrtCue> cues_;
};

inline constexpr int kSrtMaxCues = 12000;

struct AlignmentAnchor {
  qint64 source = 0;     // ms: cue start in the subtitle being aligned
  qint64 reference = 0;  // ms: start of the matching cue in the reference

  bool operator==(const AlignmentAnchor&) const = default;
};

struct AlignmentResult {
  SrtDocument document;  // the parsed subtitle being aligned
  AlignmentMapping mapping;
  QList<AlignmentAnchor> heldOut;  // the validation anchors, in source-time order
  double errorP95 = 0;             // ms, held-out
  double coverage = 0;             // matched ratio: anchors / cues of the subtitle
  bool usable = false;             // safe to apply
  int invalidCues = 0;             // cues whose mapped times are not a valid timeline
};

// Re-times `source` against `reference` (whose timing fits the media) from lines that occur
// exactly once in both. `durationMs` is the media's duration, 0 when unknown (never usable then).
// Pure and synchronous, safe on any thread. Throws FormatError with a parse code of either text,
// or "insufficient_evidence" below 12 matched lines.
AlignmentResult alignReference(const QString& source, const QString& reference, qint64 durationMs);

}  // namespace cdl
