/*
 * Checks the SRT parser, the export and the alignment, mostly on generated dialogue. Helpers build
 * cue lists, map their times and render them with their own stamp code, so the text fed to the
 * parser does not depend on the exporter. Tables pair inputs with an expected result or failure
 * code, and a helper turns a thrown error into its message for comparison. The read-back test runs
 * the system Python and needs its srt module.
 */
#include "capabilities/subtitles/subtitle_alignment.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <functional>
#include <optional>
#include <vector>

#include "core/util/format_error.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

struct AlignTestCue {
  qint64 start;
  qint64 end;
  QString text;
};

// Unlike the export it does not clamp, so times must stay at zero or above. The earliest cue
// starts at 1000 ms and the largest shift back is 900 ms.
QString alignTestStamp(qint64 t) {
  return QStringLiteral("%1:%2:%3,%4")
      .arg(t / 3600000, 2, 10, QLatin1Char('0'))
      .arg((t / 60000) % 60, 2, 10, QLatin1Char('0'))
      .arg((t / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(t % 1000, 3, 10, QLatin1Char('0'));
}

// Ends every cue with a blank line, so another block can be appended as plain text.
QString alignTestSrt(const std::vector<AlignTestCue>& cues) {
  QString out;
  int number = 0;
  for (const auto& cue : cues) {
    out += QStringLiteral("%1\n%2 --> %3\n%4\n\n")
               .arg(++number)
               .arg(alignTestStamp(cue.start), alignTestStamp(cue.end), cue.text);
  }
  return out;
}

// `count` distinct lines of dialogue, one every 4 s from 1 s on, each 2 s long.
std::vector<AlignTestCue> alignTestDialogue(int count, int firstLine = 0) {
  // `firstLine` changes the numbers in the text, not the times: 0 and 1000 give two 40-line
  // dialogues with the same timing and no line in common.
  std::vector<AlignTestCue> cues;
  for (int i = 0; i < count; ++i) {
    const qint64 start = 1000 + qint64(i) * 4000;
    cues.push_back(
        {start, start + 2000, QStringLiteral("Spoken line number %1 here").arg(i + firstLine)});
  }
  return cues;
}

std::vector<AlignTestCue> alignTestMapped(std::vector<AlignTestCue> cues,
                                          const std::function<qint64(qint64)>& map) {
  for (auto& cue : cues) {
    cue.start = map(cue.start);
    cue.end = map(cue.end);
  }
  return cues;
}

std::vector<AlignTestCue> alignTestShifted(std::vector<AlignTestCue> cues, qint64 by) {
  return alignTestMapped(std::move(cues), [by](qint64 t) { return t + by; });
}

// Gives an empty string when the call succeeds, which is why an empty expected failure in the
// tables means success. Exceptions of other types are not caught here.
QString alignFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const FormatError& e) {
    return e.message();
  }
  return {};
}

}  // namespace

TEST(SrtDocument, ParsesAndRefusesBlocksAsTheFormatSays) {
  struct Case {
    const char* name;
    QString text;
    QString failure;  // empty: parses
    std::optional<SrtCue> first;
  };
  // Hour 100 is 100 × 3,600,000 = 360000000 ms. The settings keep their leading space, since the
  // pattern captures all that follows the end time. With two empty lines the separator uses up
  // one, and the other stands where the next number belongs. In "two lines" the trim leaves a
  // number and a timing line with no text below them.
  const Case cases[] = {
      {"comma",
       "1\n00:00:01,500 --> 00:00:02,000\nHello there\n",
       {},
       SrtCue{1500, 2000, "Hello there", ""}},
      {"point",
       "1\n00:00:01.500 --> 00:00:02.000\nHello there\n",
       {},
       SrtCue{1500, 2000, "Hello there", ""}},
      {"three-digit hour",
       "1\n100:00:00,000 --> 100:00:01,000\nx\n",
       {},
       SrtCue{360000000, 360001000, "x", ""}},
      {"settings and lines kept",
       " 7 \n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\nfirst\nsecond\n",
       {},
       SrtCue{1000, 2000, "first\nsecond", " X1:10 X2:20"}},
      {"blank line with spaces separates",
       "1\n00:00:01,000 --> 00:00:02,000\na\n \t\n2\n00:00:03,000 --> 00:00:04,000\nb",
       {},
       SrtCue{1000, 2000, "a", ""}},
      {"equal starts",
       "1\n00:00:01,000 --> 00:00:02,000\na\n\n2\n00:00:01,000 --> 00:00:03,000\nb\n",
       {},
       SrtCue{1000, 2000, "a", ""}},
      {"empty", " \r\n\n\t", "empty", {}},
      {"only a byte order mark", QString(QChar(0xFEFF)) + "\n", "empty", {}},
      {"60 minutes", "1\n00:60:00,000 --> 01:00:01,000\nx\n", "invalid_time", {}},
      {"60 seconds at the end", "1\n00:00:01,000 --> 00:00:60,000\nx\n", "invalid_time", {}},
      {"two empty lines",
       "1\n00:00:01,000 --> 00:00:02,000\na\n\n\n2\n00:00:03,000 --> 00:00:04,000\nb\n",
       "invalid_srt",
       {}},
      {"two lines", "1\n00:00:01,000 --> 00:00:02,000\n", "invalid_srt", {}},
      {"number missing", "one\n00:00:01,000 --> 00:00:02,000\nx\n", "invalid_srt", {}},
      {"one-digit hour", "1\n0:00:01,000 --> 0:00:02,000\nx\n", "invalid_srt", {}},
      {"no arrow", "1\n00:00:01,000 - 00:00:02,000\nx\n", "invalid_srt", {}},
      {"end equals start", "1\n00:00:01,000 --> 00:00:01,000\nx\n", "invalid_timeline", {}},
      {"start before previous",
       "1\n00:00:05,000 --> 00:00:06,000\na\n\n2\n00:00:04,000 --> 00:00:07,000\nb\n",
       "invalid_timeline",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SrtDocument> document;
    // The assignment is skipped when parsing throws, so `document` stays empty for refused texts.
    const QString failure = alignFailure([&] { document = SrtDocument::parse(c.text); });
    EXPECT_EQ(failure, c.failure);
    // Refused texts and a missing first cue go together in the table, so those cases stop at the
    // failure code.
    if (c.first) {
      ASSERT_TRUE(document);
      EXPECT_EQ(document->cues().first(), *c.first);
    }
  }
}

TEST(SrtDocument, ByteOrderMarkAndCarriageReturnsParseLikeThePlainFile) {
  const QString plain = alignTestSrt(alignTestDialogue(5));
  QString windows = plain;
  windows.replace("\n", "\r\n");
  const auto a = SrtDocument::parse(plain).cues();
  EXPECT_EQ(SrtDocument::parse(QString(QChar(0xFEFF)) + windows).cues(), a);
  QString oldMac = plain;
  // Carriage returns alone, with no newline in the whole text: the parser has to convert them
  // before it can split blocks.
  oldMac.replace("\n", "\r");
  EXPECT_EQ(SrtDocument::parse(oldMac).cues(), a);
  // The comparisons above would also hold if all forms ran together into one cue; the count rules
  // that out.
  EXPECT_EQ(a.size(), 5);
}

TEST(SrtDocument, TwelveThousandCuesParseAndOneMoreFails) {
  const QString full = alignTestSrt(alignTestDialogue(kSrtMaxCues));
  EXPECT_EQ(SrtDocument::parse(full).cues().size(), kSrtMaxCues);
  // The last generated cue starts at 1000 + 11999 × 4000 ms, or 13:19:57. Hour 99 keeps the added
  // cue in order, which matters because the parser checks the timeline before the count.
  const QString over = full + "12001\n99:00:00,000 --> 99:00:01,000\nlast\n";
  EXPECT_EQ(alignFailure([&] { SrtDocument::parse(over); }), "too_many_cues");
}

TEST(SrtDocument, ExportRenumbersAndKeepsTimesSettingsAndText) {
  const QString text =
      "5\n00:00:01,000 --> 00:00:02,500 X1:1\n<i>first</i>\nline two\n\n"
      "9\n01:02:03,004 --> 01:02:04,000\nsecond\n";
  const SrtDocument document = SrtDocument::parse(text);
  const QString exported = document.exportSrt(AlignmentMapping::identity());
  EXPECT_EQ(exported,
            "1\n00:00:01,000 --> 00:00:02,500 X1:1\n<i>first</i>\nline two\n\n"
            "2\n01:02:03,004 --> 01:02:04,000\nsecond\n");
  // Numbers 5 and 9 came out as 1 and 2, yet the lists are equal because a cue does not hold its
  // number.
  EXPECT_EQ(SrtDocument::parse(exported).cues(), document.cues());
  // map() itself goes below zero; the clamp belongs to the export.
  EXPECT_EQ(AlignmentMapping({1.0, -2500}).map(1000), -1500);
  EXPECT_EQ(AlignmentMapping({0.5, 0}).map(3), 2);    // 1.5 rounds away from zero
  EXPECT_EQ(AlignmentMapping({0.5, 0}).map(-3), -2);  // -1.5 too
  // Below zero is written as zero rather than as a stamp no reader accepts.
  EXPECT_TRUE(document.exportSrt({1.0, -1500}).contains("00:00:00,000 --> 00:00:01,000"));
}

// An independent SRT reader (Debian's python3-srt, hence the system python) reads the re-timed copy
// as the mapping says.
TEST(SrtDocument, AnotherSrtReaderReadsTheExportBack) {
  auto cues = alignTestDialogue(30);
  cues[3].text = "Two lines\nof text";
  const SrtDocument document = SrtDocument::parse(alignTestSrt(cues));
  // A fractional mapping brings rounding into the check: the first start becomes 1000 × 1.001 −
  // 900.4 = 100.6, written as 101 ms. It is also the earliest time, so nothing reaches the
  // export's clamp, where the file and map() would differ.
  const AlignmentMapping mapping{1.001, -900.4};
  const QString exported = document.exportSrt(mapping);
  // Reads SRT from standard input and prints one JSON row per cue: index, start and end in ms,
  // text. Dividing two timedeltas gives a float, hence the rounding.
  const QString script = QStringLiteral(
      "import json, srt, sys, datetime\n"
      "ms = lambda d: round(d / datetime.timedelta(milliseconds=1))\n"
      "subs = list(srt.parse(sys.stdin.read()))\n"
      "print(json.dumps([[s.index, ms(s.start), ms(s.end), s.content] for s in subs]))\n");
  QByteArray out;
  ASSERT_EQ(test::runProgram("/usr/bin/python3", {"-c", script}, &out, exported.toUtf8()), 0)
      << out.constData();
  const QJsonArray read = QJsonDocument::fromJson(out).array();
  ASSERT_EQ(read.size(), 30) << out.constData();
  for (int i = 0; i < 30; ++i) {
    const QJsonArray row = read[i].toArray();
    EXPECT_EQ(row[0].toInt(), i + 1);
    EXPECT_EQ(row[1].toInteger(), mapping.map(cues[i].start));
    EXPECT_EQ(row[2].toInteger(), mapping.map(cues[i].end));
    EXPECT_EQ(row[3].toString(), cues[i].text);
  }
}

TEST(AlignReference, FitsChecksAndJudgesTheMapping) {
  struct Case {
    const char* name;
    std::vector<AlignTestCue> source;
    std::vector<AlignTestCue> reference;
    qint64 duration;
    QString failure;
    double scale = 1.0;
    double offset = 0.0;
    bool usable = false;
    double errorP95 = 0;
    int heldOut = -1;  // -1: not checked
    double coverage = -1;
    int invalidCues = 0;
  };
  const auto dialogue = alignTestDialogue(40);
  // The subtitle runs 2500 ms behind the reference, so the mapping that corrects it has an offset
  // of −2500.
  const auto late = alignTestShifted(dialogue, 2500);

  // Lines that must never become anchors: a short greeting, a name, a line said twice.
  auto withNoise = [](std::vector<AlignTestCue> cues) {
    // Appended after the last cue so that starts stay in order for the parser. "hibob" and "alice"
    // have 5 characters, one short of the minimum, and the last two lines share the key
    // "seeyoutomorrow".
    const qint64 end = cues.back().end;
    cues.push_back({end + 1000, end + 1500, "Hi Bob!"});
    cues.push_back({end + 2000, end + 2500, "<b>Alice</b>"});
    cues.push_back({end + 3000, end + 3500, "See you tomorrow."});
    cues.push_back({end + 4000, end + 4500, "See you TOMORROW"});
    return cues;
  };
  // The subtitle's own lines that the reference does not have.
  auto interleaved = [](const std::vector<AlignTestCue>& matched, int extraPerLine) {
    std::vector<AlignTestCue> cues;
    int unmatched = 0;
    for (const auto& cue : matched) {
      cues.push_back(cue);
      for (int k = 0; k < extraPerLine; ++k) {
        // The extras fit in the 2 s gap between lines: with four of them the last ends 1200 ms
        // after the matched cue. Coverage becomes 1 / (1 + extraPerLine), so 0.25 with three and
        // 0.2 with four.
        const qint64 at = cue.end + 100 + k * 300;
        cues.push_back({at, at + 200, QStringLiteral("Only in this file %1").arg(unmatched++)});
      }
    }
    return cues;
  };
  // Matched lines over the first half of the subtitle only.
  auto firstHalf = alignTestDialogue(40);
  // These 40 lines, numbered from 1000, start at 161 s and have no match. The anchors then spread
  // over 156 s of a 318 s subtitle, about 0.49, below the 0.7 required, while the coverage of 0.5
  // would pass.
  for (auto& cue : alignTestShifted(alignTestDialogue(40, 1000), 160000)) firstHalf.push_back(cue);
  // Two fitting anchors swapped in the reference: their reference times run backwards.
  auto swapped = dialogue;
  // Samples 1 and 2 are used for fitting, as validation takes 0, 3, 6 and so on. The held-out
  // error therefore stays 0 and the order check alone makes the result unusable.
  std::swap(swapped[1].text, swapped[2].text);
  // Another frame rate: the subtitle runs at 25/23.976 of the video's pace.
  const double pace = 25.0 / 23.976;
  // 200 anchors exceed the cap of 180 samples, so this case also exercises the spreading of sample
  // indices.
  const auto dialogue200 = alignTestDialogue(200);
  const auto slow =
      alignTestMapped(dialogue200, [pace](qint64 t) { return std::llround(t * pace); });

  // Of 40 anchors, samples 0, 3 up to 39 are held out, which makes 14; of 12 anchors, 4. The four
  // noise lines match nothing, hence 12 / 16. Against a duration of 150000 ms the mapped ends
  // 151000, 155000 and 159000 are too late, which gives 3 invalid cues.
  const Case cases[] = {
      {"a +2500 ms copy", late, dialogue, 600000, {}, 1.0, -2500, true, 0, 14, 1.0},
      {"the same without a duration", late, dialogue, 0, {}, 1.0, -2500, false, 0, 14, 1.0},
      {"an earlier copy",
       alignTestShifted(dialogue, -900),
       dialogue,
       600000,
       {},
       1.0,
       900,
       true,
       0},
      {"11 anchors", alignTestShifted(alignTestDialogue(11), 2500), alignTestDialogue(11), 600000,
       "insufficient_evidence"},
      {"12 anchors",
       alignTestShifted(alignTestDialogue(12), 2500),
       alignTestDialogue(12),
       600000,
       {},
       1.0,
       -2500,
       true,
       0,
       4,
       1.0},
      {"12 anchors among short and repeated lines",
       withNoise(alignTestShifted(alignTestDialogue(12), 2500)),
       withNoise(alignTestDialogue(12)),
       600000,
       {},
       1.0,
       -2500,
       true,
       0,
       4,
       12.0 / 16},
      {"11 anchors among short and repeated lines",
       withNoise(alignTestShifted(alignTestDialogue(11), 2500)), withNoise(alignTestDialogue(11)),
       600000, "insufficient_evidence"},
      {"under a quarter of the cues matched",
       interleaved(late, 4),
       dialogue,
       600000,
       {},
       1.0,
       -2500,
       false,
       0,
       14,
       0.2},
      {"exactly a quarter matched",
       interleaved(late, 3),
       dialogue,
       600000,
       {},
       1.0,
       -2500,
       true,
       0,
       14,
       0.25},
      {"anchors over half the span",
       alignTestShifted(firstHalf, 2500),
       dialogue,
       600000,
       {},
       1.0,
       -2500,
       false,
       0,
       14,
       0.5},
      {"reference times running backwards", late, swapped, 600000, {}, 1.0, -2500, false, 0},
      {"the last cues end past the duration",
       late,
       dialogue,
       150000,
       {},
       1.0,
       -2500,
       false,
       0,
       14,
       1.0,
       3},
      {"another frame rate", slow, dialogue200, 900000, {}, 23.976 / 25.0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AlignmentResult> result;
    const QString failure = alignFailure([&] {
      result = alignReference(alignTestSrt(c.source), alignTestSrt(c.reference), c.duration);
    });
    ASSERT_EQ(failure, c.failure);
    // A refused case has no result to look at; the checks below are for accepted ones.
    if (!c.failure.isEmpty()) continue;
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->mapping.scale, c.scale, 1e-4);
    // A plain shift is a median of whole milliseconds and must match exactly. The scaled fit works
    // on times already rounded to 1 ms, so its offset may be up to 3 ms away.
    EXPECT_NEAR(result->mapping.offset, c.offset, c.scale == 1.0 ? 0.0 : 3.0);
    EXPECT_EQ(result->usable, c.usable);
    // An upper bound, not an exact value: the frame-rate case may be 1 ms off, the others not at
    // all.
    EXPECT_LE(result->errorP95, c.errorP95);
    if (c.heldOut >= 0) {
      EXPECT_EQ(result->heldOut.size(), c.heldOut);
    }
    if (c.coverage >= 0) {
      EXPECT_DOUBLE_EQ(result->coverage, c.coverage);
    }
    EXPECT_EQ(result->invalidCues, c.invalidCues);
    // Cues without a match stay in the document, so unmatched lines are kept for the export.
    EXPECT_EQ(result->document.cues().size(), qsizetype(c.source.size()));
    EXPECT_TRUE(std::is_sorted(result->heldOut.begin(), result->heldOut.end(),
                               [](const auto& a, const auto& b) { return a.source < b.source; }));
  }
}

TEST(AlignReference, ParseFailuresOfEitherFilePassOn) {
  const QString good = alignTestSrt(alignTestDialogue(20));
  EXPECT_EQ(alignFailure([&] { alignReference("", good, 1000); }), "empty");
  // Three lines and a valid number get this text as far as the timing line, which is what fails.
  EXPECT_EQ(alignFailure([&] { alignReference(good, "1\nbad\nx\n", 1000); }), "invalid_srt");
}
