/*
 * Checks the slot geometry and the time format as plain functions of their input, then the whole
 * bar on top of a real controller with a scripted recorder. The bar tests find the buttons by
 * object name, click them and compare what is enabled, visible and written with the controller's
 * state. An answer that never comes, or a gated recorder start, holds the dictation in one state
 * while the bar is examined.
 */
#include "features/assistant/voice/voice_recording_bar.h"

#include <gtest/gtest.h>

#include "tests/support/ui_host.h"
#include "tests/support/voice_fixture.h"

namespace cdl::assistant {
namespace {

using VS = VoiceInputState;

TEST(VoiceWaveform, SlotsPutTheNewestLevelAtTheRightEdge) {
  // 60 px: ten slots; three levels fill the last three, dots before them.
  const QList<VoiceWaveSlot> shown = VoiceWaveform::slotsFor({0.08, 1.0, 0.5}, 60);
  ASSERT_EQ(shown.size(), 10);
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(shown[i].dot) << i;
    EXPECT_EQ(shown[i].centerX, 3 + i * 6);
  }
  // The level 0.08 sits exactly on the threshold and is still a bar.
  EXPECT_FALSE(shown[7].dot);
  EXPECT_EQ(shown[7].height, 6) << "0.08 x 28 is under the 6 px minimum";
  EXPECT_EQ(shown[8].height, 28);
  EXPECT_EQ(shown[9].height, 14);
  EXPECT_EQ(shown[9].centerX, 57);
  // A level under 0.08 is a dot; more levels than slots show only the newest.
  const QList<VoiceWaveSlot> few = VoiceWaveform::slotsFor({1, 1, 1, 0.079}, 12);
  ASSERT_EQ(few.size(), 2);
  EXPECT_FALSE(few[0].dot);
  EXPECT_TRUE(few[1].dot);
  // Under 6 px: one slot at the right edge.
  const QList<VoiceWaveSlot> narrow = VoiceWaveform::slotsFor({1}, 4);
  ASSERT_EQ(narrow.size(), 1);
  // 4 - 6 + 3 = 1: the slot keeps its distance from the right edge and runs out of the widget on
  // the left.
  EXPECT_EQ(narrow[0].centerX, 1);
  EXPECT_FALSE(narrow[0].dot);
}

TEST(VoiceElapsed, ShowsMinutesAndTwoDigitSeconds) {
  // 299,999 ms are cut to 299 seconds, not rounded up to 5:00, and times over an hour keep
  // counting minutes.
  const QList<std::pair<qint64, QString>> cases{{0, "0:00"},       {999, "0:00"},
                                                {5'000, "0:05"},   {299'999, "4:59"},
                                                {300'000, "5:00"}, {3'725'000, "62:05"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(VoiceElapsed::textFor(ms), text) << ms;
}

class VoiceRecordingBarTest : public test::VoiceFixture {};

TEST_F(VoiceRecordingBarTest, StopDisablesStopAndSendAtOnceAndTheStatusFollowsTheState) {
  storeLocal();
  makeController();
  test::UiHost host(Brightness::Light);
  host.resize(560, 60);
  int stops = 0;
  // The task is born inside the callback and kept here, so its result can be read after the
  // cancel.
  std::optional<QCoro::Task<bool>> running;
  auto* bar = new VoiceRecordingBar(*controller,
                                    [&] {
                                      ++stops;
                                      running.emplace(controller->stop());
                                    },
                                    {});
  host.showPage(bar);
  auto* stop = bar->findChild<QAbstractButton*>("ai-composer-voice-stop");
  auto* send = bar->findChild<QAbstractButton*>("ai-composer-voice-send");
  auto* cancel = bar->findChild<QAbstractButton*>("ai-composer-voice-cancel");
  auto* status = bar->findChild<QLabel*>("ai-composer-voice-status");
  ASSERT_TRUE(stop && send && cancel && status);
  EXPECT_EQ(stop->accessibleName(), "Stop and transcribe");
  EXPECT_EQ(cancel->toolTip(), "Cancel");

  // No answer comes, so transcribing lasts through all the screenshots until cancel is clicked.
  server.enqueue(test::VoiceAnswer::none());
  test::run(controller->toggle());
  ASSERT_EQ(controller->state(), VS::recording);
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_TRUE(send->isEnabled());
  EXPECT_TRUE(bar->waveform()->isVisible());
  EXPECT_EQ(bar->elapsed()->text(), "0:00");
  test::click(stop);
  EXPECT_EQ(stops, 1);
  // No wait is needed: the click runs stop up to its first suspension, and the change signalled on
  // the way has already refreshed the bar.
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_FALSE(send->isEnabled());
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_FALSE(bar->waveform()->isVisible());
  EXPECT_EQ(status->text(), "Transcribing…");
  const QString frozen = bar->elapsed()->text();
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      // The language is switched before the bar is built, since the constructor reads its texts.
      test::ScopedLocale language(QString::fromLatin1(locale));
      test::UiHost shot(brightness, QString::fromLatin1(locale));
      shot.resize(560, 60);
      // A second bar on the same controller. It gets no change signal, so its status must come
      // from the refresh in its constructor.
      auto* shown = new VoiceRecordingBar(*controller, {}, {});
      shot.showPage(shown);
      EXPECT_EQ(shown->findChild<QLabel*>("ai-composer-voice-status")->text(),
                QString::fromLatin1(locale) == "en" ? "Transcribing…" : "正在轉寫…");
      EXPECT_TRUE(
          test::screenshot(&shot, QStringLiteral("voice-bar-transcribing-%1-%2")
                                      .arg(QLatin1String(locale))
                                      .arg(brightness == Brightness::Light ? "light" : "dark")));
    }
  }
  test::click(cancel);
  ASSERT_TRUE(waitState(VS::idle));
  EXPECT_FALSE(test::run(std::move(*running)));
  // The time kept at the end of the recording must survive the cancel.
  EXPECT_EQ(bar->elapsed()->text(), frozen);
}

TEST_F(VoiceRecordingBarTest, PreparingShowsTheStatusAndOnlyCancel) {
  storeLocal();
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  // Made by hand instead of with `makeController`, so that the recorder's start can be held by the
  // gate.
  controller = std::make_unique<VoiceInputController>(
      [this] { return scope; }, input, settings, std::make_unique<DeviceVoiceRecorder>([gate] {
        auto made = std::make_unique<test::VoiceScriptedRecorder>();
        made->gate = gate;
        return made;
      }));
  test::UiHost host(Brightness::Dark);
  auto* bar = new VoiceRecordingBar(*controller, {}, {});
  host.showPage(bar);
  QCoro::Task<void> starting = controller->toggle();
  // Starting is set before toggle first suspends, so it can be read at once.
  ASSERT_EQ(controller->state(), VS::starting);
  EXPECT_EQ(bar->findChild<QLabel*>("ai-composer-voice-status")->text(), "Preparing microphone…");
  EXPECT_FALSE(bar->findChild<QWidget*>("ai-composer-voice-stop")->isEnabled());
  EXPECT_FALSE(bar->findChild<QWidget*>("ai-composer-voice-send")->isEnabled());
  auto* cancel = bar->findChild<QAbstractButton*>("ai-composer-voice-cancel");
  EXPECT_TRUE(cancel->isEnabled());
  test::click(cancel);
  EXPECT_EQ(controller->state(), VS::cancelling);
  EXPECT_FALSE(cancel->isEnabled());
  // The cancelled start can end only now; until then the controller stays in cancelling.
  gate->finish();
  test::run(std::move(starting));
  // The bar detached the cancel task, so there is nothing to await and the state is polled.
  ASSERT_TRUE(waitState(VS::idle));
}

}  // namespace
}  // namespace cdl::assistant
