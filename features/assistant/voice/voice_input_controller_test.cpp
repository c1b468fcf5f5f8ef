/*
 * Drives a real controller through whole dictations and compares its state, error code and levels
 * with the composer text, the uploads a test server received and the recording directories left on
 * disk. Configuration is stored first, then the controller is made, then answers are queued before
 * the stop that uploads. A coroutine passed to `test::run` is finished there; one kept in a
 * variable has run only to its first suspension, so a test can look at a middle state and finish
 * the task later. The raw `recorder` pointer is how tests script the device while the controller
 * side owns it.
 */
#include "features/assistant/voice/voice_input_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "l10n/ai_chat_texts.h"
#include "tests/support/voice_fixture.h"

namespace cdl::assistant {
namespace {

using VS = VoiceInputState;

class VoiceInputControllerTest : public test::VoiceFixture {
 protected:
  // Starts a dictation and waits until it records.
  void record() {
    test::run(controller->toggle());
    // A failed ASSERT returns from this helper only, so the calling test goes on; the message
    // carries the error code to show why recording never began.
    ASSERT_EQ(controller->state(), VS::recording) << controller->error().value_or("").toStdString();
  }
  // One dictation that the service answers with `answer`; what stop returned.
  bool dictate(test::VoiceAnswer answer) {
    // Queued before the recording starts, so the answer is ready when stop uploads.
    server.enqueue(std::move(answer));
    record();
    return test::run(controller->stop());
  }
};

TEST_F(VoiceInputControllerTest, TheTranscriptJoinsTheComposerTextWithTheCaretAtTheEnd) {
  storeLocal();
  makeController();
  // The answer " hi " is trimmed first. Text ending in a space or a newline is continued as it is,
  // "abc" gets a newline in between, and an empty composer gets the bare transcript.
  const QList<std::pair<QString, QString>> cases{
      {"abc", "abc\nhi"}, {"abc ", "abc hi"}, {"abc\n", "abc\nhi"}, {"", "hi"}};
  for (const auto& [before, after] : cases) {
    // The caret starts at 0, so finding it at the end proves that the insertion moved it.
    input.setValue(before, 0, 0);
    EXPECT_TRUE(dictate(test::VoiceAnswer::text(" hi ")));
    EXPECT_EQ(input.text(), after);
    EXPECT_EQ(input.selectionStart(), after.size());
    EXPECT_EQ(input.selectionEnd(), after.size());
    EXPECT_EQ(controller->state(), VS::idle);
    EXPECT_FALSE(controller->error());
  }
  // The upload carried the stored key and the recorded file.
  const test::VoiceUpload& upload = server.uploads().last();
  EXPECT_EQ(upload.header("authorization"), "Bearer sk-voice");
  EXPECT_EQ(upload.part("file")->body.size(), recorder->fileBytes);
  EXPECT_TRUE(test::voiceDirectories().isEmpty());
}

TEST_F(VoiceInputControllerTest, FailuresEndIdleWithTheirCodeAndLeaveTheTextAlone) {
  storeLocal();
  makeController();
  // Shortens the wait for the answer that never comes, so the "timeout" case ends after 1.5
  // seconds.
  controller->transcriber().setTranscribeLimit(std::chrono::milliseconds(1500));
  input.setText("draft");
  // A successful answer of white space alone counts as a failure too. 401 and 403 share one code,
  // 429 has its own, and 500 shows the general one.
  const QList<std::pair<test::VoiceAnswer, QString>> cases{
      {test::VoiceAnswer::text(" \n "), "empty"},
      {test::VoiceAnswer::refused(401), "authentication"},
      {test::VoiceAnswer::refused(403), "authentication"},
      {test::VoiceAnswer::refused(429), "rateLimited"},
      {test::VoiceAnswer::refused(500), "transcription"},
      {test::VoiceAnswer::none(), "timeout"},
  };
  for (const auto& [answer, code] : cases) {
    EXPECT_FALSE(dictate(answer));
    EXPECT_EQ(controller->state(), VS::idle);
    EXPECT_EQ(controller->error().value_or(""), code);
    EXPECT_EQ(input.text(), "draft");
    EXPECT_TRUE(test::voiceDirectories().isEmpty());
  }
  // A new start clears the last failure.
  QSignalSpy changes(controller.get(), &ChatVoiceInput::changed);
  record();
  EXPECT_FALSE(controller->error());
}

TEST_F(VoiceInputControllerTest, RecordingSizesAreCheckedBeforeTheUpload) {
  storeLocal();
  makeController();
  // The upper limit is inclusive: exactly `kMaxBytes` is sent, one byte more is refused. A 44 byte
  // file counts as empty and is not sent either.
  const QList<std::tuple<qint64, bool, QString>> cases{
      {44, false, "empty"},
      {DeviceVoiceRecorder::kMaxBytes, true, ""},
      {DeviceVoiceRecorder::kMaxBytes + 1, false, "tooLarge"},
  };
  for (const auto& [bytes, sent, code] : cases) {
    // Uploads add up over the loop, so each case is measured against the count before it.
    const int before = server.uploads().size();
    record();
    // Set while recording, so it is the size that stop finds when it checks the file.
    recorder->fileBytes = bytes;
    const bool inserted = test::run(controller->stop());
    EXPECT_EQ(inserted, sent) << bytes;
    EXPECT_EQ(server.uploads().size(), before + (sent ? 1 : 0)) << bytes;
    if (sent) {
      EXPECT_EQ(server.uploads().last().part("file")->body.size(), bytes);
    }
    EXPECT_EQ(controller->error().value_or(""), code) << bytes;
    EXPECT_TRUE(test::voiceDirectories().isEmpty());
  }
  // No file at all is "empty" too.
  record();
  recorder->noFile = true;
  EXPECT_FALSE(test::run(controller->stop()));
  EXPECT_EQ(controller->error().value_or(""), "empty");
}

TEST_F(VoiceInputControllerTest, ActionsOutsideTheirStatesChangeNothing) {
  storeLocal();
  makeController();
  // Stop and cancel in idle must not even signal a change, since listeners refresh on each one.
  QSignalSpy changes(controller.get(), &ChatVoiceInput::changed);
  EXPECT_FALSE(test::run(controller->stop()));
  test::run(controller->cancel());
  EXPECT_EQ(changes.size(), 0);

  // Starting: toggle does nothing; cancel goes through cancelling to idle once the start ends.
  auto gate = std::make_shared<QPromise<void>>();
  gate->start();
  std::unique_ptr<DeviceVoiceRecorder> device = std::make_unique<DeviceVoiceRecorder>([&] {
    auto made = std::make_unique<test::VoiceScriptedRecorder>();
    made->gate = gate;
    // Keeps a plain pointer for the checks, because ownership leaves with the return value.
    recorder = made.get();
    return made;
  });
  // Replaces the controller made above, so the spy has nothing left to watch from here on.
  controller = std::make_unique<VoiceInputController>([this] { return scope; }, input, settings,
                                                      std::move(device));
  // Not passed to `test::run`, which could not return before the gate is finished.
  QCoro::Task<void> starting = controller->toggle();
  ASSERT_TRUE(test::waitUntil([&] { return recorder && recorder->starts == 1; }));
  EXPECT_EQ(controller->state(), VS::starting);
  test::run(controller->toggle());
  EXPECT_EQ(controller->state(), VS::starting);
  EXPECT_EQ(recorder->starts, 1);
  QCoro::Task<void> cancelling = controller->cancel();
  // Read without running the event loop: cancel sets this state before it first suspends.
  EXPECT_EQ(controller->state(), VS::cancelling);
  test::run(controller->toggle());
  EXPECT_EQ(controller->state(), VS::cancelling);
  EXPECT_EQ(recorder->cancels, 0) << "the recorder is cancelled once its start has ended";
  // The gate has to open before the cancel is run to its end, because the cancel waits for the
  // pending start.
  gate->finish();
  test::run(std::move(cancelling));
  test::run(std::move(starting));
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_FALSE(controller->error());
  EXPECT_GE(recorder->cancels, 1);
  EXPECT_TRUE(test::voiceDirectories().isEmpty());

  // Transcribing: toggle does nothing.
  recorder->gate.reset();
  // With no answer coming, the dictation stays in transcribing until the cancel below ends it.
  server.enqueue(test::VoiceAnswer::none());
  record();
  QCoro::Task<bool> stopping = controller->stop();
  EXPECT_EQ(controller->state(), VS::transcribing);
  test::run(controller->toggle());
  EXPECT_EQ(controller->state(), VS::transcribing);
  test::run(controller->cancel());
  EXPECT_FALSE(test::run(std::move(stopping)));
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_FALSE(controller->error());
}

TEST_F(VoiceInputControllerTest, AConversationSwitchWhileTranscribingInsertsNothing) {
  storeLocal();
  makeController();
  input.setText("mine");
  // The chat controller cancels on a switch: the upload is abandoned silently.
  server.enqueue(test::VoiceAnswer::none());
  record();
  QCoro::Task<bool> stopping = controller->stop();
  // The request must have reached the server, otherwise there would be no upload to abandon.
  ASSERT_TRUE(server.waitForUploads(1));
  scope = QStringLiteral("conversation-2");
  test::run(controller->cancel());
  EXPECT_FALSE(test::run(std::move(stopping)));
  EXPECT_EQ(input.text(), "mine");
  EXPECT_FALSE(controller->error());
  // Waited for, because the server notices the dropped connection on its own time.
  EXPECT_TRUE(test::waitUntil([&] { return server.abandoned() == 1; }));
  // An answer that arrives after a switch is dropped as well.
  scope = QStringLiteral("conversation-1");
  server.enqueue(test::VoiceAnswer::text("late"));
  record();
  QCoro::Task<bool> late = controller->stop();
  // Changed after stop has begun and without a cancel, so only the comparison with the scope of
  // the start can drop the transcript. The dictation still ends idle and without an error.
  scope = QStringLiteral("conversation-3");
  EXPECT_FALSE(test::run(std::move(late)));
  EXPECT_EQ(input.text(), "mine");
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_FALSE(controller->error());
}

TEST_F(VoiceInputControllerTest, LevelsComeFromTheReadingsAndKeepTheLast64) {
  EXPECT_EQ(DeviceVoiceRecorder::level(-50), 0);
  EXPECT_EQ(DeviceVoiceRecorder::level(-80), 0);
  // -27.5 lies 22.5 above the floor of -50, so on a straight scale 1 is already reached at -5 and
  // the reading 0 is clamped.
  EXPECT_DOUBLE_EQ(DeviceVoiceRecorder::level(-27.5), 0.5);
  EXPECT_EQ(DeviceVoiceRecorder::level(0), 1);
  // NaN fails every ordering comparison and would pass through a plain clamp, so it has to be
  // caught separately.
  EXPECT_EQ(DeviceVoiceRecorder::level(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(DeviceVoiceRecorder::level(-std::numeric_limits<double>::infinity()), 0);
  storeLocal();
  makeController();
  record();
  // Readings run from -50 to -18.5 in steps of 0.5 and fill the list exactly. The 65th then pushes
  // out the -50, which leaves -49.5 in front.
  for (int i = 0; i < 64; ++i) recorder->level(-50 + i * 0.5);
  ASSERT_EQ(controller->levels().size(), 64);
  EXPECT_EQ(controller->levels().first(), 0);
  recorder->level(0);
  ASSERT_EQ(controller->levels().size(), 64);
  EXPECT_DOUBLE_EQ(controller->levels().first(), DeviceVoiceRecorder::level(-49.5));
  EXPECT_EQ(controller->levels().last(), 1);
  test::run(controller->cancel());
  // Kept until the next start, which empties them.
  EXPECT_EQ(controller->levels().size(), 64);
  record();
  EXPECT_TRUE(controller->levels().isEmpty());
}

TEST_F(VoiceInputControllerTest, ALocalConfigurationWithoutAKeyFailsBeforeTheRecorderOpens) {
  // Endpoint and model are there but no key has been stored, so the settings check fails and the
  // recorder factory is not reached.
  ConfigurationDatabase::writeSetting(
      db, "assistant", "voice",
      Json{{"usePlatform", false}, {"endpoint", server.url().toStdString()}, {"model", "w"}});
  makeController();
  test::run(controller->toggle());
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_EQ(controller->error().value_or(""), "settings");
  EXPECT_EQ(recorder, nullptr) << "the recorder was made";
  // An unusable stored row fails the same way, even with a key.
  storeLocal();
  // Overwrites the complete row with one that lacks endpoint and model. The controller is not
  // remade, so each start has to read the stored settings afresh.
  ConfigurationDatabase::writeSetting(db, "assistant", "voice", Json{{"usePlatform", false}});
  test::run(controller->toggle());
  EXPECT_EQ(controller->error().value_or(""), "settings");
  EXPECT_EQ(recorder, nullptr);
}

TEST_F(VoiceInputControllerTest, PermissionAndFormatRefusalsHaveTheirCodes) {
  storeLocal();
  makeController();
  // The recorder is made by the first start, so one dictation is run and cancelled to have an
  // object whose flags can be set.
  record();
  test::run(controller->cancel());
  recorder->permission = false;
  test::run(controller->toggle());
  EXPECT_EQ(controller->error().value_or(""), "permission");
  // Restored so that the next refusal can come only from the format.
  recorder->permission = true;
  recorder->supported = false;
  test::run(controller->toggle());
  EXPECT_EQ(controller->error().value_or(""), "unsupported");
  EXPECT_EQ(controller->state(), VS::idle);
  EXPECT_TRUE(test::voiceDirectories().isEmpty());

  // No microphone or audio service: said so, and looked for again at the next press.
  recorder->supported = true;
  recorder->present = false;
  // Taken before the failing press; one more afterwards shows that the next press made a new
  // recorder instead of reusing the absent one.
  const int made = recordersMade;
  test::run(controller->toggle());
  EXPECT_EQ(controller->error().value_or(""), "noInput");
  EXPECT_EQ(controller->state(), VS::idle);
  QWidget context;
  EXPECT_EQ(aiVoiceFailureText(&context, QStringLiteral("noInput")),
            QStringLiteral("No microphone or audio service was found. Connect a microphone or "
                           "start the audio service and try again."));
  test::run(controller->toggle());
  EXPECT_EQ(recordersMade, made + 1) << "the input was looked for again";
  EXPECT_EQ(controller->state(), VS::recording);
  test::run(controller->cancel());
}

TEST_F(VoiceInputControllerTest, AtTheCapTheSpeechIsTranscribedIntoTheComposer) {
  storeLocal();
  makeController();
  // Set before the recording starts, and no stop is called: the cap alone has to end it.
  controller->setRecordingCap(std::chrono::milliseconds(200));
  server.enqueue(test::VoiceAnswer::text("kept"));
  record();
  ASSERT_TRUE(test::waitUntil([&] { return input.text() == "kept"; }, 10000));
  // The text can be seen before the state has settled, so idle is waited for separately.
  EXPECT_TRUE(waitState(VS::idle));
  EXPECT_FALSE(controller->error());
  EXPECT_GE(controller->elapsedMs(), 200);
  const qint64 kept = controller->elapsedMs();
  QTest::qWait(50);
  EXPECT_EQ(controller->elapsedMs(), kept) << "the stopwatch stands still after recording";
}

TEST_F(VoiceInputControllerTest, DisposeEndsEverythingSilently) {
  storeLocal();
  makeController();
  server.enqueue(test::VoiceAnswer::none());
  record();
  QSignalSpy changes(controller.get(), &ChatVoiceInput::changed);
  QCoro::Task<bool> stopping = controller->stop();
  ASSERT_TRUE(server.waitForUploads(1));
  // Counted after the change to transcribing was signalled; dispose, the ending stop and the later
  // toggle may add nothing to it.
  const int seen = changes.size();
  controller->dispose();
  EXPECT_FALSE(test::run(std::move(stopping)));
  test::run(controller->toggle());
  EXPECT_EQ(changes.size(), seen);
  EXPECT_FALSE(controller->error());
  // Dispose returns nothing to await, so the removal of the directory is polled.
  EXPECT_TRUE(test::waitUntil([&] { return test::voiceDirectories().isEmpty(); }));
}

}  // namespace
}  // namespace cdl::assistant
