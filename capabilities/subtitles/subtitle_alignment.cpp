/*
 * Parses SRT text, fits a linear time mapping between two subtitles and writes cues out with
 * mapped times. A malformed text is refused as a whole by throwing. Alignment pairs cues whose
 * normalised text is unique in both files, takes evenly spread samples, fits on two thirds of them
 * and measures the error on the rest. A poor fit is still returned with its figures, so callers
 * have to look at the usable flag before applying the mapping.
 */
#include "capabilities/subtitles/subtitle_alignment.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/util/format_error.h"

namespace cdl {

namespace {

// Counted on the normalised key: "Hi Bob!" becomes "hibob", 5 characters, and is left out.
constexpr int kAlignKeyMinLength = 6;
// Also keeps the divisor count - 1 above zero and both anchor sets filled: 12 anchors give 8 for
// fitting and 4 for validation.
constexpr int kAlignMinAnchors = 12;
constexpr int kAlignMaxSamples = 180;
// Closer pairs are left out of the slope estimate because jitter weighs more there: 50 ms is 5% of
// 1 s but 0.5% of 10 s.
constexpr qint64 kAlignMinSlopeSpanMs = 10000;
constexpr double kAlignMaxP95Ms = 300;
// Far above any real subtitle, low enough that hours × 3,600,000 stays exact in 64 bits.
constexpr qint64 kSrtMaxHours = 1000000000;

[[noreturn]] void srtFail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Reads four capture groups in a row from `first`. The pattern sets no upper limit on hour digits,
// so a number too big for 64 bits clears `ok` and is refused here.
qint64 srtTime(const QRegularExpressionMatch& m, int first) {
  bool ok = false;
  const qint64 hours = m.captured(first).toLongLong(&ok);
  if (!ok || hours > kSrtMaxHours) srtFail("invalid_time");
  const int minutes = m.captured(first + 1).toInt();
  const int seconds = m.captured(first + 2).toInt();
  const int millis = m.captured(first + 3).toInt();
  if (minutes > 59 || seconds > 59) srtFail("invalid_time");
  return hours * 3600000 + minutes * 60000 + seconds * 1000 + millis;
}

// Hours are padded to two digits but may take more: 360000000 ms gives "100:00:00,000".
QString srtStamp(qint64 t) {
  t = std::max<qint64>(t, 0);
  return QStringLiteral("%1:%2:%3,%4")
      .arg(t / 3600000, 2, 10, QLatin1Char('0'))
      .arg((t / 60000) % 60, 2, 10, QLatin1Char('0'))
      .arg((t / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(t % 1000, 3, 10, QLatin1Char('0'));
}

// Tags must go first: removing the other characters would take the brackets and leave the tag
// names, turning "<b>Alice</b>" into "baliceb" instead of "alice".
QString alignKey(const QString& text) {
  static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
  static const QRegularExpression other(QStringLiteral("[^\\p{L}\\p{N}]"),
                                        QRegularExpression::UseUnicodePropertiesOption);
  QString key = text;
  key.remove(tags);
  key = key.toLower();
  key.remove(other);
  return key;
}

// Key -> starts of its cues; keys in order of first appearance.
struct AlignIndex {
  // The map's own order depends on hashing; walking this list gives the same order on every run.
  std::vector<QString> order;
  std::unordered_map<QString, std::vector<qint64>> starts;
};

AlignIndex alignIndexOf(const SrtDocument& document) {
  AlignIndex index;
  for (const SrtCue& cue : document.cues()) {
    QString key = alignKey(cue.text);
    if (key.size() < kAlignKeyMinLength) continue;
    // An existing entry is left alone, so a repeated key gathers all its starts and a unique line
    // is one with a single start.
    auto [it, inserted] = index.starts.try_emplace(key);
    if (inserted) index.order.push_back(key);
    it->second.push_back(cue.start);
  }
  return index;
}

// The element at n / 2 of the sorted list (the upper middle for an even count).
double alignMedian(std::vector<double> values) {
  // An empty list would make this the end iterator, so callers must pass at least one value.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

qint64 alignError(const AlignmentMapping& mapping, const AlignmentAnchor& anchor) {
  return mapping.map(anchor.source) - anchor.reference;
}

double alignMedianError(const AlignmentMapping& mapping, const std::vector<AlignmentAnchor>& set) {
  std::vector<double> errors;
  errors.reserve(set.size());
  for (const auto& anchor : set) errors.push_back(std::abs(alignError(mapping, anchor)));
  return alignMedian(std::move(errors));
}

// The index is rounded up: 60 errors give ceil(59 × 0.95) = 57, while up to 20 errors give the
// largest one. The set must not be empty, as size - 1 is unsigned and would wrap.
double alignP95(const AlignmentMapping& mapping, const std::vector<AlignmentAnchor>& set) {
  std::vector<double> errors;
  errors.reserve(set.size());
  for (const auto& anchor : set) errors.push_back(std::abs(alignError(mapping, anchor)));
  std::sort(errors.begin(), errors.end());
  const auto at = static_cast<std::size_t>(std::ceil((errors.size() - 1) * 0.95));
  return errors[at];
}

}  // namespace

qint64 AlignmentMapping::map(qint64 t) const {
  return std::llround(static_cast<double>(t) * scale + offset);
}

SrtDocument SrtDocument::parse(const QString& input) {
  // Takes exactly two newlines, so a further blank line ends up at the head of the next block,
  // which then fails the number check.
  static const QRegularExpression blockBreak(QStringLiteral("\n[ \t]*\n"));
  static const QRegularExpression timing(
      QStringLiteral("^(\\d{2,}):(\\d{2}):(\\d{2})[,\\.](\\d{3}) --> "
                     "(\\d{2,}):(\\d{2}):(\\d{2})[,\\.](\\d{3})(.*)$"));
  QString text = input;
  // The mark does not count as white space, so left in front it would survive the trim and make
  // the first cue number unreadable.
  const qsizetype bom = text.indexOf(QChar(0xFEFF));
  if (bom >= 0) text.remove(bom, 1);
  // Pairs go first; replacing single carriage returns before them would turn each line end into a
  // blank line.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  text = text.trimmed();
  if (text.isEmpty()) srtFail("empty");

  SrtDocument document;
  qint64 previousStart = -1;
  for (const QString& block : text.split(blockBreak)) {
    const QStringList lines = block.split(QLatin1Char('\n'));
    if (lines.size() < 3) srtFail("invalid_srt");
    bool numbered = false;
    lines[0].trimmed().toLongLong(&numbered);
    if (!numbered) srtFail("invalid_srt");
    const QRegularExpressionMatch m = timing.match(lines[1].trimmed());
    if (!m.hasMatch()) srtFail("invalid_srt");
    SrtCue cue;
    cue.start = srtTime(m, 1);
    cue.end = srtTime(m, 5);
    // Equal starts and overlapping cues pass; a start earlier than the one before does not.
    if (cue.end <= cue.start || cue.start < previousStart) srtFail("invalid_timeline");
    cue.text = lines.mid(2).join(QLatin1Char('\n'));
    cue.settings = m.captured(9);
    if (document.cues_.size() >= kSrtMaxCues) srtFail("too_many_cues");
    previousStart = cue.start;
    document.cues_.append(std::move(cue));
  }
  return document;
}

QString SrtDocument::exportSrt(const AlignmentMapping& mapping) const {
  QStringList blocks;
  blocks.reserve(cues_.size());
  int number = 0;
  for (const SrtCue& cue : cues_) {
    // The arg() call with several strings fills its places in one pass, so a "%1" inside a cue's
    // text or settings stays as it is.
    blocks << QStringLiteral("%1\n%2 --> %3%4\n%5\n")
                  .arg(++number)
                  .arg(srtStamp(mapping.map(cue.start)), srtStamp(mapping.map(cue.end)),
                       cue.settings, cue.text);
  }
  // Each block already ends in a newline; the one added here makes the blank line between cues.
  return blocks.join(QLatin1Char('\n'));
}

AlignmentResult alignReference(const QString& source, const QString& reference, qint64 durationMs) {
  AlignmentResult result;
  result.document = SrtDocument::parse(source);
  const SrtDocument referenceDocument = SrtDocument::parse(reference);

  const AlignIndex sourceIndex = alignIndexOf(result.document);
  const AlignIndex referenceIndex = alignIndexOf(referenceDocument);
  std::vector<AlignmentAnchor> anchors;
  for (const QString& key : sourceIndex.order) {
    const auto& here = sourceIndex.starts.at(key);
    // With a repeated line there is no telling which occurrence belongs to which, so it gives no
    // anchor.
    if (here.size() != 1) continue;
    const auto there = referenceIndex.starts.find(key);
    if (there == referenceIndex.starts.end() || there->second.size() != 1) continue;
    anchors.push_back({here.front(), there->second.front()});
  }
  // Later steps count on ascending source times: spans between pairs are not negative, and the
  // first and last samples are the extremes.
  std::stable_sort(anchors.begin(), anchors.end(),
                   [](const auto& a, const auto& b) { return a.source < b.source; });
  if (static_cast<int>(anchors.size()) < kAlignMinAnchors) srtFail("insufficient_evidence");

  const qint64 n = static_cast<qint64>(anchors.size());
  const qint64 count = std::min<qint64>(n, kAlignMaxSamples);
  std::vector<AlignmentAnchor> samples;
  std::vector<AlignmentAnchor> fitting;
  std::vector<AlignmentAnchor> validation;
  for (qint64 i = 0; i < count; ++i) {
    // round(i × (n − 1) / (count − 1)), halves up, in integers so that .5 is exact
    const qint64 numerator = i * (n - 1);
    const qint64 denominator = count - 1;
    // Up to 180 anchors the index is simply i. With 200 anchors, i = 90 gives (2 × 17910 + 179) /
    // 358 = 100, and the last i gives 199, the last anchor.
    const AlignmentAnchor& anchor = anchors[(2 * numerator + denominator) / (2 * denominator)];
    samples.push_back(anchor);
    (i % 3 == 0 ? validation : fitting).push_back(anchor);
  }

  std::vector<double> shifts;
  for (const auto& anchor : fitting) shifts.push_back(double(anchor.reference - anchor.source));
  // First candidate: a plain shift. Being a median, it is hardly moved by a few wrong pairs.
  AlignmentMapping chosen{1.0, alignMedian(shifts)};

  std::vector<double> slopes;
  // Second candidate: the median slope over pairs of fitting anchors. The sample cap leaves at
  // most 120 of them, so 7140 pairs.
  for (std::size_t i = 0; i < fitting.size(); ++i) {
    for (std::size_t j = i + 1; j < fitting.size(); ++j) {
      const qint64 span = fitting[j].source - fitting[i].source;
      if (span < kAlignMinSlopeSpanMs) continue;
      slopes.push_back(double(fitting[j].reference - fitting[i].reference) / double(span));
    }
  }
  if (!slopes.empty()) {
    const double scale = alignMedian(std::move(slopes));
    std::vector<double> offsets;
    for (const auto& anchor : fitting) offsets.push_back(anchor.reference - anchor.source * scale);
    const AlignmentMapping second{scale, alignMedian(std::move(offsets))};
    const double e1 = alignMedianError(chosen, fitting);
    const double e2 = alignMedianError(second, fitting);
    // The scale must earn its place: within 10% of 1 and a median error more than 80 ms lower, or
    // the plain shift stays.
    if (scale >= 0.9 && scale <= 1.1 && e1 - e2 > 80) chosen = second;
  }
  result.mapping = chosen;
  result.errorP95 = alignP95(chosen, validation);

  const QList<SrtCue>& cues = result.document.cues();
  // Matches bunched in one part say nothing about timing elsewhere, so their spread is measured as
  // well as their number.
  const qint64 span = cues.last().end - cues.first().start;
  const double spanCoverage =
      span >= 1 ? double(samples.back().source - samples.front().source) / double(span) : 0.0;

  qint64 previousStart = -1;
  for (const SrtCue& cue : cues) {
    const qint64 start = chosen.map(cue.start);
    const qint64 end = chosen.map(cue.end);
    if (start < 0 || start < previousStart || end <= start || (durationMs > 0 && end > durationMs))
      ++result.invalidCues;
    // Moves on after an invalid cue too, so each cue is judged against its direct neighbour.
    previousStart = start;
  }

  bool monotonic = true;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].reference <= samples[i - 1].reference) monotonic = false;
  }
  // The held-out error with times left as they are; a mapping that does worse than this is not
  // usable.
  const double unalignedP95 = alignP95(AlignmentMapping::identity(), validation);
  result.coverage = double(n) / double(cues.size());
  result.heldOut = QList<AlignmentAnchor>(validation.begin(), validation.end());
  result.usable = monotonic && durationMs >= 1 && result.invalidCues == 0 &&
                  result.errorP95 <= kAlignMaxP95Ms && result.errorP95 <= unalignedP95 &&
                  result.coverage >= 0.25 && spanCoverage >= 0.7;
  return result;
}

}  // namespace cdl
