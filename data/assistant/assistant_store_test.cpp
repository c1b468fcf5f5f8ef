/*
 * Exercises the assistant's store, its configuration and the model probe against real SQLite
 * databases in a temporary directory. The fixture opens a library service; a test then opens a
 * store over its databases and its writer, acts through the store, and checks the outcome both
 * through the store and with SQL on the tables. Writes land asynchronously, so a test waits with
 * run(), flush() or waitUntil() before it reads rows. API keys go to an in-memory secure store,
 * except in one test that reruns itself inside a keyring session. The probe tests talk to a fake
 * chat server through the real client.
 */
#include "data/assistant/assistant_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QPromise>

#include "core/assistant/json_size.h"
#include "core/async/await_future.h"
#include "core/async/timeout_error.h"
#include "core/util/format_error.h"
#include "data/assistant/model_probe.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_service.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using test::ChatAnswer;
using test::ChatEvent;
namespace chunk = test::chat_chunk;

// Holds every write until released, as a busy writer thread would.
class HeldWriter : public LibraryWriter {
 public:
  // The gate is a started promise whose future stays unfinished until release() ends it. After
  // that, later writes pass through at once.
  explicit HeldWriter(LibraryWriter& inner) : inner_(inner) { gate_->start(); }
  void release() { gate_->finish(); }
  // Waits for the gate, then hands the function to the inner writer and returns its result
  // unchanged. The function is taken by value, so it lives in the coroutine while the write is
  // held back.
  QCoro::Task<std::any> writeAny(LibraryWriteFunction fn, bool transaction) override {
    QFuture<void> open = gate_->future();
    FutureSettled opened(open);
    co_await opened;
    QCoro::Task<std::any> writing = inner_.writeAny(std::move(fn), transaction);
    std::any value = co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    co_return value;
  }

 private:
  // Held by reference: the inner writer must outlive this one.
  LibraryWriter& inner_;
  std::shared_ptr<QPromise<void>> gate_ = std::make_shared<QPromise<void>>();
};

// Gives each test its own library in a fresh directory. The constructor waits for the service to
// open, so test bodies start with usable databases.
class AssistantStoreTest : public ::testing::Test {
 protected:
  AssistantStoreTest() {
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    service = test::run(LibraryService::open(options));
  }
  // Each call builds a new store over the same databases, writer and secure store, so what an
  // earlier store saved is there for the next one.
  std::unique_ptr<AssistantStore> open() {
    return test::run(AssistantStore::open(library(), service->repository().configuration(),
                                          service->writer(), secure));
  }
  sql::Database& library() { return service->repository().library(); }
  // The lambda owns a copy of the statement, so the write does not depend on the caller's buffer.
  // run() returns once the write is done, and the rows can be read right after.
  void seed(const char* sql) {
    const std::string text = sql;
    test::run(service->write([text](LibraryWriteScope& scope) { scope.database().exec(text); }));
  }
  // Leaves the message id unset; the store's callers may pass messages without one.
  static ModelMessage user(const QString& text) {
    ModelMessage m;
    m.role = QStringLiteral("user");
    m.text = text;
    return m;
  }

  // Declared before the service and therefore destroyed after it: the service lets go of its files
  // before their directory goes.
  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<LibraryService> service;
  platform::MemorySecureStorage secure;
};

// Builds the store with its constructor and a held writer, so the insert of the first conversation
// is still waiting while the store is asked for it. The list must therefore come from memory and
// not from the table.
TEST_F(AssistantStoreTest, AFirstStartListsItsConversationBeforeItsInsertLands) {
  // Declared before the store, so that it is still there when the store is destroyed.
  HeldWriter held(service->writer());
  AssistantStore store(library(), service->repository().configuration(), held, secure);
  const auto listed = store.conversations();
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].id, store.conversationId());
  EXPECT_NE(store.conversationId(), QStringLiteral("legacy"));
  // Still zero rows, which proves that the entry listed above was not read back from the database.
  EXPECT_EQ(library().queryInt("SELECT COUNT(*) FROM assistant_conversations"), 0);
  held.release();
  // Waits for both rows in one condition, since the conversation and the 'active' entry need not
  // become visible at the same moment.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return library().queryInt("SELECT COUNT(*) FROM assistant_chat_state") == 1 &&
               library().queryInt("SELECT COUNT(*) FROM assistant_conversations") == 1;
      }));
  // The row must carry the id handed out before the insert; otherwise turns saved under that id
  // would belong to no listed conversation.
  EXPECT_EQ(library().queryText("SELECT id FROM assistant_conversations"), store.conversationId());
  EXPECT_EQ(library().queryText("SELECT value FROM assistant_chat_state WHERE key='active'"),
            store.conversationId());
}

// The seeded rows name no conversation and must turn up under "legacy". Statuses that only a live
// run can have are changed on opening, because no run is left to finish them.
TEST_F(AssistantStoreTest, UpgradedTurnsJoinLegacyAndUnfinishedOnesReadInterrupted) {
  // Seeded before open(), since opening is the step under test.
  seed("INSERT INTO assistant_turns (id,status,messages,created) VALUES "
       "('a','running','[]',1),('b','waiting','[]',2),('c','completed','[]',3)");
  auto store = open();
  EXPECT_EQ(store->conversationId(), QStringLiteral("legacy"));
  QStringList statuses;
  for (const auto& row : store->turns()) statuses << row.id + ":" + row.status;
  // Times 1, 2 and 3 give the order a, b, c. Only 'running' and 'waiting' become 'interrupted';
  // 'completed' stays as it is.
  EXPECT_EQ(statuses, QStringList({"a:interrupted", "b:interrupted", "c:completed"}));
  EXPECT_TRUE(
      library().queryInt("SELECT 1 FROM sqlite_master WHERE name='assistant_turns_by_conversation'"));
}

// Covers the title, the fields a second save must keep, and paging. The title comes from the first
// saved turn, and the turn "later" does not replace it.
TEST_F(AssistantStoreTest, TitlesOnceAndPagesEqualTimesByIdDescending) {
  auto store = open();
  // 59 times "t" plus "xy" makes 61 characters, one more than a title holds, so the expected title
  // ends in "x".
  const QString text = QString(59, QLatin1Char('t')) + QStringLiteral("xy");  // 61
  test::run(store->saveTurn(QStringLiteral("t1"), QStringLiteral("completed"), {user(text)},
                            std::nullopt, 12));
  test::run(store->saveTurn(QStringLiteral("t2"), QStringLiteral("completed"),
                            {user(QStringLiteral("later"))}, std::nullopt, std::nullopt));
  // Checked in the store's list and in the table, as the two are updated separately and must
  // agree.
  EXPECT_EQ(store->conversations()[0].title, text.left(60));
  EXPECT_EQ(library().queryText("SELECT title FROM assistant_conversations"), text.left(60));
  // A second save keeps the creation time and conversation of the first.
  const auto created = library().queryInt("SELECT created FROM assistant_turns WHERE id='t1'");
  // Makes another conversation the active one. The second save of t1 has to leave that turn in the
  // conversation it was first saved in.
  store->createConversation();
  test::run(store->saveTurn(QStringLiteral("t1"), QStringLiteral("failed"), {user(text)},
                            QStringLiteral("requestFailed"), 3));
  // Status, error and tokens may change with a second save, but a changed creation time would move
  // the turn within its conversation.
  EXPECT_EQ(library().queryInt("SELECT created FROM assistant_turns WHERE id='t1'"), created);
  EXPECT_EQ(library().queryText("SELECT error FROM assistant_turns WHERE id='t1'"),
            QStringLiteral("requestFailed"));
  EXPECT_TRUE(store->turns().isEmpty());  // the new conversation holds none

  // 45 turns of one time: pages of 40 by id descending, returned oldest first.
  const QString conversation = store->conversationId();
  std::string values;
  // The number is padded to two digits so that ids sort as text in number order: k05 comes before
  // k10. The ids run from k00 to k44.
  for (int i = 0; i < 45; ++i)
    values += (i ? "," : "") + QStringLiteral("('k%1','completed','[]',7,'%2')")
                                   .arg(i, 2, 10, QLatin1Char('0'))
                                   .arg(conversation)
                                   .toStdString();
  // The joined text is a temporary that lives until the call returns, and seed() copies it before
  // that.
  seed(("INSERT INTO assistant_turns (id,status,messages,created,conversation_id) VALUES " + values)
           .c_str());
  const auto page = store->turns();
  ASSERT_EQ(page.size(), 40);
  // By id descending the first page takes k44 down to k05, which is 40 rows, and then turns them
  // round. With equal times the id alone decides the order.
  EXPECT_EQ(page.first().id, QStringLiteral("k05"));
  EXPECT_EQ(page.last().id, QStringLiteral("k44"));
  // Skipping 40 leaves k04 to k00, so the oldest, k00, comes first.
  EXPECT_EQ(store->turns(40).first().id, QStringLiteral("k00"));
  // The argument is the number of turns already loaded: after 40 of 45 five are left, after 45
  // none.
  EXPECT_TRUE(store->hasEarlier(40));
  EXPECT_FALSE(store->hasEarlier(45));

  // An unknown id keeps the active conversation.
  store->selectConversation(QStringLiteral("nope"));
  EXPECT_EQ(store->conversationId(), conversation);
}

// A result is stored under a step key and read back for a call whose id may differ, so the answer
// must carry the id of the asking call. A result still pending cannot tell whether its tool ran,
// and comes back as a failure that may not be retried.
TEST_F(AssistantStoreTest, RecordsAnswerUnderTheAskingCallAndStopAfterClose) {
  auto store = open();
  store->record(QStringLiteral("t:0:w:1"),
                {QStringLiteral("c1"), QStringLiteral("pending"), OrderedJson::object(), {}, false});
  ToolResult done{QStringLiteral("c1"), QStringLiteral("failed"), OrderedJson{{"n", 1}},
                  QStringLiteral("notFound"), true};
  store->record(QStringLiteral("t:1:w:1"), done);
  store->saveDraft(QStringLiteral("half a question"));
  // record() and saveDraft() give nothing to wait for here; flush() makes sure that what they
  // queued has landed before it is read.
  test::run(store->flush());
  const auto pending = store->previous(QStringLiteral("t:0:w:1"), QStringLiteral("c9"));
  ASSERT_TRUE(pending);
  // Stored as c1 and pending, asked for as c9: the answer has id c9, status "failed" and code
  // "executionUnknown".
  EXPECT_EQ(compactJson(pending->toJson()),
            R"({"call_id":"c9","status":"failed","data":{},"error_code":"executionUnknown","retryable":false})");
  const auto finished = store->previous(QStringLiteral("t:1:w:1"), QStringLiteral("c2"));
  ASSERT_TRUE(finished);
  // A finished result keeps its status, data, error code and retry flag; only the call id changes,
  // from c1 to c2.
  EXPECT_EQ(compactJson(finished->toJson()),
            R"({"call_id":"c2","status":"failed","data":{"n":1},"error_code":"notFound","retryable":true})");
  EXPECT_FALSE(store->previous(QStringLiteral("none"), QStringLiteral("c")));
  EXPECT_EQ(store->draft(), QStringLiteral("half a question"));

  // Once closed, the store drops new records and drafts, yet flush() must still complete instead
  // of waiting for them.
  store->close();
  store->record(QStringLiteral("late"), done);
  store->saveDraft(QStringLiteral("changed"));
  test::run(store->flush());
  EXPECT_FALSE(store->previous(QStringLiteral("late"), QStringLiteral("c")));
  // Read from the table and not through draft(), so the check covers what was really written. The
  // key has more text after "draft:", hence the LIKE.
  EXPECT_EQ(library().queryText("SELECT value FROM assistant_chat_state WHERE key LIKE 'draft:%'"),
            QStringLiteral("half a question"));
}

// Decodes stored rows directly through the static readTurn(), with no database. The first message
// has no id and must get a non-empty one; the second keeps its "x".
TEST(AssistantStoreRows, UndecodableTurnsAreSkippedAndMissingIdsFilled) {
  StoredTurn row{QStringLiteral("t"), QStringLiteral("completed"),
                 QStringLiteral(R"([{"role":"user","text":"hi"},{"id":"x","role":"assistant","text":"yo"}])"),
                 std::nullopt, 5, 1, QStringLiteral("legacy")};
  const auto turn = AssistantStore::readTurn(row);
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->messages.size(), 2);
  EXPECT_TRUE(turn->messages[0].id && !turn->messages[0].id->isEmpty());
  EXPECT_EQ(turn->messages[1].id, QStringLiteral("x"));
  EXPECT_EQ(turn->tokens, 5);
  // A role that is no text, cut-off JSON, and an object in place of the list: each makes the whole
  // turn unreadable, which comes back as an empty result and not as an exception.
  for (const char* bad : {"[{\"role\":1}]", "{", "{}"}) {
    row.messages = QString::fromLatin1(bad);
    EXPECT_FALSE(AssistantStore::readTurn(row)) << bad;
  }
}

// Runs a table of configurations through validate(). Rows that differ from a valid one in a single
// field show which field is refused.
TEST(AssistantConfigTest, ValidatesAddressesModelsAndLimits) {
  struct Case {
    const char* endpoint;
    QString model;
    int maxTokens;
    bool valid;
  };
  // Plain http passes just for this device: localhost in either case, the 127 addresses and [::1].
  // A private network address or a host that merely begins with "localhost" does not count. User
  // info, a query and a fragment are refused, even an empty "?" or "#". The limits include their
  // ends: 200 characters for the model, 128 to 16384 for the tokens.
  const Case cases[] = {
      {"https://api.example.com/v1", "m", 2048, true},
      {"http://LOCALHOST:11434/v1", "m", 2048, true},
      {"http://127.0.0.1:8080/v1", "m", 2048, true},
      {"http://127.9.9.9/v1", "m", 2048, true},
      {"http://[::1]:8080/v1", "m", 2048, true},
      {"http://192.168.1.2/v1", "m", 2048, false},
      {"http://localhost.example.com/v1", "m", 2048, false},
      {"https://user:pw@api.example.com/v1", "m", 2048, false},
      {"https://api.example.com/v1?", "m", 2048, false},
      {"https://api.example.com/v1?x=1", "m", 2048, false},
      {"https://api.example.com/v1#", "m", 2048, false},
      {"ftp://api.example.com/v1", "m", 2048, false},
      {"not an address", "m", 2048, false},
      {"https://api.example.com/v1", QString(200, QLatin1Char('m')), 2048, true},
      {"https://api.example.com/v1", QString(201, QLatin1Char('m')), 2048, false},
      {"https://api.example.com/v1", "   ", 2048, false},
      {"https://api.example.com/v1", "m", 127, false},
      {"https://api.example.com/v1", "m", 128, true},
      {"https://api.example.com/v1", "m", 16384, true},
      {"https://api.example.com/v1", "m", 16385, false},
  };
  for (const auto& c : cases) {
    AssistantConfig config;
    config.usePlatform = false;
    config.endpoint = QString::fromLatin1(c.endpoint);
    config.model = c.model;
    config.maxTokens = c.maxTokens;
    if (c.valid) {
      EXPECT_NO_THROW(config.validate()) << c.endpoint << " " << c.maxTokens;
    } else {
      // Caught by hand instead of with EXPECT_THROW, because the message is checked too. The
      // expected start is that of the English text, so the test needs English as the text
      // language.
      try {
        config.validate();
        ADD_FAILURE() << c.endpoint << " " << c.model.size() << " " << c.maxTokens;
      } catch (const FormatError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Enter a valid HTTPS API base URL")));
      }
    }
  }
  // Platform mode checks the limit too.
  AssistantConfig platform;
  // 100 lies below the lower limit of 128. Endpoint and model keep their defaults, so the limit is
  // the one value changed.
  platform.maxTokens = 100;
  EXPECT_THROW(platform.validate(), FormatError);
}

// Goes from no stored configuration, through one with a single field, to saved ones, and checks
// what loadConfig() fills in and which client configuredModel() builds.
TEST_F(AssistantStoreTest, ReadsDefaultsAndDecidesStreaming) {
  auto store = open();
  AssistantConfig none = store->loadConfig();
  EXPECT_TRUE(none.usePlatform);
  EXPECT_FALSE(none.hasKey);
  // The build sets no platform key here: a platform turn needs configuration, and says so.
  EXPECT_EQ(assistantConfigured(*store), !AssistantConfig::platformKey().isEmpty());
  // The inner handler checks the failure code and rethrows, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      try { test::run(configuredModel(*store)); } catch (const ModelFailure& f) {
        EXPECT_EQ(f.code(), QStringLiteral("configurationRequired"));
        throw;
      },
      ModelFailure);

  auto& configuration = service->repository().configuration();
  // Stores one field only; the values checked below are therefore the defaults for a configuration
  // of one's own.
  ConfigurationDatabase::writeSetting(configuration, QStringLiteral("assistant"),
                                      QStringLiteral("config"), Json{{"usePlatform", false}});
  const AssistantConfig bare = store->loadConfig();
  EXPECT_EQ(bare.endpoint, AssistantConfig::defaultEndpoint());
  EXPECT_EQ(bare.model, QStringLiteral("your-model"));
  EXPECT_EQ(bare.maxTokens, 2048);
  EXPECT_FALSE(bare.cloudAllowed || bare.toolsSupported || bare.textVerified ||
               bare.streamVerified || bare.hasKey);
  // The default endpoint and model alone do not count as configured.
  EXPECT_FALSE(assistantConfigured(*store));
  EXPECT_THROW(test::run(configuredModel(*store)), ModelFailure);

  // 2048.0 is a JSON floating-point number. It is refused although its value is whole and in
  // range; the limit has to be stored as an integer.
  ConfigurationDatabase::writeSetting(configuration, QStringLiteral("assistant"),
                                      QStringLiteral("config"),
                                      Json{{"usePlatform", false}, {"maxTokens", 2048.0}});
  EXPECT_THROW(store->loadConfig(), FormatError);

  // Columns: text verified, stream verified, expected streaming. Streaming is given up in one
  // case, when plain text was verified and streaming was not; with nothing verified yet the client
  // still streams.
  for (auto [text, stream, streams] : {std::tuple{false, false, true}, std::tuple{true, false, false},
                                       std::tuple{true, true, true}, std::tuple{false, true, true}}) {
    AssistantConfig c;
    c.usePlatform = false;
    c.endpoint = QStringLiteral("http://127.0.0.1:9/v1");
    c.model = QStringLiteral("m");
    c.textVerified = text;
    c.streamVerified = stream;
    test::run(store->saveConfig(c, QStringLiteral("k")));
    auto model = test::run(configuredModel(*store));
    // configuredModel() returns the general model interface; the cast reaches the client's own
    // streams() and endpoint().
    auto* client = dynamic_cast<ChatModelClient*>(model.get());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->streams(), streams) << text << stream;
    EXPECT_EQ(client->endpoint(), QStringLiteral("http://127.0.0.1:9/v1"));
  }
  EXPECT_TRUE(assistantConfigured(*store));
}

// A file that cannot be opened reads as empty, so a missing "-wal" file counts as not containing
// the key.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Against the real gnome-keyring of a private session.
// A configuration that fails to land leaves the key of the configuration still in force: the
// new provider's key never goes to the old endpoint.
TEST_F(AssistantStoreTest, AFailedConfigurationWritePutsThePreviousKeyBack) {
  auto store = open();
  auto& configuration = service->repository().configuration();
  // The name of the key's entry in the fixture's in-memory secure store, used to look at that
  // store directly.
  const QString entry = ServerEnvironment::secureKey(QStringLiteral("assistant.config.apiKey"));
  AssistantConfig next;
  next.usePlatform = false;
  next.endpoint = QStringLiteral("https://new.example/v1");
  next.model = QStringLiteral("m");
  // Makes writes to the settings table fail through the store's own connection. Both statements
  // need a trigger, since a setting may be inserted or updated. TEMP triggers belong to the
  // connection and leave the database file unchanged.
  const auto refuseWrites = [&] {
    for (const char* when : {"INSERT", "UPDATE"})
      configuration.exec(std::string("CREATE TEMP TRIGGER refuse_settings_") + when + " BEFORE " +
                         when + " ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  };
  // Drops both triggers again. This must come before a save that should succeed, and before the
  // next refuseWrites(), which creates triggers of the same names.
  const auto allowWrites = [&] {
    for (const char* when : {"INSERT", "UPDATE"})
      configuration.exec(std::string("DROP TRIGGER refuse_settings_") + when);
  };

  // No key before: none after.
  refuseWrites();
  // With no earlier key to put back, the new one must not remain after the failed save.
  EXPECT_ANY_THROW(test::run(store->saveConfig(next, QStringLiteral("sk-new"))));
  EXPECT_FALSE(secure.entries().contains(entry));
  allowWrites();

  AssistantConfig old = next;
  // Saves a complete old pair of endpoint and key first, so that the next failure has something to
  // return to.
  old.endpoint = QStringLiteral("https://old.example/v1");
  test::run(store->saveConfig(old, QStringLiteral("sk-old")));
  refuseWrites();
  EXPECT_ANY_THROW(test::run(store->saveConfig(next, QStringLiteral("sk-new"))));
  allowWrites();
  // Key and endpoint are checked together: what matters is that both still belong to the same
  // provider.
  EXPECT_EQ(test::run(store->key()), "sk-old");
  EXPECT_EQ(store->loadConfig().endpoint, "https://old.example/v1");
}

// Outside a keyring session the test starts itself again inside one and judges that run by its
// output. Inside, it follows a key from the configuration row to the keyring.
TEST_F(AssistantStoreTest, KeepsTheKeyOnlyInTheSecureStoreAndMovesALegacyKeyOnce) {
  if (!test::inKeyringSession()) {
    QByteArray output;
    // The filter is this test's own name and must be changed along with it.
    const int code = test::runInKeyringSession(
        QStringLiteral("AssistantStoreTest.KeepsTheKeyOnlyInTheSecureStoreAndMovesALegacyKeyOnce"),
        &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    // The exit code is not enough: a filter that matches nothing also ends with 0, but then
    // reports 0 tests passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  platform::KeychainSecureStorage keyring(QStringLiteral("CinderluxAssistantTest"));
  auto& configuration = service->repository().configuration();
  const QString configPath = configuration.path();
  const QString legacyKey = QStringLiteral("sk-legacy-4f1c9a77d2");
  // Puts the key into the configuration as plain JSON before the store is opened, since moving it
  // is the store's task.
  ConfigurationDatabase::writeSetting(
      configuration, QStringLiteral("assistant"), QStringLiteral("config"),
      Json{{"usePlatform", false}, {"endpoint", "https://api.example.com/v1"}, {"model", "m"},
           {"apiKey", legacyKey.toStdString()}});
  // Opened directly, because the fixture's open() would pass the in-memory secure store.
  auto store = test::run(
      AssistantStore::open(library(), configuration, service->writer(), keyring));
  EXPECT_TRUE(store->loadConfig().hasKey);
  EXPECT_EQ(test::run(store->key()), legacyKey);
  const QString entry = ServerEnvironment::secureKey(QStringLiteral("assistant.config.apiKey"));
  EXPECT_EQ(test::run(keyring.read(entry)), legacyKey);
  // The row must lose the key itself and keep the mark that there is one; loadConfig() takes
  // hasKey from the configuration.
  const Json moved = ConfigurationDatabase::readSetting(configuration, QStringLiteral("assistant"),
                                                        QStringLiteral("config"));
  EXPECT_FALSE(moved.contains("apiKey"));
  EXPECT_EQ(moved["hasKey"], true);
  EXPECT_TRUE(store->loadConfig().hasKey);
  // Searches the raw bytes of the database and its write-ahead log. SQLite can leave old content
  // in freed space or in the log, where a query would no longer show it.
  for (const QString& path : {configPath, configPath + QStringLiteral("-wal")})
    EXPECT_FALSE(fileBytes(path).contains(legacyKey.toUtf8())) << path.toStdString();

  // A saved key goes to the keyring only; an empty one keeps it.
  AssistantConfig config = store->loadConfig();
  const QString newKey = QStringLiteral("sk-new-88e0b3");
  test::run(store->saveConfig(config, newKey));
  test::run(store->saveConfig(config, QString()));
  EXPECT_EQ(test::run(store->key()), newKey);
  EXPECT_TRUE(store->loadConfig().hasKey);
  for (const QString& path : {configPath, configPath + QStringLiteral("-wal")})
    EXPECT_FALSE(fileBytes(path).contains(newKey.toUtf8())) << path.toStdString();
  // Leaves no entry behind in the session's keyring.
  test::run(keyring.remove(entry));
}

// Feeds the probe one canned answer per case. replies() wants text that is not blank; callsTools()
// wants a finished call of the probe tool with the value exactly "ok", so "OK" fails.
TEST(ModelProbeTest, AnswersFromThePlainAndTheToolPrompt) {
  struct Case {
    const char* name;
    ChatAnswer answer;
    bool tools;
    bool expected;
  };
  // A complete tool answer: the call, the finish reason for tool calls, and the end mark. The
  // cases vary only the arguments.
  auto toolAnswer = [](const std::string& args) {
    return ChatAnswer::sse({ChatEvent::data(chunk::call(0, "c", "connection_probe", args)),
                            ChatEvent::data(chunk::finish("tool_calls")), ChatEvent::done()});
  };
  // In "no completion" the call is right but no finish reason follows. The client then fails with
  // an incomplete tool call, and callsTools() answers false instead of throwing.
  const Case cases[] = {
      {"text", ChatAnswer::sse({ChatEvent::data(chunk::text(" OK")),
                                ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}),
       false, true},
      {"blank text", ChatAnswer::sse({ChatEvent::data(chunk::text("  ")),
                                      ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}),
       false, false},
      {"ok call", toolAnswer(R"({"value":"ok"})"), true, true},
      {"OK call", toolAnswer(R"({"value":"OK"})"), true, false},
      {"text only", ChatAnswer::sse({ChatEvent::data(chunk::text("ok")),
                                     ChatEvent::data(chunk::finish("stop")), ChatEvent::done()}),
       true, false},
      {"no completion", ChatAnswer::sse({ChatEvent::data(chunk::call(0, "c", "connection_probe",
                                                                     R"({"value":"ok"})")),
                                         ChatEvent::done()}),
       true, false},
      {"arguments no JSON", toolAnswer("{bad"), true, false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the request count below belongs to this case alone.
    test::FakeChatServer server;
    server.enqueue(c.answer);
    // The last argument turns streaming on, which the event-stream answers of the table need.
    ChatModelClient model(QStringLiteral("k"), server.endpoint(), QStringLiteral("m"), 256, true);
    const bool answer = c.tools ? test::run(ModelProbe::callsTools(model))
                                : test::run(ModelProbe::replies(model));
    EXPECT_EQ(answer, c.expected) << c.name;
    if (c.tools) {
      // Exactly one request: a failed answer is not asked for again. The assertion also guards the
      // index below.
      ASSERT_EQ(server.requests().size(), 1);
      EXPECT_EQ(server.requests()[0].json()["tools"][0]["function"]["name"], "connection_probe");
    }
  }

  // No event within the limit: a time-out for replies, false for callsTools.
  test::FakeChatServer stalled;
  // Two stalled answers, one for each probe call below.
  stalled.enqueue(ChatAnswer::sse({ChatEvent::stall()}));
  stalled.enqueue(ChatAnswer::sse({ChatEvent::stall()}));
  ChatModelClient model(QStringLiteral("k"), stalled.endpoint(), QStringLiteral("m"), 256, true);
  EXPECT_THROW(test::run(ModelProbe::replies(model, std::chrono::milliseconds(200))), TimeoutError);
  EXPECT_FALSE(test::run(ModelProbe::callsTools(model, std::chrono::milliseconds(200))));
  // Both connections must be closed from the client's side: a time-out has to end the request, not
  // merely stop waiting for it.
  EXPECT_TRUE(stalled.waitForClientClosed(2));
}

}  // namespace
}  // namespace cdl::assistant
