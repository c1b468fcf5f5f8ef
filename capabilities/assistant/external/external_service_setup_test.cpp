// The external service setup: address rules, and probes against nginx (statuses by path) and our
// fault server (stalls, trickles, a well-behaved server for saves).
#include "capabilities/assistant/external/external_service_setup.h"

#include <gtest/gtest.h>

#include "capabilities/assistant/external/mcp_client.h"
#include "data/configuration/configuration_database.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/hostile_script.h"
#include "tests/support/mcp_fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using namespace std::chrono_literals;
using test::McpFaultAnswer;
using test::McpFaultRequest;

// Compared in full with what is thrown, so the address at the end has to match kExampleAddress.
constexpr const char* kRootMessage = "Enter the service root address, e.g. https://mcp.example.com";
constexpr const char* kHttpsMessage =
    "Public addresses must use HTTPS; HTTP is only allowed for LAN or local addresses";

// Runs the task to its end and returns the sentence it failed with. Success gives a text that
// matches no expected message, so it shows up as a failed comparison; other exceptions escape to
// the test.
template <typename T>
QString setupFailure(QCoro::Task<T>&& task) {
  try {
    test::run(std::move(task));
  } catch (const ExternalServiceException& e) {
    return e.message();
  }
  return QStringLiteral("(no failure)");
}

// Folds both outcomes into one string, so that a table row can expect either a root or a message.
QString normalized(const QString& address) {
  try {
    return ExternalServiceSetup::normalize(address).toString();
  } catch (const ExternalServiceException& e) {
    return e.message();
  }
}

TEST(ExternalServiceSetupRules, AddressesBecomeRootsOrTheirMessage) {
  test::ScopedTextLanguage english(TextLanguage::English);
  const QString root = QString::fromLatin1(kRootMessage);
  const QString https = QString::fromLatin1(kHttpsMessage);
  const std::pair<const char*, QString> cases[] = {
      {" https://h.example/mcp// ", QStringLiteral("https://h.example")},
      {"https://h.example/api/mcp", QStringLiteral("https://h.example")},
      {"https://h.example:8443/", QStringLiteral("https://h.example:8443")},
      {"https://h.example/other", root},
      {"https://h.example/mcp/api/mcp", root},
      {"https://h.example?", root},
      {"https://h.example/#top", root},
      {"https://user:pw@h.example", root},
      {"ftp://h.example", root},
      {"h.example", root},
      {"", root},
      {"http://nas.local", QStringLiteral("http://nas.local")},
      {"http://192.168.1.5:8080/mcp", QStringLiteral("http://192.168.1.5:8080")},
      {"http://172.20.0.1", QStringLiteral("http://172.20.0.1")},
      {"http://10.1.2.3", QStringLiteral("http://10.1.2.3")},
      {"http://[fd00::1]", QStringLiteral("http://[fd00::1]")},
      {"http://localhost:3000", QStringLiteral("http://localhost:3000")},
      {"http://172.32.0.1", https},
      {"http://nas", https},
      {"http://[fe80::1]", https},
      {"http://10.1.2.300", https},
      {"http://8.8.8.8", https},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(normalized(QString::fromUtf8(address)), expected) << address;
  // The messages follow the language.
  test::ScopedTextLanguage traditional(TextLanguage::TraditionalChinese);
  // The sentence is looked up when the exception is thrown, so the same address now gives the
  // other language.
  EXPECT_EQ(normalized(QStringLiteral("http://nas")),
            QString::fromUtf8("公開網路位址必須使用 HTTPS；HTTP 僅允許區域網路或本機位址"));
}

// Gives each test a registry over a database in a temporary directory, with tokens kept in memory.
// Members are destroyed in reverse order, so the directory must stay declared before the database
// and the database before the registry.
class ExternalServiceSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    db = ConfigurationDatabase::openAt(dir.path());
    registry = std::make_shared<ExternalServiceRegistry>(db, SystemSourceSecureStore(memory));
  }
  // No HTTP client maker is given, so probe() hands a null client on and the requests really reach
  // the local servers.
  ExternalServiceSetup setup(std::chrono::milliseconds timeout = 10s) {
    return ExternalServiceSetup(registry, {}, timeout);
  }
  // The path is removed because normalize() refuses paths other than the two endpoints, and
  // because the result is compared with baseUrl.
  QString faultRoot() const {
    QUrl url = fault.url();
    url.setPath(QString());
    return url.toString();
  }

  test::ScopedTextLanguage english{TextLanguage::English};
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db;
  std::shared_ptr<platform::MemorySecureStorage> memory =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<ExternalServiceRegistry> registry;
  test::McpFaultServer fault;
};

// nginx answers by path; no MCP server behind it.
TEST_F(ExternalServiceSetupTest, StatusesOfTheTwoCandidatesGiveOneMessage) {
  // A missing nginx fails the test instead of skipping it silently.
  ASSERT_TRUE(test::NginxServer::unavailableReason().isEmpty());
  struct Case {
    const char* locations;
    const char* expected;
  };
  // The first two rows show that a refused token on either path outweighs a 404 on the other. With
  // no locations at all both paths are simply not found. The last two need only "/mcp", because
  // 500 and 302 end the probe there; the redirect is reported as a status and not followed.
  const Case cases[] = {
      {"location = /mcp { return 401; } location = /api/mcp { return 404; }",
       "Invalid access token"},
      {"location = /mcp { return 404; } location = /api/mcp { return 403; }",
       "Invalid access token"},
      {"", "This address does not offer an MCP endpoint"},
      {"location = /mcp { return 405; } location = /api/mcp { return 404; }",
       "This address does not offer an MCP endpoint"},
      {"location = /mcp { return 500; }", "The service returned an error (http_500)"},
      {"location = /mcp { return 302 /elsewhere; }", "The service returned an error (http_302)"},
  };
  const QTemporaryDir root = test::makeTempDir();
  for (const Case& c : cases) {
    test::NginxServer nginx;
    ASSERT_TRUE(nginx.start(root.path(), QString::fromLatin1(c.locations)))
        << nginx.error().toStdString();
    QUrl address(nginx.url(QStringLiteral("/")));
    ExternalServiceSetup probing = setup();
    EXPECT_EQ(setupFailure(probing.probe(address.toString(), QStringLiteral("t"))),
              QString::fromLatin1(c.expected))
        << c.locations;
  }
  // Probing alone registers nothing, whatever the outcome.
  EXPECT_TRUE(registry->services().empty());
}

TEST_F(ExternalServiceSetupTest, AnEmptyTokenSendsNothingAndAStallEndsTheProbe) {
  // A short limit keeps the two stalled probes below from slowing the test.
  ExternalServiceSetup probing = setup(700ms);
  // Two spaces are trimmed to an empty token, which is refused before a client is made.
  EXPECT_EQ(setupFailure(probing.probe(faultRoot(), QStringLiteral("  "))),
            QStringLiteral("Please enter the access token"));
  EXPECT_TRUE(fault.requests().isEmpty());

  // Stalled headers on /mcp: timed out, and /api/mcp is not tried.
  fault.answer = [](const McpFaultRequest&) -> std::optional<McpFaultAnswer> {
    return McpFaultAnswer::stallHeaders();
  };
  EXPECT_EQ(setupFailure(probing.probe(faultRoot(), QStringLiteral("t"))),
            QStringLiteral("Connection timed out"));
  // The earlier probe sent nothing, so this single request is the one to "/mcp".
  EXPECT_EQ(fault.requests().size(), 1);

  // Headers at once and then a byte at a time: the body too ends within the time-out.
  const QByteArray reply = McpFaultAnswer::result(1, {{"protocolVersion", "2025-11-25"}}).body;
  fault.answer = [reply](const McpFaultRequest&) -> std::optional<McpFaultAnswer> {
    // The padding is white space, which JSON allows after a value, so the reply is slow rather
    // than malformed.
    return McpFaultAnswer::trickle(reply + QByteArray(200, ' '), 20);
  };
  EXPECT_EQ(setupFailure(probing.probe(faultRoot(), QStringLiteral("t"))),
            QStringLiteral("Connection timed out"));
  // Fewer bytes sent than the body holds shows that the probe gave up midway and did not wait for
  // the end.
  EXPECT_LT(fault.trickled(), reply.size() + 200);
}

TEST_F(ExternalServiceSetupTest, OtherFailuresHaveTheirMessages) {
  ExternalServiceSetup probing = setup();
  struct Case {
    McpFaultAnswer answer;
    const char* expected;
  };
  // An RPC error shows the server's own message, even when it carries no code. Status 502 has no
  // sentence of its own and shows its code. The array is valid JSON but no RPC reply, so both
  // paths are passed over and no endpoint is found.
  const Case cases[] = {
      {McpFaultAnswer::error(1, {{"code", -32602}, {"message", "bad version"}}),
       "The service rejected the request: bad version"},
      {McpFaultAnswer::error(1, {{"message", "no code"}}),
       "The service rejected the request: no code"},
      {McpFaultAnswer::plain(502), "The service returned an error (http_502)"},
      {McpFaultAnswer::json(OrderedJson::array()), "This address does not offer an MCP endpoint"},
  };
  for (const Case& c : cases) {
    // The handler stays installed after this round of the loop, so it captures its own copy of the
    // answer.
    const McpFaultAnswer answer = c.answer;
    fault.answer = [answer](const McpFaultRequest&) -> std::optional<McpFaultAnswer> {
      return answer;
    };
    EXPECT_EQ(setupFailure(probing.probe(faultRoot(), QStringLiteral("t"))),
              QString::fromLatin1(c.expected));
  }
}

// The steps build on each other: the record saved first is saved again, then rechecked with a
// failing server, a good one and an empty token. Moving a step changes what the later ones find.
TEST_F(ExternalServiceSetupTest, ASavedProbeIsRegisteredAndAKnownRootKeepsItsIdAndName) {
  ExternalServiceSetup probing = setup();
  // The trailing slash and the spaces around the token are deliberate; the checks below expect
  // both to be gone.
  const ExternalServiceProbe found =
      test::run(probing.probe(faultRoot() + QStringLiteral("/mcp/"), QStringLiteral(" tok ")));
  EXPECT_EQ(found.baseUrl, faultRoot());
  EXPECT_EQ(found.endpoint, faultRoot() + QStringLiteral("/mcp"));
  EXPECT_EQ(found.tools, QStringList{QStringLiteral("echo")});
  EXPECT_EQ(fault.requests().value(0).headers.value("authorization"), "Bearer tok");
  const ExternalService saved =
      test::run(probing.save(found, QStringLiteral(" tok "), QStringLiteral(" Mine ")));
  EXPECT_TRUE(saved.id.startsWith(QStringLiteral("ext-")));
  EXPECT_EQ(saved.name, QStringLiteral("Mine"));
  EXPECT_TRUE(saved.available);
  EXPECT_TRUE(saved.checkedAt);
  // save() passes the token on with its spaces, yet it reads back trimmed.
  EXPECT_EQ(test::run(registry->token(saved.id)), QStringLiteral("tok"));
  // An empty name on a known root keeps "Mine" and the id, while the new token replaces the old
  // one.
  const ExternalService again = test::run(probing.save(found, QStringLiteral("tok2"), QString()));
  EXPECT_EQ(again.id, saved.id);
  EXPECT_EQ(again.name, QStringLiteral("Mine"));
  EXPECT_EQ(registry->services().size(), 1u);
  EXPECT_EQ(test::run(registry->token(saved.id)), QStringLiteral("tok2"));

  // 401 on /mcp and a server on /api/mcp: that endpoint is saved.
  const QTemporaryDir root = test::makeTempDir();
  // A second server in front of the first gives a different root, and so a separate record. The
  // 401 on "/mcp" is forgotten once "/api/mcp" answers.
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root.path(),
                          QStringLiteral("location = /mcp { return 401; } location = /api/mcp { "
                                         "proxy_pass %1; proxy_buffering off; }")
                              .arg(fault.url().toString())))
      << nginx.error().toStdString();
  QUrl front(nginx.url(QStringLiteral("/")));
  front.setPath(QString());
  const ExternalServiceProbe behind =
      test::run(probing.probe(front.toString(), QStringLiteral("t")));
  EXPECT_EQ(behind.endpoint, front.toString() + QStringLiteral("/api/mcp"));
  const ExternalService other = test::run(probing.save(behind, QStringLiteral("t"), QString()));
  EXPECT_EQ(other.endpoint, behind.endpoint);
  EXPECT_EQ(other.name, QStringLiteral("fault"));  // the server's title, else its name
  // Leaves just the first record for the recheck steps.
  test::run(registry->remove(other.id));

  // A failed recheck keeps the service, unavailable; a good one makes it available again.
  fault.answer = [](const McpFaultRequest&) -> std::optional<McpFaultAnswer> {
    return McpFaultAnswer::plain(401);
  };
  // The record is read from the registry each time, so the recheck starts from what was last
  // saved.
  EXPECT_EQ(setupFailure(probing.recheck(*registry->get(saved.id))),
            QStringLiteral("Invalid access token"));
  EXPECT_FALSE(registry->get(saved.id)->available);
  // Without a handler the server goes back to its built-in replies.
  fault.answer = {};
  // Passing also shows that the failed check left the stored token in place; with an empty one
  // this would have thrown before any request.
  EXPECT_TRUE(test::run(probing.recheck(*registry->get(saved.id))).available);
  EXPECT_TRUE(registry->get(saved.id)->available);
  EXPECT_EQ(registry->get(saved.id)->name, QStringLiteral("Mine"));

  // An empty stored token fails every recheck without a request.
  test::run(registry->save(*registry->get(saved.id), QStringLiteral(" ")));
  const qsizetype before = fault.requests().size();
  // The second round shows that saving the first failure did not change the outcome: the token is
  // still empty and the message is the same.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(setupFailure(probing.recheck(*registry->get(saved.id))),
              QStringLiteral("Please enter the access token"));
    EXPECT_FALSE(registry->get(saved.id)->available);
  }
  // An unchanged count proves that neither round reached the server.
  EXPECT_EQ(fault.requests().size(), before);
}

// A server listing 10 000 tools (about 30 MB of JSON): refused with a clear message once the list
// passes the limits, before the rest is read, and the memory stays near one page's size.
TEST_F(ExternalServiceSetupTest, TenThousandToolsAreRefusedWithinBoundedMemory) {
  // Port 0 means that the script did not start, and its error output is printed.
  test::HostileScript many("hostile_assistant", {"many-tools", "10000"});
  ASSERT_NE(many.port(), 0) << many.errors().toStdString();
  // Taken before the probe, so that the bound below measures growth and not the size of the test
  // program.
  const qint64 before = test::residentBytes();
  ExternalServiceSetup probing = setup();
  // The loopback address counts as local, which is why plain HTTP is accepted here.
  EXPECT_EQ(setupFailure(probing.probe(QStringLiteral("http://127.0.0.1:%1").arg(many.port()),
                                       QStringLiteral("tok"))),
            QStringLiteral("The service returned too much data"));
  EXPECT_TRUE(registry->services().empty());
  // Sanitizers add memory of their own, so the bound would say nothing about the probe in such a
  // build.
  if (test::sanitizedBuild()) return;
  // The limit is 96 MiB, or 100,663,296 bytes, held against the peak so that a brief spike counts
  // too.
  EXPECT_LT(test::peakResidentBytes() - before, qint64(96) << 20);
}

// What a server says of itself and of its tools is shown cleaned of control and bidirectional
// characters; a tool keeps the name it is called by.
TEST_F(ExternalServiceSetupTest, RemoteTextsAreCleanedWhereTheyAreShown) {
  // Mixes a right-to-left override, a line break, a control character and a bidirectional isolate
  // into otherwise plain text.
  const std::string evil = "evil\u202Etxt.exe\r\nApproved\x01\u2066";
  fault.initializeResult = {{"protocolVersion", "2025-11-25"},
                            {"serverInfo", {{"name", evil}, {"title", evil}, {"version", evil}}}};
  fault.answer = [evil](const McpFaultRequest& request) -> std::optional<McpFaultAnswer> {
    // Returning nothing leaves the other requests to the built-in replies, so the handshake still
    // delivers the server info set above.
    if (request.rpcMethod() != "tools/list") return std::nullopt;
    OrderedJson tool = {{"name", evil}, {"title", evil}, {"description", evil}};
    return McpFaultAnswer::result(request.id(), {{"tools", OrderedJson::array({tool})}});
  };
  // The carriage return and the line feed each become a space, hence two in a row; the other
  // special characters vanish.
  const QString shown = QStringLiteral("eviltxt.exe  Approved");
  ExternalServiceSetup probing = setup();
  const ExternalServiceProbe found = test::run(probing.probe(faultRoot(), QStringLiteral("t")));
  EXPECT_EQ(found.serverName, shown);
  EXPECT_EQ(found.serverTitle, shown);
  EXPECT_EQ(found.version, shown);
  EXPECT_EQ(found.tools, QStringList{shown});
  ASSERT_EQ(found.toolDefs.size(), 1u);
  // The definition keeps the raw name because calls must send exactly what the server listed,
  // while the list of tools above holds the cleaned form.
  EXPECT_EQ(found.toolDefs[0]["name"], evil);
  EXPECT_EQ(found.toolDefs[0]["title"], shown.toStdString());
  EXPECT_EQ(found.toolDefs[0]["description"], shown.toStdString());
  // With no typed name and no known root, the display name comes from the title, which the probe
  // has already cleaned.
  const ExternalService saved = test::run(probing.save(found, QStringLiteral("t"), QString()));
  EXPECT_EQ(saved.name, shown);
}

}  // namespace
}  // namespace cdl::assistant
