// One process, the whole way: an external service added through the setup against
// server-everything behind nginx re-registers the aliases, the model (our fake chat server) is
// offered its echo and calls it, the user approves, and the plugin status lists it. Inside a
// private network: the server binds every interface.
#include <QTimer>

#include "capabilities/assistant/external/external_service_setup.h"
#include "capabilities/assistant/external/external_tools.h"
#include "capabilities/assistant/plugins/plugin_manager.h"
#include "capabilities/assistant/tools/assistant_module.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// The module is built in SetUp, before the fake chat server exists, so the model goes into this
// slot later in the test body and is cleared again in TearDown.
std::shared_ptr<TextModelCapability> externalEndToEndModel;
// Reads the slot at the time of each call, so a model assigned after the module was created is
// still picked up.
QCoro::Task<std::shared_ptr<TextModelCapability>> externalEndToEndResolve() {
  std::shared_ptr<TextModelCapability> model = externalEndToEndModel;
  co_return model;
}

// Wires an assistant module to its own plugins, library, sources and in-memory secrets. The module
// gets raw pointers to these members, so they must outlive it.
class ExternalEndToEndInside : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but googletest still calls TearDown, which is why members are
    // tested for null there.
    if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside ExternalEndToEnd.*";
    test::SourceManagerTest::SetUp();
    sources_ = manager(false);
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    plugins_ = std::make_unique<PluginManager>(*sources_, PluginManagerProviders{});
    AssistantModuleInputs inputs;
    inputs.plugins = plugins_.get();
    inputs.pageSnapshot = [] { return OrderedJson::object(); };
    inputs.library = library_.get();
    inputs.sources = sources_.get();
    inputs.secure = &secure_;
    inputs.resolveModel = externalEndToEndResolve;
    module_ = test::run(AssistantModule::create(std::move(inputs)));
  }
  void TearDown() override {
    // The module goes first because it was given raw pointers to the rest; the plugin manager
    // follows because it was built on the sources.
    module_.reset();
    if (plugins_) plugins_->dispose();
    plugins_.reset();
    externalEndToEndModel.reset();
    if (library_) library_->close();
    if (sources_) test::run(sources_->dispose());
  }

  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  platform::MemorySecureStorage secure_;
  std::unique_ptr<PluginManager> plugins_;
  std::unique_ptr<AssistantModule> module_;
};

TEST_F(ExternalEndToEndInside, AServiceSavedThroughTheSetupIsOfferedCalledAndListed) {
  // A missing server fails the test instead of skipping it, so the outer test cannot pass without
  // a real run.
  ASSERT_TRUE(test::McpEverythingServer::unavailableReason().isEmpty())
      << test::McpEverythingServer::unavailableReason().toStdString();
  test::McpEverythingServer everything;
  ASSERT_TRUE(everything.start()) << everything.error().toStdString();
  ASSERT_TRUE(everything.startFront()) << everything.error().toStdString();
  QUrl root = everything.frontUrl();
  root.setPath(QString());
  const QString token = QString::fromLatin1(test::McpEverythingServer::kToken);
  ExternalServiceSetup& setup = module_->externalSetup();
  const ExternalServiceProbe probe = test::run(setup.probe(root.toString(), token));
  const ExternalService saved = test::run(setup.save(probe, token, QStringLiteral("Everything")));
  // The alias is built from the saved service's id, so it can be computed only now. Finding it in
  // the registry right away shows that save registered the tools in the running module.
  const std::string alias = ExternalTools::alias(saved.id, QStringLiteral("echo")).toStdString();
  const RegisteredTool* echo = module_->registry().find(QString::fromStdString(alias));
  ASSERT_TRUE(echo) << alias;
  EXPECT_EQ(module_->describe(QString::fromStdString(alias), OrderedJson::object())->detail,
            QStringLiteral("Everything · echo"));

  test::FakeChatServer chat;
  test::ChatToolScript script(chat);
  script.call(alias, {{"message", "hello from the chat"}});
  script.answer("It echoed.");
  externalEndToEndModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), chat.endpoint(),
                                                            QStringLiteral("m"), 512, true);
  QStringList confirmations;
  ConversationCoordinator& coordinator = module_->coordinator();
  // The signal can fire more than once while the same confirmation is pending, so each execution
  // id is recorded and approved just once.
  QObject::connect(&coordinator, &ConversationCoordinator::changed, &coordinator, [&] {
    const PendingConfirmation* pending = coordinator.pendingConfirmation();
    if (!pending || confirmations.contains(pending->executionId)) return;
    confirmations.append(pending->executionId);
    // The approval waits for the event loop, so decide does not run inside the changed signal that
    // is still being delivered.
    QTimer::singleShot(0, &coordinator, [&coordinator] { coordinator.decide(true); });
  });
  test::run(coordinator.send(QStringLiteral("Echo something"), true));
  const ConversationTurn& turn = *coordinator.turns().last();
  EXPECT_EQ(turn.status, QStringLiteral("completed"));
  // server-everything's echo claims no read-only hint: the user was asked, and approved.
  EXPECT_EQ(confirmations.size(), echo->confirmation() ? 1 : 0);
  ASSERT_FALSE(chat.requests().isEmpty());
  bool offered = false;
  // The first request is sent before the model has called a tool, so the alias in its tool list
  // shows what the model was offered, not what it was scripted to call.
  const OrderedJson firstRequest = chat.requests().first().json();
  for (const OrderedJson& tool : firstRequest.value("tools", OrderedJson::array()))
    if (tool.contains("function") && tool["function"].value("name", std::string()) == alias)
      offered = true;
  EXPECT_TRUE(offered) << firstRequest.dump();
  // Stays empty when the turn holds no tool message, and the assertion below then stops the test
  // before the dereference.
  std::optional<OrderedJson> result;
  for (const ModelMessage& message : turn.messages)
    if (message.role == QLatin1String("tool"))
      result = OrderedJson::parse(message.text.toStdString());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["status"], "success") << result->dump();
  EXPECT_NE((*result)["data"].value("text", std::string()).find("hello from the chat"),
            std::string::npos)
      << result->dump();
  EXPECT_EQ((*result)["data"]["service_id"], saved.id.toStdString());

  // The plugin status lists the service with that alias under "external_capabilities".
  const RegisteredTool* status = module_->registry().find(QStringLiteral("plugin_status"));
  ASSERT_TRUE(status);
  const OrderedJson described =
      test::run(status->handler()(OrderedJson::object(), ToolExecution()));
  const OrderedJson listed = described.value("external_capabilities", OrderedJson::array());
  ASSERT_EQ(listed.size(), 1u) << described.dump();
  EXPECT_EQ(listed[0]["service_id"], saved.id.toStdString());
  EXPECT_EQ(listed[0]["name"], "Everything");
  EXPECT_EQ(listed[0]["available"], true);
  bool listedAlias = false;
  for (const OrderedJson& name : listed[0].value("tools", OrderedJson::array()))
    listedAlias = listedAlias || name == alias;
  EXPECT_TRUE(listedAlias) << described.dump();
}

// Outer half of the pair: it starts the fixture's test again inside a private network namespace
// and judges it by exit code and output. Inside that namespace it skips itself.
TEST(ExternalEndToEnd, RunsInAPrivateNetwork) {
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace(QStringLiteral("ExternalEndToEndInside.*"), &out);
  EXPECT_EQ(code, 0) << out.constData();
  // An exit code of 0 is not enough, because a run whose test was skipped also ends with 0; the
  // summary line must count one passed test.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
}

}  // namespace
}  // namespace cdl::assistant
