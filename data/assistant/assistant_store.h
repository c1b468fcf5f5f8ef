#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "core/assistant/conversation_types.h"
#include "core/assistant/tool_result.h"
#include "data/assistant/assistant_config.h"
#include "data/storage/sqlite_database.h"

namespace cdl {
class LibraryWriter;
namespace platform {
class SecureStorage;
}
}  // namespace cdl

namespace cdl::assistant {

struct StoredTurn {
  QString id;
  QString status;
  QString messages;  // JSON list of stored messages
  std::optional<QString> error;
  std::optional<qint64> tokens;
  qint64 created = 0;
  QString conversationId;
};

struct ConversationRow {
  QString id;
  QString title;
  qint64 created = 0;
};

// The assistant's state in the library database (conversations, turns, operation records, chat
// state) and its model configuration. Reads run on the given connections on the calling (main)
// thread; writes go through the library writer. Turn saves are awaited by whoever needs to know
// they landed; drafts, records and conversation rows go fire and forget, and the in-memory copies
// cover what later reads must already see.
class AssistantStore {
 public:
  static constexpr int kTurnPage = 40;
  static constexpr int kTitleLength = 60;
  static constexpr const char* kKeyEntry = "assistant.config.apiKey";

  // Construction plus the awaited marking of turns left running or waiting as interrupted.
  static QCoro::Task<std::unique_ptr<AssistantStore>> open(sql::Database& library,
                                                           sql::Database& configuration,
                                                           LibraryWriter& writer,
                                                           platform::SecureStorage& secure);
  AssistantStore(sql::Database& library, sql::Database& configuration, LibraryWriter& writer,
                 platform::SecureStorage& secure);

  QString conversationId() const { return chatState_.value(QStringLiteral("active")); }
  // Newest first, with conversations whose insert has not landed yet.
  QList<ConversationRow> conversations();
  // Ignores an id that names no conversation.
  void selectConversation(const QString& id);
  QString createConversation();
  // Completes when the row is written; throws the writer's failure. The first save of a turn
  // fixes its creation time and conversation; it also titles an untitled conversation.
  QCoro::Task<void> saveTurn(QString id, QString status, QList<ModelMessage> messages,
                             std::optional<QString> error, std::optional<qint64> tokens);
  // One page (40) of the active conversation's turns, newest `offset` skipped, oldest first.
  QList<StoredTurn> turns(int offset = 0);
  bool hasEarlier(int count);
  QString draft() const;
  void saveDraft(const QString& text);
  void record(const QString& key, const ToolResult& result);
  // The recorded result under this call's id; a record still "pending" is "executionUnknown".
  std::optional<ToolResult> previous(const QString& key, const QString& callId);
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  // A turn from a stored row with fresh ids for messages without one; nullopt (logged) when its
  // messages do not decode.
  static std::optional<ConversationTurn> readTurn(const StoredTurn& row);

  // Model configuration.
  AssistantConfig loadConfig();
  // The same read on a configuration database, for code that opens no store (the plugin list).
  static AssistantConfig loadConfig(sql::Database& configuration);
  // The stored API key ("" when none); moves a legacy key out of the document first.
  QCoro::Task<QString> key();
  // Validates, stores a non-empty key in the secure store, then the document.
  QCoro::Task<void> saveConfig(AssistantConfig config, QString key);

  // Completes when every write sent so far has landed (tests, shutdown).
  QCoro::Task<void> flush();

 private:
  void write(std::string sql, std::vector<std::optional<QString>> args);
  void setLocal(const QString& key, const QString& value);
  void addConversation(const QString& id);
  void ensureConversations();
  std::optional<Json> document();
  void writeDocument(Json document, bool scrub);

  sql::Database& library_;
  sql::Database& configuration_;
  LibraryWriter& writer_;
  platform::SecureStorage& secure_;
  QHash<QString, QString> chatState_;
  QList<ConversationRow> localConversations_;
  bool closed_ = false;
};

}  // namespace cdl::assistant
