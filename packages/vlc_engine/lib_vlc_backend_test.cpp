#include "packages/vlc_engine/lib_vlc_backend.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QtEndian>

#include "packages/vlc_engine/vlc_player.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/texture_registry.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/test_support.h"

using namespace cdl::playback;
using namespace std::chrono_literals;
using cdl::test::run;
using cdl::test::waitUntil;

namespace {

QByteArray cdaBytes(quint16 track, quint32 riffSize = 36, quint32 length = 1000) {
  QByteArray b(44, '\0');
  memcpy(b.data(), "RIFF", 4);
  qToLittleEndian<quint32>(riffSize, b.data() + 4);
  memcpy(b.data() + 8, "CDDAfmt ", 8);
  qToLittleEndian<quint32>(24, b.data() + 16);
  qToLittleEndian<quint16>(1, b.data() + 20);
  qToLittleEndian<quint16>(track, b.data() + 22);
  qToLittleEndian<quint32>(length, b.data() + 32);
  return b;
}

}  // namespace

class LibVlcBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new QTemporaryDir(cdl::test::makeTempDir().path() + "-vlcmedia");
    QByteArray out;
    const int rc = cdl::test::runMediaScript(
        QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_vlc_test_media.sh"), media->path(), {},
        &out);
    ASSERT_EQ(rc, 0) << out.toStdString();
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  static QUrl url(const QString& name) { return QUrl::fromLocalFile(media->path() + "/" + name); }

  void SetUp() override {
    plugin = std::make_unique<cdl::platform::VlcPlayerPlugin>(&messenger);
    backend =
        std::make_unique<LibVlcBackend>(QStringList{QStringLiteral("--aout=adummy")}, &messenger);
  }
  void TearDown() override {
    delete view;
    backend.reset();
    // The plugin destroys the native view when the controller's dispose arrives.
    waitUntil([&] { return plugin->viewCount() == 0; }, 3000);
  }
  void mountView() {
    view = backend->buildVideo(nullptr);
    view->resize(640, 360);
    view->show();
    ASSERT_TRUE(waitUntil([&] { return backend->controller()->isAttached(); }, 10000));
  }
  bool waitStatus(PlaybackStatus status, int ms = 10000) {
    return waitUntil([&] { return backend->snapshot()->status == status; }, ms);
  }

  static inline QTemporaryDir* media = nullptr;
  cdl::platform::BinaryMessenger messenger;
  std::unique_ptr<cdl::platform::VlcPlayerPlugin> plugin;
  std::unique_ptr<LibVlcBackend> backend;
  QWidget* view = nullptr;
};

TEST_F(LibVlcBackendTest, PlaysThroughTheChannel) {
  mountView();
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->videoSize.has_value(); }));
  EXPECT_EQ(*backend->snapshot()->videoSize, QSizeF(320, 240));
  ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->duration > 0us; }));
  EXPECT_NEAR(double(backend->snapshot()->duration.count()) / 1e6, 4.0, 0.2);
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->canSeek; }));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position > 0us; }));

  // Tracks and their selection.
  const auto audio = run(backend->getAudioTracks());
  ASSERT_EQ(audio.size(), 2);
  EXPECT_EQ(audio[0].language, QStringLiteral("eng"));
  EXPECT_EQ(audio[1].language, QStringLiteral("jpn"));
  run(backend->setAudioTrack(audio[1].id));
  auto subs = run(backend->getSubtitleTracks());
  ASSERT_EQ(subs.size(), 1);
  EXPECT_EQ(subs[0].language, QStringLiteral("eng"));
  run(backend->setSubtitleTrack(subs[0].id));
  run(backend->disableSubtitle());
  run(backend->addExternalSubtitle(url("external.srt")));
  EXPECT_TRUE(waitUntil([&] { return run(backend->getSubtitleTracks()).size() == 2; }));
  EXPECT_THROW(run(backend->setAudioTrack(-1)), cdl::vlc::VlcArgumentError);
  run(backend->setSubtitleDelay(-250ms));
  EXPECT_TRUE(waitUntil([&] { return backend->controller()->value().subtitleDelay == -250ms; }));

  // Media information and statistics.
  const PlayerMediaInfo info = run(backend->getMediaInfo());
  EXPECT_EQ(info.title, QStringLiteral("Test film"));
  ASSERT_GE(info.tracks.size(), 3);
  EXPECT_EQ(info.tracks[0].type, QStringLiteral("video"));
  EXPECT_EQ(info.tracks[0].width, 320);
  EXPECT_EQ(info.tracks[1].type, QStringLiteral("audio"));
  const auto stats = run(backend->getStats());
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(waitUntil([&] { return run(backend->getStats())->displayedFrames > 0; }));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->readSpeed.has_value(); }));

  // The picture, as PNG.
  ASSERT_TRUE(waitUntil([&] { return backend->controller()->value().isReady; }));
  const QByteArray png = run(backend->takeSnapshot());
  QImage image;
  ASSERT_TRUE(image.loadFromData(png, "PNG"));
  EXPECT_EQ(image.size(), QSize(320, 240));

  // Pause, seek, volume, speed.
  run(backend->pause());
  EXPECT_TRUE(waitStatus(PlaybackStatus::paused));
  run(backend->setVolume(150));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->volume == 100; }));
  run(backend->setSpeed(1.5));
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->speed == 1.5; }));
  run(backend->setSpeed(1.0));
  run(backend->seek(3500ms));
  run(backend->play());
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->position >= 3400ms; }));

  // The end, and playing again from the start.
  EXPECT_TRUE(waitStatus(PlaybackStatus::ended));
  EXPECT_FALSE(backend->snapshot()->readSpeed.has_value());
  EXPECT_THROW(run(backend->takeSnapshot()), PlayerStateError);
  run(backend->play());
  EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
  EXPECT_LT(backend->snapshot()->position, 3s);
  run(backend->stop());
  // Stop publishes the initial state; the plugin's own stopped report maps to idle as well.
  EXPECT_TRUE(waitUntil([&] { return backend->snapshot()->status == PlaybackStatus::idle; }));
  // Checks that nothing moves it off idle afterwards, the plugin's later report included.
  EXPECT_FALSE(
      waitUntil([&] { return backend->snapshot()->status != PlaybackStatus::idle; }, 1500));
}

// A closed view's player stops aside: libVLC's stop waits for the player's output thread, here
// held in the picture's frame signal, and meanwhile the UI thread attaches and plays the next
// player. The closed player's picture is freed back on the UI thread, and the plugin itself may
// go while a closed player is still stopping.
TEST_F(LibVlcBackendTest, AClosedPlayerStopsAsideWhileTheNextPlays) {
  mountView();
  auto picture = cdl::platform::TextureRegistry::instance().texture(
      backend->controller()->textureId().value_or(0));
  ASSERT_TRUE(picture);
  // libVLC's thread may still draw, and the picture still go, after a test that failed early:
  // what they touch outlives the test, and the held thread is let go however it ends.
  struct Hold {
    QSemaphore held, release;
    std::atomic<bool> holding{false}, heldTooLong{false};
    std::atomic<QThread*> freedOn{nullptr};
  };
  auto hold = std::make_shared<Hold>();
  const auto releaseAtEnd = qScopeGuard([hold] { hold->release.release(); });
  QThread* const uiThread = QThread::currentThread();
  QObject::connect(
      picture.get(), &cdl::platform::VideoTexture::frameAvailable, picture.get(),
      [hold, uiThread] {
        // A new source clears the picture from the UI thread: only libVLC's thread is held.
        if (QThread::currentThread() == uiThread || hold->holding.exchange(true)) return;
        hold->held.release();
        // Bounded so that a stop on the UI thread ends the test instead of hanging it.
        if (!hold->release.tryAcquire(1, 20000)) hold->heldTooLong = true;
      },
      Qt::DirectConnection);
  // Without a context object the slot runs on the thread that frees the picture.
  QObject::connect(picture.get(), &QObject::destroyed,
                   [hold] { hold->freedOn = QThread::currentThread(); });
  std::weak_ptr<cdl::platform::VideoTexture> weakPicture = picture;
  picture.reset();
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitUntil([&] { return hold->held.available() > 0; }));

  delete view;
  view = nullptr;
  backend.reset();
  ASSERT_TRUE(waitUntil([&] { return plugin->viewCount() == 0; }));
  backend =
      std::make_unique<LibVlcBackend>(QStringList{QStringLiteral("--aout=adummy")}, &messenger);
  mountView();
  run(backend->open(url("main.mkv")));
  EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
  EXPECT_FALSE(hold->heldTooLong) << "the closed player's stop held the UI thread";
  EXPECT_FALSE(weakPicture.expired()) << "the closed player went before its output thread ended";
  hold->release.release();
  EXPECT_TRUE(waitUntil([&] { return hold->freedOn.load() != nullptr; }));
  EXPECT_EQ(hold->freedOn.load(), uiThread);

  // The plugin waits for a player still stopping, and for one still starting; the call that
  // asked for the latter is answered either way.
  delete view;
  view = nullptr;
  backend.reset();
  cdl::platform::MethodChannel channel(QStringLiteral("vlc_player"), &messenger);
  const QVariantMap options{{QStringLiteral("options"), QStringList{"--aout=adummy"}}};
  auto creating = channel.invokeMethod(QStringLiteral("create"), options);
  QCoreApplication::processEvents();  // the call reaches the plugin, libVLC starts aside
  plugin.reset();
  try {
    run(std::move(creating));
  } catch (const std::exception&) {
    // Not answered by a plugin that has gone.
  }
  plugin = std::make_unique<cdl::platform::VlcPlayerPlugin>(&messenger);
}

// VLC decodes into an image, so the picture settings shape that image itself: stretched to the
// forced aspect, then turned; the view fits the picture as shown, and the snapshot's video size
// stays the video's own (the page lays the turn out).
TEST_F(LibVlcBackendTest, AspectAndTurnShapeTheDrawnPicture) {
  // Asked before the native player exists: kept, and sent when the view attaches.
  run(backend->setVideoRotation(1));
  mountView();
  cdl::platform::MethodChannel channel(QStringLiteral("vlc_player"), &messenger);
  auto transform = [&] {
    const QVariantMap args{{QStringLiteral("viewId"), *backend->controller()->viewId()}};
    return run(channel.invokeMethod(QStringLiteral("getVideoTransform"), args)).toMap();
  };
  auto shot = [&] {
    QImage image;
    try {
      image.loadFromData(run(backend->takeSnapshot()), "PNG");
    } catch (const std::exception&) {
      // No picture shown yet.
    }
    return image;
  };
  run(backend->open(url("main.mkv")));
  ASSERT_TRUE(waitStatus(PlaybackStatus::playing));
  ASSERT_TRUE(waitUntil([&] {
    return backend->controller()->value().isReady && backend->snapshot()->videoSize.has_value();
  }));
  run(backend->pause());
  ASSERT_TRUE(waitStatus(PlaybackStatus::paused));
  EXPECT_EQ(transform().value("quarterTurns").toInt(), 1);
  EXPECT_TRUE(waitUntil([&] { return shot().size() == QSize(240, 320); })) << shot().width();
  EXPECT_EQ(*backend->snapshot()->videoSize, QSizeF(320, 240));
  auto* player = qobject_cast<cdl::vlc::VlcPlayer*>(view);
  ASSERT_NE(player, nullptr);
  // 3:4 in a 640 x 360 view: 270 wide, centred on black.
  EXPECT_EQ(player->pictureRect().toRect(), QRect(185, 0, 270, 360));
  const QImage grabbed = view->grab().toImage();
  EXPECT_EQ(qGray(grabbed.pixel(150, 180)), 0);
  EXPECT_GT(qGray(grabbed.pixel(320, 60)), 0);

  // Paused, a new aspect shows at once: 4:3 stretched to 16:9 fills the view.
  run(backend->setVideoRotation(0));
  run(backend->setVideoAspect(16.0 / 9));
  EXPECT_NEAR(transform().value("aspect").toDouble(), 16.0 / 9, 1e-9);
  EXPECT_TRUE(waitUntil([&] { return shot().size() == QSize(427, 240); })) << shot().width();
  EXPECT_EQ(player->pictureRect().toRect(), QRect(0, 0, 640, 360));
  run(backend->setVideoAspect(std::nullopt));
  EXPECT_TRUE(waitUntil([&] { return shot().size() == QSize(320, 240); }));
  EXPECT_EQ(transform().value("aspect").toDouble(), 0.0);
  EXPECT_THROW(run(backend->setVideoAspect(0.0)), std::invalid_argument);
}

TEST_F(LibVlcBackendTest, AudioOnlyAndVlcFormats) {
  mountView();
  for (const char* name : {"song.flac", "tone.mpc", "tone.mpp", "tone.mp+", "tune.sid"}) {
    SCOPED_TRACE(name);
    run(backend->open(url(QString::fromLatin1(name))));
    ASSERT_TRUE(waitUntil([&] { return backend->snapshot()->position > 200ms; }, 10000));
    EXPECT_EQ(backend->snapshot()->status, PlaybackStatus::playing);
    EXPECT_FALSE(backend->snapshot()->videoSize.has_value());
    EXPECT_THROW(run(backend->takeSnapshot()), PlayerStateError);
  }
}

TEST_F(LibVlcBackendTest, WithoutAViewOpenOnlyHoldsTheMedia) {
  run(backend->open(url("song.mp3")));
  ASSERT_TRUE(backend->controller()->mediaSource().has_value());
  EXPECT_EQ(backend->controller()->mediaSource()->mediaOptions, QStringList{":demux=avformat"});
  EXPECT_EQ(plugin->viewCount(), 0);
  try {
    run(backend->seek(1s));
    FAIL();
  } catch (const cdl::vlc::VlcStateError& e) {
    EXPECT_STREQ(e.what(), "The controller is not attached to a VlcPlayer.");
  }
  run(backend->pause());  // nothing at the plugin
  // Mounting the view sends the held media with auto-play.
  mountView();
  EXPECT_TRUE(waitStatus(PlaybackStatus::playing));
  backend->dispose();
  EXPECT_THROW(run(backend->open(url("song.mp3"))), cdl::vlc::VlcStateError);
}

TEST(LibVlcMediaOptions, ByPathExtension) {
  EXPECT_EQ(LibVlcBackend::mediaOptionsFor(QUrl("file:///m/SONG.MP3")),
            QStringList{":demux=avformat"});
  EXPECT_EQ(LibVlcBackend::mediaOptionsFor(QUrl("http://h/a.ogg?x=1.flac")),
            QStringList{":demux=avformat"});
  EXPECT_EQ(LibVlcBackend::mediaOptionsFor(QUrl("file:///m/a.oga")),
            QStringList{":demux=avformat"});
  EXPECT_TRUE(LibVlcBackend::mediaOptionsFor(QUrl("file:///m/a.flac")).isEmpty());
}

TEST(CdAudio, ParsesReferences) {
  EXPECT_EQ(CdaTrack::parse(cdaBytes(7)).track, 7);
  struct Case {
    QByteArray bytes;
    const char* error;
  };
  QByteArray notRiff = cdaBytes(1);
  notRiff[0] = 'X';
  const Case cases[] = {{cdaBytes(0), "Invalid CDA track reference"},
                        {cdaBytes(100), "Invalid CDA track reference"},
                        {cdaBytes(1, 37), "Invalid CDA track reference"},
                        {cdaBytes(1, 36, 0), "Invalid CDA track reference"},
                        {notRiff, "Not a RIFF CDDA reference"},
                        {cdaBytes(1) + "x", "Not a RIFF CDDA reference"}};
  for (const auto& c : cases) {
    try {
      CdaTrack::parse(c.bytes);
      ADD_FAILURE() << c.error;
    } catch (const MediaFormatError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CdAudio, OnlyTheRootOfAnOpticalDrive) {
  const CdaTrack track{1};
  EXPECT_EQ(track.optionsFor(QUrl("file:///D:/Track01.cda"), 5),
            (QStringList{":cd-audio=D:", ":cdda-track=1"}));
  EXPECT_EQ(CdaTrack{7}.optionsFor(QUrl("file:///d:/TRACK07.CDA"), 5),
            (QStringList{":cd-audio=d:", ":cdda-track=7"}));
  for (const char* refused : {"file:///D:/Music/Track01.cda", "file://server/D:/Track01.cda",
                              "http://127.0.0.1:8/D:/a.cda", "file:///1:/Track01.cda"})
    EXPECT_THROW(track.optionsFor(QUrl(refused), 5), MediaInputUnsupported) << refused;
  for (unsigned type : {0u, 2u, 3u})
    EXPECT_THROW(track.optionsFor(QUrl("file:///D:/Track01.cda"), type), MediaInputUnsupported);
  // The lookup receives the drive's root path.
  QString asked;
  EXPECT_EQ(opticalDriveType(QUrl("file:///E:/Track02.cda"),
                             [&](const QString& root) {
                               asked = root;
                               return 5u;
                             }),
            5u);
  EXPECT_EQ(asked, QStringLiteral("E:\\"));
  EXPECT_EQ(opticalDriveType(QUrl("file:///E:/x/Track02.cda"), [](const QString&) { return 5u; }),
            0u);
}

TEST_F(LibVlcBackendTest, CdReferencesAreRefusedOffADiscRoot) {
  backend->setDriveTypeLookup([](const QString&) { return 5u; });
  // Over HTTP nothing is read.
  try {
    run(backend->open(QUrl("http://127.0.0.1:9/Track01.cda")));
    FAIL();
  } catch (const MediaInputUnsupported& e) {
    EXPECT_EQ(e.toString(), QStringLiteral("MediaInputUnsupported(audioDiscRequired)"));
  }
  QTemporaryDir dir = cdl::test::makeTempDir();
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.path() + "/" + name);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return QUrl::fromLocalFile(f.fileName());
  };
  // A good reference copied to a disk folder is refused; a bad one fails on its bytes first.
  EXPECT_THROW(run(backend->open(write("Track01.cda", cdaBytes(1)))), MediaInputUnsupported);
  try {
    run(backend->open(write("Bad.CDA", cdaBytes(1) + "x")));
    FAIL();
  } catch (const MediaFormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid CDA reference size");
  }
  EXPECT_FALSE(backend->controller()->mediaSource().has_value());
}
