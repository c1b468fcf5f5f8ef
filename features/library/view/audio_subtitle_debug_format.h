#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/subtitle_cues.h"

class QWidget;

namespace cdl {

// Number formats and code texts of the audio and subtitle debug page.

// HH:MM:SS.mmm; hours take as many digits as they need (01:02:03.004).
QString debugClock(int64_t ms);
// "512 B", "1.5 KB", "3.2 MB", "1.25 GB".
QString debugBytes(int64_t bytes);
// Whole seconds without decimals ("60"), others with three ("45.500").
QString debugFormatSeconds(int64_t ms);
// A time typed as seconds, mm:ss or hh:mm:ss (parts may carry fractions and exceed 59), in
// milliseconds rounded half away from zero; none for anything else.
std::optional<int64_t> debugParseTime(const QString& text);
// The file name an export suggests: the last part of the version name without its extension,
// then ".<language>.<srt|vtt>".
QString debugExportName(const QString& versionName, const QString& language, SubtitleFormat format);

// The user text of an error or reason code; an unknown code as it is.
QString debugReason(const QWidget* context, const QString& code);
QString debugStageLabel(const QWidget* context, AsrStage stage);

}  // namespace cdl
