/*
 * Checks the router first with scripted engines that log what they are asked, then with the real
 * mpv and VLC engines without sound. The router builds its engines through the factories it is
 * given, and both scripted kinds write to one log, so the order of calls across engines can be
 * compared as a single list. A test plays the engine's part by publishing states, then reads the
 * router's snapshot, active kind and log. A fallback is not finished when the failing state has
 * been published, so tests wait for it or process events before they look.
 */
#include "packages/engine_router/routed_player_backend.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>

#include "packages/mpv_engine/mpv_backend.h"
#include "packages/mpv_engine/mpv_video_widget.h"
#include "packages/vlc_engine/lib_vlc_backend.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/test_support.h"

using namespace cdl::media;
using namespace cdl::playback;
using namespace std::chrono_literals;
using cdl::test::run;
using cdl::test::waitUntil;

namespace {

// An engine whose published states the test drives; it records what it was asked.
class ScriptedEngine : public PlayerBackend {
 public:
  // The log is borrowed and shared by both kinds of engine, so it must outlive each engine that
  // writes to it.
  explicit ScriptedEngine(MediaEngine kind, QStringList* log) : kind_(kind), log_(log) {}
  // Builds a fresh snapshot each time, so a status given without a position reports position 0
  // even after an earlier one reported progress.
  void emitStatus(PlaybackStatus status, Micros position = Micros(0)) {
    auto s = std::make_shared<PlayerSnapshot>();
    s->status = status;
    s->position = position;
    publish(s);
  }
  // Logs the file name alone and publishes nothing: after an open, the engine stays silent until
  // the test calls emitStatus.
  QCoro::Task<void> open(QUrl uri) override {
    *log_ << name() + " open " + uri.fileName();
    co_return;
  }
  QCoro::Task<void> play() override { co_return; }
  QCoro::Task<void> pause() override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  QCoro::Task<void> seek(Micros) override { co_return; }
  QCoro::Task<void> setVolume(int) override { co_return; }
  QCoro::Task<void> setSpeed(double) override { co_return; }
  QCoro::Task<QList<PlayerAudioTrack>> getAudioTracks() override { co_return {}; }
  QCoro::Task<void> setAudioTrack(int) override { co_return; }
  QCoro::Task<QList<PlayerSubtitleTrack>> getSubtitleTracks() override { co_return {}; }
  QCoro::Task<void> setSubtitleTrack(int) override { co_return; }
  QCoro::Task<void> disableSubtitle() override { co_return; }
  QCoro::Task<void> addExternalSubtitle(QUrl) override { co_return; }
  QCoro::Task<void> setSubtitleDelay(Micros) override { co_return; }
  QCoro::Task<void> setAudioDelay(Micros) override { co_return; }
  QCoro::Task<void> setSubtitleScale(double scale) override {
    *log_ << name() + " scale " + QString::number(scale);
    co_return;
  }
  // No ratio is logged as "video", which keeps a reset to the video's own shape apart from a call
  // that never came.
  QCoro::Task<void> setVideoAspect(std::optional<double> ratio) override {
    *log_ << name() + " aspect " + (ratio ? QString::number(*ratio) : QStringLiteral("video"));
    co_return;
  }
  QCoro::Task<void> setVideoRotation(int quarterTurns) override {
    *log_ << name() + " rotation " + QString::number(quarterTurns);
    co_return;
  }
  QCoro::Task<void> setSubtitleLift(int pixels) override {
    *log_ << name() + " lift " + QString::number(pixels);
    co_return;
  }
  QCoro::Task<PlayerMediaInfo> getMediaInfo() override { co_return {}; }
  QCoro::Task<std::optional<PlayerStats>> getStats() override { co_return std::nullopt; }
  QCoro::Task<QByteArray> takeSnapshot() override { co_return {}; }
  QWidget* buildVideo(QWidget* parent) override { return new QLabel(name(), parent); }
  // The log entry comes before dispose, so the tests can see that the old engine is closed before
  // the next one gets its settings or its open.
  QCoro::Task<void> close() override {
    *log_ << name() + " close";
    dispose();
    co_return;
  }
  // VLC reports no support here, and the tests expect no scale entry for it, while aspect,
  // rotation and lift are logged for both kinds.
  bool supportsSubtitleScale() const override { return kind_ == MediaEngine::mpv; }
  QString name() const { return kind_ == MediaEngine::mpv ? "mpv" : "vlc"; }

 private:
  MediaEngine kind_;
  QStringList* log_;
};

// A router over scripted engines. The factories capture this object to reach its log, so it has to
// stay where it was constructed.
struct Scripted {
  // Declared before the backend and so destroyed after it: engines still held by the backend keep
  // a valid log while they are torn down.
  QStringList log;
  std::unique_ptr<RoutedPlayerBackend> backend;
  explicit Scripted(QList<MediaEngine> engines = {MediaEngine::vlc, MediaEngine::mpv}) {
    backend = std::make_unique<RoutedPlayerBackend>(
        EngineRouter(engines),
        [this] { return std::make_unique<ScriptedEngine>(MediaEngine::mpv, &log); },
        [this] { return std::make_unique<ScriptedEngine>(MediaEngine::vlc, &log); });
  }
  // The cast holds because both factories make ScriptedEngine. The result is null before the first
  // open and belongs to the old engine after a switch, so call it again rather than keep the
  // pointer.
  ScriptedEngine* engine() { return static_cast<ScriptedEngine*>(backend->activeEngine()); }
};

// The router over both real engines, without sound; mpv draws into its view `withView`.
std::unique_ptr<RoutedPlayerBackend> realEngines(cdl::platform::BinaryMessenger& messenger,
                                                 bool withView) {
  // The VLC factory keeps a reference to the messenger and runs at a later open, so the messenger
  // must outlive the returned backend.
  return std::make_unique<RoutedPlayerBackend>(
      EngineRouter(QList<MediaEngine>{MediaEngine::vlc, MediaEngine::mpv}),
      [withView] {
        return std::make_unique<MpvBackend>(MpvBackend::Options{"null", !withView});
      },
      [&messenger] {
        return std::make_unique<LibVlcBackend>(QStringList{"--aout=adummy"}, &messenger);
      });
}

}  // namespace

TEST(EngineRouter, PicksTheEngineByExtension) {
  const EngineRouter both(QList<MediaEngine>{MediaEngine::vlc, MediaEngine::mpv});
  const EngineRouter vlcOnly(QList<MediaEngine>{MediaEngine::vlc});
  struct Case {
    const char* uri;
    MediaEngine withBoth;
  };
  // The extension is compared without regard to case and after percent decoding ("mp%2B" is
  // "mp+"), and a query does not count: "tune.sid?x=1.mkv" is a sid file. A leading dot, a
  // trailing dot or no name at all gives no extension, which goes to mpv.
  const Case cases[] = {{"file:///m/movie.mpc", MediaEngine::vlc},
                        {"file:///m/a.MPP", MediaEngine::vlc},
                        {"file:///m/a.mp%2B", MediaEngine::vlc},
                        {"file:///D:/track01.cda", MediaEngine::vlc},
                        {"http://h/tune.sid?x=1.mkv", MediaEngine::vlc},
                        {"file:///m/movie.mkv", MediaEngine::mpv},
                        {"file:///m/song.flac", MediaEngine::mpv},
                        {"http://127.0.0.1:9/abc/", MediaEngine::mpv},
                        {"file:///m/.hidden", MediaEngine::mpv},
                        {"file:///m/name.", MediaEngine::mpv}};
  for (const auto& c : cases) {
    EXPECT_EQ(both.engineFor(QUrl(c.uri)), c.withBoth) << c.uri;
    // With a single engine in the set the extension no longer matters; even the mkv address goes
    // to VLC.
    EXPECT_EQ(vlcOnly.engineFor(QUrl(c.uri)), MediaEngine::vlc) << c.uri;
  }
  EXPECT_EQ(EngineRouter::extensionOf(QUrl("file:///m/Movie.MKV")), "mkv");
  EXPECT_EQ(EngineRouter::extensionOf(QUrl("file:///m/name")), "");
  EXPECT_EQ(both.fallbackFor(MediaEngine::mpv), MediaEngine::vlc);
  EXPECT_EQ(vlcOnly.fallbackFor(MediaEngine::vlc), std::nullopt);
  // Without a set: VLC, then mpv where it is supported.
  EXPECT_EQ(EngineRouter().engines(), (QList<MediaEngine>{MediaEngine::vlc, MediaEngine::mpv}));
}

TEST(RoutedPlayerBackend, WithoutAnEngine) {
  Scripted s;
  EXPECT_FALSE(s.backend->supportsSnapshot());
  // Stopping and asking for stats are harmless without an engine, whereas play and the track list
  // below must raise PlayerStateError.
  run(s.backend->stop());
  EXPECT_FALSE(run(s.backend->getStats()).has_value());
  try {
    run(s.backend->play());
    FAIL();
  } catch (const PlayerStateError& e) {
    EXPECT_STREQ(e.what(), "no media opened");
  }
  EXPECT_THROW(run(s.backend->getAudioTracks()), PlayerStateError);
}

TEST(RoutedPlayerBackend, KeepsOrSwitchesEnginesAndCarriesTheSubtitleScale) {
  Scripted s;
  // No engine exists yet, so the router has to remember the value and hand it to the engine it
  // makes for the first open.
  run(s.backend->setSubtitleScale(1.5));  // before any open
  run(s.backend->open(QUrl("file:///m/a.mkv")));
  PlayerBackend* first = s.backend->activeEngine();
  run(s.backend->open(QUrl("file:///m/b.mkv")));
  EXPECT_EQ(s.backend->activeEngine(), first);
  // The mpc address needs VLC and the next mkv needs mpv again. That second mpv is a new engine,
  // which is why the scale appears twice in the log, each time before the open.
  run(s.backend->open(QUrl("file:///m/c.mpc")));
  run(s.backend->open(QUrl("file:///m/d.mkv")));
  EXPECT_EQ(s.log, (QStringList{"mpv scale 1.5", "mpv open a.mkv", "mpv open b.mkv", "mpv close",
                                "vlc open c.mpc", "vlc close", "mpv scale 1.5", "mpv open d.mkv"}));
  EXPECT_TRUE(s.backend->supportsSubtitleScale());
}

// The picture and the subtitles' lift are the page's settings, not the file's: set before any
// engine, they reach each engine the router makes; a rotation of 5 is one quarter turn.
TEST(RoutedPlayerBackend, CarriesThePictureAndTheSubtitleLiftToEveryEngine) {
  Scripted s;
  run(s.backend->setVideoAspect(4.0 / 3));
  run(s.backend->setVideoRotation(5));
  run(s.backend->setSubtitleLift(80));
  run(s.backend->open(QUrl("file:///m/a.mkv")));
  run(s.backend->open(QUrl("file:///m/c.mpc")));
  // Sent while VLC is active, so it is logged at once, after the open, and only for VLC.
  run(s.backend->setVideoAspect(std::nullopt));
  const QString third = QString::number(4.0 / 3);
  EXPECT_EQ(s.log,
            (QStringList{"mpv aspect " + third, "mpv rotation 1", "mpv lift 80", "mpv open a.mkv",
                         "mpv close", "vlc aspect " + third, "vlc rotation 1", "vlc lift 80",
                         "vlc open c.mpc", "vlc aspect video"}));
}

TEST(RoutedPlayerBackend, TwoQuickOpensLoadOnlyTheSecond) {
  Scripted s;
  // Both opens are requested before either is waited for. The first would need VLC, yet the log
  // shows no VLC entry at all: the outdated open is dropped before an engine is made for it.
  auto first = s.backend->open(QUrl("file:///m/a.mpc"));
  auto second = s.backend->open(QUrl("file:///m/b.mkv"));
  run(std::move(first));  // completes without error
  run(std::move(second));
  EXPECT_EQ(s.log, QStringList{"mpv open b.mkv"});
}

TEST(RoutedPlayerBackend, FailureBeforePlaybackReopensOnceOnTheOtherEngine) {
  for (PlaybackStatus failure : {PlaybackStatus::error, PlaybackStatus::ended}) {
    Scripted s;
    std::vector<PlaybackStatus> seen;
    // Records each status the router republishes, to prove later that the failing state never
    // reached its listeners.
    QObject::connect(s.backend.get(), &PlayerBackend::changed,
                     [&] { seen.push_back(s.backend->snapshot()->status); });
    run(s.backend->open(QUrl("file:///m/a.mkv")));
    s.engine()->emitStatus(PlaybackStatus::opening);
    s.engine()->emitStatus(failure);  // not republished
    // The active kind alone would not show that the reopen has happened; the third log entry does.
    ASSERT_TRUE(waitUntil(
        [&] { return s.backend->activeKind() == MediaEngine::vlc && s.log.size() == 3; }));
    EXPECT_EQ(s.log, (QStringList{"mpv open a.mkv", "mpv close", "vlc open a.mkv"}));
    EXPECT_EQ(seen, std::vector<PlaybackStatus>{PlaybackStatus::opening});
    // VLC ends before playing: reported as an error, and no second fallback.
    s.engine()->emitStatus(PlaybackStatus::opening);
    // The engine is now VLC, fetched anew after the switch. Its end before playback becomes an
    // error because the one fallback has been used.
    s.engine()->emitStatus(PlaybackStatus::ended);
    EXPECT_EQ(s.backend->snapshot()->status, PlaybackStatus::error);
    // Gives a wrongly queued second fallback the chance to run, so that the unchanged log size
    // means something.
    QCoreApplication::processEvents();
    EXPECT_EQ(s.log.size(), 3);
  }
}

TEST(RoutedPlayerBackend, ErrorsAfterPlaybackStartedOrWithoutAnotherEngineStayAsTheyAre) {
  {
    Scripted s;
    run(s.backend->open(QUrl("file:///m/a.mkv")));
    // Playing at 500 ms counts as started playback, so the error that follows is passed on and mpv
    // stays active.
    s.engine()->emitStatus(PlaybackStatus::playing, 500ms);
    s.engine()->emitStatus(PlaybackStatus::error);
    QCoreApplication::processEvents();
    EXPECT_EQ(s.backend->snapshot()->status, PlaybackStatus::error);
    EXPECT_EQ(s.backend->activeKind(), MediaEngine::mpv);
  }
  {
    Scripted s({MediaEngine::vlc});
    run(s.backend->open(QUrl("file:///m/a.mkv")));
    EXPECT_EQ(s.backend->activeKind(), MediaEngine::vlc);
    // With VLC alone there is nothing to fall back to, and the state stays "ended"; it is not
    // turned into an error as it is after a used fallback.
    s.engine()->emitStatus(PlaybackStatus::ended);
    QCoreApplication::processEvents();
    EXPECT_EQ(s.backend->snapshot()->status, PlaybackStatus::ended);
    EXPECT_EQ(s.log, QStringList{"vlc open a.mkv"});
  }
}

// Both real engines behind the router, each input on the engine its extension names.
TEST(RoutedPlayerBackend, RealEnginesPlayTheirFormats) {
  QTemporaryDir media(cdl::test::makeTempDir().path() + "-routed");
  QByteArray out;
  ASSERT_EQ(cdl::test::runMediaScript(CDL_SOURCE_DIR "/tests/support/make_vlc_test_media.sh",
                                      media.path(), {}, &out),
            0)
      << out.toStdString();
  // The messenger and the plugin are declared before the backend, so they are still there when the
  // backend and its VLC engine are destroyed.
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::VlcPlayerPlugin plugin(&messenger);
  auto routed = realEngines(messenger, false);
  RoutedPlayerBackend& backend = *routed;
  // Built before any engine exists, so the same view has to serve each engine of the loop. It has
  // no parent; the unique_ptr owns it.
  std::unique_ptr<QWidget> view(backend.buildVideo(nullptr));
  // Built, not shown: the VLC view attaches when it is made, and mpv's GL view cannot be shown
  // offscreen.
  for (const char* name : {"tone.mpc", "main.mkv", "tune.sid"}) {
    SCOPED_TRACE(name);
    run(backend.open(QUrl::fromLocalFile(media.path() + "/" + name)));
    EXPECT_EQ(backend.activeKind(),
              QString(name).endsWith(".mkv") ? MediaEngine::mpv : MediaEngine::vlc);
    // A position past 100 ms shows that playback really advances, not just that the engine has
    // announced it.
    EXPECT_TRUE(waitUntil(
        [&] {
          return backend.snapshot()->status == PlaybackStatus::playing &&
                 backend.snapshot()->position > 100ms;
        },
        15000));
  }
  run(backend.close());
}

// The view the router builds when it switches to mpv for an open has the picture from that
// open's first frame: a clip without sound plays on mpv, instead of ending at once (no sound, no
// picture yet) and being reopened on VLC.
TEST(RoutedPlayerBackend, AClipWithoutSoundPlaysOnTheMpvViewBuiltForItsOpen) {
  QTemporaryDir media(cdl::test::makeTempDir().path() + "-silent");
  const QString clip = media.path() + "/silent.mkv";
  // A plain colour at 25 frames a second with no audio stream. It lasts 20 seconds, so an end seen
  // near the 500 ms mark cannot be the clip's natural one.
  ASSERT_EQ(
      QProcess::execute("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=0x2060C0:s=160x120:r=25:d=20", "-c:v", "mpeg4", clip}),
      0);
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::VlcPlayerPlugin plugin(&messenger);
  auto routed = realEngines(messenger, true);
  RoutedPlayerBackend& backend = *routed;
  // The software output needs no OpenGL, so the view can be shown offscreen.
  MpvVideoWidget::setOutputForTesting(MpvVideoWidget::Output::software);
  QWidget window;
  window.resize(320, 240);
  // The view has both a parent and a unique_ptr. It is declared after the window, so it is
  // destroyed first and leaves its parent, and is not deleted twice.
  std::unique_ptr<QWidget> view(backend.buildVideo(&window));
  view->resize(320, 240);
  window.show();
  run(backend.open(QUrl::fromLocalFile(clip)));
  MpvVideoWidget::setOutputForTesting(std::nullopt);
  // Also stops on "ended", so a failure shows at once instead of after the full wait; the checks
  // below then tell the two outcomes apart.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = backend.snapshot();
        return s->status == PlaybackStatus::ended || s->position > 500ms;
      },
      15000));
  EXPECT_EQ(backend.activeKind(), MediaEngine::mpv);
  EXPECT_EQ(backend.snapshot()->status, PlaybackStatus::playing);
  // Looked up only now, since the router puts the mpv view into the window during the open.
  auto* widget = window.findChild<MpvVideoWidget*>();
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(waitUntil([&] { return widget->renderedFrames() > 0; }, 15000));
  run(backend.close());
}
