// Raw recognition windows into one clean segment list, its checks, and the transcript document.
#include "capabilities/speech/transcript.h"

#include <gtest/gtest.h>

#include "core/util/format_error.h"

namespace cdl {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in cdl beside the type
// and not in the unnamed namespace below. With it, a failed list comparison shows times and text
// instead of raw bytes.
inline void PrintTo(const TranscriptSegment& s, std::ostream* os) {
  *os << "(" << s.startMs << ", " << s.endMs << ", \"" << s.text.toStdString() << "\")";
}

namespace {

using TranscriptSegments = std::vector<TranscriptSegment>;

// One run of the whole path: the raw JSON is parsed, merged and moved to media time. The range
// start is added to every expected time, so a case with a start of 0 shows audio times unchanged.
struct TranscriptMergeCase {
  const char* name;
  // Borrowed, not owned: a string built at run time must outlive the table.
  const char* raw;  // a backend's answer
  int64_t rangeStartMs;
  int64_t rangeEndMs;
  TranscriptSegments expected;  // merged, in media time
};

// Covers mergeWindows and toMediaTime together, because the dropping and cutting of segments is
// split between them: window limits, filters and the audio's end belong to the first, the range
// end to the second.
TEST(TranscriptMerge, WindowsBecomeOneSegmentListInMediaTime) {
  const QString longText(600, QLatin1Char('a'));
  // 499 letters, then an emoji of two UTF-16 code units at indexes 499 and 500, then "b": 502
  // units in all. A plain cut at 500 would keep half of the emoji, so 499 units are expected.
  const QString pairAtTheCut = QString(499, QLatin1Char('a')) + QString::fromUtf8("😀") + "b";
  // Kept in a named variable because the last case holds only its c_str() pointer until the loop
  // is done.
  const std::string longRaw =
      R"({"windows":[{"offset_ms":0,"duration_ms":30000,"segments":[{"start_ms":0,"end_ms":900,"text":")" +
      longText.toStdString() + R"("},{"start_ms":1000,"end_ms":1900,"text":")" +
      pairAtTheCut.toStdString() + R"("}]}]})";
  // In the first case the windows arrive in reverse order. Once sorted, the window at 0 has the
  // limit 30000 and loses its segment starting there. The sentence at 27500..29800 then meets its
  // repeat at 28100..30500 and grows to 27500..30500, which the range start of 60000 moves to
  // 87500..90500. In the second case "Fourth." (2500..5500) comes after "Third.", already moved to
  // 5000..6000, and so ends up as the empty span 6000..6000.
  const TranscriptMergeCase cases[] = {
      {"the same sentence heard at the end of one window and the start of the next comes out once",
       R"({"window_ms":30000,"overlap_ms":2000,"windows":[
          {"offset_ms":28000,"duration_ms":30000,"segments":[
            {"start_ms":28100,"end_ms":30500,"text":" We  should\nleave now. "},
            {"start_ms":31000,"end_ms":33000,"text":"Next line."}]},
          {"offset_ms":0,"duration_ms":30000,"segments":[
            {"start_ms":27500,"end_ms":29800,"text":"We should leave now."},
            {"start_ms":30000,"end_ms":31000,"text":"Heard again by the next window."}]}]})",
       60000,
       200000,
       {{87500, 90500, "We should leave now."}, {91000, 93000, "Next line."}}},
      {"different words overlapping: the earlier is cut, a later one starting first is moved",
       R"({"windows":[{"offset_ms":0,"duration_ms":30000,"segments":[
          {"start_ms":1000,"end_ms":4000,"text":"First."},
          {"start_ms":3000,"end_ms":5000,"text":"Second."},
          {"start_ms":2000,"end_ms":6000,"text":"Third."},
          {"start_ms":2500,"end_ms":5500,"text":"Fourth."}]}]})",
       0,
       10000,
       {{1000, 3000, "First."},
        {3000, 5000, "Second."},
        {5000, 6000, "Third."},
        {6000, 6000, "Fourth."}}},
      {"remarks, music signs, silence, blanks, negative and reversed times are dropped",
       R"({"windows":[{"offset_ms":-5000,"duration_ms":30000,"segments":[
          {"start_ms":-100,"end_ms":500,"text":"Before the audio."},
          {"start_ms":0,"end_ms":500,"text":"[Music]"},
          {"start_ms":600,"end_ms":900,"text":" (laughs) "},
          {"start_ms":1000,"end_ms":1500,"text":"♪♪"},
          {"start_ms":1600,"end_ms":1700,"text":"【掌声】"},
          {"start_ms":1800,"end_ms":1900,"text":"（笑）"},
          {"start_ms":2000,"end_ms":2100,"text":"*applause*"},
          {"start_ms":2200,"end_ms":2300,"text":"Quiet words.","no_speech_prob":0.81},
          {"start_ms":2400,"end_ms":2500,"text":"Soft words.","no_speech_prob":0.8},
          {"start_ms":2600,"end_ms":2700,"text":"♪ la la ♪"},
          {"start_ms":2800,"end_ms":2900,"text":" \t "},
          {"start_ms":3000,"end_ms":2999,"text":"Reversed."},
          {"start_ms":3100,"end_ms":3200,"text":"[Music] and words"}]}]})",
       0,
       10000,
       {{2400, 2500, "Soft words."}, {2600, 2700, "♪ la la ♪"}, {3100, 3200, "[Music] and words"}}},
      {"a segment at its window's limit belongs to the next window; the last window has no limit",
       R"({"window_ms":10000,"windows":[
          {"offset_ms":8000,"duration_ms":10000,"segments":[
            {"start_ms":7000,"end_ms":7500,"text":"Before this window."},
            {"start_ms":10000,"end_ms":11000,"text":"At the limit."},
            {"start_ms":18000,"end_ms":19000,"text":"Past the last window's length."}]},
          {"offset_ms":0,"duration_ms":10000,"segments":[
            {"start_ms":9000,"end_ms":9500,"text":"Inside."},
            {"start_ms":10000,"end_ms":10500,"text":"At the first limit."}]}]})",
       0,
       60000,
       {{9000, 9500, "Inside."},
        {10000, 11000, "At the limit."},
        {18000, 19000, "Past the last window's length."}}},
      {"the audio's end drops later starts and cuts ends; the range end drops and cuts again",
       R"({"audio_ms":20000,"windows":[{"offset_ms":0,"duration_ms":20000,"segments":[
          {"start_ms":14000,"end_ms":14500,"text":"Inside."},
          {"start_ms":15000,"end_ms":17000,"text":"Cut by the range."},
          {"start_ms":18000,"end_ms":21000,"text":"Beyond the range."},
          {"start_ms":20000,"end_ms":20100,"text":"After the audio."}]}]})",
       1000,
       17000,
       {{15000, 15500, "Inside."}, {16000, 17000, "Cut by the range."}}},
      {"texts are cut to 500 code units, never inside a surrogate pair",
       longRaw.c_str(),
       0,
       5000,
       {{0, 900, longText.left(500)}, {1000, 1900, pairAtTheCut.left(499)}}},
  };
  // In the case with audio_ms 20000 and the range 1000..17000, the segment at 20000 falls to the
  // audio's end. The one at 18000 survives the merge, but becomes 19000 in media time and falls to
  // the range end. The one at 15000..17000 becomes 16000..18000 and is cut to 17000.
  for (const TranscriptMergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RawTranscript raw = RawTranscript::fromJson(nlohmann::json::parse(c.raw));
    const TranscriptSegments media = toMediaTime(mergeWindows(raw), c.rangeStartMs, c.rangeEndMs);
    EXPECT_EQ(media, c.expected);
    // Ties the two halves together: what the merge produces, zero-length segments included, must
    // satisfy the checks for the same range.
    EXPECT_NO_THROW(validateSegments(media, c.rangeStartMs, c.rangeEndMs));
  }
}

// Chunk transcripts share 4000 ms at each seam: what both heard comes out once, in any order.
TEST(TranscriptMerge, ChunkTranscriptsMergeAtTheirSeams) {
  // The list is deliberately out of order, so the sort in rawTranscriptOfSegments is needed: it
  // puts 299500 directly before 299600, where the repeat is joined into 299500..301300. The remark
  // at 300000 lies inside that span and must vanish without cutting it.
  const TranscriptSegments chunks = {{299600, 301300, "Across the seam."},
                                     {302000, 303000, "After the seam."},
                                     {1000, 3000, "Hello there."},
                                     {299500, 301200, "Across the seam."},
                                     {300000, 300400, "[Music]"}};
  const RawTranscript raw = rawTranscriptOfSegments("de", 304001, chunks);
  EXPECT_EQ(raw.language, "de");
  // The range is as long as the audio, 904001 - 600000 = 304001, so the move to media time drops
  // and cuts nothing here.
  const TranscriptSegments media = toMediaTime(mergeWindows(raw), 600000, 904001);
  EXPECT_EQ(media, (TranscriptSegments{{601000, 603000, "Hello there."},
                                       {899500, 901300, "Across the seam."},
                                       {902000, 903000, "After the seam."}}));
  EXPECT_NO_THROW(validateSegments(media, 600000, 904001));
}

// The range is 1000..5000 in all cases. Both of its ends are allowed values: a start at 1000 and
// an end at 5000 pass.
TEST(TranscriptMerge, ValidationNamesTheFirstRuleBroken) {
  struct Case {
    TranscriptSegments segments;
    const char* rule;  // "" when valid
  };
  // Some cases break two rules to pin down the order of the checks: {500, 600} after a start of
  // 3000 is both out of order and before the range, and order must win. In the first case a
  // zero-length segment and a repeated start are both accepted.
  const Case cases[] = {
      {{{1000, 1000, "A zero-length segment."}, {1000, 2000, "Same start."}}, ""},
      {{{1000, 2000, "ok"}, {-1, 0, "negative"}}, "segment_range"},
      {{{1500, 1400, "reversed"}}, "segment_range"},
      {{{3000, 4000, "later"}, {2000, 2500, "earlier"}}, "segment_order"},
      {{{3000, 4000, "later"}, {500, 600, "before the range too"}}, "segment_order"},
      {{{500, 1500, "before"}}, "segment_before_range"},
      {{{4000, 5001, "after"}}, "segment_after_range"},
      {{{4000, 5000, " \n "}}, "segment_empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    try {
      validateSegments(c.segments, 1000, 5000);
      // Reached only when nothing was thrown, so any case that names a rule fails here.
      EXPECT_STREQ(c.rule, "");
    } catch (const FormatError& e) {
      // Also catches a valid case that throws, since its expected rule is "".
      EXPECT_EQ(e.message(), c.rule);
    }
  }
}

// The exact text is compared, so a change of key order, a renamed key or a new key fails here.
// Stored documents depend on that form.
TEST(TranscriptDocument, WritesItsKeysInOrderAndReadsThemBack) {
  Transcript t;
  t.resourceRef = "local-1:films/Été.mkv";
  t.audioTrackRef = "a:1";
  t.rangeStartMs = 83400;
  t.rangeEndMs = 145900;
  t.language = "fr";
  t.backend = "embedded";
  t.modelId = "whisper-base-multilingual";
  t.modelRevision = "r1";
  t.engineVersion = "whisper 1.7";
  t.parameters = OrderedJson::parse(R"({"window_ms":30000,"overlap_ms":1000})");
  // A zero-length segment and quotes inside the text, which must come out escaped and be read back
  // unchanged.
  t.segments = {{84000, 85000, "Bonjour."}, {86000, 86000, "\"Oui\""}};
  const QString text = dumpJson(t.toJson());
  EXPECT_EQ(
      text.toStdString(),
      R"({"schema_version":1,"resource_ref":"local-1:films/Été.mkv","audio_track_ref":"a:1",)"
      R"("range_start_ms":83400,"range_end_ms":145900,"whole_media":false,"timebase":"media_ms",)"
      R"("language":"fr","backend":"embedded","model_id":"whisper-base-multilingual",)"
      R"("model_revision":"r1","engine_version":"whisper 1.7","timestamp_level":"segment",)"
      R"("parameters":{"window_ms":30000,"overlap_ms":1000},"segments":[)"
      R"({"start_ms":84000,"end_ms":85000,"text":"Bonjour."},)"
      R"({"start_ms":86000,"end_ms":86000,"text":"\"Oui\""}]})");
  const Transcript back = Transcript::fromJson(OrderedJson::parse(text.toStdString()));
  // Transcript has no equality operator, so the round trip is compared through its written form.
  EXPECT_EQ(dumpJson(back.toJson()), text);

  // Only the required keys, plus three that the reader must pass over: a foreign "timebase", a
  // "schema_version" of the wrong type and an unknown key. Parsing as plain json also exercises
  // the conversion to OrderedJson.
  const Transcript least = Transcript::fromJson(nlohmann::json::parse(
      R"({"resource_ref":"s:i","audio_track_ref":"a:0","range_start_ms":0,"range_end_ms":10,
          "language":"auto","backend":"http","model_id":"m","segments":[],"timebase":"audio_ms",
          "schema_version":"other","extra":[1]})"));
  // The defaults of the absent optional keys.
  EXPECT_FALSE(least.wholeMedia);
  EXPECT_EQ(least.modelRevision, "");
  EXPECT_EQ(least.engineVersion, "");
  EXPECT_EQ(least.timestampLevel, "segment");
  EXPECT_EQ(least.parameters, OrderedJson::object());
  EXPECT_TRUE(least.segments.empty());
}

TEST(TranscriptDocument, AValueOfTheWrongShapeFailsTheRead) {
  const nlohmann::json good = nlohmann::json::parse(
      R"({"resource_ref":"s:i","audio_track_ref":"a:0","range_start_ms":0,"range_end_ms":10,
          "whole_media":true,"language":"en","backend":"http","model_id":"m",
          "model_revision":"","engine_version":"","timestamp_level":"segment","parameters":{},
          "segments":[{"start_ms":0,"end_ms":5,"text":"x"}]})");
  // Stops the test if the base document itself fails; otherwise every throw expected below could
  // come from the base and prove nothing.
  ASSERT_NO_THROW(Transcript::fromJson(good));
  // The required keys. The optional ones, such as "whole_media" and "parameters", are left out
  // because their absence is accepted.
  const char* removed[] = {"resource_ref", "audio_track_ref", "range_start_ms", "range_end_ms",
                           "language",     "backend",         "model_id",       "segments"};
  for (const char* key : removed) {
    nlohmann::json doc = good;
    doc.erase(key);
    EXPECT_THROW(Transcript::fromJson(doc), std::invalid_argument) << "without " << key;
  }
  // JSON pointers into the good document, with the replacement as JSON text. Optional keys appear
  // here too, since being optional does not excuse a wrong type. The last entry is an integer, but
  // too large for int64_t.
  const std::pair<const char*, const char*> wrong[] = {
      {"/range_start_ms", "1.5"},
      {"/range_end_ms", "\"10\""},
      {"/whole_media", "1"},
      {"/language", "null"},
      {"/model_revision", "3"},
      {"/engine_version", "[]"},
      {"/timestamp_level", "false"},
      {"/parameters", "[]"},
      {"/segments", "{}"},
      {"/segments/0", "[0,5,\"x\"]"},
      {"/segments/0/start_ms", "\"0\""},
      {"/segments/0/end_ms", "null"},
      {"/segments/0/text", "7"},
      {"/range_start_ms", "18446744073709551615"},
  };
  for (const auto& [pointer, value] : wrong) {
    // A fresh copy each time, so that a throw can only come from the one value replaced.
    nlohmann::json doc = good;
    doc[nlohmann::json::json_pointer(pointer)] = nlohmann::json::parse(value);
    EXPECT_THROW(Transcript::fromJson(doc), std::invalid_argument) << pointer << " = " << value;
  }
  EXPECT_THROW(Transcript::fromJson(nlohmann::json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace cdl
