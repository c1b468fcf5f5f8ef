#pragma once

// Dictation tests: a configuration database and memory secure store under VoiceSettings, the
// fake transcription service, a composer input and a controller over a recorder of the test's
// choice. Header only: used by the features tests.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPromise>
#include <QScopeGuard>

#include "core/async/await_future.h"
#include "data/assistant/voice_config.h"
#include "data/configuration/configuration_database.h"
#include "features/assistant/chat/ai_chat_controller.h"
#include "features/assistant/voice/device_voice_recorder.h"
#include "features/assistant/voice/openai_voice_transcriber.h"
#include "features/assistant/voice/voice_input_controller.h"
#include "features/assistant/voice/voice_wav.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_voice_server.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// The platform recorder in place of the microphone for the state machine: start may be held,
// stop writes a file of `fileBytes` (a 44-byte header, then zeros) where the recorder reads it.
class VoiceScriptedRecorder : public assistant::VoiceAudioRecorder {
 public:
  bool permission = true;
  bool supported = true;
  bool present = true;                   // a microphone behind a running audio service
  std::shared_ptr<QPromise<void>> gate;  // start waits for it when set
  qint64 fileBytes = 16044;
  bool noFile = false;
  QString path;
  int starts = 0;
  int cancels = 0;

  bool hasPermission() override { return permission; }
  bool inputPresent() override { return present; }
  bool encoderSupported() override { return supported; }
  QCoro::Task<void> start(QString file) override {
    path = file;
    ++starts;
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("no recording file");
    out.write(assistant::voiceWavHeader(0));
    out.close();
    if (std::shared_ptr<QPromise<void>> held = gate) {
      FutureSettled opened(held->future());
      co_await opened;
    }
  }
  QCoro::Task<std::optional<QString>> stop() override {
    std::optional<QString> finished;
    if (noFile) co_return finished;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("no recording file");
    out.write(assistant::voiceWavHeader(quint32(std::max<qint64>(0, fileBytes - 44))));
    if (fileBytes > 44) out.write(QByteArray(fileBytes - 44, '\0'));
    out.close();
    finished = path;
    co_return finished;
  }
  QCoro::Task<void> cancel() override {
    ++cancels;
    co_return;
  }
  void level(double dbfs) { Q_EMIT amplitude(dbfs); }
};

// "voice-*" directories in the temporary directory.
inline QStringList voiceDirectories() {
  return QDir(QDir::tempPath()).entryList({QStringLiteral("voice-*")}, QDir::Dirs);
}

class VoiceFixture : public ::testing::Test {
 protected:
  VoiceFixture() {
    // A temporary directory of this test's own, so left-over recordings are its alone.
    previousTmp_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp_.path().toUtf8());
    // The default input's module is built beside the program, not beside the tests.
    qputenv(assistant::kAudioInputLibraryVariable, CDL_BINARY_DIR "/bin/cinderlux_audio_input.so");
  }
  ~VoiceFixture() override {
    if (controller) controller->dispose();
    controller.reset();
    if (previousTmp_.isEmpty())
      qunsetenv("TMPDIR");
    else
      qputenv("TMPDIR", previousTmp_);
  }

  // A controller over the scripted recorder (or, with `real`, the default input).
  void makeController(bool real = false) {
    std::unique_ptr<assistant::DeviceVoiceRecorder> device;
    if (real) {
      device = std::make_unique<assistant::DeviceVoiceRecorder>();
    } else {
      device = std::make_unique<assistant::DeviceVoiceRecorder>([this] {
        auto made = std::make_unique<VoiceScriptedRecorder>();
        recorder = made.get();
        ++recordersMade;
        return made;
      });
    }
    controller = std::make_unique<assistant::VoiceInputController>([this] { return scope; }, input,
                                                                   settings, std::move(device));
  }
  void storeLocal(const QString& key = QStringLiteral("sk-voice")) {
    run(settings.save(assistant::VoiceConfig{false, server.url(), QStringLiteral("whisper-1")},
                      key));
  }
  bool waitState(assistant::VoiceInputState state, int timeoutMs = 30000) {
    return waitUntil([&] { return controller->state() == state; }, timeoutMs);
  }

  QTemporaryDir tmp_ = makeTempDir();
  QByteArray previousTmp_;
  QTemporaryDir dir = makeTempDir();
  sql::Database db = ConfigurationDatabase::openAt(dir.path());
  platform::MemorySecureStorage secure;
  assistant::VoiceSettings settings{db, secure};
  FakeVoiceServer server;
  assistant::AiChatInput input;
  QString scope = QStringLiteral("conversation-1");
  VoiceScriptedRecorder* recorder = nullptr;
  int recordersMade = 0;
  std::unique_ptr<assistant::VoiceInputController> controller;
};

}  // namespace cdl::test
