/*
 * Runs remux and transcode jobs through the library's C interface and checks the files they leave
 * with ffprobe, fpcalc or a direct look at the bytes. A test usually makes its input with ffmpeg
 * in a temporary directory, builds a request with jobRequest, lets runJob take it to its end and
 * then compares the last event and the output. The two tests that look at a running job create,
 * start, poll, join and destroy it themselves, while PipeFeed holds back its input. In the events
 * checked here, state 2 is running, 4 done, 5 failed and 6 cancelled.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "media_test_support.h"

namespace cdl::media_test {
namespace {

// Text that is not JSON gives an empty object, so a file that cannot be probed shows up as empty
// values in the caller's checks.
QJsonObject probeOf(const QString& path) {
  return QJsonDocument::fromJson(ffprobeJson(path)).object();
}

// nth counts streams of the given type, not stream indexes. The && lowers it only on a type match,
// so with nth 1 the first match leaves 0 and the second is returned. If there are too few, the
// result is an empty object whose fields read as empty.
QJsonObject streamOf(const QString& path, const QString& type, int nth = 0) {
  for (const QJsonValue& s : probeOf(path)["streams"].toArray())
    if (s["codec_type"].toString() == type && nth-- == 0) return s.toObject();
  return {};
}

// ffprobe prints times and durations as JSON strings. A missing field reads as 0.
double number(const QJsonValue& v) { return v.toString().toDouble(); }

// ffprobe's lines of one query (`-show_entries`), csv without keys.
QStringList probeLines(const QString& path, const QStringList& query) {
  QByteArray out;
  test::runProgram("ffprobe",
                   QStringList{"-v", "error", "-of", "csv=p=0"} + query + QStringList{path}, &out);
  // Skipping empty parts drops the piece after the final newline, so the size of the list is the
  // number of records.
  return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

// The four-letter names of an MP4 file's top-level boxes, in file order.
QStringList topLevelBoxes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = f.readAll();
  QStringList boxes;
  qint64 pos = 0;
  // Each box begins with a 32-bit big-endian size and a four-letter type, so fewer than 8
  // remaining bytes cannot hold another header.
  while (pos + 8 <= data.size()) {
    // The casts to quint8 matter where char is signed: without them a byte of 0x80 or more would
    // spread its sign over the higher bytes.
    quint64 size = quint32(quint8(data[pos]) << 24 | quint8(data[pos + 1]) << 16 |
                           quint8(data[pos + 2]) << 8 | quint8(data[pos + 3]));
    boxes << QString::fromLatin1(data.mid(pos + 4, 4));
    // Size 1 says that the real size follows the type as a 64-bit number, which is how an mdat box
    // of more than 4 GiB is stored.
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | quint8(data[pos + 8 + i]);
    }
    // A size of 0 means that the box runs to the end of the file, so the walk is over; its name is
    // listed already. Stopping below 8 also keeps a damaged size from holding the loop in place.
    if (size < 8) break;
    pos += qint64(size);
  }
  return boxes;
}

// An unreadable file gives the same empty array as an empty one, so callers check for the content
// they expect.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A small clip with video, an AAC track and a SubRip track (index 2).
QString clipWithSubtitles(const QString& dir) {
  // The helper returns a value, so it uses EXPECT; GoogleTest's ASSERT macros need a function
  // returning void.
  const QString srt = dir + "/s.srt";
  QFile f(srt);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("1\n00:00:00,500 --> 00:00:01,500\nhello\n\n");
  // Writes out QFile's buffer before ffmpeg opens the file.
  f.close();
  const QString path = dir + "/subs.mkv";
  // The order of the maps gives the indexes that the requests use: 0 for video, 1 for audio and 2
  // for the subtitle.
  EXPECT_EQ(ffmpeg({"-f",   "lavfi",   "-i",      "testsrc2=size=64x36:rate=10:duration=2",
                    "-f",   "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=2",
                    "-i",   srt,       "-map",    "0",
                    "-map", "1",       "-map",    "2",
                    "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac",     "-c:s",    "srt",
                    path}),
            "");
  return path;
}

TEST(MediaRemux, ARangeOfALateStartingFileStartsNearZeroAndEndsAtTheRangeEnd) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/late.mkv";
  // With -g 10 at 10 frames a second there is a key frame at least every second, so a copied range
  // can begin close to the time asked for.
  ASSERT_EQ(
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=95", "-f", "lavfi", "-i",
              "sine=frequency=300:sample_rate=8000:duration=95", "-c:v", "libx264", "-preset",
              "ultrafast", "-g", "10", "-c:a", "aac", "-output_ts_offset", "1.4", input}),
      "");
  // The encoder's priming moves the audio, and so the file, a little before 1.4 s.
  ASSERT_NEAR(number(probeOf(input)["format"].toObject()["start_time"]), 1.4, 0.15);
  const QString output = dir.path() + "/cut.mp4";
  // The range counts from the file's own start, not from timestamp zero: 60 s here is about 61.4 s
  // on the file's clock.
  const JobOutcome outcome = runJob(
      jobRequest("remux", input, output,
                 "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"copy\",\"audio_stream\":1,"
                 "\"audio_mode\":\"copy\",\"start_us\":60000000,\"end_us\":90000000"));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  // The total is the length of the range, 90000000 - 60000000, not that of the 95 s file, and a
  // finished job must have reached it exactly.
  EXPECT_EQ(outcome.last.total_us, 30000000);
  EXPECT_EQ(outcome.last.processed_us, 30000000);
  // Fast start: the index comes before the media data.
  const QStringList boxes = topLevelBoxes(output);
  ASSERT_TRUE(boxes.contains("moov") && boxes.contains("mdat")) << boxes.join(',').toStdString();
  EXPECT_LT(boxes.indexOf("moov"), boxes.indexOf("mdat"));
  // Timestamps count from 61.4 s of the input; both tracks stop before its 91.4 s.
  for (const QString type : {"video", "audio"}) {
    const QJsonObject s = streamOf(output, type);
    // 0.11 s leaves room for one video frame of 0.1 s, and 0.15 s below for one AAC frame, 1024
    // samples at 8000 Hz or 0.128 s.
    EXPECT_NEAR(number(s["start_time"]), 0, 0.11) << type.toStdString();
    EXPECT_NEAR(number(s["start_time"]) + number(s["duration"]), 30, 0.15) << type.toStdString();
  }
}

TEST(MediaRemux, ACopiedVideoStartsAtItsFirstKeyFrame) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  // Without B-frames the packets are stored in display order, so their times can be compared as a
  // plain list.
  const QString clip = makeClip(dir.path(), "clip.mkv", "64x48", 3, false, {"-bf", "0"});
  // Cut without regard for key frames: the first packets cannot be decoded on their own.
  const QString cut = dir.path() + "/cut.mkv";
  // A stream copy in ffmpeg normally drops the packets before the first key frame; -copyinkf keeps
  // them, which makes the input this test needs.
  ASSERT_EQ(ffmpeg({"-i", clip, "-ss", "0.4", "-c", "copy", "-copyinkf", cut}), "");
  const QStringList in = probeLines(cut, {"-show_entries", "packet=pts_time,flags"});
  // Lines look like "0.400000,K_", with K marking a key packet. indexOf matches the expression
  // against the whole line, hence the .* at both ends.
  const qsizetype firstKey = in.indexOf(QRegularExpression(".*,K.*"));
  // Zero would mean that nothing precedes the key frame and the test would show nothing; -1 would
  // mean that there is no key frame.
  ASSERT_GT(firstKey, 0) << in.join(' ').toStdString();
  const QString output = dir.path() + "/out.mp4";
  const JobOutcome outcome = runJob(jobRequest(
      "remux", cut, output, "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"copy\""));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  const QStringList out = probeLines(output, {"-show_entries", "packet=pts_time,flags"});
  // The output is the input's tail with its times unchanged: the dropped packets leave a gap at
  // the start, and the rest is not moved to zero.
  EXPECT_EQ(out, in.mid(firstKey));
}

TEST(MediaRemux, ModesAndStreamsAreCheckedBeforeAnythingIsWritten) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = clipWithSubtitles(dir.path());
  // In this table error 5 goes with streams and modes that do not fit, 7 with an unknown muxer, 4
  // with a missing encoder and 1 with a request that does not hold together, such as one without a
  // format. The input has streams 0 to 2, so index 3 is the first past the end. "aac" is an audio
  // encoder and so counts as missing for video.
  struct Case {
    const char* what;
    const char* operation;
    std::string fields;
    int state, error;
  } cases[] = {
      {"encoding in a remux", "remux",
       "\"format\":\"matroska\",\"audio_stream\":1,\"audio_mode\":\"encode\"", 5, 1},
      {"the same as a transcode", "transcode",
       "\"format\":\"matroska\",\"audio_stream\":1,\"audio_mode\":\"encode\"", 4, 0},
      {"no modes", "remux", "\"format\":\"matroska\",\"video_stream\":0,\"audio_stream\":1", 5, 5},
      {"an unknown mode", "remux",
       "\"format\":\"matroska\",\"video_stream\":0,\"video_mode\":\"move\"", 5, 5},
      {"a stream of another kind", "remux",
       "\"format\":\"matroska\",\"video_stream\":1,\"video_mode\":\"copy\"", 5, 5},
      {"a stream past the last", "remux",
       "\"format\":\"matroska\",\"audio_stream\":3,\"audio_mode\":\"copy\"", 5, 5},
      {"no format", "remux", "\"video_stream\":0,\"video_mode\":\"copy\"", 5, 1},
      {"an unknown muxer", "remux",
       "\"format\":\"nosuchmuxer\",\"video_stream\":0,\"video_mode\":\"copy\"", 5, 7},
      {"a codec the container cannot store", "remux",
       "\"format\":\"webm\",\"video_stream\":0,\"video_mode\":\"copy\"", 5, 5},
      {"a subtitle encoder other than SubRip", "transcode",
       "\"format\":\"webvtt\",\"subtitle_stream\":2,\"subtitle_mode\":\"encode\",\"subtitle_"
       "codec\":\"webvtt\"",
       5, 1},
      {"VobSub beside video", "remux",
       "\"format\":\"vob\",\"subtitle_vobsub\":1,\"video_stream\":0,\"video_mode\":\"copy\"", 5, 1},
      {"VobSub of a text subtitle", "remux",
       "\"format\":\"vob\",\"subtitle_vobsub\":1,\"subtitle_stream\":2,\"subtitle_mode\":\"copy\"",
       5, 5},
      {"a missing video encoder", "transcode",
       "\"format\":\"matroska\",\"video_stream\":0,\"video_mode\":\"encode\",\"video_codec\":"
       "\"aac\"",
       5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString output = dir.path() + "/out";
    const JobOutcome outcome = runJob(jobRequest(c.operation, input, output, c.fields));
    EXPECT_EQ(outcome.last.state, c.state);
    EXPECT_EQ(outcome.last.error, c.error);
    // A refused job must leave no file at all, not even an empty one. All the cases share one
    // output name, so the removal below is what keeps this check valid for the next.
    EXPECT_EQ(QFile::exists(output), c.state == 4);
    EXPECT_FALSE(QFile::exists(output + ".idx"));
    QFile::remove(output);
  }
}

TEST(MediaRemux, AFileCutInAPacketEndsInACode) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QByteArray whole = readAll(clipWithSubtitles(dir.path()));
  const QString cut = dir.path() + "/cut.mkv";
  QFile f(cut);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The header stays whole, so the job can open the file and meets the damage while reading.
  f.write(whole.left(whole.size() / 2 + 37));
  f.close();
  for (const char* operation : {"remux", "transcode"}) {
    SCOPED_TRACE(operation);
    // strcmp gives 0 for "remux", so that operation copies and "transcode" encodes.
    const std::string mode = std::strcmp(operation, "remux") ? "encode" : "copy";
    const QString output = dir.path() + "/out.mkv";
    const JobOutcome outcome = runJob(
        jobRequest(operation, cut, output,
                   "\"format\":\"matroska\",\"video_stream\":0,\"video_mode\":\"" + mode +
                       "\",\"audio_stream\":1,\"audio_mode\":\"" + mode + "\",\"end_us\":1900000"));
    // Success and failure are both accepted here. What must hold is that the job ends, that error
    // is 0 exactly when the state is 4, and that an output exists in that case alone.
    EXPECT_GE(outcome.last.state, 4);
    EXPECT_EQ(outcome.last.state == 4, outcome.last.error == 0);
    EXPECT_EQ(QFile::exists(output), outcome.last.state == 4);
  }
}

TEST(MediaRemux, MatroskaTakesTheFontAttachmentsOnlyWhenAsked) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  // The test needs this system font and fails without it; its file name is expected back from the
  // output below.
  const QString font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(QFile::exists(font));
  // Matroska stores a media type with each attachment, so the tag is given along with the font.
  const QString input =
      makeClip(dir.path(), "fonts.mkv", "64x36", 1, false,
               {"-attach", font, "-metadata:s:t", "mimetype=application/x-truetype-font"});
  for (int attachments : {1, 0}) {
    const QString output = dir.path() + QString("/o%1.mkv").arg(attachments);
    const JobOutcome outcome =
        runJob(jobRequest("remux", input, output,
                          "\"format\":\"matroska\",\"video_stream\":0,\"video_mode\":\"copy\","
                          "\"subtitle_attachments\":" +
                              std::to_string(attachments)));
    ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
    const QJsonObject attachment = streamOf(output, "attachment");
    // Without attachments streamOf finds no such stream and returns an empty object, whose tags
    // read as the empty strings expected here.
    EXPECT_EQ(attachment["tags"].toObject()["filename"].toString(),
              attachments ? "DejaVuSans.ttf" : "");
    EXPECT_EQ(attachment["tags"].toObject()["mimetype"].toString(),
              attachments ? "application/x-truetype-font" : "");
  }
}

TEST(MediaRemux, RawFingerprintAgreesWithFpcalc) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/tones.wav";
  // The bar separates two channels, each a tone that climbs in steps: 300 Hz every half second on
  // the left and 250 Hz every third of a second on the right. The changing pitch makes the items
  // of the fingerprint differ from one another.
  ASSERT_EQ(
      ffmpeg({"-f", "lavfi", "-i",
              "aevalsrc=sin(2*PI*(200+300*floor(t*2))*t)*0.5|sin(2*PI*(300+250*floor(t*3))*t)*0.5:"
              "s=44100:d=12",
              "-c:a", "pcm_s16le", input}),
      "");
  const QString output = dir.path() + "/print.raw";
  const JobOutcome outcome =
      runJob(jobRequest("transcode", input, output,
                        "\"format\":\"chromaprint\",\"audio_stream\":0,\"audio_mode\":\"encode\","
                        "\"audio_codec\":\"pcm_s16le\""));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  const QByteArray raw = readAll(output);
  ASSERT_GT(raw.size(), 0);
  // The raw print is a row of 32-bit items, each matching one number in fpcalc's comma-separated
  // list.
  EXPECT_EQ(raw.size() % 4, 0);
  QByteArray out;
  test::runProgram("fpcalc", {"-raw", input}, &out);
  const QRegularExpressionMatch m =
      QRegularExpression("FINGERPRINT=([0-9,]+)").match(QString::fromUtf8(out));
  ASSERT_TRUE(m.hasMatch()) << out.toStdString();
  const QStringList theirs = m.captured(1).split(',');
  ASSERT_EQ(raw.size() / 4, theirs.size());
  // The same sound gives the same print up to the odd bit (chromaprint's float resampler sees
  // other chunk sizes); another sound differs in about half of the bits.
  int differing = 0;
  for (int i = 0; i < theirs.size(); ++i) {
    quint32 v;
    // Copying avoids reading an integer from a char buffer that may not be aligned for it.
    std::memcpy(&v, raw.constData() + 4 * i, 4);
    // XOR leaves a 1 wherever the two items disagree, and popcount adds those up.
    differing += __builtin_popcount(v ^ theirs[i].toUInt());
  }
  // Allows one bit in a hundred to differ: 80 items are 2560 bits, so up to 25 may.
  EXPECT_LE(differing, theirs.size() * 32 / 100) << differing << " bits differ";
}

TEST(MediaRemux, EncodedVideoTakesACommonFrameRateAndAKeyFrameEveryTwoSeconds) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  // keyEvery is two seconds in output frames: 2 x 29.97 rounds to 60 and 2 x 25 is 50. The 1000
  // fps source must fall back to 25. A longest side of 32 turns 64x48 into 32x24, keeping the
  // aspect.
  struct Case {
    const char* rate;
    const char* expected;
    int keyEvery;
    std::string limits;
    int width, height;
  } cases[] = {{"30000/1001", "30000/1001", 60, ",\"max_long\":32", 32, 24},
               {"1000", "25/1", 50, "", 64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const QString input = dir.path() + "/in.mkv";
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i",
                      QString("testsrc2=size=64x48:rate=%1:duration=4.5").arg(c.rate), "-c:v",
                      "libx264", "-preset", "ultrafast", input}),
              "");
    const QString output = dir.path() + "/out.mp4";
    const JobOutcome outcome = runJob(
        jobRequest("transcode", input, output,
                   "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"encode\"" + c.limits));
    ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
    const QJsonObject video = streamOf(output, "video");
    // The request names no encoder, so this is the one that the job picks for itself.
    EXPECT_EQ(video["codec_name"].toString(), "mpeg4");
    EXPECT_EQ(video["width"].toInt(), c.width);
    EXPECT_EQ(video["height"].toInt(), c.height);
    EXPECT_EQ(video["avg_frame_rate"].toString(), c.expected);
    EXPECT_EQ(video["r_frame_rate"].toString(), c.expected);
    const QStringList keys =
        probeLines(output, {"-select_streams", "v", "-show_entries", "frame=key_frame"});
    // More than two intervals, so the pattern must repeat: 4.5 s is about 112 frames at 25 fps,
    // with key frames at 0, 50 and 100.
    ASSERT_GT(keys.size(), 2 * c.keyEvery);
    for (int i = 0; i < keys.size(); ++i)
      EXPECT_EQ(keys[i] == "1", i % c.keyEvery == 0) << "frame " << i;
    QFile::remove(input);
  }
}

TEST(MediaRemux, EncodedAudioIsResampledAndMixedToAtMostStereo) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString surround = dir.path() + "/surround.mkv";
  // Copies one tone into all six channels of a 5.1 layout at 96 kHz, which puts both the rate and
  // the channel count above what the job should keep.
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=96000:duration=1.5", "-af",
                    "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "flac", surround}),
            "");
  const QString stereo = dir.path() + "/stereo.wav";
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=1.5", "-ac",
                    "2", stereo}),
            "");
  // The rows show the limits: 96000 Hz comes down to 48000, six channels come down to two, and
  // asking for six from stereo still gives two. A lower rate or mono is granted as asked. Rows
  // that leave out format and codec get AAC in "ipod".
  struct Case {
    QString input;
    std::string fields;
    const char* rate;
    int channels;
    const char* format = "ipod";
    const char* codec = "aac";
  } cases[] = {{surround, "", "48000", 2},
               {stereo, ",\"channels\":1", "44100", 1},
               {stereo, ",\"channels\":6", "44100", 2},
               {stereo, ",\"sample_rate\":22050", "22050", 2},
               // Opus takes only its own rates.
               {stereo, ",\"audio_codec\":\"libopus\"", "48000", 2, "ogg", "opus"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // The extension is just the muxer's name; the request states the format itself.
    const QString output = dir.path() + "/out." + c.format;
    const JobOutcome outcome =
        runJob(jobRequest("transcode", c.input, output,
                          "\"format\":" + jsonString(std::string(c.format)) +
                              ",\"audio_stream\":0,\"audio_mode\":\"encode\"" + c.fields));
    ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
    const QJsonObject audio = streamOf(output, "audio");
    EXPECT_EQ(audio["codec_name"].toString(), c.codec);
    EXPECT_EQ(audio["sample_rate"].toString(), c.rate);
    EXPECT_EQ(audio["channels"].toInt(), c.channels);
    // The short last frame is encoded too: the whole 1.5 s arrive.
    EXPECT_NEAR(number(audio["duration"]), 1.5, 0.05);
  }
}

TEST(MediaRemux, MovTextBecomesSubRipCutAtTheRangeStart) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString srt = dir.path() + "/in.srt";
  {
    // The inner scope closes the file, and so writes it out, before ffmpeg reads it.
    QFile f(srt);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "1\n00:00:00,000 --> 00:00:02,000\nfirst\n\n"
        "2\n00:00:03,000 --> 00:00:06,000\nsecond <i>line</i>\n\n"
        "3\n00:00:08,000 --> 00:00:09,500\nthird\n\n");
  }
  const QString input = dir.path() + "/movtext.mp4";
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=5:duration=10", "-i", srt,
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "mov_text", input}),
            "");
  // Makes sure that the job really starts from mov_text, since the conversion is what is being
  // tested.
  ASSERT_EQ(streamOf(input, "subtitle")["codec_name"].toString(), "mov_text");
  const QString output = dir.path() + "/out.srt";
  // The range is 4 s to 9 s. The first event, 0 to 2 s, lies before it and is dropped. The second,
  // 3 to 6 s, would become -1 to 2 s and is cut to 0 to 2 s. The third, 8 to 9.5 s, becomes 4 to
  // 5.5 s and is cut at 5 s. The numbering starts again at 1.
  const JobOutcome outcome =
      runJob(jobRequest("transcode", input, output,
                        "\"format\":\"srt\",\"subtitle_stream\":1,\"subtitle_mode\":\"encode\","
                        "\"subtitle_codec\":\"subrip\",\"start_us\":4000000,\"end_us\":9000000"));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  // The event over the start begins at 0; the last one ends at the range end.
  EXPECT_EQ(QString::fromUtf8(readAll(output)).replace("\r\n", "\n"),
            "1\n00:00:00,000 --> 00:00:02,000\nsecond <i>line</i>\n\n"
            "2\n00:00:04,000 --> 00:00:05,000\nthird\n\n");
}

TEST(MediaRemux, VobSubWritesTheIndexHeadAndALinePerPacket) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/dvd.mkv";
  // The last argument is the number of subtitle packets, which the checks below count on.
  ASSERT_EQ(test::runProgram(CDL_BINARY_DIR "/bin/dvdsub_fixture_writer", {input, "5"}), 0);
  const QString output = dir.path() + "/out.sub";
  const JobOutcome outcome = runJob(jobRequest(
      "remux", input, output,
      "\"format\":\"vob\",\"subtitle_stream\":0,\"subtitle_mode\":\"copy\",\"subtitle_vobsub\":1"));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  const QStringList lines = QString::fromUtf8(readAll(output + ".idx")).split('\n');
  // Six lines of head and one for each of the five packets; the indexes below depend on this
  // layout.
  ASSERT_GE(lines.size(), 11);
  EXPECT_EQ(lines[0], "# VobSub index file, v7 (do not modify this line!)");
  EXPECT_EQ(lines[1], "size: 720x480");
  EXPECT_TRUE(lines[2].startsWith("palette: ")) << lines[2].toStdString();
  EXPECT_EQ(lines.mid(3, 3), QStringList({"forced subs: OFF", "langidx: 0", "id: --, index: 0"}));
  // Each packet's line holds its time and where its pack starts in the .sub, in 9 hex digits.
  const QStringList packets =
      probeLines(output, {"-show_entries", "packet=pts_time,pos", "-select_streams", "s"});
  ASSERT_EQ(packets.size(), 5);
  for (int i = 0; i < 5; ++i) {
    // The pattern leaves one digit for the seconds, which fits the times 1, 3, 5, 7 and 9. More
    // packets in the fixture would need a wider pattern.
    const QRegularExpressionMatch m =
        QRegularExpression("^timestamp: 00:00:0(\\d):000, filepos: ([0-9a-f]{9})$")
            .match(lines[6 + i]);
    ASSERT_TRUE(m.hasMatch()) << lines[6 + i].toStdString();
    EXPECT_EQ(m.captured(1).toInt(), 1 + 2 * i);
    const qint64 pack = m.captured(2).toLongLong(nullptr, 16);
    // ffprobe prints "time,position" here, so section 1 is the byte offset of the packet.
    const qint64 packet = packets[i].section(',', 1).toLongLong();
    // The index names the start of the pack while ffprobe gives a place inside it, so the two may
    // differ, but by less than one 2048-byte pack.
    EXPECT_LE(pack, packet);
    EXPECT_LT(packet - pack, 2048);
  }
  // Nothing but the empty piece after the last newline may follow the packets.
  EXPECT_EQ(lines.mid(11).join(""), "");
}

TEST(MediaRemux, EncodedAudioThatStartsLateKeepsItsDistanceFromTheVideo) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/late_audio.mkv";
  // -itsoffset applies to the input that follows it, so the sound starts 0.5 s late and the
  // picture stays at 0.
  ASSERT_EQ(
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=4", "-itsoffset", "0.5",
              "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=3.5", "-c:v",
              "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "pcm_s16le", input}),
      "");
  ASSERT_NEAR(number(streamOf(input, "audio")["start_time"]), 0.5, 0.01);
  // Cutting at 0.2 s takes the same amount off the wait for the sound: 0.5 - 0.2 leaves 0.3 s.
  // Audio that was simply counted from its first sample would start at 0 in both cases.
  struct Case {
    int64_t start_us;
    double audio_start;
  } cases[] = {{0, 0.5}, {200000, 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_us);
    const QString output = dir.path() + "/out.mkv";
    const JobOutcome outcome = runJob(jobRequest(
        "transcode", input, output,
        "\"format\":\"matroska\",\"video_stream\":0,\"video_mode\":\"encode\",\"audio_stream\":1,"
        "\"audio_mode\":\"encode\",\"audio_codec\":\"pcm_s16le\",\"start_us\":" +
            std::to_string(c.start_us)));
    ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
    EXPECT_NEAR(number(streamOf(output, "video")["start_time"]), 0, 0.001);
    EXPECT_NEAR(number(streamOf(output, "audio")["start_time"]), c.audio_start, 0.002);
  }
}

TEST(MediaRemux, CopiedAndEncodedVideoKeepTheDisplayRotation) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString plain = makeClip(dir.path(), "plain.mp4", "64x48", 1, false);
  const QString rotated = dir.path() + "/rotated.mp4";
  ASSERT_EQ(ffmpeg({"-i", plain, "-c", "copy", "-metadata:s:v", "rotate=90", rotated}), "");
  // Gives "none" when the video stream has no display matrix, so that losing it shows up as a
  // different value.
  const auto rotation = [](const QString& path) {
    const QStringList lines =
        probeLines(path, {"-select_streams", "v", "-show_entries", "stream_side_data=rotation"});
    return lines.isEmpty() ? QString("none") : lines.first();
  };
  // Read from the rotated input instead of written as a number, so the test does not depend on the
  // sign that ffprobe uses.
  const QString expected = rotation(rotated);
  // Without this, two files that both lack a rotation would compare as equal.
  ASSERT_NE(expected, "none");
  for (const char* mode : {"copy", "encode"}) {
    SCOPED_TRACE(mode);
    const QString output = dir.path() + "/" + mode + ".mp4";
    const JobOutcome outcome = runJob(jobRequest(
        "transcode", rotated, output,
        "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":" + jsonString(std::string(mode))));
    ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
    EXPECT_EQ(rotation(output), expected);
  }
}

// Looks at the codec, the pixel format and the colour tags, not at the picture itself: 8-bit 4:2:0
// with transfer, primaries and matrix all BT.709. "tv" is ffprobe's word for limited range.
TEST(MediaRemux, AnHdr10SourceIsEncodedAsBt709LimitedRange) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/hdr10.mkv";
  ASSERT_EQ(
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "libx265",
              "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020",
              "-colorspace", "bt2020nc", "-x265-params", "log-level=error", input}),
      "");
  const QString output = dir.path() + "/sdr.mkv";
  const JobOutcome outcome = runJob(jobRequest("transcode", input, output,
                                               "\"format\":\"matroska\",\"video_stream\":0,\"video_"
                                               "mode\":\"encode\",\"video_codec\":\"libx264\""));
  ASSERT_EQ(outcome.last.state, 4) << outcome.last.error;
  const QJsonObject video = streamOf(output, "video");
  EXPECT_EQ(video["codec_name"].toString(), "h264");
  EXPECT_EQ(video["pix_fmt"].toString(), "yuv420p");
  EXPECT_EQ(video["color_transfer"].toString(), "bt709");
  EXPECT_EQ(video["color_primaries"].toString(), "bt709");
  EXPECT_EQ(video["color_space"].toString(), "bt709");
  EXPECT_EQ(video["color_range"].toString(), "tv");
}

TEST(MediaRemux, DolbyVisionBaseLayerExportChecksTheRecordAndNeedsItsFilter) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString hevc = dir.path() + "/hevc.mkv";
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v",
                    "libx265", "-pix_fmt", "yuv420p10le", "-x265-params", "log-level=error", hevc}),
            "");
  // Both files carry the same HEVC stream and differ in the record added to it, so the outcomes
  // below depend on the record.
  for (const QStringList& args :
       {QStringList{"dv7.mp4", "7", "1", "6"}, QStringList{"dv8.mkv", "8", "0", "1"}}) {
    QByteArray log;
    ASSERT_EQ(test::runProgram(CDL_BINARY_DIR "/bin/dovi_fixture_writer",
                               QStringList{hevc, dir.path() + "/" + args[0]} + args.mid(1), &log),
              0)
        << log.toStdString();
  }
  // The order of the checks shows in the codes: a wrong or absent record gives 5 even though the
  // filter is missing as well, and only the profile 7 file gets as far as error 7.
  struct Case {
    const char* input;
    const char* format;
    int dvCompatible, state, error;
  } cases[] = {
      {"dv8.mkv", "mp4", 1, 5, 5},   // only profile 7 has a base layer to export
      {"hevc.mkv", "mp4", 1, 5, 5},  // no record at all
      {"dv7.mp4", "mp4", 1, 5, 7},   // FFmpeg 5.1 has no "dovi_split"
      // A plain copy keeps the record (FFmpeg 5.1 writes it to Matroska, not to MP4).
      {"dv7.mp4", "matroska", 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " dv_compatible " + std::to_string(c.dvCompatible));
    const QString output = dir.path() + "/out";
    const JobOutcome outcome =
        runJob(jobRequest("remux", dir.path() + "/" + c.input, output,
                          "\"format\":" + jsonString(std::string(c.format)) +
                              ",\"video_stream\":0,\"video_mode\":\"copy\",\"dv_compatible\":" +
                              std::to_string(c.dvCompatible)));
    EXPECT_EQ(outcome.last.state, c.state);
    EXPECT_EQ(outcome.last.error, c.error);
    if (c.state == 4) {
      // The record must still be there after a plain copy.
      const QStringList sides = probeLines(
          output, {"-select_streams", "v", "-show_entries", "stream_side_data=side_data_type"});
      EXPECT_TRUE(sides.contains("DOVI configuration record")) << sides.join('|').toStdString();
    }
    QFile::remove(output);
  }
}

// Serves a file over loopback HTTP to the job that reads it, a piece at a time, so the job runs
// while the test looks at it (a named pipe is refused as an input). One reader; its address is
// url().
class PipeFeed {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back for url().
  // The thread starts only once the socket is listening; callers check ok() before using the
  // address.
  explicit PipeFeed(const QByteArray& data) : data_(data) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(listener_, 4) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    if (ok_) server_ = std::thread([this] { serve(); });
  }
  // The order matters. close() first frees a server waiting for permission to send, then the
  // shutdowns wake it from accept, recv or send. Only after the join is the listening socket
  // closed, so its number cannot be reused while the thread still has it.
  ~PipeFeed() {
    close();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    {
      // serve() closes the connection and sets client_ to -1 under this same lock, so the shutdown
      // cannot hit a descriptor that has been closed and given to something else.
      std::lock_guard<std::mutex> hold(lock_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }
  // The name just gives the address a file extension: the server sends the same data whatever path
  // is asked for.
  QString url(const QString& name) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
  }
  bool finished() const {
    std::lock_guard<std::mutex> hold(lock_);
    // True once all the data has been released, which may be before the reader has received it.
    return allowed_ >= data_.size();
  }
  // Lets up to `bytes` more go to the reader.
  void send(qint64 bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // Capped at the size of the data, so releasing too much is harmless: with 100 bytes and 80
    // allowed, 50 more gives 100.
    allowed_ = std::min<qint64>(data_.size(), allowed_ + bytes);
    more_.notify_all();
  }
  // Ends the data: the reader gets the rest, then the end of the body.
  void close() { send(data_.size()); }

 private:
  // Runs on server_ and serves a single connection. The request is read up to its blank line and
  // otherwise ignored, and the reply is the whole body with status 200.
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      client_ = fd;
    }
    std::string head;
    char buf[4096];
    // The request head may arrive in several pieces, so they are joined until the blank line is
    // found.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    // The full length is announced at once, so the reader knows that more is coming and waits
    // while the data is held back.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(data_.size()) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    bool up = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
    qint64 sent = 0;
    while (up && sent < data_.size()) {
      qint64 until;
      {
        std::unique_lock<std::mutex> hold(lock_);
        // The condition is tested under the lock, so a release made before the wait began is not
        // missed and a spurious wake does no harm.
        more_.wait(hold, [&] { return allowed_ > sent; });
        // Copied so that the lock is free during the socket call, which can block for as long as
        // the reader is slow; the test can go on releasing data meanwhile.
        until = allowed_;
      }
      const ssize_t n =
          ::send(fd, data_.constData() + sent, size_t(until - sent), MSG_NOSIGNAL);
      if (n <= 0) up = false;
      else sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Waits for the reader to close its side. Closing with unread input could reset the connection
    // and cost the reader the end of the data.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    std::lock_guard<std::mutex> hold(lock_);
    ::close(fd);
    client_ = -1;
  }

  // Not changed after the constructor, so the server thread reads it without the lock.
  QByteArray data_;
  int listener_ = -1;
  int client_ = -1;
  quint16 port_ = 0;
  bool ok_ = false;
  // How many bytes from the start of data_ the server may send in all. It only grows, and it is
  // read and written under lock_.
  qint64 allowed_ = 0;
  // Mutable because finished() is const and still has to lock.
  mutable std::mutex lock_;
  std::condition_variable more_;
  std::thread server_;
};

// The speech audio of a range of a 20-minute film ends at the range's end whatever the codec's
// frame length (MP3 +8 ms, Vorbis +18 ms and FLAC +65 ms before): a 304 s chunk stays 304 s,
// which the speech services take.
TEST(MediaRemux, AudioOfARangeEndsAtTheRangesEndForEveryCodec) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  struct Case {
    const char* codec;
    const char* name;
  } cases[] = {{"libmp3lame", "film.mp3"}, {"libvorbis", "film.ogg"}, {"flac", "film.flac"}};
  for (const Case& c : cases) {
    const QString film = dir.path() + "/" + c.name;
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=22050:duration=1200",
                      "-ac", "1", "-c:a", c.codec, film}),
              "");
    const QString output = dir.path() + "/" + c.name + ".wav";
    // The range is 602 - 298 = 304 s, taken from the middle of the film so that neither end of it
    // falls on an end of the file.
    const JobOutcome outcome = runJob(jobRequest(
        "transcode", film, output,
        "\"format\":\"wav\",\"audio_stream\":0,\"audio_mode\":\"encode\",\"audio_codec\":"
        "\"pcm_s16le\",\"sample_rate\":16000,\"channels\":1,\"start_us\":298000000,"
        "\"end_us\":602000000"));
    ASSERT_EQ(outcome.last.state, 4) << c.codec << " error " << outcome.last.error;
    const QJsonObject audio = streamOf(output, "audio");
    // No tolerance upwards, since running over is what this test is about; downwards 0.1 s is
    // allowed.
    EXPECT_LE(number(audio["duration"]), 304.0) << c.codec;
    EXPECT_GE(number(audio["duration"]), 303.9) << c.codec;
  }
}

TEST(MediaRemux, AnEncodedAudioOnlyJobReportsProgressWhileItRuns) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString wav = dir.path() + "/speech.wav";
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:sample_rate=16000:duration=20", wav}),
            "");
  PipeFeed feed(readAll(wav));
  ASSERT_TRUE(feed.ok());
  // At 16000 samples of two bytes a second, 64 KiB is about 2 s of the 20 s.
  feed.send(64 * 1024);  // the header and the first seconds
  CdlJob* job = nullptr;
  // The request string is a temporary that lives until the end of this statement, long enough for
  // the call but not beyond it.
  ASSERT_EQ(
      api().job_create(jobRequest("transcode", feed.url("speech.wav"), dir.path() + "/out.wav",
                                  "\"format\":\"wav\",\"audio_stream\":0,\"audio_mode\":"
                                  "\"encode\",\"audio_codec\":\"pcm_s16le\"")
                           .c_str(),
                       &job),
      0);
  ASSERT_EQ(api().job_start(job), 0);
  // A tenth of a second of sound every 20 ms: the job cannot finish before the feed does, and
  // progress past the start shows up at the second accepted report, 200 ms after the first.
  CdlEvent event{};
  bool seen = false;
  spinUntil([&] {
    api().job_poll(job, &event);
    if (event.state == 2 && event.processed_us > 0) seen = true;
    // Also stops when the job has ended or the feed has run out, so a job that reports nothing
    // fails the check below instead of being waited for.
    if (seen || event.state >= 4 || feed.finished()) return true;
    // 3200 bytes are the tenth of a second: 32000 bytes make one second of this sound.
    feed.send(3200);
    QThread::msleep(20);
    return false;
  });
  EXPECT_TRUE(seen) << "state " << event.state << " processed " << event.processed_us;
  // The point is settled by now, so the rest goes out in larger pieces.
  while (!feed.finished()) {
    feed.send(64 * 1024);
    QThread::msleep(5);
  }
  feed.close();
  spinUntil([&] {
    api().job_poll(job, &event);
    return event.state >= 4;
  });
  EXPECT_EQ(event.state, 4);
  // Joined before it is destroyed, so the job is no longer running when its handle goes away.
  api().job_join(job);
  api().job_destroy(job);
  // The whole 20 s must arrive, though the input came in small pieces with pauses.
  EXPECT_NEAR(number(streamOf(dir.path() + "/out.wav", "audio")["duration"]), 20, 0.01);
}

TEST(MediaRemux, ACancelledVobSubRunLeavesNeitherTheSubNorTheIndex) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString input = dir.path() + "/dvd.mkv";
  ASSERT_EQ(test::runProgram(CDL_BINARY_DIR "/bin/dvdsub_fixture_writer", {input, "40"}), 0);
  const QByteArray data = readAll(input);
  PipeFeed feed(data);
  ASSERT_TRUE(feed.ok());
  // Half of the file lets the job begin both outputs and then makes it wait, so it cannot finish
  // before the cancel.
  feed.send(data.size() / 2);
  const QString output = dir.path() + "/out.sub";
  CdlJob* job = nullptr;
  ASSERT_EQ(
      api().job_create(jobRequest("remux", feed.url("dvd.mkv"), output,
                                  "\"format\":\"vob\",\"subtitle_stream\":0,\"subtitle_mode\":"
                                  "\"copy\",\"subtitle_vobsub\":1")
                           .c_str(),
                       &job),
      0);
  ASSERT_EQ(api().job_start(job), 0);
  // Running and waiting for the rest of the input, with both files begun.
  CdlEvent event{};
  ASSERT_TRUE(spinUntil([&] {
    api().job_poll(job, &event);
    // An ended job also stops the wait; the assertion below then tells it from a running one.
    return (event.state == 2 && QFile::exists(output) && QFile::exists(output + ".idx")) ||
           event.state >= 4;
  }));
  ASSERT_EQ(event.state, 2);
  // Cancelled before the rest is released: in the other order the job could finish first. The
  // release then lets a read that is waiting for input return, so the join does not hang on it.
  api().job_cancel(job);
  feed.send(data.size());
  feed.close();
  api().job_join(job);
  // Polled again after the join, because the event from the wait above still shows the running
  // state.
  api().job_poll(job, &event);
  EXPECT_EQ(event.state, 6);
  EXPECT_EQ(event.error, 9);
  api().job_destroy(job);
  // Both files were seen on disk before the cancel, so their absence shows that the job removed
  // them.
  EXPECT_FALSE(QFile::exists(output));
  EXPECT_FALSE(QFile::exists(output + ".idx"));
}

}  // namespace
}  // namespace cdl::media_test
