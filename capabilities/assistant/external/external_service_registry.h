#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "data/sources/config/system_source_secure_store.h"
#include "data/storage/sqlite_database.h"

namespace cdl::assistant {

// What a check of a service found; replaces those fields in ExternalService::copyWith.
struct ExternalServiceDetails {
  QString endpoint;
  QString serverName;
  QString serverTitle;
  QString version;
  QStringList tools;
  std::vector<OrderedJson> toolDefs;
};

// One external MCP service the user added (or a built-in preset).
struct ExternalService {
  QString id;
  QString name;
  QString baseUrl;
  QString endpoint;
  QString serverName;
  QString serverTitle;
  QString version;
  QStringList tools;
  std::vector<OrderedJson> toolDefs;
  bool available = false;
  std::optional<QDateTime> checkedAt;

  OrderedJson toJson() const;
  // The preset's name in the current language while it is one of its default names, else name.
  QString displayName() const;
  ExternalService copyWith(bool available, std::optional<QDateTime> checkedAt,
                           std::optional<ExternalServiceDetails> details = std::nullopt) const;
};

// A text from a remote service as it may be shown or put in a name: line breaks and tabs become
// spaces; other control characters and the bidirectional controls are dropped, so that no
// remote text can change how the rest of a line reads.
QString shownRemoteText(const QString& text);
std::string shownRemoteText(const std::string& utf8);

// "2026-12-17T09:30:00.000Z"; the form stored in checked_at.
QString externalTimeText(const QDateTime& time);

// The external services of one configuration database: rows of "external_services", their bearer
// tokens only in the secure store, and a change signal. Main thread only; database errors reach
// the caller.
class ExternalServiceRegistry : public QObject {
  Q_OBJECT
 public:
  // The registry of this database, shared process-wide: the last one made is kept and given again
  // for the same database (and store); another database replaces it. Runs the schema set-up.
  static std::shared_ptr<ExternalServiceRegistry> forDb(sql::Database& db);
  static std::shared_ptr<ExternalServiceRegistry> forDb(sql::Database& db,
                                                        SystemSourceSecureStore store);
  ExternalServiceRegistry(sql::Database& db, SystemSourceSecureStore store);

  // "ext-" and the current time in microseconds in lower-case base 36.
  static QString newId();

  void load();
  bool loaded() const { return loaded_; }
  // By created, then id; empty before load.
  const std::vector<ExternalService>& services() const { return services_; }
  std::optional<ExternalService> get(const QString& id) const;
  std::optional<ExternalService> byBaseUrl(const QString& baseUrl) const;

  // Upserts the row (a known id keeps its created time and place), stores the trimmed token when
  // one is given, reloads and signals changes once.
  QCoro::Task<void> save(ExternalService service, std::optional<QString> token = std::nullopt);
  // Deletes the row and its token, reloads, signals changes.
  QCoro::Task<void> remove(QString id);
  // The stored token; one an older version left in the row moves to the secure store first.
  QCoro::Task<std::optional<QString>> token(QString id);

  sql::Database& database() { return db_; }

 signals:
  void changes();

 private:
  void scrubLegacyToken(const QString& id);

  sql::Database& db_;
  SystemSourceSecureStore store_;
  std::vector<ExternalService> services_;
  bool loaded_ = false;
};

}  // namespace cdl::assistant
