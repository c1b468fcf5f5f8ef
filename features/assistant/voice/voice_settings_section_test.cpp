/*
 * Drives the voice settings form through clicks and key presses, finding widgets by object name,
 * and compares the visible texts with what was stored and sent. The fixture supplies the settings,
 * their database, the secure storage and a fake transcription server. A typical test calls open(),
 * types and presses, waits in settle() until the action has ended, and then reads the status line,
 * the stored row, the stored key or the server's uploads.
 */
#include "features/assistant/voice/voice_settings_section.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "data/storage/server_environment.h"
#include "features/assistant/voice/openai_voice_transcriber.h"
#include "tests/support/ui_host.h"
#include "tests/support/voice_fixture.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl::assistant {
namespace {

// Counts before it may throw, so a failing refresh is counted as well.
QCoro::Task<void> voiceCountedRefresh(int* count, bool fails) {
  ++*count;
  if (fails) throw std::runtime_error("refresh failed");
  co_return;
}

class VoiceSettingsSectionTest : public test::VoiceFixture {
 protected:
  // Removes the page while the members its callback uses are still alive.
  void TearDown() override { host.reset(); }
  // A second call within a test acts as reopening the page: a new host replaces the old one and a
  // new form reads the stored settings again.
  VoiceSettingsSection* open(Brightness brightness = Brightness::Light,
                             const QString& locale = QStringLiteral("en")) {
    host = std::make_unique<test::UiHost>(brightness, locale);
    host->resize(720, 760);
    // The callback reads refreshFails through this when it runs, so a test can change it after
    // open().
    section = new VoiceSettingsSection(
        settings, [this] { return voiceCountedRefresh(&refreshes, refreshFails); });
    host->showPage(section);
    return section;
  }
  template <typename T = QWidget>
  T* w(const QString& name) {
    // Lets pending events finish first, so the search sees the form after its last refresh. Tabs
    // and buttons are replaced by a refresh, which is why they are looked up for each use and not
    // kept.
    QApplication::processEvents();
    return host->findChild<T*>(name);
  }
  QLineEdit* endpoint() { return w<QLineEdit>("voice-settings-endpoint"); }
  QLineEdit* model() { return w<QLineEdit>("voice-settings-model"); }
  QLineEdit* key() { return w<SecretInput>("voice-settings-key")->field(); }
  // Returns an empty text when the label is missing or hidden, so comparing with "" checks that no
  // status is shown.
  QString status() {
    auto* text = w<QLabel>("form-status-text");
    return text && text->isVisible() ? text->text() : QString();
  }
  QString modeRow() {
    auto* row = w<SettingsRow>("voice-mode-status");
    return row ? row->label() : QString();
  }
  QString primary() { return w<QAbstractButton>("voice-settings-save")->text(); }
  void press(const QString& name) { test::click(w<QWidget>(name)); }
  // Selecting everything first makes the typed text replace the old one. Real key events are
  // needed because the form listens to textEdited, which setText() does not emit.
  void type(QLineEdit* field, const QString& text) {
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // Relies on busy() being true as soon as the click returns: a QCoro task starts running when it
  // is called, up to its first real wait. Without that, the wait could end before the action
  // began.
  bool settle() {
    return test::waitUntil([&] { return section && !section->busy(); }, 30000);
  }
  Json row() { return ConfigurationDatabase::readSetting(db, "assistant", "voice"); }
  // Gives an empty text when no key is stored.
  QString storedKey() {
    return secure.entries().value(ServerEnvironment::secureKey(VoiceSettings::kKeyEntry));
  }

  std::unique_ptr<test::UiHost> host;
  VoiceSettingsSection* section = nullptr;
  int refreshes = 0;
  bool refreshFails = false;
};

// The form shows this text both for an address or model that fails validation and for a save that
// fails.
const QString kVoiceSettingsFailure =
    "Check the transcription address, model and API key in settings. The key must be saved in "
    "secure local storage.";

TEST_F(VoiceSettingsSectionTest, NothingStoredShowsCloudInUseWithTheDefaults) {
  open();
  EXPECT_TRUE(section->cloudTab());
  EXPECT_TRUE(section->activeCloud());
  EXPECT_EQ(modeRow(), "In use");
  EXPECT_EQ(primary(), "Save");
  EXPECT_FALSE(endpoint()->isVisible()) << "the local fields are hidden in Cloud";
  // The hidden fields are already filled, so switching to local import starts from these defaults.
  EXPECT_EQ(endpoint()->text(), VoiceConfig::defaultEndpoint());
  EXPECT_EQ(model()->text(), "whisper-1");
  EXPECT_EQ(key()->text(), "");
  EXPECT_TRUE(test::controlsWithoutNames(host.get()).isEmpty())
      << test::controlsWithoutNames(host.get()).join("\n").toStdString();
}

// The missing key shows up in two ways: settings_.save() fails and the form gives its general
// text, while test() notices the empty key itself and asks for one.
TEST_F(VoiceSettingsSectionTest, LocalImportWithoutAKeyRefusesSaveAndTestAndWritesNothing) {
  open();
  press("voice-tab-local");
  EXPECT_FALSE(section->cloudTab());
  EXPECT_EQ(modeRow(), "Not in use");
  EXPECT_EQ(primary(), "Enable local import");
  ASSERT_TRUE(endpoint()->isVisible());
  type(endpoint(), server.url());
  press("voice-settings-save");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), kVoiceSettingsFailure);
  EXPECT_TRUE(section->messageIsError());
  press("voice-settings-test");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Enter an API key");
  // Neither action may leave half a result: no row, no key and no upload.
  EXPECT_TRUE(row().is_null());
  EXPECT_TRUE(secure.entries().isEmpty());
  EXPECT_TRUE(server.uploads().isEmpty());
  // The failed save leaves the local tab on screen and Cloud in force.
  EXPECT_TRUE(section->cloudTab() == false && section->activeCloud());
  // Typing clears the message.
  QTest::keyClicks(model(), "x");
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(section->message());
}

TEST_F(VoiceSettingsSectionTest, SavingLocalImportStoresTheBaseAddressAndTheKeyApart) {
  open();
  press("voice-tab-local");
  type(endpoint(), "https://h/v1/audio/transcriptions/");
  type(model(), " whisper-large ");
  type(key(), " sk-local ");
  press("voice-settings-save");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Saved.");
  EXPECT_EQ(modeRow(), "In use");
  EXPECT_EQ(primary(), "Save");
  EXPECT_FALSE(section->activeCloud());
  EXPECT_EQ(
      row(),
      (Json{{"usePlatform", false}, {"endpoint", "https://h/v1"}, {"model", "whisper-large"}}));
  EXPECT_EQ(storedKey(), "sk-local");
  EXPECT_EQ(refreshes, 1);

  // A second save with an empty key field keeps the stored key.
  open();
  EXPECT_FALSE(section->cloudTab());
  // The stored key is not put back into the field; the form learns only that one exists.
  EXPECT_EQ(key()->text(), "");
  type(model(), "whisper-2");
  refreshFails = true;
  press("voice-settings-save");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Saved.") << "a failed refresh does not undo a stored save";
  EXPECT_EQ(storedKey(), "sk-local");
  EXPECT_EQ(row()["model"], "whisper-2");

  // Back to Cloud: the local fields stay in the row.
  press("voice-tab-cloud");
  EXPECT_EQ(modeRow(), "Not in use");
  EXPECT_EQ(primary(), "Enable cloud configuration");
  press("voice-settings-save");
  ASSERT_TRUE(settle());
  EXPECT_EQ(modeRow(), "In use");
  EXPECT_EQ(row(),
            (Json{{"usePlatform", true}, {"endpoint", "https://h/v1"}, {"model", "whisper-2"}}));
}

TEST_F(VoiceSettingsSectionTest, AddressesAreCheckedBeforeAnythingIsSent) {
  open();
  press("voice-tab-local");
  // With a key present, a refusal can only come from the address or the model, and the local
  // probes further down can succeed.
  type(key(), "sk");
  // Each pair breaks one rule and keeps the other value valid: plain http to a remote host,
  // credentials, a query, a fragment, a blank model and a model name of 201 characters.
  const QList<std::pair<QString, QString>> refused{
      {"http://example.org/v1", "w"}, {"https://u:p@h/v1", "w"},
      {"https://h/v1?q=1", "w"},      {"https://h/v1#f", "w"},
      {"https://h/v1", " "},          {"https://h/v1", QString(201, 'm')}};
  for (const auto& [address, name] : refused) {
    type(endpoint(), address);
    type(model(), name);
    press("voice-settings-test");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), kVoiceSettingsFailure) << address.toStdString();
  }
  EXPECT_TRUE(server.uploads().isEmpty());
  // Plain http is accepted for the local machine under both names. The placeholder takes the port,
  // the part after the last colon: an address ending in :5123 gives 5123.
  for (const QString& address :
       {QStringLiteral("http://localhost:%1/v1"), QStringLiteral("http://127.0.0.1:%1/v1")}) {
    type(endpoint(), address.arg(server.url("").section(':', -1)));
    type(model(), "whisper-1");
    press("voice-settings-test");
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), "Connected. The transcription service accepted the test audio.");
  }
  // One upload for each local address and none for the six refused pairs.
  EXPECT_EQ(server.uploads().size(), 2);
  EXPECT_EQ(server.uploads()[0].part("file")->body, OpenAiVoiceTranscriber::testClip());
  EXPECT_TRUE(row().is_null()) << "a test saves nothing";
}

TEST_F(VoiceSettingsSectionTest, TestFailuresShowTheirTexts) {
  storeLocal();
  open();
  const QList<std::pair<test::VoiceAnswer, QString>> cases{
      {test::VoiceAnswer::refused(401),
       "Authentication failed. Check that the API key and API base URL belong to the same "
       "provider."},
      {test::VoiceAnswer::refused(429), "Provider rate limit reached. Try again later."},
      {test::VoiceAnswer::refused(500),
       "Transcription failed. Check your network and transcription settings, then try again."},
  };
  for (const auto& [answer, text] : cases) {
    // Queued before the press, so this answer is the one the next probe receives.
    server.enqueue(answer);
    press("voice-settings-test");
    // Read before settle(), while the test is still running and has to block saving, switching
    // tabs and editing.
    EXPECT_EQ(w<QLabel>("form-status-text")->text(), "Testing connection…");
    EXPECT_FALSE(w<QWidget>("voice-settings-save")->isEnabled());
    EXPECT_FALSE(w<QWidget>("voice-tab-cloud")->isEnabled());
    EXPECT_FALSE(endpoint()->isEnabled());
    ASSERT_TRUE(settle());
    EXPECT_EQ(status(), text);
  }
  // The stored key served: the field stayed empty.
  EXPECT_EQ(server.uploads().last().header("authorization"), "Bearer sk-voice");
}

TEST_F(VoiceSettingsSectionTest, CloudTestPostsToThePlatformWhateverTheLocalFieldsHold) {
  // A second server takes the platform's role, so the uploads tell which of the two was addressed.
  test::FakeVoiceServer platform;
  const QTemporaryDir root = test::makeTempDir();
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(root.path(), ServerTarget::test);
  qputenv("CDL_TEST_PLATFORM_ORIGIN", platform.url("").toUtf8());
  // Also runs when an ASSERT leaves the test early; otherwise the variable and the environment
  // would carry over into later tests. Declared after root, it runs before the directory is
  // removed.
  const auto restore = qScopeGuard([] {
    qunsetenv("CDL_TEST_PLATFORM_ORIGIN");
    ServerEnvironment::resetForTesting();
  });
  // Gives the local mode a working address and key, so a mix-up would appear as an upload on the
  // wrong server.
  storeLocal();
  open();
  press("voice-tab-cloud");
  press("voice-settings-test");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Connected. The transcription service accepted the test audio.");
  ASSERT_EQ(platform.uploads().size(), 1);
  EXPECT_TRUE(server.uploads().isEmpty());
  EXPECT_EQ(platform.uploads()[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(platform.uploads()[0].part("model")->body, "whisper-1");
  // The local service's key must not travel to the platform.
  EXPECT_NE(platform.uploads()[0].header("authorization"), "Bearer sk-voice");
}

TEST_F(VoiceSettingsSectionTest, ScreenshotsOfLocalImportWithAStatusLine) {
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(QString::fromLatin1(locale));
      open(brightness, QString::fromLatin1(locale));
      press("voice-tab-local");
      type(endpoint(), server.url());
      type(key(), "sk-shot");
      press("voice-settings-test");
      ASSERT_TRUE(settle());
      const bool english = QString::fromLatin1(locale) == "en";
      EXPECT_EQ(status(), english ? "Connected. The transcription service accepted the test audio."
                                  : "連線成功，轉寫服務已接受測試音訊。");
      EXPECT_EQ(w<QAbstractButton>("voice-tab-local")->text(),
                english ? "Local import" : "本機匯入");
      // Still the enabling text: a successful test stores nothing, so Cloud remains the mode in
      // use in each round.
      EXPECT_EQ(primary(), english ? "Enable local import" : "啟用本機匯入設定");
      EXPECT_TRUE(test::controlsWithoutNames(host.get()).isEmpty())
          << test::controlsWithoutNames(host.get()).join("\n").toStdString();
      // The name joins language and brightness, as in voice-settings-local-zh_Hant-dark, so the
      // four pictures do not overwrite one another.
      EXPECT_TRUE(test::screenshot(host.get(),
                                   QStringLiteral("voice-settings-local-%1-%2")
                                       .arg(QLatin1String(locale))
                                       .arg(brightness == Brightness::Light ? "light" : "dark")));
    }
  }
}

}  // namespace
}  // namespace cdl::assistant
