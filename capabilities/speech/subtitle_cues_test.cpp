// Segments into on-screen cues, and cues into SRT and WebVTT that other readers take back.
#include "capabilities/speech/subtitle_cues.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

#include "core/util/format_error.h"
#include "tests/support/test_support.h"

namespace cdl {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// SubtitleCue and not in the unnamed one below. Failed comparisons then show times and text
// instead of raw bytes.
inline void PrintTo(const SubtitleCue& c, std::ostream* os) {
  *os << "(" << c.startMs << ", " << c.endMs << ", \"" << c.text.toStdString() << "\")";
}

namespace {

using SubtitleCueList = std::vector<SubtitleCue>;

// The count is of repetitions of the whole string, so a multi-byte character such as "字" is
// repeated as one character.
QString cueRepeat(const char* utf8, int n) { return QString::fromUtf8(utf8).repeated(n); }

// Each case feeds one segment to buildCues and compares complete cues, so the times pin down the
// rounding as well as the cuts. The 43 ideographs, for example, split into 84 and 2 units, and
// 3000 * 84 / 86 rounds down to 2930.
TEST(SubtitleCues, LongSegmentsSplitByWidthAndShareTheirTime) {
  struct Case {
    const char* name;
    TranscriptSegment segment;
    SubtitleCueList expected;
  };
  // 42 units with the full stop. Two of these and the space between them make 85, one more than a
  // cue holds, and they share the time evenly once the space is dropped.
  const QString a41 = cueRepeat("a", 41) + ".";
  const QString b41 = cueRepeat("b", 41) + ".";
  const QString hard = cueRepeat("x", 200);
  // The expected times use the widths of the trimmed pieces. In the case with 60, 30 and 20
  // letters the pieces are 60 and 51 units wide, the space at the cut being gone, so the first
  // ends at 3000 * 60 / 111 = 1621.
  const Case cases[] = {
      {"two sentences of 40 and 44 units share the time by width",
       {10000, 12000, cueRepeat("a", 39) + ". " + cueRepeat("b", 43) + "."},
       {{10000, 10952, cueRepeat("a", 39) + "."}, {10952, 12000, cueRepeat("b", 43) + "."}}},
      {"43 CJK ideographs are 86 units and split",
       {0, 3000, cueRepeat("字", 43)},
       {{0, 2930, cueRepeat("字", 42)}, {2930, 3000, cueRepeat("字", 1)}}},
      {"42 CJK ideographs are 84 units and stay",
       {0, 3000, cueRepeat("字", 42)},
       {{0, 3000, cueRepeat("字", 42)}}},
      {"kana and Hangul count double too; CJK punctuation does not",
       {0, 3000, cueRepeat("か", 20) + cueRepeat("한", 20) + cueRepeat("。", 4)},
       {{0, 3000, cueRepeat("か", 20) + cueRepeat("한", 20) + cueRepeat("。", 4)}}},
      {"84 units stay one cue however long",
       {0, 600000, cueRepeat("x", 84)},
       {{0, 600000, cueRepeat("x", 84)}}},
      {"85 units lasting 1399 ms stay one cue",
       {0, 1399, a41 + " " + b41},
       {{0, 1399, a41 + " " + b41}}},
      {"85 units lasting 1400 ms split",
       {0, 1400, a41 + " " + b41},
       {{0, 700, a41}, {700, 1400, b41}}},
      {"200 letters without a space are cut hard into 84, 84 and 32",
       {0, 10000, hard},
       {{0, 4200, hard.left(84)}, {4200, 8400, hard.mid(84, 84)}, {8400, 10000, hard.mid(168)}}},
      {"a cut falls after the last space beyond half of what fits",
       {0, 3000, cueRepeat("w", 60) + " " + cueRepeat("v", 30) + " " + cueRepeat("u", 20)},
       {{0, 1621, cueRepeat("w", 60)},
        {1621, 3000, cueRepeat("v", 30) + " " + cueRepeat("u", 20)}}},
      {"a space in the first half of what fits is passed over",
       {0, 3000, cueRepeat("w", 30) + " " + cueRepeat("v", 90)},
       {{0, 2082, cueRepeat("w", 30) + " " + cueRepeat("v", 53)},
        {2082, 3000, cueRepeat("v", 37)}}},
      {"Latin clauses are joined again with a space after the comma",
       {0, 3000, cueRepeat("a", 20) + ", " + cueRepeat("b", 20) + ", " + cueRepeat("c", 60)},
       {{0, 1252, cueRepeat("a", 20) + ", " + cueRepeat("b", 20) + ","},
        {1252, 3000, cueRepeat("c", 60)}}},
      {"Chinese clauses are joined with no space",
       {0, 3000, cueRepeat("中", 20) + "，" + cueRepeat("文", 20) + "，" + cueRepeat("字", 30)},
       {{0, 1732, cueRepeat("中", 20) + "，" + cueRepeat("文", 20) + "，"},
        {1732, 3000, cueRepeat("字", 30)}}},
      {"a piece too short for its own cue joins the next, Latin before CJK with no space",
       {0, 1400, "Hi. " + cueRepeat("字", 41) + "。"},
       {{0, 1400, "Hi." + cueRepeat("字", 41) + "。"}}},
      {"a blank segment makes no cue", {0, 3000, " \n\t "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildCues({c.segment}), c.expected);
  }
  EXPECT_EQ(displayWidth(QString::fromUtf8("😀字a")), 4);  // a surrogate pair is one code point
}

// Every valid case is rendered through the direct functions and through serialize, then the broken
// lists check which rule stops them. The expected strings are complete files, so separators,
// numbering and trailing blank lines are covered too.
TEST(SubtitleCues, RenderAsSrtAndWebVtt) {
  struct Case {
    const char* name;
    SubtitleCueList cues;
    std::optional<QString> note;
    const char* srt;
    const char* vtt;
  };
  // The zero-length case shows both outcomes: the cue at 5000 is held back to 5200 by its
  // neighbour, and the last one, with nothing after it, runs its full 500 ms to 7500. In the last
  // case the arrow changes in WebVTT only.
  const Case cases[] = {
      {"no cues", {}, std::nullopt, "", "WEBVTT\n\n"},
      {"clock with hours",
       {{3723004, 3724000, "Hi"}, {360000000, 360000001, "Late"}},
       std::nullopt,
       "1\n01:02:03,004 --> 01:02:04,000\nHi\n\n2\n100:00:00,000 --> 100:00:00,001\nLate\n\n",
       "WEBVTT\n\n01:02:03.004 --> 01:02:04.000\nHi\n\n100:00:00.000 --> 100:00:00.001\nLate\n\n"},
      {"zero-length cues last 500 ms, at most to the next cue",
       {{5000, 5000, "a"}, {5200, 6000, "b"}, {7000, 7000, "c"}},
       std::nullopt,
       "1\n00:00:05,000 --> 00:00:05,200\na\n\n2\n00:00:05,200 --> 00:00:06,000\nb\n\n"
       "3\n00:00:07,000 --> 00:00:07,500\nc\n\n",
       "WEBVTT\n\n00:00:05.000 --> 00:00:05.200\na\n\n00:00:05.200 --> 00:00:06.000\nb\n\n"
       "00:00:07.000 --> 00:00:07.500\nc\n\n"},
      {"line ends, blank lines and arrows in text and note",
       {{0, 1000, " one\r\n\r\n\r\ntwo\r\nthree a --> b \n"}},
       QStringLiteral("Cinderlux http/m --> x\n\nfull"),
       "1\n00:00:00,000 --> 00:00:01,000\none\ntwo\nthree a --> b\n\n",
       "WEBVTT\n\nNOTE Cinderlux http/m → x\nfull\n\n"
       "00:00:00.000 --> 00:00:01.000\none\ntwo\nthree a → b\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toSrt(c.cues).toStdString(), c.srt);
    EXPECT_EQ(toVtt(c.cues, c.note).toStdString(), c.vtt);
    // The note is passed for SRT as well and must leave no trace there.
    EXPECT_EQ(serialize(c.cues, SubtitleFormat::srt, c.note).toStdString(), c.srt);
    EXPECT_EQ(serialize(c.cues, SubtitleFormat::vtt, c.note).toStdString(), c.vtt);
  }
  EXPECT_EQ(subtitleFormatExtension(SubtitleFormat::srt), "srt");
  EXPECT_EQ(subtitleFormatExtension(SubtitleFormat::vtt), "vtt");

  // Each list breaks one rule. The cue from 900 to 800 shows that only equal times are lengthened,
  // not reversed ones, and in the last two the first cue is valid, so the check has to reach the
  // second.
  const std::pair<SubtitleCueList, const char*> broken[] = {
      {{{-1, 500, "a"}}, "cue_range"},
      {{{900, 800, "a"}}, "cue_range"},
      {{{1000, 2000, "a"}, {900, 1500, "b"}}, "cue_order"},
      {{{1000, 2000, "a"}, {2000, 3000, " \r\n"}}, "cue_empty"},
  };
  for (const auto& [cues, rule] : broken) {
    SCOPED_TRACE(rule);
    for (const SubtitleFormat format : {SubtitleFormat::srt, SubtitleFormat::vtt}) {
      try {
        serialize(cues, format);
        // Reached only when serialize did not throw.
        ADD_FAILURE() << "rendered";
      } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), rule);
      }
    }
    // Called directly as well, because the renderers validate a lengthened copy rather than the
    // list itself.
    EXPECT_THROW(validateCues(cues), FormatError);
  }
  // No cues is a valid list, which is why the first case above can render an empty SRT file.
  EXPECT_NO_THROW(validateCues({}));
}

// Independent readers, Debian's python3-srt and python3-webvtt (hence the system python) and
// ffmpeg, read both files back as the cues say.
TEST(SubtitleCues, OtherReadersReadBothFormatsBack) {
  const SubtitleCueList cues = buildCues({
      {10000, 12000, cueRepeat("a", 39) + ". " + cueRepeat("b", 43) + "."},
      {12000, 15000, cueRepeat("字", 43)},
      {15000, 15000, "Zero length"},
      {16000, 17000, QString::fromUtf8("Two lines\r\nwith «quotes» and 😀")},
      {3723004, 3724000, "Hours"},
      {360000000, 360001000, "A hundred hours"},
  });
  // The first two segments split into two cues each and the other four stay whole. The count
  // guards the comparisons below against a change in splitting.
  ASSERT_EQ(cues.size(), 8u);
  const QString srt = toSrt(cues);
  const QString vtt = toVtt(cues, QStringLiteral("Cinderlux embedded/whisper-base full"));
  // As every reader should see them: shown times, single line breaks.
  QJsonArray expected;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Looking at the next cue is in range because the only zero-length cue, at 15000, is not the
    // last. Its end becomes 15500, well before the next start at 16000.
    const int64_t end = cues[i].endMs == cues[i].startMs
                            ? std::min(cues[i].startMs + 500, cues[i + 1].startMs)
                            : cues[i].endMs;
    expected.append(QJsonArray{qint64(cues[i].startMs), qint64(end),
                               QString(cues[i].text).remove(QLatin1Char('\r'))});
  }

  const auto readBack = [](const QString& script, const QString& text) {
    QByteArray out;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns an
    // array. Output that is not JSON becomes an empty array and fails the comparison too.
    EXPECT_EQ(test::runProgram("/usr/bin/python3", {"-c", script}, &out, text.toUtf8()), 0)
        << out.constData();
    return QJsonDocument::fromJson(out).array();
  };
  // Dividing by a timedelta of one millisecond gives a float, so the script rounds to get whole
  // numbers that match the expected JSON.
  EXPECT_EQ(readBack(QStringLiteral("import json, srt, sys, datetime\n"
                                    "ms = lambda d: round(d / datetime.timedelta(milliseconds=1))\n"
                                    "subs = list(srt.parse(sys.stdin.read()))\n"
                                    "print(json.dumps([[ms(s.start), ms(s.end), s.content] "
                                    "for s in subs]))\n"),
                     srt),
            expected);
  // This reader reports seconds as floating point; rounding after the multiplication brings back
  // the exact milliseconds.
  EXPECT_EQ(readBack(QStringLiteral("import io, json, sys, webvtt\n"
                                    "v = webvtt.read_buffer(io.StringIO(sys.stdin.read()))\n"
                                    "ms = lambda s: round(s * 1000)\n"
                                    "print(json.dumps([[ms(c.start_in_seconds), "
                                    "ms(c.end_in_seconds), c.text] for c in v.captions]))\n"),
                     vtt),
            expected);

  // ffmpeg reads each file and writes it again as SRT: ours, but for its "\r\n" inside a cue.
  QTemporaryDir dir = test::makeTempDir();
  // Both files are compared with the same SRT text. For the WebVTT one this means that the note
  // has to vanish and the cue numbers have to appear.
  for (const auto& [name, text] : {std::pair{"cues.srt", srt}, std::pair{"cues.vtt", vtt}}) {
    SCOPED_TRACE(name);
    const QString in = dir.filePath(name);
    const QString out = dir.filePath(QStringLiteral("ffmpeg-%1.srt").arg(QLatin1String(name)));
    QFile file(in);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    // Closing writes out what is buffered before ffmpeg opens the file.
    file.close();
    QByteArray log;
    ASSERT_EQ(
        test::runProgram("ffmpeg", {"-nostdin", "-v", "error", "-i", in, "-f", "srt", out}, &log),
        0)
        << log.constData();
    // At this log level ffmpeg prints errors only, so even a complaint that does not change its
    // exit code fails the test.
    EXPECT_TRUE(log.isEmpty()) << log.constData();
    QFile written(out);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()).replace("\r\n", "\n").toStdString(),
              srt.toStdString());
  }
}

}  // namespace
}  // namespace cdl
