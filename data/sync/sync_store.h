#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

// One record of the sync store: its stored (scoped) id and its data, always a JSON object.
struct SyncRecord {
  QString id;
  OrderedJson data;
};

// One row of the outbox: a playback request waiting to be sent.
struct SyncOutboxRow {
  QString account;
  QString id;    // the request's mutation id
  QString path;  // the logical data route
  OrderedJson body;
  qint64 created = 0;  // enqueue time, microseconds since the epoch
};

// The sync engine's records and outbox, partitioned by account, in the configuration database.
// Synchronous, on the thread that owns the connection. Record data is kept in the key order
// given; a row whose data is not a JSON object reads as absent (logged once per row).
// Database errors reach the caller unchanged.
class SyncStore {
 public:
  // Creates the tables and indexes when missing; `configuration` outlives the store.
  explicit SyncStore(sql::Database& configuration);

  sql::Database& database() { return db_; }

  // Kinds whose ids are scoped by watch group ("kids:U"; plain in "default").
  static bool groupScoped(const QString& kind);
  // Kinds whose stored data begins with "watch_group_id".
  static bool carriesWatchGroup(const QString& kind);
  // The stored id of a record of the kind in the group.
  static QString scopedId(const QString& kind, const QString& id, const QString& watchGroup);

  // The data, or nullopt when absent. The group defaults to the device's.
  std::optional<OrderedJson> get(const QString& account, const QString& kind, const QString& id,
                                 const std::optional<QString>& watchGroup = std::nullopt);
  // True when a row was deleted (and a change signalled).
  bool remove(const QString& account, const QString& kind, const QString& id,
              const std::optional<QString>& watchGroup = std::nullopt);
  // Upsert that writes only when the stored text differs; true (and a change signalled) when a
  // row changed. Group-carrying kinds get "watch_group_id" as their first key.
  bool put(const QString& account, const QString& kind, const QString& id, const OrderedJson& data);
  // put's write through another connection to the store's file (the library writer's), for
  // records of a kind that carries no watch group, from [id, text] pairs made beforehand
  // (recordText): one statement for them all, in order, so that the caller's transaction holds
  // the file only while the rows are written. Nothing is signalled: the store that reads them
  // hears of them through noteWritten. Whether each row changed, in order.
  static std::vector<char> putTexts(sql::Database& connection, const QString& account,
                                    const QString& kind, const std::vector<const Json*>& records);
  // The text put stores for the data of a kind that carries no watch group.
  static std::string recordText(const OrderedJson& data);
  // Every record of the kind, by stored id, without a watch-group filter.
  std::vector<SyncRecord> all(const QString& account, const QString& kind);
  // The same records whose top-level key is the text; without a text, those where it is missing,
  // empty or not a text.
  std::vector<SyncRecord> allWith(const QString& account, const QString& kind, const char* key,
                                  const std::optional<QString>& value);

  // The device's watch group: "watch_group_id" of meta "device", else "default".
  QString watchGroup(const QString& account);
  // True when the record's "watch_group_id" (missing: "default") is the device's group.
  bool inWatchGroup(const QString& account, const OrderedJson& record);

  // BEGIN IMMEDIATE, the action, COMMIT; on a throw ROLLBACK and the same error again. Inside a
  // transaction already open on the connection the action joins it.
  void transaction(const std::function<void()>& action);

  // "resource_binding" records whose "resource_uid" is the uid.
  std::vector<SyncRecord> bindingsFor(const QString& account, const QString& resourceUid);
  // Records of the kind whose "resource_uid" is in the set, in one statement.
  std::vector<SyncRecord> forResources(const QString& account, const QString& kind,
                                       const QSet<QString>& resourceUids);

  // The media counter: moves on every change of "resource_binding" and "config" records.
  qint64 mediaRevision() const { return mediaCounter_; }
  // The catalogue counter and what changed since a value of it: nullopt when anything may have.
  qint64 catalogRevision() const { return catalogCounter_; }
  std::optional<QSet<QString>> catalogResourcesSince(const QString& account, qint64 revision);

  // A random version-4 UUID, lower-case 8-4-4-4-12.
  static QString newId();

  // Outbox rows of the account by created time, then id.
  std::vector<SyncOutboxRow> pending(const QString& account);
  // The same rows whose path begins with the prefix and ends with the suffix.
  std::vector<SyncOutboxRow> pendingOnPath(const QString& account, const QString& prefix,
                                           const QString& suffix = {});
  // The first of them whose body's top-level key is the text, or none.
  std::optional<SyncOutboxRow> firstPendingWith(const QString& account, const char* key,
                                                const QString& value);
  // Whether one of them has the text under the top-level key, in no particular order: the first
  // match found ends the search.
  bool hasPendingWith(const QString& account, const char* key, const QString& value);
  // Whether there is one, and how many, without reading them (a row counts when its text begins
  // as an object does).
  bool hasPending(const QString& account);
  // Whether a row of the path has a body of the watch group (its "watch_group_id", else
  // "default").
  bool hasPendingInGroup(const QString& account, const QString& path, const QString& watchGroup);
  int pendingCount(const QString& account);
  // The texts the bodies keep under the top-level key, and under the member key of the
  // top-level object `parent` when one is given; other values are left out.
  QSet<QString> pendingTexts(const QString& account, const char* key, const char* parent = nullptr);
  // How many records of the kind the account has; whether it has any (counted as above).
  int count(const QString& account, const QString& kind);
  // The same count through another connection to the same file (a reader on another thread).
  static int countIn(sql::Database& connection, const QString& account, const QString& kind);
  bool hasAny(const QString& account, const QString& kind);
  // Queues a request under the body's "mutation_id" (std::invalid_argument without one); a
  // playback body is stored with "watch_group_id" first: the body's, else its session's, else
  // the device's. A second row with the same id is refused by the database.
  void enqueue(const QString& account, const QString& path, const OrderedJson& body,
               std::optional<qint64> created = std::nullopt);
  // Deletes the row; true when there was one.
  bool ack(const QString& account, const QString& id);

  // Called after every signalled change (after the counters moved); data null for a removal.
  using ChangeListener =
      std::function<void(const QString& account, const QString& kind, const OrderedJson* data)>;
  void setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }
  // A record another connection changed in this store's file (data as stored, null for a
  // removal): moves the counters and tells the listener as a change made here does.
  void noteWritten(const QString& account, const QString& kind, const OrderedJson* data) {
    signalChange(account, kind, data);
  }
  // The same for a "resource" or "resource_binding" record of the uid when nobody listens: the
  // counters move without the record at hand. With a listener, use noteWritten.
  void noteWrittenResource(const QString& account, const QString& kind, const QString& resourceUid);
  bool hasChangeListener() const { return bool(listener_); }

  // Microseconds and milliseconds since the epoch, as the store's records keep them.
  static qint64 nowMicros();
  static qint64 nowMillis() { return nowMicros() / 1000; }

 private:
  void signalChange(const QString& account, const QString& kind, const OrderedJson* data);
  std::optional<OrderedJson> decoded(const QString& account, const QString& kind, const QString& id,
                                     const QString& text);

  sql::Database& db_;
  qint64 mediaCounter_ = 0;
  qint64 catalogCounter_ = 0;
  QHash<QString, QHash<QString, qint64>> resourceMarks_;
  QHash<QString, qint64> accountMarks_;
  QSet<QString> reportedRows_;
  ChangeListener listener_;
};

}  // namespace cdl
