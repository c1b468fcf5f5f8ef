/*
 * Runs snapshot and animated_preview jobs on small generated clips and checks both the reported
 * outcome and the picture written. A test gets a source from the fixture, passes a request through
 * runJob, then reads the last event, and in two tests the whole event list, before opening the
 * output. Success is state 4 with error 0, and failure is state 5 with an error code. Rotation and
 * colour are judged against frames the ffmpeg command line makes from the same source, and
 * animated files are read back through webpmux.
 */
#include <QImage>
#include <QProcess>
#include <cmath>
#include <numeric>

#include "media_test_support.h"

namespace cdl::media_test {
namespace {

// Sources go to fixtureDir() and job outputs to dir, one temporary directory shared by the whole
// suite. Outputs of different tests therefore need different names.
class MediaSnapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = new QTemporaryDir(test::makeTempDir()); }
  static void TearDownTestSuite() {
    // Deleting the QTemporaryDir also removes the directory with the outputs in it, so no path
    // from out() outlives the suite.
    delete dir;
    dir = nullptr;
  }
  // Size and duration are both part of the file name, for example src-320x240-4.mkv, so clips that
  // differ in either cannot be taken for one another.
  static QString clip(const QString& size, double seconds = 0.4) {
    return makeClip(fixtureDir(), "src-" + size + "-" + QString::number(seconds) + ".mkv", size,
                    seconds, false);
  }
  static QString made(const QString& name, const QStringList& args) {
    return madeOnce(fixtureDir(), name, args);
  }
  // Makes a 10-bit BT.2020 clip. The transfer is both the colour tag and part of the file name,
  // which keeps the PQ (smpte2084) and HLG (arib-std-b67) clips apart.
  static QString hdr(const char* transfer) {
    return made(
        QString("hdr-%1.mkv").arg(transfer),
        {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=0.4", "-c:v", "libx265",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error",
         "-color_primaries", "bt2020", "-colorspace", "bt2020nc", "-color_trc", transfer});
  }
  static QString out(const QString& name) { return dir->path() + "/" + name; }
  static inline QTemporaryDir* dir = nullptr;
};

// Mean absolute difference per channel of two equally sized pictures, or -1.
double meanDifference(const QImage& a, const QImage& b) {
  // Two pictures that both failed to load have equal sizes, so the null check is needed too:
  // without it the result would be 0/0, a NaN, instead of -1.
  if (a.size() != b.size() || a.isNull()) return -1;
  const QImage x = a.convertToFormat(QImage::Format_RGB888);
  const QImage y = b.convertToFormat(QImage::Format_RGB888);
  double sum = 0;
  // Goes row by row because QImage pads scan lines to 32 bits; only the first width * 3 bytes of a
  // row are pixels.
  for (int row = 0; row < x.height(); ++row) {
    const uchar* p = x.constScanLine(row);
    const uchar* q = y.constScanLine(row);
    for (int i = 0; i < x.width() * 3; ++i) sum += std::abs(int(p[i]) - int(q[i]));
  }
  return sum / (double(x.width()) * x.height() * 3);
}

TEST_F(MediaSnapshot, FitsThePictureIntoTheDefaultLimits) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  struct Case {
    QString source;
    QSize expected;
  };
  // Limits apply to the long and short side, whichever way the picture lies. 1920x1440 is bound by
  // its short side: 1440 to 720 halves it to 960x720. 100x50 is already within the limits and must
  // not be enlarged.
  const std::vector<Case> cases = {{"3840x2160", {1280, 720}},
                                   {"1080x1920", {720, 1280}},
                                   {"1920x1440", {960, 720}},
                                   {"100x50", {100, 50}}};
  for (const auto& c : cases) {
    const QString output = out("fit-" + c.source + ".jpg");
    const JobOutcome outcome = runJob(jobRequest("snapshot", clip(c.source), output));
    EXPECT_EQ(outcome.last.state, 4) << c.source.toStdString() << " error " << outcome.last.error;
    // A snapshot reports no progress, so both counters stay 0 even on success.
    EXPECT_EQ(outcome.last.processed_us, 0);
    EXPECT_EQ(outcome.last.total_us, 0);
    EXPECT_EQ(QImage(output).size(), c.expected) << c.source.toStdString();
  }
  // Limits below 1 mean none.
  const QString output = out("unlimited.png");
  EXPECT_EQ(runJob(jobRequest("snapshot", clip("1920x1440"), output,
                              "\"max_long\":0,\"max_short\":-1,\"image_codec\":\"png\""))
                .last.state,
            4);
  EXPECT_EQ(QImage(output).size(), QSize(1920, 1440));
}

TEST_F(MediaSnapshot, PassesThroughTheStatesAndRefusesBadFields) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  const QString source = makeClip(fixtureDir(), "snapshot-av.mkv", "160x120", 2, true);
  const JobOutcome good =
      runJob(jobRequest("snapshot", source, out("s.jpg"), "\"time_us\":1000000"));
  ASSERT_EQ(good.last.state, 4);
  // Collapses runs of equal states, so 1,1,2,4,4 becomes 1,2,4. Only neighbours are merged, so a
  // step back to an earlier state stays in the list and fails the sort check.
  std::vector<int> states;
  for (const auto& e : good.events)
    if (states.empty() || states.back() != e.state) states.push_back(e.state);
  // Polling may miss a short state, but never sees them out of order.
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  EXPECT_EQ(states.back(), 4);

  struct Case {
    const char* what;
    std::string extra;
    int32_t error;
  };
  // Error 0 marks a case that must succeed. An unknown codec name gives 1, while a stream index
  // that is not a video stream gives 5.
  const std::vector<Case> cases = {
      {"image codec jpeg", "\"image_codec\":\"jpeg\"", 1},
      {"audio stream", "\"video_stream\":1", 5},
      {"stream past the last", "\"video_stream\":7", 5},
      // A string is not an integer: the default (best video stream) serves.
      {"stream index as a string", "\"video_stream\":\"1\"", 0},
      {"png", "\"image_codec\":\"png\"", 0},
      {"webp", "\"image_codec\":\"libwebp\"", 0},
      // Past the end: a frame after the last key frame the seek reached.
      {"time past the end", "\"time_us\":900000000", 0},
  };
  for (const auto& c : cases) {
    // The name has no extension, so the format has to come from image_codec. The "webp" case
    // becomes case-webp, which is opened again after the loop; renaming the case breaks that
    // check.
    const QString output = out(QString("case-%1").arg(c.what).replace(' ', '_'));
    const JobOutcome outcome = runJob(jobRequest("snapshot", source, output, c.extra));
    EXPECT_EQ(outcome.last.error, c.error) << c.what;
    EXPECT_EQ(outcome.last.state, c.error ? 5 : 4) << c.what;
    // A refused job must leave no file behind.
    EXPECT_EQ(QFile::exists(output), c.error == 0) << c.what;
  }
  QFile webp(out("case-webp"));
  ASSERT_TRUE(webp.open(QIODevice::ReadOnly));
  // A WebP file starts with "RIFF", four bytes of size, then "WEBP" at offset 8, so 12 bytes are
  // enough.
  const QByteArray head = webp.read(12);
  EXPECT_TRUE(head.startsWith("RIFF") && head.mid(8) == "WEBP");
}

TEST_F(MediaSnapshot, TurnsARotatedStreamUpright) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  const QString base = clip("320x240", 0.4);
  // Stream copy leaves the coded pictures at 320x240 and changes only the rotation metadata, so
  // the turn has to come from the job.
  const QString rotated =
      made("rot.mp4", {"-i", base, "-c", "copy", "-metadata:s:v", "rotate=270"});
  const QString ours = out("rot.png");
  ASSERT_EQ(runJob(jobRequest("snapshot", rotated, ours, "\"image_codec\":\"png\"")).last.state, 4);
  const QImage picture(ours);
  // The swapped size alone would also fit a turn in the wrong direction; the comparison below
  // rules that out.
  EXPECT_EQ(picture.size(), QSize(240, 320));
  // The command line turns the picture upright by the same matrix.
  const QString oracle = out("rot-cli.png");
  ASSERT_EQ(ffmpeg({"-i", rotated, "-frames:v", "1", oracle}), "");
  const double difference = meanDifference(picture, QImage(oracle));
  // Catches the -1 of a missing or differently sized picture, which would pass the upper bound.
  EXPECT_GE(difference, 0);
  EXPECT_LT(difference, 3);
}

// The command line's frame through the same tone-mapping chain (or none for SDR), as RGB.
QImage cliPicture(const QString& source, const QString& output, bool toneMap) {
  QString chain;
  if (toneMap)
    chain =
        "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
        "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=limited,format=yuv420p,";
  // Runs in both modes, after the trailing comma of the tone-mapping part if present. Matrix and
  // range are spelled out so the RGB conversion does not depend on the stream's tags.
  chain += "scale=in_color_matrix=bt709:in_range=limited:flags=bicubic,format=rgb24";
  const QString error = ffmpeg({"-i", source, "-frames:v", "1", "-vf", chain, output});
  EXPECT_EQ(error, "");
  return QImage(output);
}

TEST_F(MediaSnapshot, ToneMapsHdrToTheCommandLinesPictureAndLeavesSdrAlone) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  struct Case {
    QString source;
    bool hdr;
  };
  const std::vector<Case> cases = {
      {hdr("smpte2084"), true},
      {hdr("arib-std-b67"), true},
      {made("sdr.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=0.4", "-c:v",
                        "libx264", "-preset", "ultrafast", "-colorspace", "bt709",
                        "-color_primaries", "bt709", "-color_trc", "bt709"}),
       false},
  };
  for (const auto& c : cases) {
    const QString name = QFileInfo(c.source).completeBaseName();
    const QString ours = out(name + "-ours.png");
    const JobOutcome outcome =
        runJob(jobRequest("snapshot", c.source, ours, "\"image_codec\":\"png\""));
    ASSERT_EQ(outcome.last.state, 4) << name.toStdString() << " error " << outcome.last.error;
    const QImage picture(ours);
    const double same =
        meanDifference(picture, cliPicture(c.source, out(name + "-cli.png"), c.hdr));
    EXPECT_GE(same, 0) << name.toStdString();
    EXPECT_LT(same, 3) << name.toStdString();
    // Against the other chain the difference is plain: the comparison can tell them apart.
    const double other =
        meanDifference(picture, cliPicture(c.source, out(name + "-other.png"), !c.hdr));
    EXPECT_GT(other, 6) << name.toStdString();
  }
}

// webpmux -info: frame count and canvas size of an animated WebP.
struct WebpInfo {
  // Stays -1 when webpmux fails. It then cannot equal the empty duration list's size of 0, so the
  // test fails instead of passing on no data.
  int frames = -1;
  QSize canvas;
  std::vector<int> durations;  // milliseconds, frame by frame
};
WebpInfo webpInfo(const QString& path) {
  QByteArray out;
  WebpInfo info;
  if (test::runProgram("webpmux", {"-info", path}, &out) != 0) return info;
  for (const QByteArray& line : out.split('\n')) {
    if (line.startsWith("Number of frames:")) info.frames = line.mid(17).trimmed().toInt();
    if (line.startsWith("Canvas size:")) {
      // The text after the colon splits into width, "x" and height, hence parts 0 and 2.
      const QList<QByteArray> parts = line.mid(12).trimmed().split(' ');
      if (parts.size() >= 3) info.canvas = QSize(parts[0].toInt(), parts[2].toInt());
    }
    // "  1:   240   180    no        0        0      500       none ..."
    const QList<QByteArray> columns = line.simplified().split(' ');
    // In the sample row, column 0 is "1:" and column 6 is 500. A row whose first word is not a
    // number converts to 0 and is skipped.
    if (columns.size() > 6 && columns[0].endsWith(':') && columns[0].chopped(1).toInt() > 0)
      info.durations.push_back(columns[6].toInt());
  }
  return info;
}

TEST_F(MediaSnapshot, AnimatedPreviewIsTwelveFramesOfAtMost320By180) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  struct Case {
    QString source;
    QSize canvas;
  };
  // The encoder gets 12 pictures of 500 ms; libwebp merges a picture equal to the one before
  // (a short source's positions past its end all give its last frame) into one longer frame.
  const QString base = clip("640x360", 10);
  // Here the limits are 320 for the long side and 180 for the short one. 320x240 shrinks by 0.75
  // to 240x180, and the rotated clip, upright at 240x320, becomes 180x240. 160x120 keeps its size.
  const std::vector<Case> cases = {
      {base, {320, 180}},
      // Short sources end before their last positions: the last decoded frame serves.
      {clip("320x240", 4), {240, 180}},
      {clip("160x120", 1), {160, 120}},
      {made("rot-preview.mp4",
            {"-i", clip("320x240", 3), "-c", "copy", "-metadata:s:v", "rotate=270"}),
       {180, 240}},
  };
  for (const auto& c : cases) {
    const QString name = QFileInfo(c.source).completeBaseName();
    const QString output = out(name + "-preview.webp");
    const JobOutcome outcome =
        runJob(jobRequest("animated_preview", c.source, output, "\"video_stream\":0"));
    ASSERT_EQ(outcome.last.state, 4) << name.toStdString() << " error " << outcome.last.error;
    // 12 pictures of 500 ms make 6,000,000 microseconds, whatever the length of the source.
    EXPECT_EQ(outcome.last.processed_us, 6000000);
    EXPECT_EQ(outcome.last.total_us, 6000000);
    int64_t previous = 0;
    for (const auto& e : outcome.events) {
      // Only events in state 2 carry the running progress checked here: whole 500 ms steps that
      // may repeat but not go back.
      if (e.state != 2) continue;
      EXPECT_EQ(e.processed_us % 500000, 0) << e.processed_us;
      EXPECT_GE(e.processed_us, previous);
      EXPECT_EQ(e.total_us, 6000000);
      previous = e.processed_us;
    }
    const WebpInfo info = webpInfo(output);
    // Only the 10 s clip is held to exactly 12 frames. Shorter ones may have merged frames, three
    // equal pictures giving one of 1500 ms, so for them the sum and the 500 ms steps are checked.
    if (c.source == base) {
      EXPECT_EQ(info.frames, 12);
    }
    EXPECT_EQ(int(info.durations.size()), info.frames) << name.toStdString();
    EXPECT_EQ(std::accumulate(info.durations.begin(), info.durations.end(), 0), 6000)
        << name.toStdString();
    for (int ms : info.durations) EXPECT_EQ(ms % 500, 0) << name.toStdString();
    EXPECT_EQ(info.canvas, c.canvas) << name.toStdString();
    EXPECT_LE(QFileInfo(output).size(), 2097152);
  }
  // Stricter than the snapshot job, which accepts a string index and uses its default. The last
  // case has no video_stream at all, only a field named x.
  for (const char* extra : {"\"video_stream\":\"0\"", "\"video_stream\":-1", "\"x\":1"}) {
    const QString output = out("refused.webp");
    const JobOutcome outcome = runJob(jobRequest("animated_preview", base, output, extra));
    EXPECT_EQ(outcome.last.state, 5) << extra;
    EXPECT_EQ(outcome.last.error, 1) << extra;
    // The three cases share one output name, so a file left by one would fail the later ones as
    // well.
    EXPECT_FALSE(QFile::exists(output));
  }
}

}  // namespace
}  // namespace cdl::media_test
