/*
 * Keeps the assistant's conversations, turns, operation records and drafts in the library
 * database, and its model configuration and key in the configuration database and secure store.
 * Library writes are queued on the writer while reads go straight to the connection, so a read can
 * run before an earlier write has landed. chatState_ and localConversations_ bridge that gap and
 * are updated before the matching write is queued. Configuration documents are written directly.
 * The key and the document live in two places, so the order of steps in key() and saveConfig()
 * decides what survives a failure.
 */
#include "data/assistant/assistant_store.h"

#include <QDateTime>
#include <QSet>
#include <algorithm>

#include "core/assistant/json_size.h"
#include "core/async/detach.h"
#include "core/util/ids.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_writer.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"

namespace cdl::assistant {

namespace {

// Microseconds with millisecond resolution, so two rows can carry the same time.
qint64 nowMicros() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

const QString kNamespace = QStringLiteral("assistant");
const QString kConfigKey = QStringLiteral("config");

// Uses the first user message only. An empty result can mean an empty message or no user message
// at all, which is why saveTurn() asks hasUserMessage() first.
QString titleOf(const QList<ModelMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != QLatin1String("user")) continue;
    QString title = m.text.left(AssistantStore::kTitleLength);
    // The cut counts UTF-16 units and may fall inside a surrogate pair; the orphaned first half is
    // dropped, leaving 59 units.
    if (!title.isEmpty() && title.back().isHighSurrogate()) title.chop(1);
    return title;
  }
  return {};
}

bool hasUserMessage(const QList<ModelMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const ModelMessage& m) { return m.role == QLatin1String("user"); });
}

std::optional<QString> legacyKeyIn(const Json& document) {
  auto it = document.find("apiKey");
  if (it == document.end() || !it->is_string() || it->get<std::string>().empty())
    return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

QCoro::Task<std::unique_ptr<AssistantStore>> AssistantStore::open(sql::Database& library,
                                                                  sql::Database& configuration,
                                                                  LibraryWriter& writer,
                                                                  platform::SecureStorage& secure) {
  auto store = std::make_unique<AssistantStore>(library, configuration, writer, secure);
  // The constructor only queues its writes, so opening waits here until they have been dealt with.
  QCoro::Task<void> flushing = store->flush();
  co_await std::move(flushing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return store;
}

AssistantStore::AssistantStore(sql::Database& library, sql::Database& configuration,
                               LibraryWriter& writer, platform::SecureStorage& secure)
    : library_(library), configuration_(configuration), writer_(writer), secure_(secure) {
  ConfigurationDatabase::initialize(configuration_);
  // Loaded once, and before ensureConversations(), which looks for the "active" entry. Later reads
  // of chat state use this copy and not the table.
  auto rows = library_.prepare("SELECT key,value FROM assistant_chat_state");
  while (rows.step()) chatState_.insert(rows.textAt(0), rows.textAt(1));
  ensureConversations();
  // Queued before this store can save a turn, so it touches only turns left from earlier.
  write("UPDATE assistant_turns SET status='interrupted' WHERE status IN ('running','waiting')",
        {});
}

void AssistantStore::write(std::string sql, std::vector<std::optional<QString>> args) {
  // The SQL and arguments are captured by value because the statement may run after this method
  // has returned.
  auto statement = [sql, args](LibraryWriteScope& scope) {
    auto st = scope.database().prepare(sql);
    // SQLite numbers its parameters from 1.
    for (size_t i = 0; i < args.size(); ++i) st.bind(int(i + 1), args[i]);
    st.execute();
  };
  // Dropped on failure, as the writes that nobody waits for are.
  detach(writer_.write(std::move(statement), false), QStringLiteral("assistant store write"));
}

QCoro::Task<void> AssistantStore::flush() {
  // A write that does nothing; its completion shows that the ones queued before it are done.
  auto nothing = [](LibraryWriteScope&) {};
  QCoro::Task<void> writing = writer_.write(std::move(nothing), false);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

void AssistantStore::setLocal(const QString& key, const QString& value) {
  // The copy changes first, so conversationId() and draft() see the value at once.
  chatState_.insert(key, value);
  write("INSERT INTO assistant_chat_state VALUES (?,?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        {key, value});
}

void AssistantStore::addConversation(const QString& id) {
  const qint64 now = nowMicros();
  // The entry stays in this list for the store's lifetime; conversations() leaves it out once its
  // row can be read.
  localConversations_.push_back({id, QString(), now});
  auto insert = [id, now](LibraryWriteScope& scope) {
    scope.database().execute("INSERT INTO assistant_conversations VALUES (?,?,?)", id, QString(),
                             static_cast<long long>(now));
  };
  detach(writer_.write(std::move(insert), false), QStringLiteral("assistant conversation insert"));
}

void AssistantStore::ensureConversations() {
  if (conversations().isEmpty()) {
    // A library that has turns but no conversation gets one under the fixed id "legacy"; one
    // without turns gets a fresh id.
    const bool legacy = library_.queryInt("SELECT 1 FROM assistant_turns LIMIT 1").has_value();
    addConversation(legacy ? QStringLiteral("legacy") : newRowId());
  }
  // A stored selection is kept; otherwise the newest conversation becomes active.
  if (!chatState_.contains(QStringLiteral("active")))
    setLocal(QStringLiteral("active"), conversations().first().id);
}

QList<ConversationRow> AssistantStore::conversations() {
  QList<ConversationRow> read;
  auto rows =
      library_.prepare("SELECT id,title,created FROM assistant_conversations ORDER BY created DESC");
  QSet<QString> ids;
  while (rows.step()) {
    read.push_back({rows.textAt(0), rows.textAt(1), rows.int64At(2)});
    ids.insert(read.back().id);
  }
  // Local conversations whose id is not among the rows read are still waiting for their insert.
  QList<ConversationRow> pending;
  for (const auto& local : localConversations_)
    if (!ids.contains(local.id)) pending.push_back(local);
  if (pending.isEmpty()) return read;
  QList<ConversationRow> all = pending + read;
  // The two parts are merged by creation time. The stable sort keeps pending conversations ahead
  // of stored ones with an equal time.
  std::stable_sort(all.begin(), all.end(), [](const ConversationRow& a, const ConversationRow& b) {
    return a.created > b.created;
  });
  return all;
}

void AssistantStore::selectConversation(const QString& id) {
  // The list includes pending conversations, so createConversation() can select its new id before
  // the insert lands.
  const auto all = conversations();
  if (std::any_of(all.begin(), all.end(), [&](const ConversationRow& c) { return c.id == id; }))
    setLocal(QStringLiteral("active"), id);
}

QString AssistantStore::createConversation() {
  const QString id = newRowId();
  addConversation(id);
  selectConversation(id);
  return id;
}

QCoro::Task<void> AssistantStore::saveTurn(QString id, QString status, QList<ModelMessage> messages,
                                           std::optional<QString> error,
                                           std::optional<qint64> tokens) {
  const std::string text = compactJson(messagesToJson(messages));
  // The active conversation is taken now, so switching to another while the write is pending does
  // not move the turn.
  const QString turnId = id, turnStatus = status, conversation = conversationId();
  const std::optional<QString> turnError = error;
  const std::optional<long long> turnTokens =
      tokens ? std::optional<long long>(*tokens) : std::nullopt;
  const long long created = nowMicros();
  std::optional<QString> title;
  if (hasUserMessage(messages)) {
    title = titleOf(messages);
    // Mirrors the title update in the SQL below, so a conversation still pending shows its title
    // too. In both places only an empty title is filled.
    for (auto& local : localConversations_)
      if (local.id == conversation && local.title.isEmpty()) local.title = *title;
  }
  auto save = [turnId, turnStatus, text, turnError, turnTokens, created, conversation,
               title](LibraryWriteScope& scope) {
    auto& db = scope.database();
    // The conflict branch leaves out created and conversation_id. A turn first saved at time 100
    // and again at 250 keeps 100, and with it its place in turns().
    db.execute(
        "INSERT INTO assistant_turns (id,status,messages,error,tokens,created,conversation_id) "
        "VALUES (?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET status=excluded.status,"
        "messages=excluded.messages,error=excluded.error,tokens=excluded.tokens",
        turnId, turnStatus, text, turnError, turnTokens, created, conversation);
    if (title)
      db.execute("UPDATE assistant_conversations SET title=? WHERE id=? AND title=''", *title,
                 conversation);
  };
  QCoro::Task<void> writing = writer_.write(std::move(save), true);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

QList<StoredTurn> AssistantStore::turns(int offset) {
  // Descending order makes the limit pick the newest turns, and the id settles equal times so that
  // pages are cut consistently.
  auto rows = library_.prepare(
      "SELECT id,status,messages,error,tokens,created,conversation_id FROM assistant_turns "
      "WHERE conversation_id=? ORDER BY created DESC,id DESC LIMIT ? OFFSET ?");
  rows.bindAll(conversationId(), kTurnPage, offset);
  QList<StoredTurn> out;
  while (rows.step()) {
    StoredTurn t;
    t.id = rows.textAt(0);
    t.status = rows.textAt(1);
    t.messages = rows.textAt(2);
    t.error = rows.optTextAt(3);
    t.tokens = rows.optInt64At(4);
    t.created = rows.int64At(5);
    t.conversationId = rows.textAt(6);
    // Prepending turns the rows back to oldest first. With 45 turns, offset 0 gives turns 6 to 45
    // and offset 40 gives 1 to 5.
    out.push_front(std::move(t));
  }
  return out;
}

bool AssistantStore::hasEarlier(int count) {
  const auto total =
      library_.queryInt("SELECT COUNT(*) AS total FROM assistant_turns WHERE conversation_id=?",
                        conversationId());
  // With 45 turns, a count of 40 means there are earlier ones and a count of 45 means there are
  // none.
  return count < total.value_or(0);
}

QString AssistantStore::draft() const {
  // The conversation id is part of the key, so each conversation has its own draft.
  return chatState_.value(QStringLiteral("draft:") + conversationId());
}

void AssistantStore::saveDraft(const QString& text) {
  // Closing stops drafts and operation records, but saveTurn() does not check it.
  if (closed_) return;
  setLocal(QStringLiteral("draft:") + conversationId(), text);
}

void AssistantStore::record(const QString& key, const ToolResult& result) {
  if (closed_) return;
  // A later result under the same key replaces the earlier one, such as a "pending" record.
  write("INSERT OR REPLACE INTO assistant_operations VALUES (?,?)",
        {key, compactJsonText(result.toJson())});
}

std::optional<ToolResult> AssistantStore::previous(const QString& key, const QString& callId) {
  const auto text = library_.queryText("SELECT result FROM assistant_operations WHERE id=?", key);
  if (!text) return std::nullopt;
  const QByteArray utf8 = text->toUtf8();
  const OrderedJson stored = parseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  // A malformed record throws instead of returning nullopt, because nullopt tells the caller that
  // nothing was recorded.
  if (!stored.is_object() || !stored.contains("status") || !stored["status"].is_string())
    throw std::runtime_error("operation record is not a tool result");
  const QString status = QString::fromStdString(stored["status"].get<std::string>());
  // The call was recorded but its outcome was not, so it is reported as a failure and not as a
  // call without a record.
  if (status == QLatin1String("pending"))
    return ToolResult::failed(callId, QStringLiteral("executionUnknown"));
  ToolResult result;
  // The result answers the current call, so it carries the id passed in and not a stored one.
  result.callId = callId;
  result.status = status;
  if (auto data = stored.find("data"); data != stored.end()) {
    if (!data->is_object()) throw std::runtime_error("operation record data is not a map");
    result.data = *data;
  }
  if (auto code = stored.find("error_code"); code != stored.end() && !code->is_null()) {
    if (!code->is_string()) throw std::runtime_error("operation record code is not a text");
    result.errorCode = QString::fromStdString(code->get<std::string>());
  }
  auto retryable = stored.find("retryable");
  // Unlike the fields above, a missing or wrongly typed flag does not throw and reads as false.
  result.retryable = retryable != stored.end() && retryable->is_boolean() && retryable->get<bool>();
  return result;
}

std::optional<ConversationTurn> AssistantStore::readTurn(const StoredTurn& row) {
  ConversationTurn turn;
  turn.id = row.id;
  turn.status = row.status;
  turn.error = row.error;
  turn.tokens = row.tokens;
  // A decoding failure costs this one turn; the caller can go on with the other rows.
  try {
    const QByteArray utf8 = row.messages.toUtf8();
    turn.messages =
        messagesFromJson(parseOrderedJson(utf8.constData(), utf8.constData() + utf8.size()));
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "Skipping stored turn" << row.id << "whose messages do not decode:"
                          << e.what();
    return std::nullopt;
  }
  // The new ids are not written back here, so reading the same row again gives different ones.
  for (auto& m : turn.messages)
    if (!m.id) m.id = newRowId();
  return turn;
}

std::optional<Json> AssistantStore::document() {
  Json value = ConfigurationDatabase::readSetting(configuration_, kNamespace, kConfigKey);
  // A value that is not an object, null included, counts as no document.
  if (!value.is_object()) return std::nullopt;
  return value;
}

void AssistantStore::writeDocument(Json document, bool scrub) {
  if (!scrub) {
    ConfigurationDatabase::writeSetting(configuration_, kNamespace, kConfigKey, document);
    return;
  }
  // The replaced document held a key: zero its freed bytes and fold the WAL, whose older page
  // images would keep it, into the file.
  const auto before = configuration_.queryInt("PRAGMA secure_delete");
  // Must be on before the write, since it is the write that frees the old content. The earlier
  // setting is read first so that it can be put back afterwards.
  configuration_.exec("PRAGMA secure_delete=ON");
  ConfigurationDatabase::writeSetting(configuration_, kNamespace, kConfigKey, document);
  configuration_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  configuration_.exec(before.value_or(0) ? "PRAGMA secure_delete=ON" : "PRAGMA secure_delete=OFF");
}

AssistantConfig AssistantStore::loadConfig() { return loadConfig(configuration_); }

AssistantConfig AssistantStore::loadConfig(sql::Database& configuration) {
  const Json value = ConfigurationDatabase::readSetting(configuration, kNamespace, kConfigKey);
  // No document gives the struct defaults, which differ from those of an empty one: cloudAllowed
  // is true here, but fromJson() reads it as false from an empty object.
  return value.is_object() ? AssistantConfig::fromJson(value) : AssistantConfig{};
}

QCoro::Task<QString> AssistantStore::key() {
  // The entry name depends on the server environment and is fixed once, so the read and the later
  // write use the same entry.
  const QString entry = ServerEnvironment::secureKey(QString::fromLatin1(kKeyEntry));
  QCoro::Task<std::optional<QString>> reading = secure_.read(entry);
  const std::optional<QString> stored = co_await std::move(reading);
  if (stored && !stored->isEmpty()) {
    QString found = *stored;
    co_return found;
  }
  std::optional<Json> current = document();
  std::optional<QString> legacy = current ? legacyKeyIn(*current) : std::nullopt;
  if (!legacy) {
    QString none;
    co_return none;
  }
  // The secure store is written before the document loses its key. If this write throws, the key
  // is still in the document and the next call can try again.
  QCoro::Task<void> moving = secure_.write(entry, *legacy);
  co_await std::move(moving);  // g++ 12: see docs/ARCHITECTURE.md
  current->erase("apiKey");
  (*current)["hasKey"] = true;
  writeDocument(*current, true);
  QString moved = *legacy;
  co_return moved;
}

// An empty key means "keep the one there is". With a new key, the secure store changes first and
// is rolled back if the document cannot be written.
QCoro::Task<void> AssistantStore::saveConfig(AssistantConfig config, QString key) {
  config.validate();
  const AssistantConfig saving = config;
  const QString given = key;
  const QString entry = ServerEnvironment::secureKey(QString::fromLatin1(kKeyEntry));
  bool stored = false;
  std::optional<QString> replaced;
  if (!given.isEmpty()) {
    QCoro::Task<std::optional<QString>> reading = secure_.read(entry);
    // Read before it is overwritten, as it is needed for the rollback below.
    replaced = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<void> writing = secure_.write(entry, given);
    co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
    stored = true;
  } else {
    // key() also moves a legacy key out of the document, so replacing the document below does not
    // lose it.
    QCoro::Task<QString> reading = this->key();
    const QString existing = co_await std::move(reading);
    stored = !existing.isEmpty();
  }
  std::exception_ptr failed;
  try {
    const std::optional<Json> before = document();
    Json next = saving.toJson();
    next["hasKey"] = stored;
    // The new document has no "apiKey" entry; scrubbing is needed only if the replaced one held a
    // key.
    writeDocument(next, before && legacyKeyIn(*before));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the rollback has
    // to wait for the secure store.
    failed = std::current_exception();
  }
  if (!failed) co_return;
  // The old document stays in force: the new key must not reach its endpoint.
  if (!given.isEmpty()) {
    // An earlier non-empty key is written back. If there was none, the entry is removed, so the
    // refused save leaves no key behind.
    QCoro::Task<void> restoring =
        replaced && !replaced->isEmpty() ? secure_.write(entry, *replaced) : secure_.remove(entry);
    try {
      co_await std::move(restoring);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      // A failed rollback is only logged, so the caller still receives the original error.
      CDL_WARN("assistant") << "The previous model key was not put back:" << e.what();
    }
  }
  std::rethrow_exception(failed);
}

}  // namespace cdl::assistant
