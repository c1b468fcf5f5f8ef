/*
 * Tests the probe and capability parsers and the error mappings on small inline inputs, without
 * loading the media library. JSON literals go through fromJson(), and the assertions read the
 * fields and the derived answers, such as the primary streams. Tables hold the variants, so a new
 * rule usually means a new row. Malformed input must throw, while absent optional keys must fall
 * back to defaults.
 */
#include <gtest/gtest.h>

#include <functional>

#include "packages/media_binding/media_errors.h"
#include "packages/media_binding/media_probe.h"

using namespace cdl;

namespace {

MediaProbe parsedProbe(const char* json) { return MediaProbe::fromJson(Json::parse(json)); }

}  // namespace

TEST(MediaProbe, PrimaryStreamsHdrAndDurationFollowTheRules) {
  struct Case {
    const char* name;
    const char* json;
    // The index of the expected stream, empty when none may be chosen.
    std::optional<int> primaryVideo;
    std::optional<int> primaryAudio;
    // A duration of 5 counts as known; 0, null and a missing key all count as unknown.
    bool hasDuration;
  };
  const std::vector<Case> cases{
      {"no streams key", R"({"container":"x"})", {}, {}, false},
      {"only a cover picture",
       R"({"duration_us":5,"streams":[{"index":0,"type":"video","codec":"mjpeg","decodable":true,"attached_pic":true}]})",
       {}, {}, true},
      {"second video is the default",
       R"({"streams":[{"index":0,"type":"video","codec":"h264","decodable":true},{"index":1,"type":"video","codec":"h264","decodable":true,"default":true}]})",
       1, {}, false},
      {"only the second video decodes",
       R"({"streams":[{"index":0,"type":"video","codec":"x","decodable":false},{"index":1,"type":"video","codec":"h264","decodable":true}]})",
       1, {}, false},
      {"first audio even undecodable",
       R"({"duration_us":0,"streams":[{"index":0,"type":"audio","codec":"x"},{"index":1,"type":"audio","codec":"aac","decodable":true}]})",
       {}, 0, false},
      {"default audio wins",
       R"({"duration_us":null,"streams":[{"index":0,"type":"audio","codec":"aac"},{"index":1,"type":"audio","codec":"aac","default":true}]})",
       {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaProbe p = parsedProbe(c.json);
    const auto video = p.primaryVideo();
    const auto audio = p.primaryAudio();
    // Reduces the stream to its index, so that "no stream" compares equal to the empty optional of
    // the table.
    EXPECT_EQ(video ? std::optional(video->index) : std::nullopt, c.primaryVideo);
    EXPECT_EQ(audio ? std::optional(audio->index) : std::nullopt, c.primaryAudio);
    EXPECT_EQ(p.duration().has_value(), c.hasDuration);
  }
  // An empty object parses to a probe without streams, and looking up an index there yields
  // nothing instead of failing.
  EXPECT_FALSE(parsedProbe(R"({})").stream(0));

  struct Hdr {
    const char* transfer;
    bool hdr;
  };
  for (const Hdr& h : {Hdr{nullptr, false}, Hdr{"bt709", false}, Hdr{"arib-std-b67", true},
                       Hdr{"smpte2084", true}}) {
    Json s = {{"index", 0}, {"type", "video"}, {"codec", "hevc"}};
    // The null row leaves the key out, so the default "unknown" is what isHdr() sees.
    if (h.transfer) s["color_transfer"] = h.transfer;
    EXPECT_EQ(MediaStreamInfo::fromJson(s).isHdr(), h.hdr) << (h.transfer ? h.transfer : "none");
  }
}

TEST(MediaProbe, KeepsSixtyFourBitFieldsExactAndRefusesWrongTypes) {
  const MediaProbe p = parsedProbe(
      R"({"duration_us":9007199254740993,"bit_rate":9223372036854775807,"streams":[
         {"index":0,"type":"video","codec":"h264","fps_num":9007199254740993,"fps_den":1,
          "duration_us":1,"pixel_format":"yuv420p","dv_enhancement_layer":true,"extra":[1]}]})");
  EXPECT_EQ(p.durationUs, 9007199254740993LL);  // 2^53 + 1: a double would round it
  // The largest value the signed field can hold still passes; the last entry of the list below,
  // 2^64 - 1, must not.
  EXPECT_EQ(p.bitRate, INT64_MAX);
  EXPECT_EQ(p.streams[0].fpsNum, 9007199254740993LL);
  EXPECT_EQ(p.streams[0].colorTransfer, "unknown");

  // Each entry breaks one rule. The pixel_format row shows that a key is type-checked even though
  // MediaStreamInfo has no field for it, while the stream above carries an unknown "extra" key and
  // still parses.
  for (const char* bad : {
           R"({"duration_us":1.5})",
           R"({"duration_us":"1"})",
           R"({"streams":{}})",
           R"({"streams":[{"type":"video","codec":"h264"}]})",
           R"({"streams":[{"index":0,"codec":"h264"}]})",
           R"({"streams":[{"index":0,"type":"video","codec":"h264","decodable":1}]})",
           R"({"streams":[{"index":0,"type":"video","codec":"h264","pixel_format":3}]})",
           R"({"bit_rate":18446744073709551615})",
       }) {
    EXPECT_ANY_THROW(parsedProbe(bad)) << bad;
  }
}

TEST(MediaCapabilities, AvailabilityToneMappingAndHardware) {
  // The object has no "available" key and no muxers: parsing it is what sets available, and
  // missing lists are accepted.
  const MediaCapabilities parsed = MediaCapabilities::fromJson(Json::parse(
      R"({"abi":1,"ffmpeg":"6.1","encoders":["libx264","h264_mediacodec","libx264"],
          "filters":["zscale","tonemap"],"decoders":["h264"]})"));
  EXPECT_TRUE(parsed.available);
  // The repeated libx264 is dropped and the order of first appearance is kept.
  EXPECT_EQ(parsed.encoders, QStringList({"libx264", "h264_mediacodec"}));
  // The two filters listed here are not enough on their own for tone mapping.
  EXPECT_FALSE(parsed.hdrToneMapping());
  EXPECT_EQ(parsed.hardwareVideoEncoder(), QString("h264_mediacodec"));
  EXPECT_FALSE(MediaCapabilities::empty().available);
  // A plain string is refused, not read as a list of one.
  EXPECT_THROW(MediaCapabilities::fromJson(Json::parse(R"({"encoders":"aac"})")),
               std::exception);
}

TEST(MediaErrors, NamesRetryFlagsAndNativeCodes) {
  EXPECT_EQ(mediaErrorName(MediaErrorCode::presetIncompatible), "presetIncompatible");
  EXPECT_EQ(mediaErrorFromName("interrupted"), MediaErrorCode::interrupted);
  // Names are matched with their case, so a capital letter makes the lookup come back empty.
  EXPECT_FALSE(mediaErrorFromName("Interrupted"));
  EXPECT_TRUE(mediaErrorRetryable(MediaErrorCode::inputUnavailable));
  EXPECT_FALSE(mediaErrorRetryable(MediaErrorCode::accessDenied));
  // The last four rows pin the fallback: 0, 7, 11 and -3 have no meaning of their own and become
  // nativeFailure.
  const std::vector<std::pair<int, MediaErrorCode>> native{
      {1, MediaErrorCode::invalidArgument}, {5, MediaErrorCode::presetIncompatible},
      {6, MediaErrorCode::noSpace},         {8, MediaErrorCode::timeout},
      {9, MediaErrorCode::cancelled},       {10, MediaErrorCode::accessDenied},
      {0, MediaErrorCode::nativeFailure},   {7, MediaErrorCode::nativeFailure},
      {11, MediaErrorCode::nativeFailure},  {-3, MediaErrorCode::nativeFailure}};
  for (const auto& [code, expected] : native) EXPECT_EQ(mediaErrorFromNative(code), expected) << code;
}
