// Subtitle alignment in a real player window under Xvfb, on libmpv and the generated 2-minute
// clip: "Load subtitle file…" from the right-click menu adds a copy shifted by 2.5 s, and the
// alignment panel, driven with the pointer, re-times it against the synced file and applies it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "data/library/library_service.h"
#include "features/player/page/player_context_menu.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_controls.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "platform/channels/binary_messenger.h"
#include "tests/support/srt_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::PlaybackStatus;

namespace {

// Holds the media directory for the inner test, which skips itself when the variable is empty.
const char kAlignmentScreenVariable[] = "CDL_PLAYER_ALIGNMENT_ON_SCREEN";

// Clicks a visible control with the pointer, the way a person does.
void alignmentScreenClick(QWidget* root, const QString& key) {
  QWidget* target = nullptr;
  // Looks the widget up again on each poll, since panels may create it late or replace it. A
  // failed assertion here leaves this helper but not the calling test, so the caller goes on to
  // its next check.
  ASSERT_TRUE(test::waitUntil([&] {
    target = root->findChild<QWidget*>(key);
    return target && target->isVisible() && target->isEnabled();
  })) << key.toStdString();
  QTest::mouseMove(target);
  QTest::mouseClick(target, Qt::LeftButton);
}

// Takes the path by value so that it stays in the coroutine's frame while the task is waiting.
QCoro::Task<QString> alignmentScreenDirectory(QString path) { co_return path; }

// Searches the menu's own actions and does not descend into submenus, so an entry of a submenu has
// to be looked up in that submenu. Returns null when there is no match.
QAction* alignmentScreenAction(QMenu* menu, const QString& key) {
  for (QAction* action : menu->actions()) {
    if (action->objectName() == key) return action;
  }
  return nullptr;
}

}  // namespace

TEST(PlayerAlignmentOnScreen, RetimesALoadedSubtitleAndAppliesItUnderXvfb) {
  if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
  const QString reason = test::XvfbDisplay::unavailableReason();
  if (!reason.isEmpty()) GTEST_SKIP() << reason.toStdString();
  // The suffix is added to the path of a temporary directory that is removed at the end of this
  // statement, giving a sibling directory with a lifetime of its own.
  QTemporaryDir media(test::makeTempDir().path() + "-alignment-screen");
  QByteArray out;
  ASSERT_EQ(test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                                 media.path(), {QStringLiteral("player")}, &out),
            0)
      << out.constData();
  test::XvfbDisplay xvfb(QStringLiteral("1280x800x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  auto env = xvfb.childEnvironment();
  env.insert(QString::fromLatin1(kAlignmentScreenVariable), media.path());
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("PlayerAlignmentOnScreenInner.*"), env, 240000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

// Goes through the whole path with one page: load the late subtitle, align it against the good
// one, apply the result and read the written file. The steps depend on each other, so each waits
// for the state it needs before the next click.
TEST(PlayerAlignmentOnScreenInner, LoadAlignApply) {
  const QString dir = qEnvironmentVariable(kAlignmentScreenVariable);
  if (dir.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  // Fixes the language because the status chip's text is compared word for word.
  test::ScopedLocale english(QStringLiteral("en"));
  // 25 lines over the 2-minute clip; the loaded copy runs 2.5 s late.
  const QString shifted = dir + QStringLiteral("/shifted.srt");
  const QString synced = dir + QStringLiteral("/synced.srt");
  // Both files come from the same 25 lines and differ just in the shift, so the right answer of
  // the alignment is known beforehand: 2500 ms too late at an unchanged speed.
  ASSERT_TRUE(test::srtFixtureWrite(shifted, test::srtFixtureDialogue(25, 2500).toUtf8()));
  ASSERT_TRUE(test::srtFixtureWrite(synced, test::srtFixtureDialogue(25).toUtf8()));
  const QString support = dir + QStringLiteral("/support");
  const QString clip = dir + QStringLiteral("/subtitled.mkv");

  LibraryService::OpenOptions open;
  // The library shares the media directory, so its files disappear together with the outer test's
  // temporary directory.
  open.directory = dir;
  open.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(open));
  SourceManager sources;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  platform::BinaryMessenger toHost;
  platform::BinaryMessenger fromHost;
  PlayerPage::Options options;
  auto mpv = []() -> std::unique_ptr<playback::PlayerBackend> {
    return std::make_unique<media::MpvBackend>(media::MpvBackend::Options{"null", false});
  };
  options.backend = std::make_unique<media::RoutedPlayerBackend>(
      media::EngineRouter(QList<playback::MediaEngine>{playback::MediaEngine::mpv}), mpv, mpv);
  options.sources = &sources;
  options.library = library.get();
  options.toHost = &toHost;
  options.fromHost = &fromHost;
  // Stands in for the file chooser, so opening a file gives the clip without a dialog on screen.
  options.pickMedia = [clip](QWidget*) -> QCoro::Task<std::optional<cdl::LocalMedia>> {
    co_return cdl::LocalMedia{QUrl::fromLocalFile(clip), QFileInfo(clip).fileName()};
  };
  // The file dialog answers the shifted copy first (the menu), then the synced reference.
  QList<QUrl> answers{QUrl::fromLocalFile(shifted), QUrl::fromLocalFile(synced)};
  QList<QUrl>* queue = &answers;
  // Each request takes the next address off the list, so the order of the clicks decides which
  // file is given. Once the list is empty the answer is an empty optional. The list is reached by
  // pointer and must outlive the page.
  options.pickSubtitleFile = [queue](QWidget*) -> QCoro::Task<std::optional<QUrl>> {
    std::optional<QUrl> next;
    if (!queue->isEmpty()) next = queue->takeFirst();
    co_return next;
  };
  options.tuneController = [&](PlayerController::Options& controller) {
    controller.screenAwake = &awake;
    controller.analytics = [](const QString&, const OrderedJson&) {};
    controller.reportError = [](std::exception_ptr, QString) {};
    controller.systemLanguages = [] { return QStringList{QStringLiteral("en")}; };
    // The aligned copy is written below this directory, which the path check near the end relies
    // on.
    controller.supportDirectory = [support] { return alignmentScreenDirectory(support); };
  };
  // Held by pointer so that it can be destroyed explicitly before the library it uses is closed.
  auto page = std::make_unique<PlayerPage>(std::move(options));
  page->resize(1200, 700);
  page->show();
  page->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  test::run(page->openFile());
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto s = page->snapshot();
        // Playing alone is not enough: the controls must be enabled and the length known before
        // the menu and panels are used.
        return s->status == PlaybackStatus::playing && page->enabled() &&
               s->duration > playback::Micros(0);
      },
      60000));

  // Right click → Subtitles → "Load subtitle file…".
  QWidget* video = page->findChild<QWidget*>(QStringLiteral("video-gestures"));
  ASSERT_NE(video, nullptr);
  QTest::mouseClick(video, Qt::RightButton, {}, QPoint(300, 200));
  QMenu* menu = nullptr;
  // The menu opens in response to the click, so its pointer is fetched again until it is actually
  // visible.
  ASSERT_TRUE(test::waitUntil([&] {
    menu = page->contextMenu().openMenu();
    return menu && menu->isVisible();
  }));
  QAction* subtitles = alignmentScreenAction(menu, QStringLiteral("menu-subtitles"));
  ASSERT_NE(subtitles, nullptr);
  // Menu entries are actions and not widgets, so there is nothing to click directly. The pointer
  // goes to the centre of the entry's rectangle, in the menu's own coordinates.
  QTest::mouseMove(menu, menu->actionGeometry(subtitles).center());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(subtitles).center());
  QMenu* submenu = subtitles->menu();
  ASSERT_TRUE(test::waitUntil([&] { return submenu->isVisible(); }));
  QAction* load = alignmentScreenAction(submenu, QStringLiteral("menu-load-subtitle"));
  ASSERT_NE(load, nullptr);
  QTest::mouseMove(submenu, submenu->actionGeometry(load).center());
  QTest::mouseClick(submenu, Qt::LeftButton, {}, submenu->actionGeometry(load).center());
  SubtitleController& subtitleController = page->controller().subtitles();
  // Waits for the loaded file to become the selected track. The name also proves that the first
  // prepared answer was the one used here.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto* selected = subtitleController.state().selected();
        return selected && selected->isExternal() && selected->name == "shifted.srt";
      },
      30000));
  // Kept to show later that applying the alignment selects a different track instead of the late
  // one.
  const QString shiftedKey = subtitleController.state().selected()->key;

  // The alignment panel, from the tracks panel's row.
  page->openPanel(PlayerPanel::tracks);
  alignmentScreenClick(page.get(), QStringLiteral("open-subtitle-alignment"));
  ASSERT_TRUE(test::waitUntil([&] { return page->findChild<QWidget*>("panel-alignment"); }));
  // Asks for the reference file and so takes the second prepared answer, the synced one.
  alignmentScreenClick(page.get(), QStringLiteral("alignment-reference"));
  SubtitleAlignmentController& alignment = page->controller().alignment();
  ASSERT_TRUE(
      test::waitUntil([&] { return alignment.reference() == QUrl::fromLocalFile(synced); }));
  // The same button starts the alignment and later applies it. The result phase must be reached
  // before it is pressed again, or the second click would not mean "apply".
  alignmentScreenClick(page.get(), QStringLiteral("alignment-primary"));  // Start alignment
  ASSERT_TRUE(test::waitUntil([&] { return alignment.phase() == AlignmentPhase::result; }, 30000))
      << alignment.error().value_or("-").toStdString() << " "
      << alignmentPhaseName(alignment.phase()).toStdString();
  // A pure shift: the speed stays at 1 and 2500 ms are taken off each time, so a line at 12500 ms
  // in the late copy moves to 10000 ms.
  EXPECT_EQ(alignment.result()->mapping.scale, 1.0);
  EXPECT_EQ(alignment.result()->mapping.offset, -2500);
  // The page's status chip follows the alignment.
  PlayerChip* chip = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    chip = page->findChild<PlayerChip*>(QStringLiteral("chip-alignment"));
    return chip && chip->spec().label == QStringLiteral("Alignment ready to preview");
  }));
  // Lets pending paint events run first, so that the picture shows the finished state. Window 0
  // stands for the whole screen, which includes anything drawn outside the page.
  QApplication::processEvents();
  page->screen()->grabWindow(0).save(test::artifactsDir() +
                                     QStringLiteral("/player-alignment-result-on-screen.png"));
  alignmentScreenClick(page.get(), QStringLiteral("alignment-primary"));  // Apply aligned copy
  // Both conditions are needed: the result has to be accepted, and the work of applying it has to
  // be over before the track and file are examined.
  ASSERT_TRUE(test::waitUntil([&] { return alignment.accepted() && !alignment.busy(); }, 30000))
      << alignment.error().value_or("-").toStdString();

  // The engine shows the aligned copy, whose times are the synced file's.
  const SubtitleOption* shown = subtitleController.state().selected();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->key, *alignment.alignedKey());
  EXPECT_NE(shown->key, shiftedKey);
  // The track is selected before the engine has necessarily taken it in. An engine id on the
  // option shows that it has, and the selection is read afresh on each poll because it may be
  // replaced.
  ASSERT_TRUE(
      test::waitUntil([&] { return subtitleController.state().selected()->playerId.has_value(); }));
  QFile copy(alignment.alignedFile()->toLocalFile());
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_TRUE(copy.fileName().startsWith(support + "/subtitle-alignments/alignment-"));
  // Compares the parsed lines and not the bytes, so the times and texts must match while the
  // layout of the file may differ.
  EXPECT_EQ(SrtDocument::parse(QString::fromUtf8(copy.readAll())).cues(),
            SrtDocument::parse(test::srtFixtureDialogue(25)).cues());
  QApplication::processEvents();
  page->screen()->grabWindow(0).save(test::artifactsDir() +
                                     QStringLiteral("/player-alignment-applied-on-screen.png"));
  // Playback is stopped while the page still exists. The page then goes before the library,
  // because it was given a bare pointer to it.
  ASSERT_TRUE(test::run(page->stopPlayback()));
  page.reset();
  library->close();
}
