/*
 * Checks the media planner without the native library, by feeding it hand-written probes and
 * capability lists. Small builders make the inputs, and a table of cases runs each preset against
 * them, expecting either a set of options or an error code with its reason. Two further tests
 * cover open-ended ranges, notes and binding to files, and then which presets are offered for
 * given capabilities and media. Times are microseconds throughout, so 60000000 is one minute.
 */
#include <gtest/gtest.h>

#include <functional>

#include "packages/media_binding/media_presets.h"

using namespace cdl;
using std::chrono::microseconds;
using std::chrono::seconds;

namespace {

// The baseline has neither libx264 nor any filter, so a case must ask for them. Extra encoders and
// filters add to the baseline, while a given bitstream filter list replaces the default
// dovi_split.
MediaCapabilities plannerCapabilities(QStringList extraEncoders = {}, QStringList extraFilters = {},
                                      QStringList bitstreamFilters = {"dovi_split"}) {
  MediaCapabilities c;
  c.available = true;
  c.encoders = QStringList{"aac", "mpeg4", "pcm_s16le", "mjpeg", "libwebp", "libwebp_anim",
                           "subrip"} + extraEncoders;
  c.muxers = {"mp4", "matroska", "wav", "srt", "chromaprint", "ass", "webvtt", "sup", "vob",
              "ipod", "mp3", "flac"};
  c.filters = extraFilters;
  c.bitstreamFilters = bitstreamFilters;
  return c;
}

// Debian's FFmpeg as the library reports it: no dovi_split, no hardware encoders.
MediaCapabilities debianCapabilities() {
  // The last empty list is passed on purpose: leaving it out would bring the default dovi_split
  // back.
  MediaCapabilities c = plannerCapabilities({"libx264"}, {"zscale", "tonemap", "format"}, {});
  return c;
}

// Json::parse throws on malformed text, so a typing error in a probe fails the test instead of
// giving an empty probe.
MediaProbe probeOf(const char* json) { return MediaProbe::fromJson(Json::parse(json)); }

// One minute long, with video at index 0 and audio at index 1. The cases rely on both:
// audio_stream is expected to be 1, and range ends are measured against 60 seconds.
const char* kFilm =
    R"({"container":"matroska","duration_us":60000000,"streams":[
      {"index":0,"type":"video","codec":"h264","decodable":true,"width":1920,"height":1080},
      {"index":1,"type":"audio","codec":"aac","decodable":true,"default":true}]})";
const char* kTwoHours =
    R"({"duration_us":7200000000,"streams":[{"index":0,"type":"audio","codec":"aac","decodable":true}]})";
const char* kFiveMinutes =
    R"({"duration_us":300000000,"streams":[{"index":0,"type":"audio","codec":"aac","decodable":true}]})";
// No duration_us at all, which is how the cases reach the planner's handling of an unknown length.
const char* kNoDuration =
    R"({"streams":[{"index":0,"type":"audio","codec":"aac","decodable":true}]})";
// Has a duration but no video, so a preset that needs both video and a duration is refused here
// for the lack of video.
const char* kAudioOnly =
    R"({"duration_us":60000000,"streams":[{"index":0,"type":"audio","codec":"flac","decodable":true}]})";

// The subtitle is stream 1 and carries no decodable flag. With font set, a ttf attachment follows
// as stream 2, which is what moves an ass subtitle from a plain ass file to a Matroska one in the
// cases below.
std::string subtitleProbe(const char* codec, bool font) {
  std::string s = R"({"duration_us":60000000,"streams":[{"index":0,"type":"video","codec":"h264","decodable":true},{"index":1,"type":"subtitle","codec":")";
  s += codec;
  s += R"("})";
  if (font) s += R"(,{"index":2,"type":"attachment","codec":"ttf"})";
  return s + "]}";
}

// The transfer is smpte2084 whatever the profile, so each of these probes is HDR. Passing 0 serves
// as the plain HDR case: it can be tone mapped, while profile 5 is refused with the same filters.
std::string dvProbe(int profile) {
  return R"({"duration_us":60000000,"streams":[{"index":0,"type":"video","codec":"hevc","decodable":true,"color_transfer":"smpte2084","dv_profile":)" +
         std::to_string(profile) + R"(},{"index":1,"type":"audio","codec":"aac","decodable":true}]})";
}

// One row of the table test. When code is set, only code and reason are compared, and options,
// extension and required are ignored.
struct PlanCase {
  const char* name;
  const char* preset;
  std::string probe;
  MediaCapabilities capabilities;
  PlanRequest request;
  // Either expected options (a subset that must match), or a failure.
  Json options;
  QString extension;
  // Compared as an optional, so nullopt expects a plan that names no required streams at all,
  // which differs from an empty list.
  std::optional<QStringList> required;
  std::optional<MediaErrorCode> code;
  QString reason;
};

// Nothing is checked here, so a case can pass an end before its start and leave the refusal to the
// planner.
PlanRequest range(int64_t startUs, int64_t endUs) {
  PlanRequest r;
  r.start = microseconds(startUs);
  r.end = microseconds(endUs);
  return r;
}

PlanRequest at(int64_t timeUs) {
  PlanRequest r;
  r.time = microseconds(timeUs);
  return r;
}

// The end stays unset, which lets the fingerprint cases show the end the planner picks by itself.
PlanRequest from(int64_t startUs) {
  PlanRequest r;
  r.start = microseconds(startUs);
  return r;
}

}  // namespace

TEST(MediaPlanner, PlansEveryPresetFamilyAndFailsWithItsReason) {
  // The same film gives mpeg4 at 3500000 with the base set and libx264 at 2500000 once that
  // encoder is present. The tone mapping set is used with Dolby Vision 5 to show that the filters
  // do not make that profile acceptable.
  const MediaCapabilities base = plannerCapabilities();
  const MediaCapabilities x264 = plannerCapabilities({"libx264"});
  const MediaCapabilities toneMapping = plannerCapabilities({}, {"zscale", "tonemap", "format"});
  // The numbers mark limits. For the 60-second film an end of 60.5 seconds passes and is kept
  // unclamped, while 62 seconds is out of range; a snapshot at exactly 60 seconds is already
  // outside. A fingerprint from 30 seconds runs 600 seconds and ends at 630000000, also when no
  // duration is known, but a five-minute input cuts it to 300000000.
  const std::vector<PlanCase> cases{
      {"mpeg4 without libx264", "video.mobile.720p", kFilm, base, {},
       {{"operation", "transcode"}, {"format", "mp4"}, {"video_codec", "mpeg4"},
        {"video_bitrate", 3500000}, {"audio_codec", "aac"}, {"audio_stream", 1},
        {"start_us", 0}, {"max_long", 1280}, {"max_short", 720}},
       "mp4", QStringList{"video", "audio"}},
      {"libx264 when present", "video.mobile.720p", kFilm, x264, {},
       {{"video_codec", "libx264"}, {"video_bitrate", 2500000}}, "mp4",
       QStringList{"video", "audio"}},
      {"end before start", "video.remux.mp4", kFilm, base, range(10000000, 5000000), {}, {}, {},
       MediaErrorCode::invalidArgument, "invalid_range"},
      {"end half a second past the end", "audio.speech.wav", kFilm, base, range(0, 60500000),
       {{"start_us", 0}, {"end_us", 60500000}, {"sample_rate", 16000}, {"channels", 1}}, "wav",
       QStringList{"audio"}},
      {"end two seconds past the end", "audio.speech.wav", kFilm, base, range(0, 62000000), {},
       {}, {}, MediaErrorCode::invalidArgument, "range_outside_media"},
      {"fingerprint of two hours", "audio.fingerprint", kTwoHours, base, from(30000000),
       {{"start_us", 30000000}, {"end_us", 630000000}, {"sample_rate", 11025}}, "chroma",
       std::nullopt},
      {"fingerprint of five minutes", "audio.fingerprint", kFiveMinutes, base, from(30000000),
       {{"end_us", 300000000}}, "chroma", std::nullopt},
      {"fingerprint without duration", "audio.fingerprint", kNoDuration, base, from(30000000),
       {{"end_us", 630000000}}, "chroma", std::nullopt},
      {"dvd subtitle", "subtitle.extract", subtitleProbe("dvd_subtitle", false), base, {},
       {{"format", "vob"}, {"subtitle_vobsub", 1}, {"subtitle_mode", "copy"}}, "zip",
       std::nullopt},
      {"mov_text to subrip", "subtitle.extract", subtitleProbe("mov_text", false), base, {},
       {{"operation", "transcode"}, {"subtitle_mode", "encode"}, {"subtitle_codec", "subrip"},
        {"format", "srt"}},
       "srt", QStringList{"subtitle"}},
      {"ass with a font", "subtitle.extract", subtitleProbe("ass", true), base, {},
       {{"format", "matroska"}, {"subtitle_attachments", 1}}, "mks", QStringList{"subtitle"}},
      {"ass without a font", "subtitle.extract", subtitleProbe("ass", false), base, {},
       {{"format", "ass"}}, "ass", QStringList{"subtitle"}},
      {"unknown subtitle codec", "subtitle.extract", subtitleProbe("eia_608", false), base, {},
       {}, {}, {}, MediaErrorCode::presetIncompatible, "subtitle_codec_not_supported:eia_608"},
      {"opus copy", "audio.extract.original",
       R"({"streams":[{"index":0,"type":"audio","codec":"opus"}]})", base, {},
       {{"format", "matroska"}, {"audio_mode", "copy"}}, "mka", QStringList{"audio"}},
      {"alac copy", "audio.extract.original",
       R"({"streams":[{"index":0,"type":"audio","codec":"alac"}]})", base, {}, {{"format", "ipod"}},
       "m4a", QStringList{"audio"}},
      {"dolby vision 8 remux", "video.remux.dv-compatible", dvProbe(8), base, {}, {}, {}, {},
       MediaErrorCode::presetIncompatible, "dv_profile_7_required"},
      {"dolby vision 7 remux", "video.remux.dv-compatible", dvProbe(7), base, {},
       {{"dv_compatible", 1}, {"video_mode", "copy"}, {"audio_mode", "copy"}}, "mp4",
       QStringList{"video", "audio"}},
      {"dolby vision 5 mobile", "video.mobile.720p", dvProbe(5), toneMapping, {}, {}, {}, {},
       MediaErrorCode::presetIncompatible, "hdr_not_supported"},
      {"dolby vision 5 snapshot", "image.preview", dvProbe(5), toneMapping, at(0), {}, {}, {},
       MediaErrorCode::presetIncompatible, "hdr_not_supported"},
      {"dolby vision 5 webp", "image.preview.webp", dvProbe(5), toneMapping, at(0), {}, {}, {},
       MediaErrorCode::presetIncompatible, "hdr_not_supported"},
      {"dolby vision 5 animated", "image.animated-preview", dvProbe(5), toneMapping, {}, {}, {},
       {}, MediaErrorCode::presetIncompatible, "hdr_not_supported"},
      {"hdr without tone mapping", "image.preview.webp", dvProbe(0), base, at(0), {}, {}, {},
       MediaErrorCode::presetIncompatible, "hdr_not_supported"},
      {"hdr with tone mapping", "image.preview.webp", dvProbe(0), toneMapping, at(1000),
       {{"image_codec", "libwebp"}, {"time_us", 1000}, {"timeout_ms", 60000}}, "webp",
       std::nullopt},
      {"snapshot without a time", "image.preview", kFilm, base, {}, {}, {}, {},
       MediaErrorCode::invalidArgument, "time"},
      {"snapshot at the end", "image.preview", kFilm, base, at(60000000), {}, {}, {},
       MediaErrorCode::invalidArgument, "time_outside_media"},
      {"remux of a foreign codec", "video.remux.mp4",
       R"({"streams":[{"index":0,"type":"video","codec":"mpeg2video","decodable":true}]})", base,
       {}, {}, {}, {}, MediaErrorCode::presetIncompatible, "video_not_mp4_compatible:mpeg2video"},
      {"remux of cover art and aac", "video.remux.mp4",
       R"({"streams":[{"index":0,"type":"video","codec":"mjpeg","attached_pic":true},{"index":1,"type":"audio","codec":"aac"}]})",
       base, {}, {{"audio_stream", 1}}, "mp4", QStringList{"audio"}},
      {"speech of a missing stream", "audio.speech.wav", kFilm, base,
       [] {
         PlanRequest r;
         // Stream 0 exists in the film but is its video, so a valid index of the wrong type must
         // be reported as a missing audio track.
         r.audioStream = 0;
         return r;
       }(),
       {}, {}, {}, MediaErrorCode::invalidArgument, "audio_track_not_found"},
      {"debian has no dovi_split", "video.remux.dv-compatible", dvProbe(7), debianCapabilities(),
       {}, {}, {}, {}, MediaErrorCode::presetIncompatible,
       "bitstream_filter_unavailable:dovi_split"},
      {"library missing", "audio.speech.wav", kFilm, MediaCapabilities::empty(), {}, {}, {}, {},
       MediaErrorCode::unavailable, "module_unavailable"},
  };
  for (const PlanCase& c : cases) {
    // Adds the case name to each failure message inside the loop; without it a failed comparison
    // would not tell which row it belongs to.
    SCOPED_TRACE(c.name);
    const std::optional<MediaPreset> preset = MediaPreset::byId(c.preset);
    // An unknown id ends the whole test here, since the dereference below needs a preset. Other
    // mismatches are recorded and the loop goes on.
    ASSERT_TRUE(preset);
    const MediaProbe probe = probeOf(c.probe.c_str());
    if (c.code) {
      try {
        MediaPlanner::plan(*preset, probe, c.capabilities, c.request);
        // Reached only when plan() returned although the case expects a failure.
        ADD_FAILURE() << "planned";
      } catch (const MediaException& e) {
        EXPECT_EQ(e.code(), *c.code);
        EXPECT_EQ(e.reason().value_or("<none>").toStdString(), c.reason.toStdString());
      }
      continue;
    }
    MediaPlan plan;
    try {
      plan = MediaPlanner::plan(*preset, probe, c.capabilities, c.request);
    } catch (const MediaException& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // Only the listed keys are compared, so a plan may hold further options unnoticed. An absent
    // key reads as null JSON and fails against the expected value instead of throwing.
    for (auto it = c.options.begin(); it != c.options.end(); ++it) {
      EXPECT_EQ(plan.options.value(it.key(), Json()), it.value()) << it.key();
    }
    EXPECT_EQ(plan.extension, c.extension);
    EXPECT_EQ(plan.requiredStreams, c.required);
  }
}

TEST(MediaPlanner, RangeObjectAndNotes) {
  const MediaProbe film = probeOf(kFilm);
  // An empty request means the whole input: the start is written as 0, and the end is left out
  // rather than filled with the film's 60 seconds.
  const MediaPlan whole =
      MediaPlanner::plan(*MediaPreset::byId("audio.speech.wav"), film, plannerCapabilities(), {});
  EXPECT_EQ(whole.options["start_us"], 0);
  EXPECT_FALSE(whole.options.contains("end_us"));
  const MediaPlan dv = MediaPlanner::plan(*MediaPreset::byId("video.remux.dv-compatible"),
                                          probeOf(dvProbe(7).c_str()), plannerCapabilities(), {});
  // Reasons also appear on a plan that succeeds, as notes on what the output loses. List equality
  // requires this to be the only one.
  EXPECT_EQ(dv.reasons, QStringList{"dv_enhancement_layer_discarded_hdr10_output"});
  // Binding returns a separate object with the two paths added, so one plan can be bound again for
  // other files.
  const Json bound = whole.bind("/in.mkv", "/out.wav.part");
  EXPECT_EQ(bound["input"], "/in.mkv");
  EXPECT_EQ(bound["output"], "/out.wav.part");
  EXPECT_FALSE(whole.options.contains("input"));  // the plan stays as it was
  // Any otherwise valid range is accepted without a duration.
  EXPECT_NO_THROW(MediaPlanner::plan(*MediaPreset::byId("audio.speech.wav"),
                                     probeOf(kNoDuration), plannerCapabilities(),
                                     range(5000000000, 9000000000)));
}

TEST(MediaPlanner, AvailabilityAndPresetLookup) {
  // Without a probe only the capabilities are judged. The baseline plus libx264 is enough for
  // every preset, even with no tone mapping filters.
  const auto all = MediaPlanner::availability(plannerCapabilities({"libx264"}), std::nullopt);
  ASSERT_EQ(all.size(), MediaPreset::all().size());
  for (const auto& entry : all) EXPECT_TRUE(entry.available) << entry.preset.presetId.toStdString();

  // With a probe the same capabilities are judged against the media, so each refusal below comes
  // from the input and not from the library.
  const auto audioOnly =
      MediaPlanner::availability(plannerCapabilities({"libx264"}), probeOf(kAudioOnly));
  QMap<QString, QString> reasons;
  for (const auto& entry : audioOnly)
    if (!entry.available) reasons[entry.preset.presetId] = entry.reason;
  // The maps must match exactly, so a preset that is not listed here has to be available for
  // audio-only input.
  const QMap<QString, QString> expected{{"video.mobile.720p", "no_decodable_video"},
                                        {"image.preview", "no_decodable_video"},
                                        {"image.preview.webp", "no_decodable_video"},
                                        {"image.animated-preview", "video_with_duration_required"},
                                        {"video.remux.dv-compatible", "dv_profile_7_required"},
                                        {"subtitle.extract", "subtitle_track_not_found"}};
  EXPECT_EQ(reasons, expected);

  for (const auto& entry : MediaPlanner::availability(MediaCapabilities::empty(), std::nullopt))
    EXPECT_EQ(entry.reason, "module_unavailable");
  const auto debian = MediaPlanner::availability(debianCapabilities(), std::nullopt);
  // The position is fixed, so reordering the presets breaks this check. The entry is refused for
  // the missing filter even though no media was given.
  EXPECT_EQ(debian[9].reason, "bitstream_filter_unavailable:dovi_split");

  // Lookup by id is case-sensitive.
  EXPECT_FALSE(MediaPreset::byId("Video.Mobile.720p"));
  EXPECT_TRUE(MediaPreset::byId("video.mobile.720p"));
  // A preset built by hand gets past byId, so plan() itself must refuse an id it does not know.
  EXPECT_THROW(MediaPlanner::plan(MediaPreset{"video.other", 1, MediaOperation::transcode, ""},
                                  probeOf(kFilm), plannerCapabilities(), {}),
               MediaException);
}
