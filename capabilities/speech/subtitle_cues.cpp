/*
 * Turns transcript segments into on-screen cues and renders cues as SRT or WebVTT text. buildCues
 * measures a segment in display units and, if it is both too wide and long enough, lets cuePieces
 * break the text at sentence, clause and then space boundaries and shares the segment's time among
 * the pieces. Both renderers copy the cues through displayableCues, run validateCues on that copy
 * and only then format it. That order matters, because validation rejects a zero-length cue that
 * has not been lengthened first.
 */
#include "capabilities/speech/subtitle_cues.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <limits>

#include "core/util/format_error.h"

namespace cdl {
namespace {

constexpr int kCueWidth = 84;
// Twice kCuePieceMinMs, so a segment that just qualifies can still give two equal halves 700 ms
// each.
constexpr int64_t kCueSplitMinMs = 1400;
constexpr int64_t kCuePieceMinMs = 700;
constexpr int64_t kCueZeroLengthMs = 500;

// CJK punctuation such as "。" and ideographs beyond U+FFFF fall outside these ranges and count as
// narrow.
bool isWideCodePoint(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// The code point at i and how many code units it takes (a lone surrogate is one of its own).
char32_t cueCodePointAt(QStringView text, qsizetype i, int* units) {
  const QChar c = text.at(i);
  if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
    *units = 2;
    return QChar::surrogateToUcs4(c, text.at(i + 1));
  }
  *units = 1;
  return c.unicode();
}

// The text must not be empty; cueJoin tests for that before calling.
char32_t cueLastCodePoint(const QString& text) {
  const qsizetype n = text.size();
  if (n >= 2 && text.at(n - 1).isLowSurrogate() && text.at(n - 2).isHighSurrogate())
    return QChar::surrogateToUcs4(text.at(n - 2), text.at(n - 1));
  return text.at(n - 1).unicode();
}

// Texts joined with one space, or with none when a CJK character meets the seam.
QString cueJoin(const QString& first, const QString& second) {
  int units = 0;
  // Only the two characters at the seam decide: "Hi." before "字" gets no space, while "中，" before
  // "a" does, since the comma is not wide. Callers avoid an empty side, which could leave a stray
  // leading space.
  if ((!first.isEmpty() && isWideCodePoint(cueLastCodePoint(first))) ||
      (!second.isEmpty() && isWideCodePoint(cueCodePointAt(second, 0, &units))))
    return first + second;
  return first + QLatin1Char(' ') + second;
}

// Splits after every match's start, dropping what the match covers (the whitespace after a
// mark); empty parts are left for the caller to skip.
QStringList cueSplit(const QString& text, const QRegularExpression& at) {
  QStringList parts;
  qsizetype from = 0;
  auto it = at.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // A match may be empty, as after "。" with no space behind it; the part then simply ends after
    // the mark, and a mark at the very end yields an empty last part.
    parts.push_back(text.mid(from, m.capturedStart() - from));
    from = m.capturedEnd();
  }
  parts.push_back(text.mid(from));
  return parts;
}

// Where to cut a text wider than a cue: after the last space that lies beyond half of what
// fits, else hard where the width runs out.
qsizetype cueCutAt(QStringView text) {
  int width = 0;
  qsizetype taken = 0;
  std::optional<qsizetype> space;
  while (taken < text.size()) {
    int units = 0;
    const char32_t c = cueCodePointAt(text, taken, &units);
    const int w = isWideCodePoint(c) ? 2 : 1;
    if (width + w > kCueWidth) break;
    width += w;
    taken += units;
    if (c == U' ') space = taken;
  }
  // With 60 letters, a space and more text, the space ends at 61 of 84, beyond 42, so the cut is
  // 61. After 30 letters it ends at 31, so the cut stays at 84.
  if (space && *space > taken / 2) return *space;
  // At least 1, so that the loop in cuePieces always moves forward.
  return taken == 0 ? 1 : taken;
}

// The pieces of a text too wide for one cue, each at most kCueWidth wide.
QStringList cuePieces(const QString& text) {
  // A full stop counts only with whitespace after it, so "3.14" stays whole.
  static const QRegularExpression sentenceEnd(QStringLiteral("(?<=[。！？!?；;…]|[.](?=\\s))\\s*"),
                                              QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression clauseEnd(QStringLiteral("(?<=[，,、：:])\\s*"),
                                            QRegularExpression::UseUnicodePropertiesOption);
  QStringList pieces;
  const auto addPiece = [&pieces](const QString& piece) {
    const QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) pieces.push_back(trimmed);
  };
  for (const QString& sentence : cueSplit(text, sentenceEnd)) {
    if (sentence.trimmed().isEmpty()) continue;
    if (displayWidth(sentence) <= kCueWidth) {
      addPiece(sentence);
      continue;
    }
    QString pending;
    for (const QString& clause : cueSplit(sentence, clauseEnd)) {
      if (clause.isEmpty()) continue;
      // Clauses are gathered while they fit. Widths 21, 21 and 60 give 43 for the first two with
      // their space; the third would make 104, so the 43 go out first.
      if (!pending.isEmpty() && displayWidth(cueJoin(pending, clause)) > kCueWidth) {
        addPiece(pending);
        pending.clear();
      }
      pending = pending.isEmpty() ? clause : cueJoin(pending, clause);
      // Hard cuts walk the text once, whatever its length.
      int pendingWidth = displayWidth(pending);
      qsizetype from = 0;
      // Only a single clause wider than a cue gets here. Its width is reduced by each cut rather
      // than measured again, and what remains stays pending so the next clause can join it.
      while (pendingWidth > kCueWidth) {
        const QStringView rest = QStringView(pending).mid(from);
        const qsizetype cut = cueCutAt(rest);
        addPiece(rest.left(cut).toString());
        pendingWidth -= displayWidth(rest.left(cut));
        from += cut;
      }
      if (from > 0) pending = pending.mid(from);
    }
    addPiece(pending);
  }
  return pieces;
}

// start + floor(span * part / whole) for 0 <= part <= whole, without overflow.
int64_t cueShare(int64_t start, int64_t end, int64_t part, int64_t whole) {
  // Dividing before multiplying keeps the products small. For 10000 to 12000 and 40 of 84 units,
  // 2000 is 23 * 84 + 68, so the offset is 920 + 2720 / 84 = 952 and the result 10952. The whole
  // must be above 0.
  const uint64_t span = uint64_t(end) - uint64_t(start);
  const uint64_t w = uint64_t(whole);
  const uint64_t offset = (span / w) * uint64_t(part) + (span % w) * uint64_t(part) / w;
  return int64_t(uint64_t(start) + offset);
}

std::vector<SubtitleCue> displayableCues(const std::vector<SubtitleCue>& cues) {
  std::vector<SubtitleCue> out = cues;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SubtitleCue& cue = out[i];
    // A cue that ends before it starts is left as it is, for validateCues to reject.
    if (cue.endMs != cue.startMs) continue;
    cue.endMs = cue.startMs > std::numeric_limits<int64_t>::max() - kCueZeroLengthMs
                    ? std::numeric_limits<int64_t>::max()
                    : cue.startMs + kCueZeroLengthMs;
    // Cues at 5000 and 5200 make the first end at 5200 instead of 5500. A next cue with the same
    // start does not shorten this one, which would bring it back to zero length.
    if (i + 1 < out.size() && out[i + 1].startMs > cue.startMs)
      cue.endMs = std::min(cue.endMs, out[i + 1].startMs);
  }
  return out;
}

// Expects a time of 0 or more, which validateCues has ensured by then. Hours are padded to two
// digits but may take more: 360000000 gives 100:00:00.
QString cueClock(int64_t ms, QChar separator) {
  return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                           static_cast<long long>(ms / 60000 % 60),
                           static_cast<long long>(ms / 1000 % 60)) +
         separator + QString::asprintf("%03lld", static_cast<long long>(ms % 1000));
}

QString cueText(const QString& text) {
  static const QRegularExpression blankLines(QStringLiteral("\n{2,}"));
  QString out = text;
  // Carriage returns go first; otherwise "\r\n\r\n" would not be seen as a run of line feeds, and
  // a blank line ends a cue in both formats.
  out.remove(QLatin1Char('\r'));
  out.replace(blankLines, QStringLiteral("\n"));
  return out.trimmed();
}

// WebVTT does not allow "-->" inside cue text or notes; SRT output keeps it.
QString vttSafe(QString text) { return text.replace(QStringLiteral("-->"), QStringLiteral("→")); }

}  // namespace

QString subtitleFormatExtension(SubtitleFormat format) {
  return format == SubtitleFormat::vtt ? QStringLiteral("vtt") : QStringLiteral("srt");
}

int displayWidth(QStringView text) {
  int width = 0;
  for (qsizetype i = 0; i < text.size();) {
    int units = 0;
    width += isWideCodePoint(cueCodePointAt(text, i, &units)) ? 2 : 1;
    i += units;
  }
  return width;
}

std::vector<SubtitleCue> buildCues(const std::vector<TranscriptSegment>& segments) {
  std::vector<SubtitleCue> cues;
  for (const TranscriptSegment& segment : segments) {
    const QString text = segment.text.trimmed();
    if (text.isEmpty()) continue;
    // The subtraction is unsigned so that extreme times cannot overflow; it is reached only when
    // the end is not before the start.
    const bool longEnough =
        segment.endMs >= segment.startMs &&
        uint64_t(segment.endMs) - uint64_t(segment.startMs) >= uint64_t(kCueSplitMinMs);
    if (displayWidth(text) <= kCueWidth || !longEnough) {
      cues.push_back({segment.startMs, segment.endMs, text});
      continue;
    }
    const QStringList pieces = cuePieces(text);
    int64_t total = 0;
    for (const QString& piece : pieces) total += displayWidth(piece);
    // cueShare divides by this total.
    if (total == 0) {
      cues.push_back({segment.startMs, segment.endMs, text});
      continue;
    }
    QString accumulated;
    int64_t width = 0;
    int64_t cueStart = segment.startMs;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
      const QString& piece = pieces[i];
      accumulated = accumulated.isEmpty() ? piece : cueJoin(accumulated, piece);
      // The width runs on over the whole segment, so each end is computed from the segment's start
      // and rounding errors do not add up.
      width += displayWidth(piece);
      const bool last = i + 1 == pieces.size();
      const int64_t end =
          last ? segment.endMs : cueShare(segment.startMs, segment.endMs, width, total);
      // A piece that would show for less than 700 ms waits and joins the next, even if the joined
      // cue then passes 84 units. The last piece goes out however short, so the cues cover the
      // segment without gaps.
      if (last || end - cueStart >= kCuePieceMinMs) {
        cues.push_back({cueStart, end, accumulated});
        accumulated.clear();
        cueStart = end;
      }
    }
  }
  return cues;
}

void validateCues(const std::vector<SubtitleCue>& cues) {
  const SubtitleCue* previous = nullptr;
  for (const SubtitleCue& cue : cues) {
    if (cue.startMs < 0 || cue.startMs >= cue.endMs) throw FormatError(QStringLiteral("cue_range"));
    // Equal starts and overlapping cues are accepted; only a start that goes backwards is refused.
    if (previous && cue.startMs < previous->startMs) throw FormatError(QStringLiteral("cue_order"));
    if (cue.text.trimmed().isEmpty()) throw FormatError(QStringLiteral("cue_empty"));
    previous = &cue;
  }
}

QString toSrt(const std::vector<SubtitleCue>& cues) {
  const std::vector<SubtitleCue> shown = displayableCues(cues);
  validateCues(shown);
  QString out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const SubtitleCue& cue = shown[i];
    out += QString::number(i + 1) + QLatin1Char('\n') + cueClock(cue.startMs, QLatin1Char(',')) +
           QStringLiteral(" --> ") + cueClock(cue.endMs, QLatin1Char(',')) + QLatin1Char('\n') +
           cueText(cue.text) + QStringLiteral("\n\n");
  }
  return out;
}

QString toVtt(const std::vector<SubtitleCue>& cues, const std::optional<QString>& note) {
  const std::vector<SubtitleCue> shown = displayableCues(cues);
  validateCues(shown);
  QString out = QStringLiteral("WEBVTT\n\n");
  // A blank line would end the note block early and leave the rest to be read as cues.
  if (note) out += QStringLiteral("NOTE ") + vttSafe(cueText(*note)) + QStringLiteral("\n\n");
  for (const SubtitleCue& cue : shown) {
    out += cueClock(cue.startMs, QLatin1Char('.')) + QStringLiteral(" --> ") +
           cueClock(cue.endMs, QLatin1Char('.')) + QLatin1Char('\n') + vttSafe(cueText(cue.text)) +
           QStringLiteral("\n\n");
  }
  return out;
}

QString serialize(const std::vector<SubtitleCue>& cues, SubtitleFormat format,
                  const std::optional<QString>& note) {
  return format == SubtitleFormat::vtt ? toVtt(cues, note) : toSrt(cues);
}

}  // namespace cdl
