// The external service screens as a person uses them: detection against server-everything
// behind a real nginx that checks the token, and our fault server for what it will not do.
#include "features/assistant/plugins/external_service_screens.h"

#include <gtest/gtest.h>

#include "data/configuration/configuration_database.h"
#include "features/assistant/plugins/plugin_group_page.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/mcp_fault_server.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl::assistant {
namespace {

using test::McpFaultAnswer;
using test::McpFaultRequest;

// echo (described, read-only) and pick (its schema uses oneOf) on tools/list.
std::optional<McpFaultAnswer> externalScreensTools(const McpFaultRequest& request) {
  // Only tools/list is scripted. For other methods nullopt hands the request back to the fault
  // server, so the "fault · Version 1" identity checked further down does not come from this
  // function.
  if (request.rpcMethod() != "tools/list") return std::nullopt;
  OrderedJson echo = {{"name", "echo"},
                      {"description", "Echoes a message"},
                      {"annotations", {{"readOnlyHint", true}}},
                      {"inputSchema", {{"type", "object"}}}};
  // Built step by step so that oneOf sits at properties.x, inside the input schema. That one
  // keyword makes pick unusable for the assistant: the detail test expects the note "unsupported
  // keyword: oneOf" and a count of 1 of 2 tools.
  OrderedJson choice = OrderedJson::object();
  choice["oneOf"] = OrderedJson::array({{{"type", "string"}}, {{"type", "integer"}}});
  OrderedJson schema = {{"type", "object"}};
  schema["properties"]["x"] = choice;
  // pick has neither a description nor annotations, unlike echo, so a note on its row can only
  // come from the check of its schema.
  OrderedJson pick = {{"name", "pick"}, {"inputSchema", schema}};
  // The answer carries the id of its request, as JSON-RPC pairs the two by id.
  return McpFaultAnswer::result(request.id(), {{"tools", {echo, pick}}});
}

// Gives each test its own folder, database, registry and setup. The host is left to the test,
// because width, brightness and locale differ; w(), value(), status() and type() need makeHost()
// or openGroup() to have run first, as they use host_ without a check.
class ExternalScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    db_ = ConfigurationDatabase::openAt(dir_.path());
    // The registry works on the database plus a secret store. With memory_ beneath it, the tokens
    // saved here stay in the process and out of the platform's own store.
    registry_ = std::make_shared<ExternalServiceRegistry>(db_, SystemSourceSecureStore(memory_));
    registry_->load();
    setup_ = std::make_shared<ExternalServiceSetup>(registry_);
  }
  // Destroys the widgets while the setup and registry they use are still alive. Locals of the test
  // body, such as a fault server or a ScopedLocale, are already gone at this point.
  void TearDown() override { host_.reset(); }
  // The width picks the layout under test: at 700 the detail is pushed as a second page, while 900
  // and 1100 keep it in a pane beside the list. A second call replaces the host, and pointers to
  // widgets of the former one must not be used after it.
  void makeHost(int width, Brightness brightness = Brightness::Light, const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(width, 900);
  }
  // Shows the external group over the fixture's setup_, so a service saved through setup_ or
  // registry_ appears on the page without further wiring. The page is handed to the host, and
  // callers only borrow the pointer.
  PluginGroupPage* openGroup(int width, Brightness brightness = Brightness::Light,
                             const QString& locale = "en") {
    makeHost(width, brightness, locale);
    PluginGroupPageInputs inputs;
    inputs.group = PluginGroup::external;
    inputs.setup = setup_;
    auto* page = new PluginGroupPage(std::move(inputs));
    host_->showPage(page);
    return page;
  }
  // Pending events run first, so a lookup sees the result of the last click or registry change.
  // The answer is null when no widget has that name or it is of another type than T; tests rely on
  // this to assert that something is absent.
  template <typename T = QWidget>
  T* w(const QString& name) {
    QApplication::processEvents();
    return host_->findChild<T*>(name);
  }
  // Tells three cases apart: "(no row)" for a missing row, an empty string for a row whose
  // description is absent or hidden, and otherwise the text. isVisibleTo(row) looks at hidden
  // flags only up to the row, so the row itself need not be on screen.
  QString value(const QString& rowName) {
    auto* row = w<SettingsRow>(rowName);
    if (!row) return QStringLiteral("(no row)");
    return row->descriptionView() && row->descriptionView()->isVisibleTo(row)
               ? row->descriptionView()->text()
               : QString();
  }
  // A missing status label and an empty one both read as an empty string, so this cannot prove
  // that the label exists.
  QString status() {
    auto* text = w<QLabel>("form-status-text");
    return text ? text->text() : QString();
  }
  // Sends real key events, so the form's edit handling runs for each character. Text is added to
  // what the field holds: "E" and then "verything" gives "Everything". A failed ASSERT here leaves
  // only this helper, and the calling test goes on.
  void type(const QString& field, const QString& text) {
    QWidget* target = w(field);
    ASSERT_NE(target, nullptr) << field.toStdString();
    target->setFocus();
    QTest::keyClicks(target, text);
    QApplication::processEvents();
  }
  // Registers the fault server as "Fault box" without any screen, by the same probe and save steps
  // the form offers. The path is cut from the URL, so the probe gets the bare address a person
  // would type. The script stays installed on the server until a test replaces it.
  ExternalService saveFault(test::McpFaultServer& fault) {
    fault.answer = externalScreensTools;
    QUrl root = fault.url();
    root.setPath(QString());
    const ExternalServiceProbe found = test::run(setup_->probe(root.toString(), "tok"));
    return test::run(setup_->save(found, "tok", "Fault box"));
  }

  // Members are destroyed in reverse order, so the declaration order is a rule: the host goes
  // before the setup and registry, and the database handle before the temporary folder that
  // contains its files.
  QTemporaryDir dir_ = test::makeTempDir();
  sql::Database db_;
  std::shared_ptr<platform::MemorySecureStorage> memory_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<ExternalServiceRegistry> registry_;
  std::shared_ptr<ExternalServiceSetup> setup_;
  std::unique_ptr<test::UiHost> host_;
};

// At 1100 the list and the detail pane are visible together, so both empty states can be checked
// at once. Set-up is offered twice, by the button in the empty list and by external-configure,
// which carries the same words as its accessible name.
TEST_F(ExternalScreensTest, AnEmptyListOffersSetUpAndTheWideDetailAsksForASelection) {
  test::ScopedLocale english("en");
  openGroup(1100);
  auto* empty = w<QAbstractButton>("external-configure-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "Set up external capability");
  ASSERT_NE(w("plugin-detail-empty"), nullptr);
  EXPECT_TRUE(w("plugin-detail-empty")->isVisible());
  ASSERT_NE(w("external-configure"), nullptr);
  EXPECT_EQ(w("external-configure")->accessibleName(), "Set up external capability");
  test::click(empty);
  EXPECT_EQ(host_->navigator()->top()->name, "ExternalServiceConfigPage");
  ASSERT_NE(w<ExternalServiceConfigPage>("external-service-config-page"), nullptr);
  EXPECT_EQ(w<ExternalServiceConfigPage>("external-service-config-page")->source()->read()["pageType"],
            "external_service_configuration");
}

// Walks the whole form against a running server: refusal without a token, detection, an edit that
// discards the detection, a second detection, the save, and the row in the list behind it.
TEST_F(ExternalScreensTest, DetectsTheNginxFrontThenSavesAndTheRowReadsAvailable) {
  test::ScopedLocale english("en");
  // An empty reason means the server can run here. Otherwise GTEST_SKIP returns from the test at
  // once, so nothing below is attempted.
  if (!test::McpEverythingServer::unavailableReason().isEmpty())
    GTEST_SKIP() << test::McpEverythingServer::unavailableReason().toStdString();
  test::McpEverythingServer everything;
  ASSERT_TRUE(everything.start()) << everything.error().toStdString();
  ASSERT_TRUE(everything.startFront()) << everything.error().toStdString();
  // The address is that of the front, not of the server behind it, because the front checks the
  // token and records the requests counted below.
  QUrl root = everything.frontUrl();
  root.setPath(QString());

  PluginGroupPage* group = openGroup(700);
  test::click(w("external-configure"));
  auto* config = w<ExternalServiceConfigPage>("external-service-config-page");
  ASSERT_NE(config, nullptr);
  QPointer<ExternalServiceConfigPage> guard(config);
  // The page is deleted after the save, so its result is read through this shared pointer, while
  // guard shows whether the deletion took place.
  const std::shared_ptr<bool> outcome = config->outcome();

  // An empty token: the setup's message, and nothing reaches the server.
  type("external-url", root.toString());
  test::click(w("external-connect"));
  ASSERT_TRUE(test::waitUntil([&] { return !config->busy(); }));
  EXPECT_EQ(status(), "Please enter the access token");
  EXPECT_TRUE(everything.frontRequests().isEmpty());

  type("external-token-field", QString::fromLatin1(test::McpEverythingServer::kToken));
  EXPECT_EQ(status(), "");  // the edit cleared the error
  test::click(w("external-connect"));
  ASSERT_TRUE(test::waitUntil([&] { return !config->busy(); }));
  ASSERT_TRUE(config->detected()) << status().toStdString();
  ASSERT_NE(w("external-detected"), nullptr);
  // Refers into the page's own optional, so it is used only before the typing below, which takes
  // the form back to its first step.
  const ExternalServiceProbe& probe = *config->detected();
  // The row shows the server's title and falls back to its name when the title is empty.
  const QString title = probe.serverTitle.isEmpty() ? probe.serverName : probe.serverTitle;
  EXPECT_FALSE(title.isEmpty());
  EXPECT_EQ(w<SettingsRow>("external-detected-server")->label(), title);
  ASSERT_FALSE(probe.tools.isEmpty());
  // Built from the probe instead of fixed text, so another server version or tool count does not
  // break the test. Version 2.0 with 3 tools would read "Version 2.0 · 3 tools".
  EXPECT_EQ(value("external-detected-server"),
            QStringLiteral("Version %1 · %2 tools").arg(probe.version).arg(probe.tools.size()));
  EXPECT_EQ(value("external-detected-tools"), probe.tools.join(", "));
  // The two actions replace each other: a form with a detection offers save and no connect.
  EXPECT_EQ(w("external-connect"), nullptr);
  ASSERT_NE(w("external-save"), nullptr);

  // One typed character returns the form to its first step.
  type("external-name", "E");
  EXPECT_EQ(w("external-detected"), nullptr);
  EXPECT_NE(w("external-connect"), nullptr);
  type("external-name", "verything");
  test::click(w("external-connect"));
  // Being idle is not enough, because a failed detection ends idle too. The save button appears
  // only once there is something to save.
  ASSERT_TRUE(test::waitUntil([&] { return !config->busy() && w("external-save"); }));
  test::click(w("external-save"));
  // Depth 1 means the form has been popped and the group page is on top again.
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 1; }))
      << status().toStdString();
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(host_->toast(), QString::fromUtf8("Added “Everything”"));
  // The popped page goes once control is back in the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Pumping events with processEvents outside a running event loop leaves deferred deletions
  // waiting, hence the explicit delivery just above; without it the guard would still point at the
  // page.
  EXPECT_TRUE(guard.isNull());

  // The id is assigned during the save, so it is read back from the registry to build the row's
  // object name.
  ASSERT_EQ(registry_->services().size(), 1u);
  const ExternalService saved = registry_->services().front();
  ASSERT_NE(w("external-service-" + saved.id), nullptr);
  EXPECT_EQ(w<SettingsRow>("external-service-" + saved.id)->label(), "Everything");
  // Only the end is compared, since the server's own title may come before the count when it
  // differs from the name typed in the form.
  EXPECT_TRUE(value("external-service-" + saved.id)
                  .endsWith(QStringLiteral("%1 tools").arg(saved.tools.size())));
  EXPECT_EQ(w<QLabel>("external-available")->text(), "Available");
  EXPECT_EQ(group->selection(), "");  // the new service is not selected
}

// Hosts the detail view alone, without the group page, so the removal callback is a plain counter
// and the view stays in place after its service is gone.
TEST_F(ExternalScreensTest, DetailNotesToolsRedetectsAndRemovesOnConfirmationOnly) {
  test::ScopedLocale english("en");
  test::McpFaultServer fault;
  const ExternalService service = saveFault(fault);
  int removed = 0;
  makeHost(900);
  auto* view = new ExternalServiceDetailView(setup_, service.id, [&removed] { ++removed; });
  host_->showPage(view);
  EXPECT_EQ(value("external-tool-pick"), "Not available to AI: unsupported keyword: oneOf");
  EXPECT_EQ(value("external-tool-echo"), "Echoes a message");
  // echo is the one callable tool of the two; pick drops out because of its schema.
  EXPECT_EQ(value("external-ai"),
            "AI can call 1 of 2 tools directly; actions that change state ask for your "
            "confirmation first");
  EXPECT_EQ(w<SettingsSection>("external-tools")->header()->text(), "Tools (2)");
  EXPECT_EQ(w<SettingsRow>("external-identity")->label(), "Fault box");
  EXPECT_EQ(value("external-identity"), "fault · Version 1");

  // The host is new and its toast empty, so a non-empty toast marks the end of this first
  // re-detection.
  test::click(w("external-recheck"));
  ASSERT_TRUE(test::waitUntil([&] { return !view->busy() && !host_->toast().isEmpty(); }));
  EXPECT_EQ(host_->toast(), "Connection OK");
  EXPECT_EQ(w("external-error"), nullptr);

  // From here on the server answers 401 to each request, whatever the method. The wait below looks
  // for the error widget, because the toast of the earlier success may still be set.
  fault.answer = [](const McpFaultRequest&) -> std::optional<McpFaultAnswer> {
    return McpFaultAnswer::plain(401);
  };
  test::click(w("external-recheck"));
  ASSERT_TRUE(test::waitUntil([&] { return !view->busy() && w("external-error"); }));
  EXPECT_EQ(w<AppAlert>("external-error")->titleView()->text(), "Invalid access token");
  EXPECT_EQ(w<QLabel>("external-available")->text(), "Unavailable");
  EXPECT_EQ(value("external-ai"), "The service is unavailable, so AI can't call it right now");

  // Cancelled: kept. Confirmed: removed, the owner told once.
  test::click(w("external-remove"));
  // The dialog is found by the name of its button, and waiting for it keeps the test independent
  // of how soon it opens.
  ASSERT_TRUE(test::waitUntil([&] { return w("external-remove-cancel") != nullptr; }));
  EXPECT_EQ(w<QLabel>("settings-dialog-title")->text(), QString::fromUtf8("Remove “Fault box”?"));
  test::click(w("external-remove-cancel"));
  // The first dialog has to be gone before remove is clicked again, or the next lookup could find
  // widgets of the old one.
  ASSERT_TRUE(test::waitUntil([&] { return w("settings-form-dialog") == nullptr; }));
  EXPECT_TRUE(registry_->get(service.id));
  EXPECT_EQ(removed, 0);
  test::click(w("external-remove"));
  ASSERT_TRUE(test::waitUntil([&] { return w("external-remove-confirm") != nullptr; }));
  test::click(w("external-remove-confirm"));
  ASSERT_TRUE(test::waitUntil([&] { return removed > 0; }));
  // The wait ends at the first callback. One more round of events gives a second, unwanted call
  // the chance to show up before the exact count is checked.
  QApplication::processEvents();
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(registry_->get(service.id));
  // The owner here does not take the view away, so the view itself must show that its service no
  // longer exists.
  EXPECT_NE(w<QWidget>("external-removed"), nullptr);
}

// Covers a stored service that has tool names but no definitions for them. It is saved straight
// into the registry, so no detection fills in the missing part and no server is needed.
TEST_F(ExternalScreensTest, StoredToolsWithoutDefinitionsNeedRedetection) {
  test::ScopedLocale english("en");
  ExternalService old;
  old.id = "ext-old";
  old.name = "Old";
  old.baseUrl = "http://127.0.0.1:9";
  old.endpoint = "http://127.0.0.1:9/mcp";
  old.serverTitle = "Old";
  old.tools = {"a", "b"};
  old.available = true;
  test::run(registry_->save(old, QStringLiteral("t")));
  PluginGroupPage* group = openGroup(900);
  // Title equal to the display name: only the tool count.
  EXPECT_EQ(value("external-service-ext-old"), "2 tools");
  test::click(w("external-service-ext-old"));
  // The selection is the id behind an "ext:" prefix, so the service "ext-old" becomes
  // "ext:ext-old".
  EXPECT_EQ(group->selection(), "ext:ext-old");
  EXPECT_EQ(value("external-tool-a"), "Needs re-detection");
  EXPECT_EQ(value("external-ai"), "Tap “Re-detect” to fetch the tool definitions");
  // Removed elsewhere: the pane falls back to its hint, the selection drops with the pane's
  // callback only.
  test::run(registry_->remove("ext-old"));
  // The service was removed through the registry and not by the pane's button, so both sides have
  // to react to the change: the pane to its hint, and the now empty list to its set-up button.
  EXPECT_NE(w("plugin-detail-empty"), nullptr);
  EXPECT_NE(w("external-configure-empty"), nullptr);
}

// At 700 the detail is a page of its own, at depth 2. Confirming the removal has to pop it, or the
// user would be left on a page about a service that is gone.
TEST_F(ExternalScreensTest, NarrowDetailPageClosesWhenItsServiceIsRemoved) {
  test::ScopedLocale english("en");
  test::McpFaultServer fault;
  const ExternalService service = saveFault(fault);
  openGroup(700);
  test::click(w("external-service-" + service.id));
  EXPECT_EQ(host_->navigator()->depth(), 2);
  EXPECT_EQ(host_->navigator()->top()->name, "AppPage");
  test::click(w("external-remove"));
  ASSERT_TRUE(test::waitUntil([&] { return w("external-remove-confirm") != nullptr; }));
  test::click(w("external-remove-confirm"));
  ASSERT_TRUE(test::waitUntil([&] { return host_->navigator()->depth() == 1; }));
  EXPECT_NE(w("external-configure-empty"), nullptr);
}

// Makes two pictures for each of the four pairs of locale and brightness. The service is saved
// once before the loops and shared by the passes, while each pass opens a new host.
TEST_F(ExternalScreensTest, ScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  test::McpFaultServer fault;
  const ExternalService service = saveFault(fault);
  QUrl root = fault.url();
  root.setPath(QString());
  for (const char* locale : {"en", "zh_Hant"}) {
    for (Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      test::ScopedLocale language(locale);
      // Gives the file names a distinct ending per pass, from "en-light" to "zh_Hant-dark", so no
      // pass overwrites another's pictures.
      const QString suffix = QStringLiteral("%1-%2").arg(QLatin1String(locale),
                                                       brightness == Brightness::Light ? "light"
                                                                                       : "dark");
      openGroup(1100, brightness, locale);
      test::click(w("external-service-" + service.id));
      // A control without a name fails the test before its picture is taken, and the message lists
      // the controls concerned. ASSERT also ends the remaining passes.
      ASSERT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      EXPECT_TRUE(test::screenshot(host_.get(), "plugin-group-external-" + suffix));
      test::click(w("external-configure"));
      auto* config = w<ExternalServiceConfigPage>("external-service-config-page");
      ASSERT_NE(config, nullptr);
      type("external-url", root.toString());
      type("external-token-field", "tok");
      test::click(w("external-connect"));
      // The form stops at the detection and is not saved, so the next pass starts from the same
      // single service.
      ASSERT_TRUE(test::waitUntil([&] { return !config->busy() && config->detected(); }));
      ASSERT_TRUE(test::controlsWithoutNames(host_.get()).isEmpty())
          << test::controlsWithoutNames(host_.get()).join("\n").toStdString();
      EXPECT_TRUE(test::screenshot(host_.get(), "external-config-detected-" + suffix));
    }
  }
}

}  // namespace
}  // namespace cdl::assistant
