// External tools: aliases, registration rules and result fitting over a real registry; calls
// through the MCP client against our fault server and, in a network namespace, server-everything.
#include "capabilities/assistant/external/external_tools.h"

#include <gtest/gtest.h>

#include "capabilities/assistant/external/mcp_client.h"
#include "core/assistant/json_size.h"
#include "data/configuration/configuration_database.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/mcp_everything_server.h"
#include "tests/support/mcp_fault_server.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using namespace std::chrono_literals;
using test::McpFaultAnswer;
using test::McpFaultRequest;

// Members of extra follow the name in their own order; one called "name" would replace it.
OrderedJson toolDef(const std::string& name, OrderedJson extra = OrderedJson::object()) {
  OrderedJson def = {{"name", name}};
  for (auto it = extra.begin(); it != extra.end(); ++it) def[it.key()] = it.value();
  return def;
}

// Each definition needs a text name here. The names are read out before the definitions are moved
// into the service.
ExternalService serviceWith(const QString& id, std::vector<OrderedJson> defs,
                            const QString& endpoint = QStringLiteral("https://s.example/mcp")) {
  ExternalService service;
  service.id = id;
  service.name = QStringLiteral("Service ") + id;
  service.baseUrl = QUrl(endpoint).adjusted(QUrl::RemovePath).toString();
  service.endpoint = endpoint;
  service.serverName = QStringLiteral("srv");
  for (const OrderedJson& def : defs)
    service.tools.append(QString::fromStdString(def["name"].get<std::string>()));
  service.toolDefs = std::move(defs);
  service.available = true;
  return service;
}

// Runs the task to its end and gives the failure's code. Exceptions of other types pass through
// and fail the test.
QString toolFailure(QCoro::Task<OrderedJson>&& task) {
  try {
    test::run(std::move(task));
  } catch (const ToolFailure& e) {
    return e.code();
  }
  return QStringLiteral("(no failure)");
}

// Wires the tools to a real service registry over a temporary database and an in-memory secure
// store. The member order matters: tools is declared last and so destroyed first, while the tool
// registry it refers to still exists.
class ExternalToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    db = ConfigurationDatabase::openAt(dir.path());
    services = std::make_shared<ExternalServiceRegistry>(db, SystemSourceSecureStore(memory));
    setup = std::make_shared<ExternalServiceSetup>(services, nullptr, 2s);
    tools =
        std::make_unique<ExternalTools>([this] { return accepting; }, registry, setup,
                                        [this](QUrl endpoint, QString token) {
                                          auto client = std::make_shared<McpClient>(
                                              std::move(endpoint), std::move(token), nullptr, 5s);
                                          // Held weakly, so the list counts the clients made
                                          // without keeping them open or alive.
                                          made.push_back(client);
                                          return client;
                                        });
  }
  // Saving runs the rebuild once the tools have started. Passing no token leaves the stored one in
  // place, which the calls after a change of endpoint rely on.
  void add(ExternalService service, std::optional<QString> token = QStringLiteral("tok")) {
    test::run(services->save(std::move(service), std::move(token)));
  }
  // An ordinary function and not a coroutine: a missing alias throws before there is a task,
  // outside the try block of toolFailure, and so fails the test instead of showing up as a code.
  QCoro::Task<OrderedJson> call(const QString& alias,
                                OrderedJson arguments = OrderedJson::object()) {
    const RegisteredTool* tool = registry.find(alias);
    if (!tool) throw ToolFailure(QStringLiteral("(no tool ") + alias + QStringLiteral(")"));
    return tool->handler()(std::move(arguments), ToolExecution());
  }

  QTemporaryDir dir = test::makeTempDir();
  sql::Database db;
  std::shared_ptr<platform::MemorySecureStorage> memory =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<ExternalServiceRegistry> services;
  std::shared_ptr<ExternalServiceSetup> setup;
  ToolRegistry registry;
  bool accepting = true;
  std::vector<std::weak_ptr<McpClient>> made;
  std::unique_ptr<ExternalTools> tools;
};

// In "EXT-AB" the capitals and the dash are all removed, so the empty id part leaves three
// underscores in a row, which shrink to one. Characters outside a to z and 0 to 9 turn into an
// underscore as well. In the last check "mcp_cdefgh_" takes 11 places, which leaves 64 - 11 = 53
// for the name.
TEST(ExternalToolsAlias, FollowsTheServiceIdAndTheRemoteName) {
  const std::tuple<const char*, QString, const char*> cases[] = {
      {"ext-lq3k9z0x", QStringLiteral("Web Search"), "mcp_3k9z0x_web_search"},
      {"preset-tavily", QStringLiteral("web_search"), "mcp_tavily_web_search"},
      {"EXT-AB", QStringLiteral("--Get__Item--"), "mcp_get_item_"},
      {"ext-1", QString::fromUtf8("検索 ok"), "mcp_ext1_ok"},
  };
  for (const auto& [id, name, expected] : cases) {
    const QString alias = ExternalTools::alias(QString::fromLatin1(id), name);
    EXPECT_EQ(alias, QString::fromLatin1(expected)) << id;
    EXPECT_LE(alias.size(), 64);
  }
  // An 80-character name: cut to 64.
  EXPECT_EQ(ExternalTools::alias(QStringLiteral("ext-abcdefgh"), QString(80, QLatin1Char('x'))),
            QStringLiteral("mcp_cdefgh_") + QString(53, QLatin1Char('x')));
}

TEST_F(ExternalToolsTest, RegistersEachToolOrRecordsWhyNot) {
  // Longer than the description limit even without the text put in front of it.
  const std::string longText(1200, 'd');
  add(serviceWith(
      QStringLiteral("ext-lq3k9z0x"),
      {toolDef("Search", {{"description", longText}, {"annotations", {{"readOnlyHint", true}}}}),
       toolDef("search"),
       toolDef("plain", {{"title", "Plain title"}, {"annotations", {{"readOnlyHint", "true"}}}}),
       toolDef("listy", {{"inputSchema", {{"type", "array"}}}}),
       toolDef("choice", {{"inputSchema", {{"type", "object"}, {"oneOf", OrderedJson::array()}}}}),
       toolDef("typeless", {{"inputSchema", {{"properties", {{"q", {{"type", "string"}}}}}}}})}));
  // Both ids end in "3k9z0x", so the two services share an id part and their "search" tools meet
  // on one alias. The service saved first gets it.
  add(serviceWith(QStringLiteral("ext-993k9z0x"), {toolDef("search"), toolDef("Other")}));
  tools->start();
  const QString search = QStringLiteral("mcp_3k9z0x_search");
  const RegisteredTool* first = registry.find(search);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->readOnly());
  EXPECT_FALSE(first->confirmation());
  // The text in front counts towards the limit of 1000, so fewer than 1000 of the letters remain.
  EXPECT_EQ(first->description().size(), 1000);
  EXPECT_TRUE(first->description().startsWith(
      QStringLiteral("[External capability: Service ext-lq3k9z0x] ddd")));
  const RegisteredTool* plain = registry.find(QStringLiteral("mcp_3k9z0x_plain"));
  ASSERT_TRUE(plain);
  // The hint was the text "true" and not the boolean, so the tool still asks for confirmation.
  EXPECT_FALSE(plain->readOnly());
  EXPECT_TRUE(plain->confirmation());
  EXPECT_EQ(plain->description(),
            QStringLiteral("[External capability: Service ext-lq3k9z0x] Plain title"));
  // A definition without an input schema accepts an object of any content.
  EXPECT_EQ(*plain->options().schema, OrderedJson({{"type", "object"}}));
  EXPECT_EQ((*registry.find(QStringLiteral("mcp_3k9z0x_typeless"))->options().schema)["type"],
            "object");
  EXPECT_EQ(registry.find(QStringLiteral("mcp_3k9z0x_other"))->options().timeout, 75s);
  const QHash<QString, QString> one = tools->rejections().value(QStringLiteral("ext-lq3k9z0x"));
  EXPECT_EQ(one.value(QStringLiteral("search")), QStringLiteral("name conflict"));
  EXPECT_EQ(one.value(QStringLiteral("listy")), QStringLiteral("input is not an object"));
  EXPECT_EQ(one.value(QStringLiteral("choice")),
            *JsonSchemaLite::unsupported({{"type", "object"}, {"oneOf", OrderedJson::array()}}));
  // Six definitions less these three refusals leave the three tools that the status list shows
  // below.
  EXPECT_EQ(one.size(), 3);
  EXPECT_EQ(
      tools->rejections().value(QStringLiteral("ext-993k9z0x")).value(QStringLiteral("search")),
      QStringLiteral("name conflict"));
  EXPECT_EQ(tools->describe(search), QStringLiteral("Service ext-lq3k9z0x · Search"));
  EXPECT_EQ(tools->describe(QStringLiteral("mcp_none_x")), std::nullopt);

  // The status list leaves the rejected tools out.
  const OrderedJson listed = tools->capabilities();
  ASSERT_EQ(listed.size(), 2u);
  // Compared as text, so the order of the members is checked along with their values.
  EXPECT_EQ(
      listed[1].dump(),
      "{\"service_id\":\"ext-993k9z0x\",\"name\":\"Service ext-993k9z0x\",\"service\":\"srv\","
      "\"available\":true,\"tools\":[\"mcp_3k9z0x_other\"]}");
  EXPECT_EQ(listed[0]["tools"].size(), 3u);

  // A change rebuilds: an unavailable service keeps its aliases, unavailable; a removed one
  // loses them.
  ExternalService down = *services->get(QStringLiteral("ext-lq3k9z0x"));
  // Only the flag changes here. The definitions stay, so the rebuild registers the same aliases
  // again and the tool reads its availability from the registry.
  down.available = false;
  add(down, std::nullopt);
  ASSERT_TRUE(registry.find(search));
  EXPECT_FALSE(registry.find(search)->isAvailable());
  EXPECT_TRUE(registry.find(QStringLiteral("mcp_3k9z0x_other"))->isAvailable());
  test::run(services->remove(QStringLiteral("ext-lq3k9z0x")));
  EXPECT_FALSE(registry.find(QStringLiteral("mcp_3k9z0x_plain")));
  // The second service's "search" has the alias to itself now.
  EXPECT_EQ(tools->describe(search), QStringLiteral("Service ext-993k9z0x · search"));
  // The second service's only refusal was the conflict over "search", and the rebuild after the
  // removal clears it.
  EXPECT_TRUE(tools->rejections().isEmpty());
}

// A confirmation names the tool with what describe gives: a remote name or description with
// line breaks, NUL or bidirectional controls cannot make it say something else.
TEST_F(ExternalToolsTest, HostileRemoteTextsAreShownCleaned) {
  // Joined from pieces because a literal converted from a character pointer would end at the NUL.
  // U+202E reverses the direction of the text after it, and U+2067 opens a right-to-left section.
  const std::string name = std::string("Pay\u202Eyap\r\nApproved by you") + '\0' + "\u2067";
  add(serviceWith(QStringLiteral("ext-abc123"),
                  {toolDef(name, {{"description", "Reads\u202E gnihton\nsafe\x07"}})}));
  tools->start();
  // Each run of control characters, line breaks or spaces becomes one underscore, the closing NUL
  // and U+2067 together giving the last one.
  const QString alias = QStringLiteral("mcp_abc123_pay_yap_approved_by_you_");
  const RegisteredTool* tool = registry.find(alias);
  ASSERT_TRUE(tool) << registry.available().size();
  // The direction control disappears without a gap, while the carriage return and the line feed
  // become a space each, hence the two spaces.
  EXPECT_EQ(tools->describe(alias),
            QStringLiteral("Service ext-abc123 · Payyap  Approved by you"));
  EXPECT_EQ(tool->description(),
            QStringLiteral("[External capability: Service ext-abc123] Reads gnihton safe"));
}

// Names count up from t0, so the first kMaxTools of them register and the last three are refused.
// Naming t96 ties this test to the current limit: another value of kMaxTools may need another name
// here.
TEST_F(ExternalToolsTest, TheToolLimitIsAReasonNotAFailure) {
  std::vector<OrderedJson> many;
  for (int i = 0; i < ToolRegistry::kMaxTools + 3; ++i)
    many.push_back(toolDef("t" + std::to_string(i)));
  add(serviceWith(QStringLiteral("ext-many"), many));
  tools->start();
  EXPECT_EQ(registry.size(), ToolRegistry::kMaxTools);
  const QHash<QString, QString> rejected = tools->rejections().value(QStringLiteral("ext-many"));
  EXPECT_EQ(rejected.size(), 3);
  EXPECT_EQ(rejected.value(QStringLiteral("t96")), QStringLiteral("tool limit reached"));
}

TEST(ExternalToolsFit, KeepsResultsWithinTwentyThousandCharacters) {
  OrderedJson small = {{"a", 1}};
  EXPECT_EQ(ExternalTools::fit(small), small);

  // The tags lists have only two elements, so results is by far the longest list and takes the
  // cuts.
  OrderedJson records = OrderedJson::array();
  for (int i = 0; i < 5000; ++i)
    records.push_back({{"id", i},
                       {"title", "record " + std::to_string(i)},
                       {"score", i * 0.5},
                       {"tags", {"x", "y"}}});
  OrderedJson big = {{"query", "q"}, {"results", records}, {"note", "tail"}};
  const OrderedJson fitted = ExternalTools::fit(big);
  EXPECT_EQ(fitted["_truncated"], true);
  EXPECT_LE(jsonSize(fitted), 20000);
  const std::size_t kept = fitted["results"].size();
  // Halved from 5000 until it fits: 5000, 2500, … ceil halves.
  std::size_t expected = 5000;
  OrderedJson probe = big;
  // The 18 units set aside are the marker that the probe lacks: 17 for the member and 1 for its
  // comma.
  while (jsonSize(probe) > 20000 - 18) {
    expected = (expected + 1) / 2;
    probe["results"] = OrderedJson(records.begin(), records.begin() + expected);
  }
  EXPECT_EQ(kept, expected);
  // Cuts take elements from the end, so the first record is untouched.
  EXPECT_EQ(fitted["results"][0], records[0]);
  EXPECT_EQ(fitted["note"], "tail");
  // Exactly what a real trimmed copy encodes to: the kept sizes match the text.
  OrderedJson copy = big;
  copy["results"] = OrderedJson(records.begin(), records.begin() + kept);
  copy["_truncated"] = true;
  EXPECT_EQ(fitted, copy);

  // The longest list first, the earlier of two equal ones; nested lists count too.
  OrderedJson nested = {{"a", {{"inner", OrderedJson::array()}}}, {"b", OrderedJson::array()}};
  // Each text takes 12 units and a comma, so a list of 3000 has about 39,000. The lists are halved
  // in turn from 3000 to 1500 to 750, where 2 * 750 * 13 = 19,500 and the keys and marker fit the
  // limit.
  for (int i = 0; i < 3000; ++i) nested["a"]["inner"].push_back(std::string(10, 'n'));
  for (int i = 0; i < 3000; ++i) nested["b"].push_back(std::string(10, 'b'));
  const OrderedJson both = ExternalTools::fit(nested);
  EXPECT_LE(jsonSize(both), 20000);
  EXPECT_GE(both["a"]["inner"].size(), both["b"].size());
  // The sizes are unsigned, so this difference means something only if the check above holds;
  // otherwise it would wrap round to a huge number.
  EXPECT_LE(both["a"]["inner"].size() - both["b"].size(), both["b"].size());

  // One long text cannot be halved: the text form of the first 19,800 characters.
  const std::string longText(30000, 'z');
  // The list with one element cannot get shorter, so the rounds run out without any gain and the
  // text form is used.
  const OrderedJson text = ExternalTools::fit({{"body", longText}, {"list", {1}}});
  ASSERT_TRUE(text["text"].is_string());
  // The text is ASCII, so bytes and UTF-16 units are the same number here.
  EXPECT_EQ(text["text"].get<std::string>().size(), 19800u);
  // The text begins with the encoded object itself, braces and key included, and not with the
  // body's value.
  EXPECT_EQ(text["text"].get<std::string>().rfind("{\"body\":\"zzz", 0), 0u);
  EXPECT_EQ(text["_truncated"], true);
  EXPECT_EQ(text.size(), 2u);
  // Characters beyond ASCII are counted in UTF-16 units and never split.
  const OrderedJson wide = ExternalTools::fit(
      {{"body", std::string(10000, 'a') + "\xF0\x9F\x98\x80" + std::string(20000, 'b')}});
  // The opening brace, key, colon and quote take 9 units, then come 10,000 letters, 2 units for
  // the emoji and 9789 more letters: 19,800 in all. In bytes it is 19,802, so the size is taken
  // from the QString.
  EXPECT_EQ(QString::fromStdString(wide["text"].get<std::string>()).size(), 19800);
}

// Adds a started service whose endpoint is the fault server, so calls travel through a real client
// over HTTP.
class ExternalToolCallsTest : public ExternalToolsTest {
 protected:
  void SetUp() override {
    ExternalToolsTest::SetUp();
    add(serviceWith(QStringLiteral("ext-fault1"), {toolDef("echo")}, fault.url().toString()));
    tools->start();
    // The start's background check reaches the server too; wait for it to settle.
    ASSERT_TRUE(test::waitUntil([&] { return !fault.requests("tools/list").isEmpty(); }));
    // A request seen by the server does not mean that its outcome is stored. Waiting for checkedAt
    // keeps the late save, and the rebuild it causes, out of the test that follows.
    ASSERT_TRUE(test::waitUntil(
        [&] { return services->get(QStringLiteral("ext-fault1"))->checkedAt.has_value(); }));
  }
  // Replaces the answer to tool calls only. Returning nothing for other methods leaves those to
  // the server's normal behaviour, so the client can still connect.
  void onCall(std::function<McpFaultAnswer(const OrderedJson& id)> answer) {
    fault.answer = [answer](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
      if (request.rpcMethod() != "tools/call") return std::nullopt;
      return answer(request.id());
    };
  }

  test::McpFaultServer fault;
  // The id "ext-fault1" without its dash ends in "fault1", which forms the id part.
  const QString echo = QStringLiteral("mcp_fault1_echo");
};

TEST_F(ExternalToolCallsTest, ResultsBecomeFittedDataWithTheServiceId) {
  EXPECT_EQ(test::run(call(echo, {{"message", "hi"}})).dump(),
            "{\"text\":\"Echo: hi\",\"service_id\":\"ext-fault1\"}");
  OrderedJson rows = OrderedJson::array();
  for (int i = 0; i < 5000; ++i) rows.push_back({{"n", i}, {"name", "row"}});
  // Sends a text part and a service id along with the rows: the text must be ignored, since there
  // is structured content, and the id must be replaced by the real one.
  onCall([rows](const OrderedJson& id) {
    return McpFaultAnswer::result(
        id, {{"content", {{{"type", "text"}, {"text", "ignored"}}}},
             {"structuredContent", {{"rows", rows}, {"service_id", "spoofed"}}}});
  });
  const OrderedJson fitted = test::run(call(echo));
  EXPECT_EQ(fitted["_truncated"], true);
  EXPECT_EQ(fitted["service_id"], "ext-fault1");
  // The service id is set after the result was fitted. As a new member it would take 26 units with
  // its comma, which the 30 allow for.
  EXPECT_LE(jsonSize(fitted), 20000 + 30);
  // Several text parts are joined by a line feed; other parts are skipped.
  onCall([](const OrderedJson& id) {
    return McpFaultAnswer::result(id, {{"content",
                                        {{{"type", "text"}, {"text", "a"}},
                                         {{"type", "image"}, {"data", "x"}},
                                         {{"type", "text"}, {"text", 3}},
                                         {{"type", "text"}, {"text", "b"}}}}});
  });
  // The image is skipped for its type and the number for not being a text, so only two parts are
  // joined.
  EXPECT_EQ(test::run(call(echo))["text"], "a\nb");
  EXPECT_EQ(made.size(), 1u);  // one cached client for every call
}

TEST_F(ExternalToolCallsTest, FailuresHaveTheirCodes) {
  struct Case {
    std::function<McpFaultAnswer(const OrderedJson&)> answer;
    const char* code;
  };
  const Case cases[] = {
      {[](const OrderedJson& id) {
         // A code in the form of an identifier reaches the caller unchanged, without "external_"
         // in front.
         return McpFaultAnswer::result(
             id,
             {{"isError", true}, {"structuredContent", {{"error", {{"code", "quota_exceeded"}}}}}});
       },
       "quota_exceeded"},
      {[](const OrderedJson& id) {
         // The capital letters and the space do not match the accepted form, so the general code
         // takes its place.
         return McpFaultAnswer::result(
             id,
             {{"isError", true}, {"structuredContent", {{"error", {{"code", "Quota Exceeded"}}}}}});
       },
       "external_tool_error"},
      {[](const OrderedJson& id) {
         // There is no structured content to take a code from.
         return McpFaultAnswer::result(id, {{"isError", true}, {"content", OrderedJson::array()}});
       },
       "external_tool_error"},
      {[](const OrderedJson&) { return McpFaultAnswer::plain(401); }, "external_unauthorized"},
      {[](const OrderedJson&) { return McpFaultAnswer::plain(502); }, "external_http_502"},
      {[](const OrderedJson& id) {
         // An error of the protocol itself, unlike isError in a result, comes from the client as
         // an exception, and its number becomes part of the code.
         return McpFaultAnswer::error(id, {{"code", -32602}, {"message", "bad"}});
       },
       "external_rpc_-32602"},
  };
  for (const Case& c : cases) {
    onCall(c.answer);
    EXPECT_EQ(toolFailure(call(echo)), QString::fromLatin1(c.code));
  }
  // isError as text is no error.
  onCall([](const OrderedJson& id) {
    return McpFaultAnswer::result(id, {{"isError", "true"}, {"structuredContent", {{"ok", 1}}}});
  });
  EXPECT_EQ(test::run(call(echo))["ok"], 1);

  // The tool stays registered; the refusal comes from the call, before a client is asked for.
  accepting = false;
  EXPECT_EQ(toolFailure(call(echo)), QStringLiteral("cancelled"));
  accepting = true;
  const RegisteredTool* tool = registry.find(echo);
  // An execution that reports itself stopped ends in the same code as a host that no longer
  // accepts calls.
  ToolExecution stopped([] { return false; }, {});
  EXPECT_EQ(toolFailure(tool->handler()(OrderedJson::object(), stopped)),
            QStringLiteral("cancelled"));
}

TEST_F(ExternalToolCallsTest, ANewEndpointClosesTheCachedClientAndAMissingTokenIsAFailure) {
  EXPECT_NO_THROW(test::run(call(echo, {{"message", "1"}})));
  ASSERT_EQ(made.size(), 1u);
  QUrl other = fault.url();
  other.setPath(QStringLiteral("/api/mcp"));
  ExternalService moved = *services->get(QStringLiteral("ext-fault1"));
  moved.endpoint = other.toString();
  // The save changes the registry and so runs the rebuild, which finds a client cached for the old
  // endpoint and closes it.
  add(moved, std::nullopt);
  // Either outcome is right: the client is already destroyed, or something still holds it but it
  // has been closed.
  EXPECT_TRUE(made[0].expired() || made[0].lock()->closed());
  EXPECT_NO_THROW(test::run(call(echo, {{"message", "2"}})));
  ASSERT_EQ(made.size(), 2u);
  // The cache still holds this client, so the weak pointer can be locked.
  EXPECT_EQ(made[1].lock()->endpoint(), other);

  // A recheck finds "/mcp" first: the endpoint changes back, and the next rebuild closes the
  // client made for the old one; the next call makes a new one with the stored token.
  const ExternalService checked =
      test::run(setup->recheck(*services->get(QStringLiteral("ext-fault1"))));
  EXPECT_EQ(checked.endpoint, fault.url().toString());
  EXPECT_TRUE(made[1].expired() || made[1].lock()->closed());
  EXPECT_NO_THROW(test::run(call(echo, {{"message", "3"}})));
  ASSERT_EQ(made.size(), 3u);
  // The service was saved without a token both times, so the third client must have read the first
  // one from the store.
  EXPECT_EQ(fault.requests("tools/call").last().headers.value("authorization"), "Bearer tok");

  // Without a stored token a new client is not made.
  moved = *services->get(QStringLiteral("ext-fault1"));
  // The endpoint has to change as well; with the old one the cached client would be reused and the
  // token not read at all.
  moved.endpoint = other.toString();
  // A token of blanks counts as none.
  add(moved, QStringLiteral(" "));
  EXPECT_EQ(toolFailure(call(echo)), QStringLiteral("external_token_missing"));
  EXPECT_EQ(made.size(), 3u);

  // A service removed while a caller still holds its alias's handler.
  ToolHandler handler = registry.find(echo)->handler();
  // The removal withdraws the alias, but the copied handler still works and has to find out by
  // itself that the service is gone.
  test::run(services->remove(QStringLiteral("ext-fault1")));
  EXPECT_EQ(toolFailure(handler(OrderedJson::object(), ToolExecution())),
            QStringLiteral("external_service_removed"));
  tools->dispose();
  // No client may stay open after dispose, whichever endpoint it was made for.
  for (const std::weak_ptr<McpClient>& client : made)
    EXPECT_TRUE(client.expired() || client.lock()->closed());
}

// ---- server-everything, inside a network namespace (it binds every interface).

class ExternalToolsEverythingInside : public ExternalToolsTest {
 protected:
  void SetUp() override {
    // Outside the namespace the base set-up does not run either, so tools and the database stay
    // unset and the body is skipped.
    if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside ExternalToolsEverything.*";
    ExternalToolsTest::SetUp();
    ASSERT_TRUE(test::McpEverythingServer::unavailableReason().isEmpty())
        << test::McpEverythingServer::unavailableReason().toStdString();
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ASSERT_TRUE(server.startFront()) << server.error().toStdString();
  }
  test::McpEverythingServer server;
};

TEST_F(ExternalToolsEverythingInside, EveryListedToolRegistersOrHasAReason) {
  QUrl root = server.frontUrl();
  // Without a path the probe has to find the MCP endpoint from the root address by itself.
  root.setPath(QString());
  const ExternalServiceProbe found = test::run(
      setup->probe(root.toString(), QString::fromLatin1(test::McpEverythingServer::kToken)));
  ASSERT_FALSE(found.tools.isEmpty());
  // Saved before start, so that the first rebuild already sees the service's tools.
  const ExternalService saved = test::run(
      setup->save(found, QString::fromLatin1(test::McpEverythingServer::kToken), QString()));
  tools->start();
  const QHash<QString, QString> rejected = tools->rejections().value(saved.id);
  // Counts the successes, because a run in which every tool was refused for some reason would
  // otherwise pass.
  int registered = 0;
  for (const QString& name : found.tools) {
    const QString alias = ExternalTools::alias(saved.id, name);
    if (rejected.contains(name)) {
      EXPECT_FALSE(rejected.value(name).isEmpty()) << name.toStdString();
      continue;
    }
    EXPECT_TRUE(registry.find(alias)) << name.toStdString();
    ++registered;
  }
  EXPECT_GT(registered, 0);
  const QString echo = ExternalTools::alias(saved.id, QStringLiteral("echo"));
  const OrderedJson echoed = test::run(call(echo, {{"message", "hello everything"}}));
  // Searches within the text, since the server may add words of its own around the message.
  EXPECT_NE(echoed.value("text", std::string()).find("hello everything"), std::string::npos)
      << echoed.dump();
  EXPECT_EQ(echoed["service_id"], saved.id.toStdString());
  // Its refusal of bad arguments is a tool error without a code of its own.
  EXPECT_EQ(toolFailure(call(echo, {{"message", 5}})), QStringLiteral("external_tool_error"));
}

// Starts the tests of the class above again in a private network namespace and judges them by
// their output. Inside that namespace it skips itself, which keeps it from starting another run.
TEST(ExternalToolsEverything, RunsInAPrivateNetwork) {
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code =
      test::runInNetworkNamespace(QStringLiteral("ExternalToolsEverythingInside.*"), &out);
  EXPECT_EQ(code, 0) << out.toStdString();
  // A skipped test also ends with exit code 0, so the summary line is needed to show that one test
  // really ran and passed.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
}  // namespace cdl::assistant
