// A new user sets up their own chat model and transcription service in the running program under
// Xvfb, then dictates a question. Settings → Ask → Advanced settings → LLM Model → Local import
// with our fake chat server, a model name and a key → Test connection → "Connected. The model can
// chat and use tools." → "Enable local import" → "Saved."; Whisper Model → Local import with our
// fake transcription service → Test connection → "Connected. The transcription service accepted
// the test audio." → "Enable local import"; Ask → Start voice input: the program records from the
// test's PulseAudio, whose default source hears what paplay plays into the null sink, and the
// waveform moves while espeak-ng's "play the next episode" plays → Transcribe and send: the model
// gets the transcript as the user's message and its answer streams in.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_voice_server.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_session.h"
#include "tests/support/pulse_audio_session.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kVoiceE2eDisplay[] = "CDL_VOICE_E2E_DISPLAY";
constexpr char kVoiceE2eSpoken[] = "play the next episode";
constexpr char kVoiceE2eKey[] = "sk-local-5f3a";
constexpr char kVoiceE2eAnswerHead[] = "Starting the next episode ";
constexpr char kVoiceE2eAnswerTail[] = "of your show now.";

TEST(VoiceRunningProgram, ANewUserSetsUpBothModelsAndDictatesAQuestion) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  for (const char* tool : {"pulseaudio", "paplay", "pactl", "parec", "espeak-ng"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
      GTEST_SKIP() << tool << " is not installed";
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("VoiceRunningProgramInner.*"), QString::fromLatin1(kVoiceE2eDisplay), {});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// The program on the display, with the settings page's own steps.
class VoiceE2eSession : public test::ProgramSession {
 public:
  using ProgramSession::ProgramSession;

  // Clicks a text field, selects what it holds and types `text` over it.
  bool typeInto(const QString& field, const QString& text) {
    const test::Accessible target = waitFor({.name = field}, {"text", "entry"});
    if (target.isNull() || !test::clickAccessibleWhenStill(display(), target)) return false;
    if (!test::pressKeys(display(), {"ctrl+a"}) || !test::typeText(display(), text)) return false;
    // A password field reads out nothing of what it holds: what the server receives shows it.
    if (target.role().contains(QStringLiteral("password"))) return true;
    return test::waitUntil([&] { return target.text() == text; });
  }
  // Scrolls the settings list to its end, where the Ask group lies below the fold.
  bool scrollSettingsToEnd() {
    const test::Accessible bar = waitFor({.role = "scroll bar"});
    return !bar.isNull() && bar.setCurrentValue(bar.maximumValue());
  }
};

// The ink of the waveform away from its middle line: what bars draw and resting dots do not.
// Counted on the screen's pixels inside the waveform's extents.
struct VoiceE2eWave {
  qint64 tall = 0;
  QImage image;
};

VoiceE2eWave voiceE2eWave(const QRect& extents) {
  VoiceE2eWave wave;
  wave.image = test::grabProgramWindow(0).copy(extents);
  if (wave.image.isNull()) return wave;
  const QRgb background = wave.image.pixel(0, 0);
  const int middle = wave.image.height() / 2;
  for (int y = 0; y < wave.image.height(); ++y) {
    if (std::abs(y - middle) <= 3) continue;
    for (int x = 0; x < wave.image.width(); ++x)
      if (!test::nearColour(wave.image.pixel(x, y), background)) ++wave.tall;
  }
  return wave;
}

// The newest user message of a chat request's body.
QString voiceE2eUserMessage(const test::ChatRequest& request) {
  const OrderedJson body = request.json();
  if (!body.is_object() || !body.contains("messages")) return {};
  QString last;
  for (const OrderedJson& message : body["messages"]) {
    if (message.value("role", std::string()) != "user") continue;
    const OrderedJson& content = message["content"];
    if (content.is_string()) {
      last = QString::fromStdString(content.get<std::string>());
    } else if (content.is_array()) {
      last.clear();
      for (const OrderedJson& part : content)
        if (part.is_object() && part.contains("text") && part["text"].is_string())
          last += QString::fromStdString(part["text"].get<std::string>());
    }
  }
  return last;
}

TEST(VoiceRunningProgramInner, ANewUserSetsUpBothModelsAndDictatesAQuestion) {
  const QString display = qEnvironmentVariable(kVoiceE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  // The microphone: this process's PULSE_SERVER, which the program inherits.
  test::PulseAudioSession pulse;
  ASSERT_TRUE(pulse.error().isEmpty()) << pulse.error().toStdString();
  QTemporaryDir clips;
  ASSERT_TRUE(clips.isValid());
  const QString speech = clips.filePath(QStringLiteral("speech.wav"));
  ASSERT_TRUE(test::speakToWav(QString::fromLatin1(kVoiceE2eSpoken), speech));

  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();

  using test::ChatAnswer;
  using test::ChatEvent;
  namespace chunk = test::chat_chunk;
  test::FakeChatServer chat;
  // The connection test: a plain answer, then the probe tool called as asked.
  chat.enqueue(ChatAnswer::sse({ChatEvent::data(chunk::text("OK")),
                                ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}));
  chat.enqueue(ChatAnswer::sse(
      {ChatEvent::data(chunk::call(0, "c1", "connection_probe", R"({"value":"ok"})")),
       ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()}));
  // The dictated question's answer, held after its first piece until the test saw it.
  auto replying = std::make_shared<test::ChatGate>();
  chat.enqueue(
      ChatAnswer::sse({ChatEvent::data(chunk::text(kVoiceE2eAnswerHead)), ChatEvent::hold(replying),
                       ChatEvent::data(chunk::text(kVoiceE2eAnswerTail)),
                       ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}));
  test::FakeVoiceServer transcription;
  transcription.setStandingText(QString::fromLatin1(kVoiceE2eSpoken));

  VoiceE2eSession program(display, bus);
  const std::string started = program.start();
  ASSERT_TRUE(started.empty()) << started;

  // Settings → Ask → Advanced settings → LLM Model.
  ASSERT_TRUE(program.click({.role = "page tab", .name = "Settings"})) << program.treeText();
  ASSERT_TRUE(program.scrollSettingsToEnd()) << program.treeText();
  ASSERT_TRUE(program.click({.name = "Advanced settings"}, {"button"})) << program.treeText();
  ASSERT_TRUE(program.click({.name = "LLM Model"}, {"button"})) << program.treeText();
  ASSERT_TRUE(program.click({.name = "Local import"}, {"button", "tab", "check"}))
      << program.treeText();
  ASSERT_TRUE(program.typeInto(QStringLiteral("API domain"), chat.endpoint()))
      << program.treeText();
  ASSERT_TRUE(program.typeInto(QStringLiteral("Model name"), QStringLiteral("episode-helper")))
      << program.treeText();
  ASSERT_TRUE(program.typeInto(QStringLiteral("API key"), QString::fromLatin1(kVoiceE2eKey)))
      << program.treeText();
  ASSERT_TRUE(program.click({.name = "Test connection"}, {"button"})) << program.treeText();
  EXPECT_FALSE(program.waitFor({.name = "Connected. The model can chat and use tools."}).isNull())
      << program.treeText() << program.log();
  ASSERT_EQ(chat.requests().size(), 2);
  EXPECT_EQ(chat.requests().front().headers.value("authorization"),
            QByteArray("Bearer ") + kVoiceE2eKey);
  ASSERT_TRUE(program.click({.name = "Enable local import"}, {"button"})) << program.treeText();
  EXPECT_FALSE(program.waitFor({.name = "Saved."}).isNull()) << program.treeText() << program.log();
  EXPECT_FALSE(program.waitFor({.name = "In use"}).isNull()) << program.treeText();
  program.shot(QStringLiteral("voice-running-program-model-settings-en"));

  // Back to the group → Whisper Model → Local import with our transcription service.
  ASSERT_TRUE(program.click({.name = "Back"}, {"button"})) << program.treeText();
  ASSERT_TRUE(program.click({.name = "Whisper Model"}, {"button"})) << program.treeText();
  ASSERT_TRUE(program.click({.name = "Local import"}, {"button", "tab", "check"}))
      << program.treeText();
  ASSERT_TRUE(program.typeInto(QStringLiteral("API domain"), transcription.url()))
      << program.treeText();
  ASSERT_TRUE(program.typeInto(QStringLiteral("API key"), QString::fromLatin1(kVoiceE2eKey)))
      << program.treeText();
  ASSERT_TRUE(program.click({.name = "Test connection"}, {"button"})) << program.treeText();
  EXPECT_FALSE(
      program.waitFor({.name = "Connected. The transcription service accepted the test audio."})
          .isNull())
      << program.treeText() << program.log();
  ASSERT_EQ(transcription.uploads().size(), 1);
  ASSERT_TRUE(program.click({.name = "Enable local import"}, {"button"})) << program.treeText();
  EXPECT_FALSE(program.waitFor({.name = "Saved."}).isNull()) << program.treeText() << program.log();
  EXPECT_FALSE(program.waitFor({.name = "In use"}).isNull()) << program.treeText();
  program.shot(QStringLiteral("voice-running-program-whisper-settings-en"));

  // Ask → Start voice input: recording once Stop and transcribe can be pressed.
  ASSERT_TRUE(program.click({.role = "page tab", .name = "Ask"})) << program.treeText();
  ASSERT_TRUE(program.click({.name = "Start voice input"}, {"button"})) << program.treeText();
  const test::Accessible send = program.waitFor({.name = "Transcribe and send"}, {"button"});
  ASSERT_FALSE(send.isNull()) << program.treeText() << program.log();
  ASSERT_TRUE(test::waitUntil([&] {
    return program.find({.name = "Transcribe and send"}).has(test::AccessibleState::enabled);
  })) << program.treeText()
      << program.log();
  const test::Accessible waveform = program.waitFor({.name = "Waveform"});
  ASSERT_FALSE(waveform.isNull()) << program.treeText();
  const QRect waveAt = waveform.extents();
  // Before the clip the microphone hears silence: dots only.
  const VoiceE2eWave silent = voiceE2eWave(waveAt);
  ASSERT_FALSE(silent.image.isNull());
  EXPECT_EQ(silent.tall, 0) << "bars before anything was said";

  // While the clip plays the bars rise and the picture changes from one look to the next; they
  // scroll on for seconds after it ended, so a slow machine still sees them move.
  const std::unique_ptr<QProcess> playing = pulse.play(speech);
  ASSERT_TRUE(playing->waitForStarted(10000));
  VoiceE2eWave loudest, previous;
  int changes = 0;
  test::waitUntil(
      [&] {
        VoiceE2eWave now = voiceE2eWave(waveAt);
        if (now.tall > loudest.tall) loudest = now;
        if (now.tall > 0 && !previous.image.isNull() && now.image != previous.image) ++changes;
        previous = std::move(now);
        return !program.running() || (loudest.tall > 0 && changes >= 3);
      },
      30000);
  EXPECT_GT(loudest.tall, 0) << "the waveform never rose";
  EXPECT_GE(changes, 3) << "the waveform did not move";
  // On a slow machine the clip may have ended already.
  ASSERT_TRUE(playing->state() == QProcess::NotRunning || playing->waitForFinished(30000));
  EXPECT_EQ(playing->exitCode(), 0);
  test::saveProgramShot(loudest.image, QStringLiteral("voice-running-program-waveform-en"));
  program.shot(QStringLiteral("voice-running-program-recording-en"));

  // Transcribe and send: the transcript goes to the model as the user's message.
  ASSERT_TRUE(program.click({.name = "Transcribe and send"}, {"button"})) << program.treeText();
  ASSERT_TRUE(transcription.waitForUploads(2, 60000)) << program.log();
  const test::VoiceUpload& upload = transcription.uploads().at(1);
  EXPECT_EQ(upload.target, QByteArray("/v1/audio/transcriptions"));
  EXPECT_EQ(upload.header("authorization"), QByteArray("Bearer ") + kVoiceE2eKey);
  const test::MultipartPart* file = upload.part("file");
  ASSERT_NE(file, nullptr);
  // More than the 44-byte header: the clip's samples, 16 kHz mono 16-bit.
  EXPECT_GT(file->body.size(), 44 + 16000);
  EXPECT_TRUE(file->body.startsWith("RIFF"));

  ASSERT_TRUE(chat.waitForRequests(3, 60000)) << program.treeText() << program.log();
  EXPECT_EQ(voiceE2eUserMessage(chat.requests().at(2)), QString::fromLatin1(kVoiceE2eSpoken))
      << chat.requests().at(2).body.toStdString();
  EXPECT_FALSE(program.waitFor({.name = kVoiceE2eSpoken}).isNull()) << program.treeText();
  // Its name is the words a screen reader says: the streamed head without its trailing blank.
  const test::Accessible answer = program.waitFor(
      {.name = QString::fromLatin1(kVoiceE2eAnswerHead).trimmed(), .nameContains = true});
  ASSERT_FALSE(answer.isNull()) << program.treeText() << program.log();
  EXPECT_FALSE(answer.text().contains(QStringLiteral("your show"))) << "not held half way";
  program.shot(QStringLiteral("voice-running-program-replying-en"));
  replying->open();
  EXPECT_FALSE(program
                   .waitFor({.name = QString::fromLatin1(kVoiceE2eAnswerHead) +
                                     QString::fromLatin1(kVoiceE2eAnswerTail),
                             .nameContains = true})
                   .isNull())
      << program.treeText();
  EXPECT_FALSE(program.waitFor({.role = "push button", .name = "Send"}).isNull())
      << program.treeText();
  program.shot(QStringLiteral("voice-running-program-answered-en"));
  EXPECT_EQ(chat.requests().size(), 3);
}

}  // namespace
}  // namespace cdl
