/*
 * Runs the prompt against a scripted engine and a skip store in a temporary directory. A test
 * creates the prompt, waits in loadFor() until the segments have arrived, then moves playback with
 * at() and checks the offer directly, as the redraw has already run. Corrections go to the store
 * and come back as a reload, so those steps wait for the loaded signal.
 */
#include "features/player/widgets/player_skip_prompt.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "capabilities/media_processing/media_processing_service.h"
#include "tests/support/player/scripted_engine.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace cdl::player {
namespace {

// Takes the path by value so that the coroutine frame owns it.
QCoro::Task<std::optional<QString>> skipPromptRoot(QString root) { co_return root; }

// Notes the target in milliseconds, 40 s becoming "40000", before passing it on to the engine.
QCoro::Task<void> skipPromptSeekTo(playback::PlayerBackend* engine, QStringList* seeks,
                                   playback::Micros target) {
  *seeks << QString::number(target.count() / 1000);
  QCoro::Task<void> seeking = engine->seek(target);
  co_await std::move(seeking);
}

class PlayerSkipPromptTest : public ::testing::Test {
 protected:
  // Both segments are stored before a prompt exists, so the first load of ref finds them: the
  // intro from 10 to 40 s and the outro from 280 to 300 s.
  void SetUp() override {
    const QString root = dir.path();
    media = std::make_unique<MediaProcessingService>(
        sql::Database(), [root] { return skipPromptRoot(root); }, nullptr, nullptr, nullptr);
    store = SeasonSkipService::of(*media);
    test::run(store->save(
        ref, {{"intro", 10'000, 40'000, 0.8, false}, {"outro", 280'000, 300'000, 0.7, false}}));
  }
  void makePrompt(SeasonSkipService* with) {
    auto* e = engine.get();
    QStringList* log = &seeks;
    prompt = std::make_unique<PlayerSkipPrompt>(
        e, with, [e, log](playback::Micros target) { return skipPromptSeekTo(e, log, target); });
    prompt->resize(300, 60);
  }
  // Connects before it sets the resource, so a load that ends at once is not missed. The resource
  // must differ from the current one: setResource() ignores an equal one, no signal would come and
  // the wait would fail.
  void loadFor(const ResourceRef& resource) {
    bool loaded = false;
    // Disconnected before the flag goes out of scope.
    const auto connection =
        QObject::connect(prompt.get(), &PlayerSkipPrompt::loaded, [&loaded] { loaded = true; });
    prompt->setResource(resource);
    const bool done = test::waitUntil([&] { return loaded; });
    QObject::disconnect(connection);
    ASSERT_TRUE(done);
  }
  void at(playback::Micros position, playback::Micros duration = 300s) {
    engine->emitState(playback::PlaybackStatus::playing, position, duration);
  }
  QAction* entry(const char* value) {
    return prompt->menu()->findChild<QAction*>(QStringLiteral("player-skip-") + value);
  }

  // Members are destroyed in reverse order, so the prompt goes before the engine and the store it
  // points to, and the engine before the log it was given.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<MediaProcessingService> media;
  SeasonSkipService* store = nullptr;
  QStringList log;
  QStringList seeks;
  std::unique_ptr<test::ScriptedEngine> engine = std::make_unique<test::ScriptedEngine>(&log);
  std::unique_ptr<PlayerSkipPrompt> prompt;
  ResourceRef ref{"conn", "/tv/show/s01e02.mkv"};
};

TEST_F(PlayerSkipPromptTest, OffersTheSegmentFromItsStartUpToBeforeItsEndWithinTheDuration) {
  makePrompt(store);
  loadFor(ref);
  ASSERT_EQ(prompt->segments().size(), 2);
  struct Case {
    const char* name;
    playback::Micros position;
    playback::Micros duration;
    std::optional<QString> label;
  };
  // The intro's two ends are probed to the millisecond. The outro ends at 300000, so a duration of
  // 295 s rules it out although the position lies inside it.
  const std::vector<Case> cases = {
      {"before the intro", 9'999ms, 300s, std::nullopt},
      {"at the intro's start", 10'000ms, 300s, QStringLiteral("Skip intro")},
      {"just before its end", 39'999ms, 300s, QStringLiteral("Skip intro")},
      {"at its end", 40'000ms, 300s, std::nullopt},
      {"no duration yet", 20'000ms, 0s, std::nullopt},
      {"outro beyond the duration", 290'000ms, 295s, std::nullopt},
      {"outro at the duration", 290'000ms, 300s, QStringLiteral("Skip outro")},
  };
  for (const Case& c : cases) {
    at(c.position, c.duration);
    EXPECT_EQ(prompt->isVisible(), c.label.has_value()) << c.name;
    if (c.label) {
      EXPECT_EQ(prompt->skipButton()->text(), *c.label) << c.name;
    }
  }
  // Not while the player cannot control media.
  at(20s);
  prompt->setAllowed(false);
  EXPECT_FALSE(prompt->isVisible());
  // The segments were kept, so the offer returns without another load.
  prompt->setAllowed(true);
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->menuButton()->toolTip(), QStringLiteral("Adjust skip interval"));
  EXPECT_EQ(prompt->menuButton()->accessibleName(), QStringLiteral("Adjust skip interval"));
  EXPECT_EQ(entry("start")->text(), QStringLiteral("Set start to current position"));
  EXPECT_EQ(entry("end")->text(), QStringLiteral("Set end to current position"));
  EXPECT_EQ(entry("dismiss")->text(), QStringLiteral("Hide for this playback"));

  // Skipping seeks to the end, and the offer goes.
  QTest::mouseClick(prompt->skipButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return seeks == QStringList{"40000"}; }));
  // 40 s is the intro's exclusive end, so the seek itself ends the offer.
  EXPECT_FALSE(prompt->isVisible());
}

TEST_F(PlayerSkipPromptTest, HidingTheIntroKeepsTheOutroUntilANewResource) {
  makePrompt(store);
  loadFor(ref);
  at(15s);
  entry("dismiss")->trigger();
  ASSERT_TRUE(test::waitUntil([&] { return !prompt->isVisible(); }));
  // A new position inside the intro runs another redraw, which must still pass over the hidden
  // kind.
  at(20s);
  EXPECT_FALSE(prompt->isVisible());
  at(285s);
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->skipButton()->text(), QStringLiteral("Skip outro"));
  // Nothing was stored by hiding.
  EXPECT_EQ(test::run(store->segments(ref)).size(), 2);
  // Another resource starts over; back on this one, the intro is offered again.
  loadFor(ResourceRef{"conn", "/tv/show/s01e03.mkv"});
  // The detour through the other episode is needed, because setting ref again directly would
  // change nothing.
  loadFor(ref);
  at(20s);
  EXPECT_TRUE(prompt->isVisible());
}

TEST_F(PlayerSkipPromptTest, SettingTheStartStoresAUserIntervalThatALaterDetectionKeeps) {
  makePrompt(store);
  loadFor(ref);
  at(25s);
  bool reloaded = false;
  QObject::connect(prompt.get(), &PlayerSkipPrompt::loaded, [&reloaded] { reloaded = true; });
  entry("start")->trigger();
  // choose() does not touch the segments itself; this waits for the store's change to bring them
  // back.
  ASSERT_TRUE(test::waitUntil([&] { return reloaded; }));
  ASSERT_EQ(prompt->segments().size(), 2);
  // The corrected intro now comes after the outro, hence last().
  EXPECT_EQ(prompt->segments().last(), (SkipSegment{"intro", 25'000, 40'000, 1.0, true}));
  // Still inside the corrected intro at its new start.
  EXPECT_TRUE(prompt->isVisible());

  // A later detection of the season replaces the detected outro, keeps the user's intro.
  reloaded = false;
  test::run(store->save(
      ref, {{"intro", 12'000, 41'000, 0.9, false}, {"outro", 281'000, 299'000, 0.9, false}}));
  ASSERT_TRUE(test::waitUntil([&] { return reloaded; }));
  const QList<SkipSegment> expected = {{"intro", 25'000, 40'000, 1.0, true},
                                       {"outro", 281'000, 299'000, 0.9, false}};
  EXPECT_EQ(prompt->segments(), expected);
}

TEST_F(PlayerSkipPromptTest, AnEmptyOrForeignCorrectionChangesNothing) {
  makePrompt(store);
  loadFor(ref);
  at(25s);
  // Counted from here, so the load in loadFor() is not included.
  int loads = 0;
  QObject::connect(prompt.get(), &PlayerSkipPrompt::loaded, [&loads] { ++loads; });
  // The end set to a position before the start: nothing is asked of the store.
  at(10s);
  // At 10 s the intro is offered, as its start is inclusive, and its new end would equal that
  // start. An interval of 10000 to 10000 is empty, so choose() returns before it calls the store.
  test::run(prompt->choose(QStringLiteral("end")));
  // Another resource's correction does not reload this prompt; this one's does.
  test::run(store->correct(ResourceRef{"conn", "/other.mkv"}, {"intro", 0, 5, 1, false}));
  test::run(store->correct(ref, {"outro", 200'000, 300'000, 1, false}));
  ASSERT_TRUE(test::waitUntil([&] { return loads == 1; }));
  EXPECT_EQ(prompt->segments().first(), (SkipSegment{"intro", 10'000, 40'000, 0.8, false}));
}

TEST_F(PlayerSkipPromptTest, WithoutAStoreOrAResourceItNeverShows) {
  makePrompt(nullptr);
  prompt->setResource(ref);
  // 20 s lies inside the stored intro, so it is the missing store that keeps the prompt hidden.
  at(20s);
  EXPECT_FALSE(prompt->isVisible());
  makePrompt(store);
  loadFor(ResourceRef{"conn", "/tv/nothing.mkv"});
  prompt->setResource(std::nullopt);
  at(20s);
  EXPECT_FALSE(prompt->isVisible());
}

TEST_F(PlayerSkipPromptTest, AnUnknownKindIsOfferedAsAnOutro) {
  const ResourceRef odd{"conn", "/odd.mkv"};
  // The label has two forms, and a kind other than "intro" gets the outro's.
  test::run(store->save(odd, {{"credits", 1'000, 5'000, 0.5, false}}));
  makePrompt(store);
  loadFor(odd);
  at(2s);
  ASSERT_TRUE(prompt->isVisible());
  EXPECT_EQ(prompt->skipButton()->text(), QStringLiteral("Skip outro"));
}

}  // namespace
}  // namespace cdl::player
