#pragma once

#include "core/util/json.h"
#include "data/sources/config/source_config.h"
#include "data/storage/sqlite_database.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

namespace cdl {

// A stored instance row that load() had to skip; the row itself is left as it was.
struct ConfigurationIssue {
  QString instanceId;
  QString message;
};

// The source bindings document ("sources"/"bindings").
struct SourceBindings {
  QMap<QString, QString> defaults;  // binding key -> instance id
  QStringList searchInstances;
  qint64 revision = 0;  // 0 when the document is absent
};

// A stored settings document with the revision of its row; (null, 0) when absent.
struct StoredDocument {
  std::optional<Json> value;
  qint64 revision = 0;
};

// The storage side of source instances and of a few device settings that belong with them. Owns
// one connection to the configuration database; main thread only. Writes run in immediate
// transactions, and lost races between windows surface as "conflict" PluginExceptions.
class SourceConfigurationService {
 public:
  // Opens the configuration database of the active environment.
  static QCoro::Task<std::unique_ptr<SourceConfigurationService>> open();
  // Takes the handle and prepares it. A database newer than this build closes the handle and
  // raises PluginException "unsupported".
  explicit SourceConfigurationService(sql::Database database);
  SourceConfigurationService(const SourceConfigurationService&) = delete;
  SourceConfigurationService& operator=(const SourceConfigurationService&) = delete;

  void close();
  sql::Database& database() { return db_; }

  // Every readable instance configuration in row order; refreshes issues() and owners().
  QList<SourceConfig> load();
  const QList<ConfigurationIssue>& issues() const { return issues_; }
  const QHash<QString, QString>& owners() const { return owners_; }

  // Stores the configuration under an optimistic revision (0 for a new instance). The secret,
  // when given, is a secure-store reference; without it the stored reference is kept.
  // With clearSecret and no secret given, the row's secret reference is dropped.
  SourceConfig save(const SourceConfig& config, qint64 expectedRevision,
                    const std::optional<QString>& secret = std::nullopt, bool clearSecret = false);
  void remove(const QString& instanceId, qint64 expectedRevision);

  // The secret column: a secure-store reference, or a plain value an earlier version left.
  std::optional<QString> readSecret(const QString& instanceId);
  // Compare-and-set of the secret column; true when the row changed.
  bool replaceSecret(const QString& instanceId, const std::optional<QString>& expected,
                     const QString& replacement, qint64 expectedRevision);

  SourceBindings bindings();
  std::optional<QStringList> scanExtensions();
  void saveScanExtensions(const QStringList& extensions);
  std::optional<qint64> artworkCacheQuotaMb();
  void saveArtworkCacheQuotaMb(qint64 megabytes);
  std::optional<QString> appearance(const QString& key);
  void saveAppearance(const QString& key, const QString& value);

  // The capability policy document ("plugins"/"policy").
  StoredDocument readDocument();
  // Stores the document when the stored revision equals the expected one; gives the new revision.
  qint64 writeDocument(const OrderedJson& document, qint64 expectedRevision);

 private:
  void removeFromBindings(const QString& instanceId);
  QString appearanceOwner();

  sql::Database db_;
  QList<ConfigurationIssue> issues_;
  QHash<QString, QString> owners_;
};

}  // namespace cdl
