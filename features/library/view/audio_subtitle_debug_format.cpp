/*
 * Turns times, byte counts and codes into the strings of the debug page, and reads typed times
 * back. The functions are free and share no state beyond patterns and a table that are built once
 * and then read. debugFormatSeconds() writes text that debugParseTime() accepts, which lets the
 * page preset a field and parse it later.
 */
#include "features/library/view/audio_subtitle_debug_format.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>
#include <limits>

#include "l10n/audio_subtitle_debug_texts.h"

namespace cdl {

// Negative times count as zero. Hours are not wrapped, minutes and seconds are: 3723004 ms gives 1
// hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4 ms.
QString debugClock(int64_t ms) {
  ms = std::max<int64_t>(0, ms);
  const int64_t hours = ms / 3600000;
  return QStringLiteral("%1:%2:%3.%4")
      .arg(hours, 2, 10, QLatin1Char('0'))
      .arg((ms / 60000) % 60, 2, 10, QLatin1Char('0'))
      .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// A threshold value already belongs to the larger unit: 1023 is "1023 B", 1024 is "1.0 KB".
QString debugBytes(int64_t n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  if (n < 1048576) return QString::number(double(n) / 1024, 'f', 1) + QStringLiteral(" KB");
  if (n < 1073741824) return QString::number(double(n) / 1048576, 'f', 1) + QStringLiteral(" MB");
  return QString::number(double(n) / 1073741824, 'f', 2) + QStringLiteral(" GB");
}

// QString::number() writes a dot whatever the locale, the separator debugParseTime() expects.
QString debugFormatSeconds(int64_t ms) {
  if (ms % 1000 == 0) return QString::number(ms / 1000);
  return QString::number(double(ms) / 1000, 'f', 3);
}

std::optional<int64_t> debugParseTime(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.size() > 64) return std::nullopt;
  const QStringList parts = trimmed.split(QLatin1Char(':'));
  if (parts.isEmpty() || parts.size() > 3) return std::nullopt;
  // At most 15 whole digits per part keep three parts within 128 bits: 10^15 hours are 3.6 * 10^30
  // picoseconds.
  static const QRegularExpression decimal(QStringLiteral("^(\\d{0,15})(?:\\.(\\d*))?$"));
  // Exact decimal arithmetic in picoseconds, so that a typed half millisecond rounds up.
  constexpr __int128 kPico = 1000000000000;
  __int128 value = 0;
  for (const QString& part : parts) {
    const QRegularExpressionMatch m = decimal.match(part);
    // Both groups may match nothing, so an empty part or a lone dot is refused here, while ".5"
    // and "5." pass.
    if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(2).isEmpty())) return std::nullopt;
    __int128 whole = 0;
    for (QChar c : m.captured(1)) whole = whole * 10 + (c.unicode() - '0');
    const QString fraction = m.captured(2).left(12).leftJustified(12, QLatin1Char('0'));
    __int128 pico = 0;
    for (QChar c : fraction) pico = pico * 10 + (c.unicode() - '0');
    // Base 60 from the left: "1:02.5" gives 1, then 60 + 2.5 = 62.5 seconds, so 62500 ms.
    value = value * 60 + whole * kPico + pico;
  }
  // Adds half a millisecond, then truncates: 0.0005 s is 5 * 10^8 picoseconds, with the half 10^9,
  // which is 1 ms.
  const __int128 ms = (value + kPico / 2000) / (kPico / 1000);
  if (ms > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return int64_t(ms);
}

QString debugExportName(const QString& versionName, const QString& language,
                        SubtitleFormat format) {
  QString name = versionName;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // Without a slash lastIndexOf() is -1, and mid(0) keeps the whole name.
  name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
  // Takes the last dot and what follows: "a.b.mkv" becomes "a.b".
  static const QRegularExpression extension(QStringLiteral("\\.[^.]+$"));
  name.remove(extension);
  return name + QLatin1Char('.') + language + QLatin1Char('.') + subtitleFormatExtension(format);
}

QString debugReason(const QWidget* context, const QString& code) {
  using ADT = AudioSubtitleDebugText;
  static const QHash<QString, ADT> reasons = {
      {QStringLiteral("no_audio_track"), ADT::ReasonNoAudioTrack},
      {QStringLiteral("duration_unknown"), ADT::ReasonDurationUnknown},
      {QStringLiteral("model_not_installed"), ADT::ReasonModelNotInstalled},
      {QStringLiteral("engine_unavailable"), ADT::ReasonEngineUnavailable},
      {QStringLiteral("ffmpeg_unavailable"), ADT::ReasonFfmpegUnavailable},
      {QStringLiteral("backend_unreachable"), ADT::ReasonUnreachable},
      {QStringLiteral("backend_timeout"), ADT::ReasonUnreachable},
      {QStringLiteral("backend_unauthorized"), ADT::ReasonUnauthorized},
      {QStringLiteral("upload_not_authorized"), ADT::ReasonUploadNotAuthorized},
      {QStringLiteral("tls_verification_failed"), ADT::ReasonTls},
      {QStringLiteral("remote_stream_requires_download"), ADT::ReasonRemoteStream},
      {QStringLiteral("audio_track_changed"), ADT::ReasonTrackChanged},
      {QStringLiteral("cancelled"), ADT::ReasonCancelled},
      {QStringLiteral("backend_busy"), ADT::ReasonBusy},
      {QStringLiteral("platform_quota_exceeded"), ADT::ReasonQuota},
      {QStringLiteral("export_write_failed"), ADT::ReasonExportWriteFailed},
  };
  const auto found = reasons.constFind(code);
  return found == reasons.constEnd() ? code : audioSubtitleDebugText(context, *found);
}

QString debugStageLabel(const QWidget* context, AsrStage stage) {
  using ADT = AudioSubtitleDebugText;
  switch (stage) {
    case AsrStage::preparing:
      return audioSubtitleDebugText(context, ADT::StagePreparing);
    case AsrStage::extracting:
      return audioSubtitleDebugText(context, ADT::StageExtracting);
    case AsrStage::uploading:
      return audioSubtitleDebugText(context, ADT::StageUploading);
    case AsrStage::queued:
      return audioSubtitleDebugText(context, ADT::StageQueued);
    case AsrStage::transcribing:
      return audioSubtitleDebugText(context, ADT::StageTranscribing);
    case AsrStage::formatting:
      return audioSubtitleDebugText(context, ADT::StageFormatting);
  }
  // Reached by a value outside the enumerators; the switch has no default, so compilers can warn
  // about a stage added later.
  return {};
}

}  // namespace cdl
