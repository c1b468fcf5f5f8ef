/*
 * Drives the settings form with clicks and key presses, then checks what it shows, what the
 * configuration database holds and what reached the secure store. The fixture opens a real library
 * and assistant store in a temporary directory, with in-memory secret storage and a fake chat
 * server. A typical test calls open, fills the local fields, queues server answers and then runs a
 * task, waiting until the form is no longer busy. Answers have to be queued before the task that
 * uses them. Calling open again replaces the window but keeps the store, so saved data carries
 * over.
 */
#include "features/assistant/model_settings/assistant_model_settings.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QScopeGuard>

#include "data/assistant/assistant_store.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "data/storage/server_environment.h"
#include "features/assistant/chat/ai_message_views.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl::assistant {
namespace {

using test::ChatAnswer;
using test::ChatEvent;
namespace chunk = test::chat_chunk;

// Compared word for word with the status line, so tests using these texts need the form in
// English, which is the default locale of open.
const char* const kMsConnected = "Connected. The model can chat and use tools.";
const char* const kMsNoTools =
    "Connected. The tool-call test did not pass; tasks will still attempt registered tools.";
const char* const kMsNeedsKey = "Enter an API key";
const char* const kMsInvalid = "Enter a valid HTTPS API domain and model name.";

// A streamed plain answer.
ChatAnswer msAnswerText(const std::string& text) {
  return ChatAnswer::sse({ChatEvent::data(chunk::text(text)),
                          ChatEvent::data(chunk::finish("stop")), ChatEvent::done()});
}

// A streamed native call of the probe tool.
ChatAnswer msProbeCall(const std::string& arguments = R"({"value":"ok"})") {
  // The default argument is the one that counts as a working tool call. The table in
  // TheConnectionTestReportsWhatTheModelCanDo passes "no" instead of "ok" and expects the model to
  // be reported as unable to call tools.
  return ChatAnswer::sse({ChatEvent::data(chunk::call(0, "c1", "connection_probe", arguments)),
                          ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()});
}

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is therefore stored in the task and surfaces where the task is awaited, not where the
// function is called.
QCoro::Task<void> msRefuseRefresh() {
  throw std::runtime_error("the plugin list did not refresh");
  co_return;
}

class AssistantModelSettingsTest : public ::testing::Test {
 protected:
  // The store works on the library's databases and writer, so the library has to be opened first.
  // Watching for external changes is switched off so that only the test's own actions alter the
  // data.
  void SetUp() override {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    store_ = test::run(AssistantStore::open(library_->repository().library(),
                                            library_->repository().configuration(),
                                            library_->writer(), secure_));
  }
  // The order runs opposite to SetUp. The window goes first, so the form disposes its controller
  // while the store still exists; events are then processed, pending writes are flushed, and the
  // library closes last because the store depends on it.
  void TearDown() override {
    host_.reset();
    QApplication::processEvents();
    if (store_) test::run(store_->flush());
    store_.reset();
    library_->close();
  }

  // The form on a page of a window.
  AssistantModelSettings* open(Brightness b = Brightness::Light, const QString& locale = "en") {
    // Destroys the previous window together with its form, so view_ dangles from here until it is
    // assigned below.
    host_.reset();
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->resize(800, 760);
    ModelConfigController::OnSaved onSaved = [this]() -> QCoro::Task<void> {
      // Counted before the hook runs, so a hook that throws still shows up as one call.
      ++saves_;
      return savedHook_ ? savedHook_() : noWork();
    };
    ModelConfigSeams seams;
    // Reads platformKey_ when it is called, whereas probeIdle_ on the next line is copied now. A
    // test that wants another idle limit must set it before open.
    seams.platformKey = [this] { return platformKey_; };
    seams.probeIdle = probeIdle_;
    view_ = new AssistantModelSettings(*store_, onSaved, seams);
    host_->showPage(new AppPage("LLM Model", view_, {QStringLiteral("plugin_group")}));
    // The stored-key lookup of a saved configuration settles.
    QApplication::processEvents();
    return view_;
  }
  static QCoro::Task<void> noWork() { co_return; }

  // Searches below the current form on each call. The tabs, mode row and actions are replaced by
  // every rebuild, so look a widget up again after a press instead of keeping its pointer.
  template <typename W = QWidget>
  W* find(const QString& name) {
    return view_->findChild<W*>(name);
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void press(const QString& name) {
    auto* w = find(name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    test::click(w);
  }
  // Sends real key events, because the form listens to textEdited, which setText does not emit.
  // The selection makes the first character replace the old content; an empty text sends no key
  // and so leaves that content in place.
  void type(const QString& name, const QString& text) {
    auto* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, text);
  }
  // The tab comes first because the inputs do not exist in cloud mode. An empty key leaves the key
  // input untouched instead of clearing it.
  void fillLocal(const QString& endpoint, const QString& model, const QString& key) {
    press("ai-tab-local");
    type("ai-endpoint", endpoint);
    type("ai-model", model);
    if (!key.isEmpty()) type("ai-key-field", key);
  }
  // A missing status widget and an empty message both read as an empty string.
  QString status() {
    auto* text = find<AppText>("form-status-text");
    return text ? text->text() : QString();
  }
  QString primaryLabel() { return find<AppButton>("ai-save")->text(); }
  QString modeRow() { return find<SettingsRow>("ai-mode-status")->label(); }
  bool idle() { return !view_->busy(); }
  // Presses a button and waits for the task it starts to end.
  void runTask(const QString& button) {
    press(button);
    ASSERT_TRUE(test::waitUntil([this] { return idle(); }, 20000));
  }
  // Reads the database directly instead of asking the store, so it shows what was really written.
  // It is null when nothing has been saved.
  Json storedConfig() {
    return ConfigurationDatabase::readSetting(library_->repository().configuration(), "assistant",
                                              "config");
  }
  QString storedKey() { return test::run(store_->key()); }
  // Saves through the store, bypassing the form. Tests call it before open so that the controller
  // starts out with this configuration.
  void storeLocal(const QString& endpoint, const QString& model, const QString& key,
                  int maxTokens = 2048) {
    AssistantConfig config;
    config.usePlatform = false;
    config.endpoint = endpoint;
    config.model = model;
    config.maxTokens = maxTokens;
    test::run(store_->saveConfig(config, key));
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::unique_ptr<LibraryService> library_;
  platform::MemorySecureStorage secure_;
  std::unique_ptr<AssistantStore> store_;
  test::FakeChatServer server_;
  std::unique_ptr<test::UiHost> host_;
  // Points into the window held by host_, so it is valid only after open and until that window is
  // reset.
  AssistantModelSettings* view_ = nullptr;
  std::function<QCoro::Task<void>()> savedHook_;
  QString platformKey_ = QStringLiteral("platform-key");
  std::chrono::milliseconds probeIdle_ = ModelProbe::kIdleLimit;
  int saves_ = 0;
};

TEST_F(AssistantModelSettingsTest, NothingStoredShowsCloudInUseAndEmptyLocalFields) {
  open();
  EXPECT_TRUE(view_->controller()->usePlatform());
  EXPECT_EQ(modeRow(), "In use");
  EXPECT_NE(find("ai-in-use-icon"), nullptr);
  EXPECT_TRUE(find<AppButton>("ai-tab-cloud")->appIcon().has_value());
  EXPECT_FALSE(find<AppButton>("ai-tab-local")->appIcon().has_value());
  EXPECT_EQ(find("ai-model-fields"), nullptr);
  EXPECT_EQ(primaryLabel(), "Save");
  EXPECT_EQ(find<SettingsSection>("ai-mode")->footnote()->text(),
            "Your messages are sent to the platform AI service. Daily usage limits apply.");

  // Opening the other tab changes the viewed mode only, so the row now says that local is not in
  // use while cloud stays active.
  press("ai-tab-local");
  EXPECT_EQ(modeRow(), "Not in use");
  EXPECT_NE(find("ai-not-in-use-icon"), nullptr);
  EXPECT_EQ(primaryLabel(), "Enable local import");
  ASSERT_NE(find("ai-model-fields"), nullptr);
  for (const auto& [name, placeholder] :
       QList<std::pair<QString, QString>>{{"ai-endpoint", "https://api.example.com/v1"},
                                          {"ai-model", "your-model"},
                                          {"ai-key-field", "sk-…"}}) {
    SCOPED_TRACE(name.toStdString());
    auto* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), placeholder);
    EXPECT_TRUE(field->isEnabled());
  }
  press("ai-tab-cloud");
  EXPECT_EQ(find("ai-model-fields"), nullptr);
  EXPECT_EQ(primaryLabel(), "Save");
  // Switching to local and back must not write anything by itself.
  EXPECT_TRUE(storedConfig().is_null());
}

TEST_F(AssistantModelSettingsTest, EndpointCleaningDropsTheCompletionsSuffixOnceAtTheEnd) {
  // Outer blanks and trailing slashes go, then one completions suffix if it stands at the end. In
  // the first case the two slashes are dropped before the suffix can match. The doubled suffix
  // loses one copy and keeps the other, and a suffix followed by /v1 stays.
  const QList<std::pair<QString, QString>> cases{
      {"https://h/v1/chat/completions//", "https://h/v1"},
      {"https://h/v1/chat/completions", "https://h/v1"},
      {"  https://h/v1/  ", "https://h/v1"},
      {"https://h/v1/chat/completions/chat/completions/", "https://h/v1/chat/completions"},
      {"https://h/chat/completions/v1", "https://h/chat/completions/v1"},
      {"https://h/v1", "https://h/v1"},
      {"", ""},
  };
  for (const auto& [typed, cleaned] : cases)
    EXPECT_EQ(ModelConfigController::normalizeEndpoint(typed), cleaned) << typed.toStdString();
}

// Local import saved through the form: the base address, the key in the secure store only, the
// toast, the refresh, and the form now in use.
TEST_F(AssistantModelSettingsTest, SavingLocalImportStoresTheBaseAddressAndTheKey) {
  open();
  // The address carries the suffix plus two slashes and the model name has blanks on both sides,
  // so the stored values below show that both are cleaned before saving.
  fillLocal("https://h/v1/chat/completions//", " my-model ", "sk-secret");
  runTask("ai-save");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(host_->toast(), "Saved.");
  EXPECT_EQ(saves_, 1);
  const Json stored = storedConfig();
  EXPECT_EQ(stored.value("endpoint", ""), "https://h/v1");
  EXPECT_EQ(stored.value("model", ""), "my-model");
  // The fallback is the opposite of the expected value, so a missing entry fails the check instead
  // of passing by accident. The flags below use the same pattern.
  EXPECT_EQ(stored.value("usePlatform", true), false);
  EXPECT_EQ(stored.value("hasKey", false), true);
  // Saving is expected to set both flags here although no connection test has been run.
  EXPECT_EQ(stored.value("textVerified", false), true);
  EXPECT_EQ(stored.value("streamVerified", false), true);
  // Searches the whole serialized configuration, so the key would be found under any field name.
  // The configuration records only that a key exists.
  EXPECT_FALSE(QString::fromStdString(stored.dump()).contains("sk-secret"));
  EXPECT_EQ(storedKey(), "sk-secret");
  EXPECT_EQ(modeRow(), "In use");
  EXPECT_EQ(primaryLabel(), "Save");
  EXPECT_TRUE(find<AppButton>("ai-tab-local")->appIcon().has_value());
  EXPECT_FALSE(find<AppButton>("ai-tab-cloud")->appIcon().has_value());
  EXPECT_EQ(find<QLineEdit>("ai-key-field")->placeholderText(),
            "Key saved; leave blank to keep it");

  // Back to Cloud: the user's own endpoint and model stay stored, the key too.
  press("ai-tab-cloud");
  EXPECT_EQ(primaryLabel(), "Enable cloud configuration");
  runTask("ai-save");
  EXPECT_EQ(storedConfig().value("usePlatform", false), true);
  EXPECT_EQ(storedConfig().value("endpoint", ""), "https://h/v1");
  EXPECT_EQ(storedConfig().value("model", ""), "my-model");
  EXPECT_EQ(storedKey(), "sk-secret");
  EXPECT_EQ(saves_, 2);
}

TEST_F(AssistantModelSettingsTest, LocalImportWithoutAnyKeyIsRefusedAndWritesNothing) {
  open();
  // The fake server's address is accepted by the form, which leaves the missing key as the only
  // reason for refusal.
  fillLocal(server_.endpoint(), "m", QString());
  for (const char* button : {"ai-test", "ai-save"}) {
    SCOPED_TRACE(button);
    runTask(button);
    EXPECT_EQ(status(), kMsNeedsKey);
    EXPECT_EQ(view_->controller()->result()->outcome, ModelConfigOutcome::keyRequired);
  }
  EXPECT_TRUE(storedConfig().is_null());
  EXPECT_TRUE(secure_.entries().isEmpty());
  // The refusal has to come before any network traffic, for the test button as well as for saving.
  EXPECT_TRUE(server_.requests().isEmpty());
  EXPECT_EQ(saves_, 0);
  // Typing clears the message.
  type("ai-model", "m2");
  EXPECT_EQ(status(), "");
}

// A stored key fills nothing into the form but is used by Test and kept by Save.
TEST_F(AssistantModelSettingsTest, AStoredKeyIsUsedByTestAndKeptBySave) {
  // Saved before open, since the controller takes its starting values from the store.
  storeLocal(server_.endpoint(), "stored-model", "sk-stored");
  open();
  EXPECT_FALSE(view_->controller()->usePlatform());
  EXPECT_EQ(find<QLineEdit>("ai-endpoint")->text(), server_.endpoint());
  EXPECT_EQ(find<QLineEdit>("ai-model")->text(), "stored-model");
  EXPECT_TRUE(find<QLineEdit>("ai-key-field")->text().isEmpty());
  // The lookup of the stored key finishes asynchronously, so the placeholder may change only after
  // the form is shown.
  ASSERT_TRUE(test::waitUntil([this] {
    return find<QLineEdit>("ai-key-field")->placeholderText() ==
           "Key saved; leave blank to keep it";
  }));
  // A full test makes two requests: the first asks for plain text, the second offers the probe
  // tool. The queue follows that order.
  server_.enqueue(msAnswerText("OK"));
  server_.enqueue(msProbeCall());
  runTask("ai-test");
  EXPECT_EQ(status(), kMsConnected);
  ASSERT_EQ(server_.requests().size(), 2);
  EXPECT_EQ(server_.requests()[0].headers.value("authorization"), "Bearer sk-stored");
  runTask("ai-save");
  EXPECT_EQ(host_->toast(), "Saved.");
  EXPECT_EQ(storedKey(), "sk-stored");
  // The key input was left empty throughout, and the tools flag saved here comes from the test
  // just run.
  EXPECT_EQ(storedConfig().value("toolsSupported", false), true);
}

// What the probe finds, on the status line and in the stored tools flag.
TEST_F(AssistantModelSettingsTest, TheConnectionTestReportsWhatTheModelCanDo) {
  struct Case {
    const char* name;
    QList<ChatAnswer> answers;
    QString shown;
    std::optional<bool> tools;  // the flag after the test, when it passed
  };
  // The length of each answer list is also the number of requests expected. The last two cases
  // hold one answer because the probe request is not sent once the text request has failed.
  const QList<Case> cases{
      {"chats and calls", {msAnswerText("OK"), msProbeCall()}, kMsConnected, true},
      {"never calls",
       {msAnswerText("OK"), msAnswerText("I cannot call tools.")},
       kMsNoTools,
       false},
      {"wrong arguments",
       {msAnswerText("OK"), msProbeCall(R"({"value":"no"})")},
       kMsNoTools,
       false},
      {"no text",
       {ChatAnswer::sse({ChatEvent::data(chunk::finish("stop")), ChatEvent::done()})},
       aiFailureMessage(QStringLiteral("protocolMismatch"), QStringLiteral("en")),
       std::nullopt},
      {"refused key",
       {ChatAnswer::error(401)},
       aiFailureMessage(QStringLiteral("authenticationFailed"), QStringLiteral("en")),
       std::nullopt},
  };
  open();
  fillLocal(server_.endpoint(), "m", "sk-typed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = server_.requests().size();
    for (const ChatAnswer& answer : c.answers) server_.enqueue(answer);
    // Taken before the run for the cases whose tools value is empty. After "wrong arguments" the
    // flag is false, so "no text" and "refused key" are both expected to leave it false.
    const bool toolsBefore = view_->controller()->toolsFlag();
    runTask("ai-test");
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(server_.requests().size(), before + c.answers.size());
    // A failed test leaves the flag as it was.
    EXPECT_EQ(view_->controller()->toolsFlag(), c.tools.value_or(toolsBefore));
  }
  // If the two messages were equal, the table could not tell a refused key from a reply without
  // text.
  EXPECT_NE(aiFailureMessage(QStringLiteral("authenticationFailed"), QStringLiteral("en")),
            aiFailureMessage(QStringLiteral("protocolMismatch"), QStringLiteral("en")));
  // Index 1 is the second request of the first case, the one that offers the tool; index 0 is its
  // text request.
  const OrderedJson probe = server_.requests()[1].json();
  EXPECT_EQ(probe["tools"][0]["function"]["name"], "connection_probe");
  EXPECT_EQ(server_.requests()[0].headers.value("authorization"), "Bearer sk-typed");
  // Five tests have run by now, and none of them may have saved the typed values.
  EXPECT_TRUE(storedConfig().is_null());
}

// A test without tool calls, saved at once, stores the flag false; an edit after a good test
// clears the message and the flag.
TEST_F(AssistantModelSettingsTest, TheToolsFlagFollowsTheLastTestUntilAnEdit) {
  open();
  fillLocal(server_.endpoint(), "m", "sk-typed");
  server_.enqueue(msAnswerText("OK"));
  server_.enqueue(msAnswerText("No tools here."));
  runTask("ai-test");
  EXPECT_EQ(status(), kMsNoTools);
  // Saves without touching the fields, so the result of the test still applies and false is
  // stored.
  runTask("ai-save");
  EXPECT_EQ(storedConfig().value("toolsSupported", true), false);

  server_.enqueue(msAnswerText("OK"));
  server_.enqueue(msProbeCall());
  runTask("ai-test");
  EXPECT_EQ(status(), kMsConnected);
  EXPECT_TRUE(view_->controller()->toolsFlag());
  // The passing test was made with "m". Changing the name to "m2" drops that result, so the save
  // below must store false even though the last test found working tools.
  type("ai-model", "m2");
  EXPECT_EQ(status(), "");
  EXPECT_FALSE(view_->controller()->toolsFlag());
  runTask("ai-save");
  EXPECT_EQ(storedConfig().value("toolsSupported", true), false);
  EXPECT_EQ(storedConfig().value("model", ""), "m2");
}

TEST_F(AssistantModelSettingsTest, AddressesOutsideTheRuleAreRefusedBeforeAnyRequest) {
  open();
  // Each address breaks a different part of the rule: unencrypted http, credentials in the
  // address, a query string, another scheme, and text that is no address at all.
  for (const char* endpoint : {"http://example.org/v1", "https://u:p@h/v1", "https://h/v1?x=1",
                               "ftp://h/v1", "not an address"}) {
    SCOPED_TRACE(endpoint);
    // Typing clears the previous message, so the text seen after the test button belongs to this
    // address and is not left over from the last round.
    fillLocal(QString::fromLatin1(endpoint), "m", "sk-typed");
    runTask("ai-test");
    EXPECT_EQ(status(), kMsInvalid);
    runTask("ai-save");
    EXPECT_EQ(status(), kMsInvalid);
  }
  // A model name is needed too.
  fillLocal("https://h/v1", "   ", "sk-typed");
  runTask("ai-save");
  EXPECT_EQ(status(), kMsInvalid);
  EXPECT_TRUE(server_.requests().isEmpty());
  EXPECT_TRUE(storedConfig().is_null());
  EXPECT_TRUE(secure_.entries().isEmpty());
}

// While a test runs everything is disabled, the mode cannot change, and the status says so;
// a probe that hears nothing ends as a time-out.
TEST_F(AssistantModelSettingsTest, ATestInProgressRefusesATabSwitch) {
  // Has to precede open, which copies the limit. At 1500 ms the test stays busy long enough for
  // the checks below and still ends well within the 20-second wait.
  probeIdle_ = std::chrono::milliseconds(1500);
  open();
  fillLocal(server_.endpoint(), "m", "sk-typed");
  server_.enqueue(ChatAnswer::sse({ChatEvent::stall()}));
  press("ai-test");
  // Once the request has arrived, the task is known to be waiting on the network, so the busy
  // state can be examined.
  ASSERT_TRUE(test::waitUntil([this] { return server_.requests().size() == 1; }));
  EXPECT_EQ(status(), "Testing connection…");
  for (const char* name : {"ai-tab-cloud", "ai-tab-local", "ai-test", "ai-save", "ai-endpoint",
                           "ai-model", "ai-key-field"})
    EXPECT_FALSE(find(name)->isEnabled()) << name;
  // The button is disabled, so this click does nothing. The direct call after it shows that the
  // controller refuses the change by itself and does not depend on the disabled button.
  press("ai-tab-cloud");
  view_->controller()->setUsePlatform(true);
  EXPECT_FALSE(view_->controller()->usePlatform());
  EXPECT_NE(find("ai-model-fields"), nullptr);
  // A second task is refused while one runs.
  EXPECT_FALSE(test::run(view_->controller()->save()));
  ASSERT_TRUE(test::waitUntil([this] { return idle(); }, 20000));
  EXPECT_EQ(status(), "The request timed out. Completed actions are retained.");
  EXPECT_EQ(view_->controller()->result()->outcome, ModelConfigOutcome::timeout);
  EXPECT_FALSE(view_->controller()->usePlatform());
  EXPECT_TRUE(find("ai-tab-cloud")->isEnabled());
  EXPECT_TRUE(storedConfig().is_null());
}

// In the Cloud mode the test talks to the platform's model with the platform key, whatever the
// user's own fields hold.
TEST_F(AssistantModelSettingsTest, TheCloudTestUsesThePlatformModel) {
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(dir_.path(), ServerTarget::test);
  // Directs the platform's address to the fake server. The guard below undoes this even when an
  // ASSERT ends the test early, so later tests do not inherit it.
  qputenv("CDL_TEST_PLATFORM_ORIGIN", server_.endpoint(QString()).toUtf8());
  const auto restore = qScopeGuard([] {
    qunsetenv("CDL_TEST_PLATFORM_ORIGIN");
    ServerEnvironment::resetForTesting();
  });
  // Address, model, key and the limit of 4096 all differ from what the platform request should
  // carry, so a value taken from the user's configuration by mistake would fail a check below.
  storeLocal("https://own.example/v1", "own-model", "sk-own", 4096);
  open();
  EXPECT_EQ(find<QLineEdit>("ai-endpoint")->text(), "https://own.example/v1");
  press("ai-tab-cloud");
  server_.enqueue(msAnswerText("OK"));
  server_.enqueue(msProbeCall());
  runTask("ai-test");
  EXPECT_EQ(status(), kMsConnected);
  ASSERT_EQ(server_.requests().size(), 2);
  // Checks both the text request and the tool probe, since each must carry the platform's path,
  // key and model.
  for (const test::ChatRequest& request : server_.requests()) {
    EXPECT_EQ(request.path, "/v1/llm/chat/completions");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer platform-key");
    const OrderedJson body = request.json();
    EXPECT_EQ(body["model"], "llm");
    // Expects 2048 although the stored local configuration says 4096.
    EXPECT_EQ(body["max_completion_tokens"], 2048);
    EXPECT_EQ(body["stream"], true);
  }
  // Nothing was saved by the test.
  EXPECT_EQ(storedConfig().value("usePlatform", true), false);
}

// Cloud mode has no key or domain to fix: a build without the platform's key says the service is
// out of reach and offers Local import.
TEST_F(AssistantModelSettingsTest, ACloudFailureSaysTheServiceIsOutOfReachAndOffersLocalImport) {
  // An empty platform key makes the test end before any request is sent, which leads buildActions
  // to its cloud failure branch.
  platformKey_.clear();
  open();
  ASSERT_TRUE(view_->controller()->usePlatform());
  runTask("ai-test");
  EXPECT_EQ(status(),
            "The cloud service cannot be reached from this build. Use Local import to connect your "
            "own API service.");
  EXPECT_TRUE(server_.requests().isEmpty());
  auto* local = find<AppButton>("ai-use-local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->text(), "Use Local import");
  press("ai-use-local");
  EXPECT_FALSE(view_->controller()->usePlatform());
  EXPECT_NE(find("ai-model-fields"), nullptr);
  // The extra button belongs to cloud mode and must disappear with the switch to local.
  EXPECT_EQ(find("ai-use-local"), nullptr);
}

// A store that refuses the key leaves everything as it was; a refresh that fails after the
// configuration was stored still counts as saved.
TEST_F(AssistantModelSettingsTest, SaveFailuresAndAFailingRefresh) {
  open();
  fillLocal("https://h/v1", "m", "sk-typed");
  // Makes the secure store refuse the key. The checks below expect no configuration to be written
  // either, so the settings never claim a key that was not stored.
  secure_.setFailing(true);
  runTask("ai-save");
  EXPECT_EQ(status(), "Unable to save. Check the configuration and credential store access.");
  EXPECT_EQ(host_->toast(), "");
  EXPECT_TRUE(storedConfig().is_null());
  EXPECT_TRUE(view_->controller()->activeUsePlatform());
  EXPECT_EQ(modeRow(), "Not in use");
  // The typed values stay in the form, and the retry further down depends on that: it saves again
  // without filling anything in.
  EXPECT_EQ(find<QLineEdit>("ai-endpoint")->text(), "https://h/v1");
  EXPECT_EQ(saves_, 0);

  secure_.setFailing(false);
  // The exception is raised when the controller awaits the hook, after the configuration has been
  // stored.
  savedHook_ = []() -> QCoro::Task<void> { return msRefuseRefresh(); };
  runTask("ai-save");
  // One and not two, because the refused save never got as far as calling the hook.
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(host_->toast(), "Saved.");
  EXPECT_EQ(storedConfig().value("usePlatform", true), false);
  EXPECT_EQ(modeRow(), "In use");
}

// Every control is named for tests and screen readers, and a language switch retexts the form
// without losing what was typed.
TEST_F(AssistantModelSettingsTest, ControlsAreNamedAndFollowTheLanguage) {
  test::ScopedLocale scoped("en");
  open();
  fillLocal("https://h/v1", "m", "sk-typed");
  // Collects the controls that lack an accessible name; an empty list means that all of them have
  // one.
  EXPECT_EQ(test::controlsWithoutNames(view_), QStringList());
  for (const char* name : {"ai-tab-cloud", "ai-tab-local", "ai-test", "ai-save"})
    EXPECT_EQ(QAccessible::queryAccessibleInterface(find(name))->role(), QAccessible::Button)
        << name;
  EXPECT_EQ(QAccessible::queryAccessibleInterface(find("ai-endpoint"))->role(),
            QAccessible::EditableText);
  EXPECT_EQ(find("ai-endpoint")->accessibleName(), "API domain");
  EXPECT_EQ(find("ai-key-field")->accessibleName(), "API key");
  EXPECT_EQ(find("ai-mode-tabs")->accessibleName(), "Model source");

  // The inputs are built anew for the new language, so the address, model and key checked below
  // must have come back from the controller.
  host_->switchLanguage("zh_Hant");
  // Object names do not depend on the language, so the same lookups work after the switch.
  EXPECT_EQ(find<AppButton>("ai-tab-local")->text(), "本機匯入");
  EXPECT_EQ(find<AppButton>("ai-test")->text(), "測試連線");
  EXPECT_EQ(primaryLabel(), "啟用本機匯入設定");
  EXPECT_EQ(modeRow(), "未生效");
  EXPECT_EQ(find<SettingsSection>("ai-model-fields")->header()->text(), "自備服務");
  EXPECT_EQ(find<QLineEdit>("ai-endpoint")->text(), "https://h/v1");
  EXPECT_EQ(find<QLineEdit>("ai-model")->text(), "m");
  EXPECT_EQ(find<QLineEdit>("ai-key-field")->text(), "sk-typed");
  EXPECT_EQ(find("ai-key-field")->accessibleName(), "API Key");
}

TEST_F(AssistantModelSettingsTest, ScreenshotsOfLocalImportWithAStatusLine) {
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    // Two languages and two brightness levels give four windows. Nothing is saved in between, so
    // each one starts with cloud in use and local as the viewed mode after fillLocal.
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      SCOPED_TRACE(suffix.toStdString());
      open(b, locale);
      fillLocal(server_.endpoint(), "qwen2.5-7b-instruct", "sk-typed");
      server_.enqueue(msAnswerText("OK"));
      server_.enqueue(msProbeCall());
      runTask("ai-test");
      const bool chinese = locale == "zh_Hant";
      EXPECT_EQ(status(), chinese ? QString("連線成功，可以聊天和使用工具。") : kMsConnected);
      EXPECT_EQ(primaryLabel(), chinese ? QString("啟用本機匯入設定") : "Enable local import");
      EXPECT_EQ(find<SettingsSection>("ai-mode")->footnote()->text(),
                chinese ? QString("填寫自己的 API 服務，原設定會保留。")
                        : "Use your own API service. Existing settings are kept.");
      // The suffix joins language and brightness, as in "en_light", so the four pictures get
      // different names.
      EXPECT_TRUE(test::screenshot(host_.get(), "model_settings_local_" + suffix));
    }
  }
}

}  // namespace

}  // namespace cdl::assistant
