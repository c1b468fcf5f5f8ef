/*
 * Tests the library's probe and capabilities calls against what ffprobe and the ffmpeg command
 * line say about the same media. SetUp builds the fixtures for the first test that runs; the later
 * ones find them through path() and read the probe's JSON through probed(). One test compares that
 * JSON with ffprobe's field by field, and others pin exact values, result codes, what happens to
 * the output pointer and how escapes in a request are read. The static directory and tab title are
 * shared by the whole suite, so a test body may read them but must not change them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cmath>
#include <nlohmann/json.hpp>

#include "media_test_support.h"

namespace cdl::media_test {
namespace {

using nlohmann::json;

// Fixtures made once for the suite by the ffmpeg command line.
class MediaProbe : public ::testing::Test {
 protected:
  // In SetUp, not SetUpTestSuite: a fixture that cannot be made fails the test instead of
  // leaving it reported as skipped.
  void SetUp() override {
    // GoogleTest makes a new fixture object for each test, but dir is static, so a non-null value
    // means an earlier test has already been through the builds.
    if (dir) return;
    dir = new QTemporaryDir(test::makeTempDir());
    const QString d = fixtureDir();
    // 10-bit BT.2020 video with no transfer named: the two HDR clips add their own -color_trc and
    // so differ in that alone, and hevc.mkv takes these arguments as they are.
    const QStringList hevc10{"-c:v",         "libx265",         "-preset",
                             "ultrafast",    "-pix_fmt",        "yuv420p10le",
                             "-x265-params", "log-level=error", "-color_primaries",
                             "bt2020",       "-colorspace",     "bt2020nc"};
    const QString source = "testsrc2=size=320x180:rate=25:duration=1";
    build("hdr10.mkv", QStringList{"-f", "lavfi", "-i", source} + hevc10 +
                           QStringList{"-color_trc", "smpte2084"});
    build("hlg.mkv", QStringList{"-f", "lavfi", "-i", source} + hevc10 +
                         QStringList{"-color_trc", "arib-std-b67"});
    // Comes before the rotated, offset and multi-track files because they are all made from this
    // clip.
    makeClip(d, "probe-base.mp4", "160x120", 2, false);
    // The tag and the probe count in opposite directions: the tests expect rotation 90 from this
    // file and 270 from the one tagged 90.
    build("r270.mp4", {"-i", d + "/probe-base.mp4", "-c", "copy", "-metadata:s:v", "rotate=270"});
    build("r90.mp4", {"-i", d + "/probe-base.mp4", "-c", "copy", "-metadata:s:v", "rotate=90"});
    // Gives the comparison with ffprobe a file whose timestamps do not begin at zero.
    build("offset.mkv", {"-i", d + "/probe-base.mp4", "-c", "copy", "-output_ts_offset", "1.4"});
    build("plain.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v",
                       "libx264", "-preset", "ultrafast"});
    QString cjk;
    // U+6F22 takes three bytes in UTF-8, so 67 of them make 201 bytes. A cut at 200 would fall
    // inside the last character, which is the case the title test needs.
    for (int i = 0; i < 67; ++i) cjk += QChar(0x6F22);
    // "Tab\there" is 8 bytes and the filler 193. Being plain ASCII, this title can be cut at
    // exactly 200 bytes, unlike the CJK one. It is set here even when tracks.mkv exists already,
    // since a test compares against it.
    tabTitle = "Tab\there" + std::string(193, 'x');  // 201 bytes
    // The maps fix the order the tests index by: stream 0 is the video, 1 the first tone, 2 the
    // second tone and 3 the first tone again. The a:0 to a:2 specifiers count audio streams only,
    // so a:1 is stream 2, the stereo, forced one with the CJK title.
    build("tracks.mkv", {"-i",
                         d + "/probe-base.mp4",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=300:duration=2",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=500:duration=2:sample_rate=44100",
                         "-map",
                         "0:v",
                         "-map",
                         "1:a",
                         "-map",
                         "2:a",
                         "-map",
                         "1:a",
                         "-c:v",
                         "copy",
                         "-c:a",
                         "aac",
                         "-ac:a:1",
                         "2",
                         "-metadata:s:a:0",
                         "language=eng",
                         "-metadata:s:a:0",
                         "title=Main",
                         "-metadata:s:a:1",
                         "language=jpn",
                         "-metadata:s:a:1",
                         "title=" + cjk,
                         "-metadata:s:a:2",
                         "title=" + QString::fromStdString(tabTitle),
                         "-disposition:a:1",
                         "forced"});
    // A Dolby Vision configuration record on an HEVC stream: profile 7 with an enhancement
    // layer in MP4, profile 8 without in Matroska.
    build("hevc.mkv", QStringList{"-f", "lavfi", "-i", source} + hevc10);
    // After the file name come the profile and the enhancement layer flag, which the tests read
    // back as dv_profile and dv_enhancement_layer.
    for (const QStringList& args :
         {QStringList{"dv7.mp4", "7", "1", "6"}, QStringList{"dv8.mkv", "8", "0", "1"}}) {
      if (QFile::exists(d + "/" + args[0])) continue;
      // Written in the temporary directory and moved once the writer has returned 0, so a failed
      // run leaves nothing under the final name for the check above to accept.
      const QString part = dir->path() + "/" + args[0];
      QByteArray log;
      const int code = test::runProgram(CDL_BINARY_DIR "/bin/dovi_fixture_writer",
                                        QStringList{d + "/hevc.mkv", part} + args.mid(1), &log);
      ASSERT_EQ(code, 0) << log.toStdString();
      QFile::rename(part, d + "/" + args[0]);
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    // Lets SetUp build again if the suite runs twice in one process, as with --gtest_repeat.
    dir = nullptr;
  }
  static void build(const QString& name, const QStringList& args) {
    madeOnce(fixtureDir(), name, args);
  }
  static QString path(const char* name) { return fixtureDir() + "/" + name; }

  // Our probe text of a file, parsed strictly.
  static json probed(const QString& file) {
    const ProbeResult result = probeInput(file.toStdString());
    EXPECT_EQ(result.code, 0) << file.toStdString();
    // The parser throws on malformed text, raw control characters and invalid UTF-8. Caught here,
    // that becomes a failure that shows the file and the text instead of an exception without
    // either.
    try {
      return json::parse(result.text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << file.toStdString() << ": " << e.what() << "\n" << result.text;
      return json::object();
    }
  }

  // Owned by the suite: made in SetUp, deleted in TearDownTestSuite. Tests also put their own
  // scratch files here.
  static inline QTemporaryDir* dir = nullptr;
  static inline std::string tabTitle;
};

// Turns ffprobe's signed angle into the probe's 0 to 359 by negating it and adding full turns: -90
// becomes 90, and 90 becomes -90 and then 270. The first side data entry with a rotation decides;
// a stream without one counts as 0.
int ffprobeRotation(const json& stream) {
  for (const auto& side : stream.value("side_data_list", json::array()))
    if (side.contains("rotation")) {
      int angle = -side["rotation"].get<int>();
      while (angle < 0) angle += 360;
      return angle % 360;
    }
  return 0;
}

// Builds the "25/1" form in which ffprobe prints rates. Nothing is reduced, so the probe must hold
// the same numerator and denominator, not just an equal value. Both keys must be present.
std::string rate(const json& stream, const char* num, const char* den) {
  return std::to_string(stream[num].get<int>()) + "/" + std::to_string(stream[den].get<int>());
}

// Every value the probe shares with ffprobe, stream by stream.
void expectAgreesWithFfprobe(const json& ours, const json& oracle, const std::string& what) {
  SCOPED_TRACE(what);
  const json& format = oracle["format"];
  EXPECT_EQ(ours["container"], format["format_name"]);
  // Asserted because the conversion below throws on a null or a string.
  ASSERT_TRUE(ours["duration_us"].is_number_integer());
  // ffprobe prints seconds as text, so "2.000000" becomes 2000000 here; the tolerance of one
  // microsecond absorbs floating-point rounding.
  EXPECT_NEAR(double(ours["duration_us"].get<int64_t>()),
              std::stod(format["duration"].get<std::string>()) * 1e6, 1.0);
  ASSERT_TRUE(ours["bit_rate"].is_number_integer());
  // ffprobe gives the bit rate as a string and may leave it out, in which case the probe has to
  // report 0.
  EXPECT_EQ(std::to_string(ours["bit_rate"].get<int64_t>()), format.value("bit_rate", "0"));
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(ours["streams"].size(), oracle["streams"].size());
  for (size_t i = 0; i < ours["streams"].size(); ++i) {
    const json& s = ours["streams"][i];
    const json& o = oracle["streams"][i];
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_EQ(s["index"], o["index"]);
    EXPECT_EQ(s["type"], o["codec_type"]);
    EXPECT_EQ(s["codec"], o["codec_name"]);
    EXPECT_EQ(s["decodable"], true);
    const json tags = o.value("tags", json::object());
    // The probe cuts titles at 200 bytes and ffprobe does not, so longer ones are left to the test
    // that pins the cut text.
    if (std::string(tags.value("title", "")).size() <= 200) {
      EXPECT_EQ(s["title"], tags.value("title", ""));
    }
    EXPECT_EQ(s["language"], tags.value("language", ""));
    EXPECT_EQ(s["default"].get<bool>(), o["disposition"]["default"].get<int>() != 0);
    EXPECT_EQ(s["forced"].get<bool>(), o["disposition"]["forced"].get<int>() != 0);
    if (s["type"] == "video") {
      EXPECT_EQ(s["width"], o["width"]);
      EXPECT_EQ(s["height"], o["height"]);
      EXPECT_EQ(rate(s, "avg_fps_num", "avg_fps_den"), o["avg_frame_rate"]);
      EXPECT_EQ(rate(s, "fps_num", "fps_den"), o["r_frame_rate"]);
      EXPECT_EQ(s["pixel_format"], o["pix_fmt"]);
      // A missing value in ffprobe's output corresponds to the word "unknown" in ours.
      EXPECT_EQ(s["color_transfer"], o.value("color_transfer", "unknown"));
      EXPECT_EQ(s["rotation"], ffprobeRotation(o));
      EXPECT_EQ(s["attached_pic"], false);
      // Stays null when the stream has no such record. The probe must then leave both dv keys out,
      // not set them to zero or false.
      json dovi;
      for (const auto& side : o.value("side_data_list", json::array()))
        if (side.value("side_data_type", "") == "DOVI configuration record") dovi = side;
      if (dovi.is_null()) {
        EXPECT_FALSE(s.contains("dv_profile"));
        EXPECT_FALSE(s.contains("dv_enhancement_layer"));
      } else {
        EXPECT_EQ(s["dv_profile"], dovi["dv_profile"]);
        EXPECT_EQ(s["dv_enhancement_layer"].get<bool>(), dovi["el_present_flag"].get<int>() != 0);
      }
    } else if (s["type"] == "audio") {
      // ffprobe prints the sample rate as a string but the channel count as a number, hence the
      // different comparisons.
      EXPECT_EQ(std::to_string(s["sample_rate"].get<int>()), o["sample_rate"]);
      EXPECT_EQ(s["channels"], o["channels"]);
      EXPECT_FALSE(s.contains("width"));
    }
  }
}

TEST_F(MediaProbe, AgreesWithFfprobe) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  for (const char* name : {"hdr10.mkv", "hlg.mkv", "r270.mp4", "r90.mp4", "offset.mkv", "plain.ts",
                           "tracks.mkv", "dv7.mp4", "dv8.mkv"}) {
    const json oracle = json::parse(ffprobeJson(path(name)).toStdString());
    expectAgreesWithFfprobe(probed(path(name)), oracle, name);
  }
}

// Compares with constants, so a value that changed in the probe and in ffprobe together would
// still show up here.
TEST_F(MediaProbe, NamesTransferRotationAndMetadataAsTheAppReadsThem) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  EXPECT_EQ(probed(path("hdr10.mkv"))["streams"][0]["color_transfer"], "smpte2084");
  EXPECT_EQ(probed(path("hlg.mkv"))["streams"][0]["color_transfer"], "arib-std-b67");
  EXPECT_EQ(probed(path("r270.mp4"))["streams"][0]["rotation"], 90);
  EXPECT_EQ(probed(path("r90.mp4"))["streams"][0]["rotation"], 270);
  EXPECT_EQ(probed(path("probe-base.mp4"))["streams"][0]["rotation"], 0);
  const json dv7 = probed(path("dv7.mp4"))["streams"][0];
  EXPECT_EQ(dv7["dv_profile"], 7);
  EXPECT_EQ(dv7["dv_enhancement_layer"], true);
  const json dv8 = probed(path("dv8.mkv"))["streams"][0];
  EXPECT_EQ(dv8["dv_profile"], 8);
  EXPECT_EQ(dv8["dv_enhancement_layer"], false);
  const json plain = probed(path("plain.ts"))["streams"][0];
  EXPECT_EQ(plain["language"], "");
  EXPECT_EQ(plain["title"], "");

  const ProbeResult raw = probeInput(path("tracks.mkv").toStdString());
  ASSERT_EQ(raw.code, 0);
  // The JSON must be compact. Searching the whole text for spaces works because none of the titles
  // in tracks.mkv contains one; a new title with a space would fail here.
  EXPECT_EQ(raw.text.find_first_of(" \n\r"), std::string::npos) << raw.text;
  const json tracks = json::parse(raw.text)["streams"];
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[1]["language"], "eng");
  EXPECT_EQ(tracks[1]["title"], "Main");
  EXPECT_EQ(tracks[2]["sample_rate"], 44100);
  EXPECT_EQ(tracks[2]["forced"], true);
  // A CJK title of 201 bytes is cut before its last character, not inside it.
  std::string cjk66;
  // These three bytes are U+6F22 again: 66 of them make 198 bytes, the longest whole-character
  // text within 200.
  for (int i = 0; i < 66; ++i) cjk66 += "\xE6\xBC\xA2";
  EXPECT_EQ(tracks[2]["title"], cjk66);
  EXPECT_EQ(tracks[3]["title"], tabTitle.substr(0, 200));
  EXPECT_NE(raw.text.find("\"Tab\\u0009here"), std::string::npos);
}

TEST_F(MediaProbe, RefusalsAndFailuresGiveTheirCodesSilently) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QByteArray bytes;
  {
    QFile whole(path("probe-base.mp4"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    bytes = whole.read(4096);  // no moov
  }
  const QString truncated = dir->path() + "/truncated.mp4";
  {
    QFile f(truncated);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  struct Case {
    const char* what;
    std::string request;
    int32_t code;
  };
  // The codes follow the kind of failure: 3 for a file that exists but cannot be read as media, 2
  // for one that is not there, 10 for an address of a refused form even though the URL names an
  // existing file, and 1 for a request without a usable input.
  const std::vector<Case> cases = {
      {"truncated file", "{\"input\":" + jsonString(truncated) + "}", 3},
      {"missing file", "{\"input\":" + jsonString(dir->path() + "/none.mkv") + "}", 2},
      {"relative path", "{\"input\":\"base.mp4\"}", 10},
      {"file URL", "{\"input\":" + jsonString("file://" + path("probe-base.mp4")) + "}", 10},
      {"no input", "{\"timeout_ms\":1000}", 1},
      {"input as a number", "{\"input\":5}", 1},
      {"not JSON", "input", 1},
  };
  // Whatever FFmpeg would log goes nowhere: stderr stays empty.
  fflush(stderr);
  const QString errPath = dir->path() + "/stderr.txt";
  // Keeps the real stderr so it can be put back. The swap is made on the descriptor, which catches
  // direct writes as well as those through stdio.
  const int saved = dup(2);
  const int errFd = open(errPath.toLocal8Bit().constData(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(errFd, 2);
  // Results are collected here and compared once stderr is back, which keeps the captured stretch
  // down to the probe calls.
  std::vector<std::pair<int32_t, bool>> got;
  for (const auto& c : cases) {
    // A marker that is not null and is not dereferenced: finding null afterwards proves that the
    // call set the pointer.
    char* out = reinterpret_cast<char*>(1);
    const int32_t code = api().probe(c.request.c_str(), &out);
    got.emplace_back(code, out == nullptr);
  }
  // Pushes out text still buffered in stdio while descriptor 2 leads to the file; later it would
  // miss the check.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(errFd);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].first, cases[i].code) << cases[i].what;
    EXPECT_TRUE(got[i].second) << cases[i].what;
  }
  QFile err(errPath);
  ASSERT_TRUE(err.open(QIODevice::ReadOnly));
  EXPECT_EQ(err.readAll().toStdString(), "");

  // A null request or one that is too long leaves the output pointer as it was, whereas the
  // failures above set it to null.
  char* untouched = reinterpret_cast<char*>(2);
  EXPECT_EQ(api().probe(nullptr, &untouched), 1);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(2));
  // Well-formed JSON that names an existing file; the filler of 65536 bytes takes it past 64 KiB.
  const std::string huge = "{\"input\":" + jsonString(path("probe-base.mp4")) + ",\"p\":\"" +
                           std::string(65536, 'x') + "\"}";
  EXPECT_EQ(api().probe(huge.c_str(), &untouched), 1);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(2));
  EXPECT_EQ(api().probe("{}", nullptr), 1);
}

TEST_F(MediaProbe, ReadsEscapesInTheRequestAsTheirCharacters) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  // A file named with a character outside the BMP and a tab, written in the request as escapes.
  const QString name = dir->path() + "/" + QString::fromUtf8("\xF0\x9F\x8E\xAC\tfilm.mp4");
  ASSERT_TRUE(QFile::copy(path("probe-base.mp4"), name));
  const std::string folder = dir->path().toStdString();
  struct Case {
    std::string escaped;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"\\ud83c\\udfac\\tfilm.mp4", 0},
      {"\\uD83C\\uDFAC\\u0009film.mp4", 0},
      {"\\ud83c\\udfac\\tfilm\\.mp4", 0},       // any other escaped character stands for itself
      {"\\ud83c\\tfilm.mp4", 2},                // a lone high surrogate is not the character
      {"\\ud83c\\udfac\\tfilm.mp4\\u00g0", 1},  // a bad hex digit: no input at all
  };
  for (const auto& c : cases) {
    // The folder goes in unescaped, so its path must hold no quotes or backslashes.
    const std::string request = "{\"input\":\"" + folder + "/" + c.escaped + "\"}";
    EXPECT_EQ(probe(request).code, c.code) << request;
  }
}

TEST(MediaCapabilities, ListTheUsableEncodersMuxersAndFiltersOfThisFfmpeg) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  char* text = api().capabilities();
  ASSERT_NE(text, nullptr);
  const std::string raw = text;
  // The text belongs to the library and goes back through its own string_free, so it is copied
  // first.
  api().string_free(text);
  EXPECT_EQ(raw.find_first_of(" \n\r\t"), std::string::npos);
  const json caps = json::parse(raw);
  EXPECT_EQ(caps["abi"], 1);
  QByteArray version;
  test::runProgram("ffmpeg", {"-hide_banner", "-version"}, &version);
  // The closing space makes the whole version word match: "5.1" would not pass for "5.1.2".
  EXPECT_TRUE(version.startsWith("ffmpeg version " +
                                 QByteArray(caps["ffmpeg"].get<std::string>().c_str()) + " "))
      << version.left(80).toStdString();
  // The list must be a key of the capabilities, because caps is const and a lookup cannot add a
  // missing one.
  auto has = [&](const char* list, const char* name) {
    const auto& names = caps[list];
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const char* name : {"mpeg4", "aac", "pcm_s16le", "png", "mjpeg", "libx264", "libx265",
                           "libwebp", "libwebp_anim", "subrip", "webvtt", "mov_text"})
    EXPECT_TRUE(has("encoders", name)) << name;
  // These encoders belong to Apple's and Android's media frameworks, so the list must leave them
  // out here.
  for (const char* name : {"h264_videotoolbox", "h264_mediacodec"})
    EXPECT_FALSE(has("encoders", name)) << name;
  for (const char* name : {"mp4", "matroska", "webp", "chromaprint"})
    EXPECT_TRUE(has("muxers", name)) << name;
  for (const char* name : {"zscale", "tonemap", "format"})
    EXPECT_TRUE(has("filters", name)) << name;
  for (const char* name : {"h264", "hevc", "dvdsub"}) EXPECT_TRUE(has("decoders", name)) << name;
  EXPECT_TRUE(has("bitstream_filters", "h264_mp4toannexb"));
  // The Dolby Vision export test in the remux tests relies on this absence: it expects error 7
  // there.
  EXPECT_FALSE(has("bitstream_filters", "dovi_split"));
}

}  // namespace
}  // namespace cdl::media_test
