// The page in a real window under Xvfb, playing the 2-minute clip on real mpv. The outer test
// starts Xvfb and runs this program again on it with only the inner test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTest>

#include "features/player/page/player_page.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;
using test::waitUntil;

namespace {

// The inner test skips while this is unset or empty, so an ordinary run of the whole program never
// plays the clip on whatever display it happens to have.
const char kPageScreenVariable[] = "CDL_PLAYER_PAGE_ON_SCREEN";

// The clip's folder reaches the inner test through the environment because that test runs in a
// separate process and shares no memory with the outer one.
QString pageScreenClipDir() { return qEnvironmentVariable("CDL_PLAYER_PAGE_MEDIA"); }

// The router is offered mpv alone and gets the same maker in both of its factory places, so
// whichever one it calls, the engine is mpv.
std::unique_ptr<media::RoutedPlayerBackend> pageScreenBackend() {
  auto mpv = []() -> std::unique_ptr<playback::PlayerBackend> {
    return std::make_unique<media::MpvBackend>(media::MpvBackend::Options{"null", false});
  };
  return std::make_unique<media::RoutedPlayerBackend>(
      media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), mpv, mpv);
}

// Takes the pixels from the screen, not from a fresh rendering of the widgets, so the picture
// holds what the window really shows. Waiting events run first to let pending paints land.
void pageScreenShot(QWidget* window, const QString& name) {
  QApplication::processEvents();
  const QPixmap shot = window->screen()->grabWindow(window->winId());
  shot.save(test::artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace

TEST(PlayerPageOnScreen, PlaysTheClipOnMpvUnderXvfb) {
  if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
  // This folder is deleted when the test returns. The child process reads the clip from it, so it
  // has to stay in scope until runInnerTests is done.
  QTemporaryDir media(test::makeTempDir().path() + "-page-media");
  QByteArray out;
  ASSERT_EQ(test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                                 media.path(), {QStringLiteral("player")}, &out),
            0)
      << out.toStdString();
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  auto env = xvfb.childEnvironment();
  // This is what turns the inner test on in the child.
  env.insert(QString::fromLatin1(kPageScreenVariable), QStringLiteral("1"));
  env.insert(QStringLiteral("CDL_PLAYER_PAGE_MEDIA"), media.path());
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  // The filter names the inner suite with its dot, so the child does not run the outer test again
  // and start a display of its own.
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("PlayerPageOnScreenInner.*"), env, 240000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

TEST(PlayerPageOnScreenInner, SpacePausesArrowJumpsCtrlTSeeksAndVShowsTheChineseSubtitle) {
  if (qEnvironmentVariableIsEmpty(kPageScreenVariable)) GTEST_SKIP() << "runs inside Xvfb only";
  const QString clip = pageScreenClipDir() + QStringLiteral("/subtitled.mkv");
  // The pages of both rounds point to this and to the coordinator below, so both are declared
  // outside the loop and outlive them.
  SourceManager sources;
  ScreenAwakeCoordinator awake([](bool) -> QCoro::Task<void> { co_return; });
  for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
    SCOPED_TRACE(locale.toStdString());
    test::ScopedLocale language(locale);
    PlayerPage::Options options;
    options.backend = pageScreenBackend();
    options.sources = &sources;
    options.tuneController = [&awake](PlayerController::Options& controller) {
      controller.screenAwake = &awake;
      controller.analytics = [](const QString&, const OrderedJson&) {};
      controller.reportError = [](std::exception_ptr, QString) {};
      // Fixed to English in both rounds, so nothing in the test depends on the languages of the
      // machine.
      controller.systemLanguages = [] { return QStringList{QStringLiteral("en")}; };
    };
    PlayerPage page(std::move(options));
    page.resize(960, 540);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    page.setFocus();
    SourceSelection chosen;
    chosen.name = QStringLiteral("subtitled.mkv");
    chosen.stream = PlayableStream::create(QUrl::fromLocalFile(clip));
    test::run(page.playSelection(chosen));
    // The playing status alone could come before the clock moves. A position past half a second
    // shows that mpv is really advancing.
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto s = page.snapshot();
          return s->status == PlaybackStatus::playing && s->position > 500ms && page.enabled();
        },
        60000));
    // The tracks are asked for again on each poll until two subtitles are listed, because the V
    // step further down needs one to start from and another to reach.
    ASSERT_TRUE(waitUntil(
        [&] {
          test::run(page.loadTracks());
          return page.controller().subtitles().state().options.size() >= 2;
        },
        30000));

    QTest::keyClick(&page, Qt::Key_Space);
    ASSERT_TRUE(
        waitUntil([&] { return page.snapshot()->status == PlaybackStatus::paused; }, 30000));
    QTest::keyClick(&page, Qt::Key_Space);
    ASSERT_TRUE(
        waitUntil([&] { return page.snapshot()->status == PlaybackStatus::playing; }, 30000));

    // Read before the key is sent, since the jump is measured from here. The wait below accepts 9
    // s, so a seek that lands a little short of 10 s still passes.
    const auto before = page.snapshot()->position;
    QTest::keyClick(&page, Qt::Key_Right);
    // No wait comes before this: the flash has to appear with the key press itself, not when the
    // engine has finished seeking.
    ASSERT_TRUE(page.flash().has_value());
    EXPECT_EQ(page.flash()->text,
              locale == QLatin1String("en") ? QStringLiteral("+10 s") : QStringLiteral("+10 秒"));
    ASSERT_TRUE(waitUntil([&] { return page.snapshot()->position >= before + 9s; }, 30000));

    QTest::keyClick(&page, Qt::Key_T, Qt::ControlModifier);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      dialog = page.findChild<QDialog*>(QStringLiteral("jump-to-time"));
      return dialog && dialog->isVisible();
    }));
    auto* input = dialog->findChild<QLineEdit*>(QStringLiteral("jump-to-time-input"));
    // The field opens with the current time already in it, so the text is selected for the typing
    // to replace it and not add to it.
    input->selectAll();
    QTest::keyClicks(input, QStringLiteral("1:00"));
    QTest::keyClick(input, Qt::Key_Return);
    // 1:00 is 60 s. The range allows a landing half a second early and up to four seconds of
    // playback between the seek and the poll that sees it.
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto p = page.snapshot()->position;
          return p >= 59500ms && p < 64s;
        },
        30000));
    // The player's keys rest while a dialog is open, so V must not be sent before the count is
    // back at zero.
    ASSERT_TRUE(waitUntil([&] { return page.openDialogs() == 0; }));

    // English shows first, as a viewer's earlier choice; V steps on to the next subtitle.
    const SubtitleOption english = page.controller().subtitles().state().options.first();
    test::run(page.chooseSubtitle(english));
    page.setFocus();
    QTest::keyClick(&page, Qt::Key_V);
    ASSERT_TRUE(waitUntil(
        [&] {
          // The track and the flash are checked together. The flash reads Chinese in the zh_Hant
          // round too, so the name does not follow the interface language.
          const auto* selected = page.controller().subtitles().state().selected();
          return selected && selected->language == QStringLiteral("chi") && page.flash() &&
                 page.flash()->text == QStringLiteral("Chinese");
        },
        30000));
    // The controls may have hidden during the waits above, and the screenshot is meant to include
    // them.
    page.showControls();
    pageScreenShot(&page, QStringLiteral("player-page-playing-") + locale);
    ASSERT_TRUE(test::run(page.stopPlayback()));
  }
}
