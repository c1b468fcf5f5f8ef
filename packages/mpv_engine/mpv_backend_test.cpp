#include "packages/mpv_engine/mpv_backend.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include "packages/media_inputs/external_subtitle.h"
#include "packages/media_inputs/ttml_subtitles.h"
#include "packages/mpv_engine/mpv_names.h"
#include "packages/mpv_engine/mpv_video_widget.h"
#include "tests/support/event_loop_process.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

using namespace cdl::media;
using namespace cdl::playback;
using namespace std::chrono_literals;
using cdl::test::run;
using cdl::test::waitUntil;

namespace {

// QCoro 0.8's waitFor never returns when the task throws, so failures are caught inside a task.
struct Caught {
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<Caught> catching(QCoro::Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return Caught{std::current_exception()};
  }
  co_return Caught{};
}

template <typename E, typename T>
bool throws(QCoro::Task<T>&& task) {
  const std::exception_ptr error = run(catching(std::move(task))).error;
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// NMF packets around raw mu-law audio, in pieces of 400 bytes, then the end packet.
void writeNmf(const QString& rawPath, const QString& out) {
  QFile raw(rawPath);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  const QByteArray audio = raw.readAll();
  QByteArray nmf;
  for (qsizetype at = 0; at < audio.size(); at += 400) {
    const QByteArray piece = audio.mid(at, 400);
    QByteArray param(22, '\0');
    qToLittleEndian<quint16>(10, param.data());
    qToLittleEndian<quint32>(1, param.data() + 2);
    param[6] = 7;  // mu-law
    QByteArray header(28, '\0');
    header[0] = 4;
    qToLittleEndian<quint32>(quint32(param.size() + piece.size()), header.data() + 20);
    qToLittleEndian<quint32>(quint32(param.size()), header.data() + 24);
    nmf += header + param + piece;
  }
  QByteArray end(28, '\0');
  end[0] = 7;
  nmf += end;
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(nmf);
}

// Mono DSP ADPCM of silence: zero coefficients, frames with a zero header.
void writeDsp(const QString& out, int frames) {
  QByteArray h(96, '\0');
  qToBigEndian<quint32>(quint32(frames * 14), h.data() + 0x00);
  qToBigEndian<quint32>(quint32(frames * 16), h.data() + 0x04);
  qToBigEndian<quint32>(22050, h.data() + 0x08);
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(h + QByteArray(frames * 8, '\0'));
}

}  // namespace

class MpvBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qEnvironmentVariable("CDL_TEST_MEDIA").isEmpty()) {
      mediaDir = qEnvironmentVariable("CDL_TEST_MEDIA");
      return;
    }
    media = new QTemporaryDir(cdl::test::makeTempDir().path() + "-media");
    ASSERT_TRUE(media->isValid());
    mediaDir = media->path();
    QByteArray out;
    const int rc = cdl::test::runMediaScript(
        QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"), mediaDir, {}, &out);
    ASSERT_EQ(rc, 0) << out.toStdString();
    writeNmf(path("audio.ul"), path("call.nmf"));
    writeDsp(path("jingle.dsp"), 3000);
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  static QString path(const QString& name) { return mediaDir + "/" + name; }
  static QUrl url(const QString& name) { return QUrl::fromLocalFile(path(name)); }

  void SetUp() override {
    backend = std::make_unique<MpvBackend>(MpvBackend::Options{"null", true});
  }
  void TearDown() override {
    if (backend) run(backend->close());
  }

  bool waitStatus(PlaybackStatus status, int ms = 10000) {
    return waitUntil([&] { return backend->snapshot()->status == status; }, ms);
  }

  // In the child that runUnderXvfb starts: with the video output it asked for.
  static bool inXvfbChild() {
    if (qEnvironmentVariable("CDL_XVFB_CHILD") != "1") return false;
    const bool software = qEnvironmentVariable("CDL_TEST_MPV_OUTPUT") == "software";
    MpvVideoWidget::setOutputForTesting(software ? MpvVideoWidget::Output::software
                                                 : MpvVideoWidget::Output::openGl);
    return true;
  }
  // Runs the test `name` again in a child on its own Xvfb display, once with each video output.
  void runUnderXvfb(const char* name) {
    backend.reset();
    for (const char* output : {"openGl", "software"}) {
      SCOPED_TRACE(output);
      cdl::test::XvfbDisplay server;
      ASSERT_TRUE(server.start()) << server.error().toStdString();
      auto env = server.childEnvironment();
      env.insert("CDL_XVFB_CHILD", "1");
      env.insert("CDL_TEST_MEDIA", mediaDir);
      env.insert("CDL_TEST_MPV_OUTPUT", output);
      QByteArray out;
      QByteArray err;
      const int rc = cdl::test::runProgramWithEvents(
          QCoreApplication::applicationFilePath(),
          {QStringLiteral("--gtest_filter=MpvBackendTest.") + name}, &out, &err, 90000, env);
      EXPECT_EQ(rc, 0) << out.toStdString() << err.toStdString();
      EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    }
  }

  static inline QTemporaryDir* media = nullptr;
  static inline QString mediaDir;
  std::unique_ptr<MpvBackend> backend;
};

TEST_F(MpvBackendTest, OpenPlayPauseSeekAndEnd) {
  EXPECT_EQ(backend->snapshot()->status, PlaybackStatus::idle);
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->videoSize.has_value(); }));
  auto s = backend->snapshot();
  EXPECT_EQ(*s->videoSize, QSizeF(320, 240));
  EXPECT_NEAR(double(s->duration.count()) / 1e6, 10.0, 0.2);
  EXPECT_EQ(s->volume, 100);
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->canSeek; }));

  run(backend->pause());
  EXPECT_TRUE(waitStatus(PlaybackStatus::paused));
  run(backend->seek(9500ms));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position >= 9400ms; }));
  run(backend->setVolume(150));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->volume == 100; }));
  run(backend->setVolume(-5));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->volume == 0; }));
  run(backend->play());
  EXPECT_TRUE(waitStatus(PlaybackStatus::ended));
  EXPECT_FALSE(backend->snapshot()->readSpeed.has_value());
  // Play after the end starts over.
  run(backend->play());
  EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
  EXPECT_LT(backend->snapshot()->position, 5s);
  run(backend->stop());
  EXPECT_EQ(backend->snapshot(), initialSnapshot());
}

// With a cache folder, the demuxer's cache is a file there, as the options ask ("cache-on-disk"),
// and that file leaves the folder once open; without one libmpv refuses the file cache.
TEST_F(MpvBackendTest, TheCacheIsAFileOfTheCacheFolderThatLeavesNoFileBehind) {
  QTemporaryDir folder(cdl::test::makeTempDir().path() + "-player-cache");
  const QString cacheFolder = folder.path() + "/player-cache";
  MpvBackend::setCacheDirectory(cacheFolder);
  auto unset = qScopeGuard([] { MpvBackend::setCacheDirectory(QString()); });
  MpvClient client(MpvBackend::playerOptions(MpvBackend::Options{"null", true}));
  client.start({});
  run(client.command({QString::fromUtf8(mpv::command::kLoadfile), path("main.mkv")}));
  run(client.setProperty(mpv::property::kPause, false));
  ASSERT_TRUE(waitUntil([&] {
    QVariant state;
    try {
      state = run(client.getProperty("demuxer-cache-state"));
    } catch (const MpvError&) {
      return false;  // not while the file opens
    }
    return state.toMap().contains(QStringLiteral("file-cache-bytes"));
  }));
  EXPECT_TRUE(QDir(cacheFolder).exists());
  EXPECT_TRUE(QDir(cacheFolder).entryList(QDir::Files | QDir::Hidden).isEmpty());
  run(client.terminate({}));
}

// The system's own output on a machine with no sound card (as here: no /dev/snd, no sound
// server): a song still plays to its end, and a film keeps its audio timing, instead of failing.
TEST_F(MpvBackendTest, TheSystemOutputWithoutASoundCardStillPlaysToTheEnd) {
  run(backend->close());
  for (const char* file : {"plain.m4a", "main.mkv"}) {
    SCOPED_TRACE(file);
    backend = std::make_unique<MpvBackend>(MpvBackend::Options{QString(), true});
    run(backend->open(url(QString::fromLatin1(file))));
    ASSERT_TRUE(waitUntil([&] {
      const auto status = backend->snapshot()->status;
      return status == PlaybackStatus::playing || status == PlaybackStatus::error;
    }));
    EXPECT_EQ(backend->snapshot()->status, PlaybackStatus::playing);
    EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position > 500ms; }));
    run(backend->close());
  }
  backend.reset();
}

TEST_F(MpvBackendTest, TracksSelectionDelaysAndScale) {
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  const auto audio = run(backend->getAudioTracks());
  ASSERT_EQ(audio.size(), 2);
  EXPECT_EQ(audio[0].title, "English");
  EXPECT_EQ(audio[0].language, "eng");
  EXPECT_EQ(audio[1].title, "aac");  // no title: the codec
  EXPECT_EQ(audio[1].language, "jpn");
  run(backend->setAudioTrack(audio[1].id));
  EXPECT_EQ(run(backend->getProperty("aid")).toLongLong(), audio[1].id);
  EXPECT_TRUE(throws<PlayerStateError>(backend->setAudioTrack(99)));

  auto subs = run(backend->getSubtitleTracks());
  ASSERT_EQ(subs.size(), 1);
  EXPECT_EQ(subs[0].language, "eng");
  // The lines show from 0 to 9 s of the 10 s clip: on a loaded machine the steps before them
  // may take longer than that, so each wait starts from the beginning, after the choice (the
  // embedded line's one packet is read again with its track chosen).
  run(backend->setSubtitleTrack(subs[0].id));
  run(backend->seek(0s));
  // Text subtitles are drawn by the view, so libmpv keeps them hidden.
  EXPECT_TRUE(waitUntil([&] { return backend->subtitleText() == "Embedded line"; }));
  EXPECT_EQ(run(backend->getProperty("sub-visibility")).toBool(), false);

  run(backend->seek(0s));
  run(backend->addExternalSubtitle(url("external.srt")));
  subs = run(backend->getSubtitleTracks());
  ASSERT_EQ(subs.size(), 2);
  EXPECT_EQ(subs[1].title, "external");
  EXPECT_TRUE(waitUntil([&] { return backend->subtitleText() == "External line"; }));
  run(backend->setSubtitleTrack(subs[0].id));
  run(backend->seek(0s));
  EXPECT_TRUE(waitUntil([&] { return backend->subtitleText() == "Embedded line"; }));
  run(backend->disableSubtitle());
  EXPECT_FALSE(run(backend->getProperty("sid")).toBool());
  EXPECT_TRUE(throws<PlayerStateError>(backend->setSubtitleTrack(42)));

  run(backend->setSubtitleDelay(-1500ms));
  EXPECT_DOUBLE_EQ(run(backend->getProperty("sub-delay")).toDouble(), -1.5);
  run(backend->setAudioDelay(250ms));
  EXPECT_DOUBLE_EQ(run(backend->getProperty("audio-delay")).toDouble(), 0.25);
  run(backend->setSubtitleScale(1.5));
  EXPECT_DOUBLE_EQ(run(backend->getProperty("sub-scale")).toDouble(), 1.5);
  EXPECT_DOUBLE_EQ(backend->subtitleScale(), 1.5);
}

// A track chosen while playback restarts after a seek (as a player window's remembered subtitle
// lands just after its resume seek): playback goes on from the seek's target.
TEST_F(MpvBackendTest, ATrackChosenWhileASeekRestartsLeavesPlaybackGoing) {
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->canSeek; }));
  const auto subs = run(backend->getSubtitleTracks());
  ASSERT_EQ(subs.size(), 1);
  const auto audio = run(backend->getAudioTracks());
  ASSERT_EQ(audio.size(), 2);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const Micros target = round % 2 ? 2s : 5s;
    QCoro::Task<void> seeking = backend->seek(target);
    QCoro::Task<void> choosing = round % 3 == 0   ? backend->setSubtitleTrack(subs[0].id)
                                 : round % 3 == 1 ? backend->disableSubtitle()
                                                  : backend->setAudioTrack(audio[round % 2].id);
    run(std::move(seeking));
    run(std::move(choosing));
    EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position > target + 1s; }))
        << "stands at " << backend->snapshot()->position.count() << " µs";
  }
}

TEST_F(MpvBackendTest, MediaInfoStatisticsAndSnapshot) {
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->position > 1s; }));
  const PlayerMediaInfo info = run(backend->getMediaInfo());
  EXPECT_EQ(info.title, "Test film");
  ASSERT_EQ(info.tracks.size(), 4);
  EXPECT_EQ(info.tracks[0].type, "video");
  EXPECT_EQ(info.tracks[0].width, 320);
  EXPECT_EQ(info.tracks[0].height, 240);
  EXPECT_EQ(info.tracks[1].type, "audio");
  EXPECT_EQ(info.tracks[1].channels, 1);
  EXPECT_EQ(info.tracks[1].sampleRate, 44100);
  EXPECT_EQ(info.tracks[3].type, "subtitle");
  EXPECT_EQ(info.tracks[3].codec, "subrip");
  EXPECT_EQ(run(backend->getProperty("chapters")).toLongLong(), 2);

  const auto stats = run(backend->getStats());
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->displayedFrames, 10);
  EXPECT_EQ(stats->inputBitrate, 0);

  const QByteArray png = run(backend->takeSnapshot());
  ASSERT_TRUE(png.startsWith("\x89PNG"));
  const QImage image = QImage::fromData(png, "PNG");
  ASSERT_EQ(image.size(), QSize(320, 240));
  const QColor centre = image.pixelColor(160, 120);
  EXPECT_NEAR(centre.red(), 0x20, 12);
  EXPECT_NEAR(centre.green(), 0x60, 12);
  EXPECT_NEAR(centre.blue(), 0xC0, 12);
  QFile out(cdl::test::artifactsDir() + "/mpv-snapshot.png");
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(png);
}

TEST_F(MpvBackendTest, SplitVolumesPlayAsOneStreamBehindAToken) {
  run(backend->open(url("film.mkv.001")));
  EXPECT_TRUE(QRegularExpression("^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{64}/stream\\.mkv$")
                  .match(backend->lastTarget())
                  .hasMatch())
      << backend->lastTarget().toStdString();
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->duration.count() > 0; }));
  EXPECT_NEAR(double(backend->snapshot()->duration.count()) / 1e6, 10.0, 0.3);
  // A network input may not reach local files through FFmpeg's nested protocols.
  const QVariantMap lavf = run(backend->getProperty("demuxer-lavf-o")).toMap();
  EXPECT_FALSE(lavf.value("protocol_whitelist").toString().split(',').contains("file"))
      << lavf.value("protocol_whitelist").toString().toStdString();
  run(backend->seek(8s));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position >= 8s; }));
  // The next open closes the server.
  const QUrl served(backend->lastTarget());
  run(backend->open(url("main.mkv")));
  EXPECT_EQ(cdl::test::curl({"-o", "/dev/null", served.toString()}), 7);
  EXPECT_TRUE(run(backend->getProperty("demuxer-lavf-o"))
                  .toMap()
                  .value("protocol_whitelist")
                  .toString()
                  .contains("file"));
}

TEST_F(MpvBackendTest, UnsafePlaylistEntriesOnlyForThePlaylistOpenedNow) {
  QFile m3u(path("list.m3u"));
  ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
  m3u.write(path("main.mkv").toUtf8() + "\n");
  m3u.close();
  run(backend->open(url("list.m3u")));
  EXPECT_TRUE(run(backend->getProperty("load-unsafe-playlists")).toBool());
  run(backend->open(url("main.mkv")));
  EXPECT_FALSE(run(backend->getProperty("load-unsafe-playlists")).toBool());
}

TEST_F(MpvBackendTest, ProtectedAudiobookIsRefusedAndPlainOnePlays) {
  const std::exception_ptr error = run(catching(backend->open(url("encrypted.aax")))).error;
  ASSERT_TRUE(error) << "the encrypted file opened";
  try {
    std::rethrow_exception(error);
  } catch (const MediaInputUnsupported& e) {
    EXPECT_EQ(e.problem(), MediaInputProblem::protectedAudio);
    EXPECT_STREQ(e.what(), "MediaInputUnsupported(protectedAudio)");
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_TRUE(backend->lastTarget().isEmpty());
  EXPECT_TRUE(throws<MpvError>(backend->getProperty("path")));  // nothing loaded
  run(backend->open(url("plain.aax")));
  EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->duration.count() > 0; }));
  EXPECT_NEAR(double(backend->snapshot()->duration.count()) / 1e6, 4.0, 0.3);
}

TEST_F(MpvBackendTest, ConvertedGameTelephonyAndVoxAudioPlay) {
  struct Case {
    const char* file;
    double seconds;
  };
  for (const Case& c : {Case{"call.nmf", 3.0}, Case{"jingle.dsp", 3000 * 14 / 22050.0},
                        Case{"speech.vox", 12000 * 2 / 8000.0}}) {
    SCOPED_TRACE(c.file);
    run(backend->open(url(c.file)));
    EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
    // The duration is its own property change and may come after the status.
    EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->duration.count() > 0; }));
    EXPECT_NEAR(double(backend->snapshot()->duration.count()) / 1e6, c.seconds, 0.3);
  }
  // The converted telephony file lived in its own directory until the next open.
  EXPECT_TRUE(QDir::temp().entryList({"cdl-nmf-audio-*"}, QDir::Dirs).isEmpty());
}

TEST_F(MpvBackendTest, DvdImagePlaysItsLongestTitle) {
  ASSERT_FALSE(run(catching(backend->open(url("disc.iso")))).error);
  EXPECT_EQ(backend->lastTarget(), "dvd://longest/" + path("disc.iso"));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing, 20000))
      << playbackStatusName(backend->snapshot()->status).toStdString();
  // The 2 s title would end here; the 4 s one plays on.
  waitUntil(
      [&] {
        return backend->snapshot()->position > 2500ms ||
               backend->snapshot()->status != PlaybackStatus::playing;
      },
      8000);
  EXPECT_GT(backend->snapshot()->position, 2500ms);
  EXPECT_EQ(backend->snapshot()->status, PlaybackStatus::playing);
}

TEST_F(MpvBackendTest, SubtitlesInUtf16AndGbkAreAddedAsUtf8AndTtmlAsWebVtt) {
  QFile reference(path("utf8_cjk.srt"));
  ASSERT_TRUE(reference.open(QIODevice::ReadOnly));
  const QByteArray utf8 = reference.readAll();
  for (const char* name : {"gbk.srt", "utf16.srt"}) {
    SCOPED_TRACE(name);
    QString dir;
    const QUrl copy = normalizeExternalSubtitleSync(url(name), &dir);
    ASSERT_NE(copy, url(name));
    EXPECT_TRUE(QFileInfo(dir).fileName().startsWith("cdl-sub-utf8-"));
    EXPECT_EQ(QFileInfo(dir).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    EXPECT_EQ(QFileInfo(copy.toLocalFile()).fileName(), "normalized.srt");
    QFile f(copy.toLocalFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), utf8);
    QDir(dir).removeRecursively();
  }
  QString none;
  EXPECT_EQ(normalizeExternalSubtitleSync(url("utf8_cjk.srt"), &none), url("utf8_cjk.srt"));

  QString dir;
  const QUrl vtt = normalizeExternalSubtitleSync(url("subs.ttml"), &dir);
  ASSERT_EQ(QFileInfo(vtt.toLocalFile()).fileName(), "normalized.vtt");
  QFile f(vtt.toLocalFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(),
            "WEBVTT\n\n00:00:01.500 --> 00:00:04.000\nFirst\nline &lt;b&gt;\n\n"
            "00:00:03.000 --> 00:00:05.000\nSecond cue\n\n");
  QDir(dir).removeRecursively();

  // Through the engine: the GBK subtitle shows as Chinese text; DFXP becomes a track too.
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  run(backend->seek(0s));  // the line ends at 9 s
  run(backend->addExternalSubtitle(url("gbk.srt")));
  EXPECT_TRUE(
      waitUntil([&] { return backend->subtitleText() == QString::fromUtf8("中文字幕测试"); }));
  run(backend->addExternalSubtitle(url("subs.dfxp")));
  EXPECT_EQ(run(backend->getSubtitleTracks()).size(), 3);
}

// The widget on a real X server (Xvfb): the test starts Xvfb and runs itself there.
TEST_F(MpvBackendTest, VideoWidgetShowsADecodedFrameUnderXvfb) {
  if (!inXvfbChild()) {
    if (const QString why = cdl::test::XvfbDisplay::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    runUnderXvfb("VideoWidgetShowsADecodedFrameUnderXvfb");
    return;
  }
  backend = std::make_unique<MpvBackend>(MpvBackend::Options{"null", false});
  QWidget window;
  window.resize(640, 400);
  PlayerVideoView view(backend.get(), &window);
  view.resize(640, 400);
  window.show();
  auto* widget = window.findChild<MpvVideoWidget*>();
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->output(), qEnvironmentVariable("CDL_TEST_MPV_OUTPUT") == "software"
                                  ? MpvVideoWidget::Output::software
                                  : MpvVideoWidget::Output::openGl);
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  const auto subs = run(backend->getSubtitleTracks());
  ASSERT_FALSE(subs.isEmpty());
  run(backend->setSubtitleTrack(subs[0].id));
  run(backend->seek(0s));  // the line ends at 9 s
  ASSERT_TRUE(waitUntil([&] { return !backend->subtitleText().isEmpty(); }, 15000));
  ASSERT_TRUE(waitUntil([&] { return widget->renderedFrames() > 5; }, 15000))
      << widget->renderedFrames();
  // A couple more frames with the subtitle overlay up, so the grab sees a settled picture.
  const int framesBefore = widget->renderedFrames();
  ASSERT_TRUE(waitUntil(
      [&] {
        return widget->subtitleOverlay()->isVisible() &&
               widget->renderedFrames() >= framesBefore + 2;
      },
      15000));
  const QImage shot = window.grab().toImage();
  shot.save(cdl::test::artifactsDir() + "/mpv-widget-xvfb.png");
  // Letterboxed 4:3 picture centred on black.
  const QColor centre = shot.pixelColor(320, 150);
  EXPECT_NEAR(centre.red(), 0x20, 16);
  EXPECT_NEAR(centre.green(), 0x60, 16);
  EXPECT_NEAR(centre.blue(), 0xC0, 16);
  const QColor side = shot.pixelColor(20, 200);
  EXPECT_LT(side.red() + side.green() + side.blue(), 30);
  EXPECT_TRUE(widget->subtitleOverlay()->isVisible());
}

namespace {
// How many pixels of the row (or column) show the test film's blue.
int blueRun(const QImage& shot, int at, bool row) {
  int count = 0;
  const int length = row ? shot.width() : shot.height();
  for (int i = 0; i < length; ++i) {
    const QColor c = row ? shot.pixelColor(i, at) : shot.pixelColor(at, i);
    if (std::abs(c.red() - 0x20) < 24 && std::abs(c.green() - 0x60) < 24 &&
        std::abs(c.blue() - 0xC0) < 24)
      ++count;
  }
  return count;
}
}  // namespace

// The picture settings reach libmpv (aspect override, rotation, the subtitles' lift) and change
// the drawn frame, not only the box around it. On Xvfb, like the test above.
TEST_F(MpvBackendTest, AspectTurnAndSubtitleLiftShapeTheDrawnFrameUnderXvfb) {
  if (!inXvfbChild()) {
    if (const QString why = cdl::test::XvfbDisplay::unavailableReason(); !why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    runUnderXvfb("AspectTurnAndSubtitleLiftShapeTheDrawnFrameUnderXvfb");
    return;
  }
  backend = std::make_unique<MpvBackend>(MpvBackend::Options{"null", false});
  QWidget window;
  window.resize(640, 400);
  PlayerVideoView view(backend.get(), &window);
  view.resize(640, 400);
  window.show();
  auto* widget = window.findChild<MpvVideoWidget*>();
  ASSERT_NE(widget, nullptr);
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->videoSize.has_value(); }));
  run(backend->pause());
  // A grab once the widget has drawn a few frames since `since`.
  auto settled = [&](const char* name) {
    const int since = widget->renderedFrames();
    widget->redraw();
    EXPECT_TRUE(waitUntil([&] { return widget->renderedFrames() > since; }, 15000));
    QApplication::processEvents();
    const QImage shot = window.grab().toImage();
    shot.save(cdl::test::artifactsDir() + "/" + name + ".png");
    return shot;
  };
  // The film is 4:3: 533 of 640 wide.
  EXPECT_NEAR(blueRun(settled("mpv-aspect-own"), 200, true), 533, 6);

  run(backend->setVideoAspect(16.0 / 9));
  EXPECT_NEAR(run(backend->getProperty("video-aspect-override")).toDouble(), 16.0 / 9, 1e-3);
  EXPECT_TRUE(waitUntil([&] { return blueRun(settled("mpv-aspect-16-9"), 200, true) >= 634; }));

  run(backend->setVideoAspect(std::nullopt));
  run(backend->setVideoRotation(1));
  // The software output turns the picture itself: libmpv's own renderer cannot.
  if (widget->output() == MpvVideoWidget::Output::openGl) {
    EXPECT_EQ(run(backend->getProperty("video-rotate")).toLongLong(), 90);
  }
  // Turned a quarter: 3:4, the whole height and 300 wide.
  EXPECT_TRUE(waitUntil([&] {
    const QImage shot = settled("mpv-rotation-90");
    return std::abs(blueRun(shot, 200, true) - 300) <= 6 && blueRun(shot, 320, false) >= 394;
  }));
  // The snapshot keeps the video's own size: the page lays out the turn. It follows mpv's
  // parameters, which may come after the picture drawn without the aspect override.
  EXPECT_TRUE(waitUntil([&] { return *backend->snapshot()->videoSize == QSizeF(320, 240); }))
      << backend->snapshot()->videoSize->width() << " x "
      << backend->snapshot()->videoSize->height();
  run(backend->setVideoRotation(0));

  // Text subtitles rise by the lift; bitmap ones through libmpv's "sub-pos".
  run(backend->play());
  const auto subs = run(backend->getSubtitleTracks());
  ASSERT_FALSE(subs.isEmpty());
  run(backend->setSubtitleTrack(subs[0].id));
  ASSERT_TRUE(waitUntil([&] { return widget->subtitleOverlay()->isVisible(); }, 15000));
  const int bottom = widget->subtitleOverlay()->geometry().bottom();
  run(backend->setSubtitleLift(120));
  EXPECT_EQ(widget->subtitleOverlay()->geometry().bottom(), bottom - 120);
  EXPECT_TRUE(waitUntil([&] { return run(backend->getProperty("sub-pos")).toInt() == 70; }));
  run(backend->setSubtitleLift(0));
  EXPECT_EQ(widget->subtitleOverlay()->geometry().bottom(), bottom);
}
