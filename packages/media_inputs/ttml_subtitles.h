#pragma once

#include <QString>

namespace cdl::media {

// Converts a TTML/DFXP document into WebVTT. Throws MediaFormatError with a fixed English text
// for documents it cannot express (sequential containers, timed spans, no finite cue, bad times).
QString ttmlToWebVtt(const QString& ttml);

}  // namespace cdl::media
