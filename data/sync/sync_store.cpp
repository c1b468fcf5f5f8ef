/*
 * Keeps per-account sync records as JSON text in account_sync, and a queue of unsent changes in
 * account_sync_outbox. A record passed to put gets a watch group if its kind carries one, is
 * written only when its text differs, and then goes through signalChange, which advances the
 * counters and marks before telling the listener. Readers turn rows back into objects through
 * decoded, so a damaged row reads as absent. putTexts writes in bulk without signalling, so its
 * caller has to report catalog and media changes with noteWrittenResource. Outbox rows enter
 * through enqueue, are listed by creation time and leave through ack.
 */
#include "data/sync/sync_store.h"

#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "core/util/logging.h"
#include "data/configuration/sync_store_schema.h"

namespace cdl {

namespace {

// A missing key, a value of another type and a non-object all give nullopt, while an empty text
// comes back as a present value, so callers that care must test for emptiness themselves.
std::optional<QString> storeText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// Kinds whose group, when the data names none, is that of the record already stored.
bool keepsStoredGroup(const QString& kind) {
  return kind == QLatin1String("session") || kind == QLatin1String("pending_start") ||
         kind == QLatin1String("data_operation");
}

bool touchesMedia(const QString& kind) {
  return kind == QLatin1String("resource_binding") || kind == QLatin1String("config");
}

// A config record counts only when its own id starts with "source:", which can be seen only in its
// data. With null data, as for a removal, a config is therefore not a catalog change, while the
// four kinds above count either way.
bool touchesCatalog(const QString& kind, const OrderedJson* data) {
  if (kind == QLatin1String("source_binding") || kind == QLatin1String("resource") ||
      kind == QLatin1String("locator") || kind == QLatin1String("resource_binding"))
    return true;
  if (kind != QLatin1String("config") || !data) return false;
  const auto id = storeText(*data, "id");
  return id && id->startsWith(QLatin1String("source:"));
}

QString dumpRecord(const OrderedJson& data) { return dumpJson(data); }

}  // namespace

// The tables must be in place before the first query, so this happens at construction rather than
// on first use.
SyncStore::SyncStore(sql::Database& configuration) : db_(configuration) {
  ensureSyncStoreTables(db_);
}

// These kinds hold one row per watch group: the group becomes part of the stored id through
// scopedId, so the same id can exist once in each group.
bool SyncStore::groupScoped(const QString& kind) {
  static const QSet<QString> kScoped = {
      QStringLiteral("progress"), QStringLiteral("progress_remote"),
      QStringLiteral("progress_local"), QStringLiteral("import_pending"),
      QStringLiteral("imported")};
  return kScoped.contains(kind);
}

// A wider set than groupScoped: the extra kinds hold the group only inside the data, so they still
// have a single row per id whatever the group.
bool SyncStore::carriesWatchGroup(const QString& kind) {
  static const QSet<QString> kCarrying = {
      QStringLiteral("active"),        QStringLiteral("session"),
      QStringLiteral("pending_start"), QStringLiteral("local_checkpoint"),
      QStringLiteral("candidate"),     QStringLiteral("data_operation")};
  return groupScoped(kind) || kCarrying.contains(kind);
}

// The default group keeps the bare id. For kind "progress" and id "42", group "kids" gives
// "kids:42", while group "default" gives "42".
QString SyncStore::scopedId(const QString& kind, const QString& id, const QString& watchGroup) {
  if (!groupScoped(kind) || watchGroup == QLatin1String("default")) return id;
  return watchGroup + QLatin1Char(':') + id;
}

// Accepts only a JSON object; broken text and other JSON values give nullopt. The outbox readers
// use it too, with "outbox" as the kind.
std::optional<OrderedJson> SyncStore::decoded(const QString& account, const QString& kind,
                                              const QString& id, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  std::optional<OrderedJson> data =
      tryParseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  if (data && data->is_object()) return data;
  // Such a row can only come from outside this store; it is skipped, not fatal to every reader.
  const QString key = account + QChar(0x1f) + kind + QChar(0x1f) + id;
  // Listings may meet the same bad row again and again, so each row is logged once per store
  // object. The U+001F separators keep account, kind and id from running together into the same
  // key for different rows.
  if (!reportedRows_.contains(key)) {
    reportedRows_.insert(key);
    CDL_WARN("sync") << "Sync record" << kind << id << "of" << account
                     << "is not a JSON object; read as absent";
  }
  return std::nullopt;
}

std::optional<OrderedJson> SyncStore::get(const QString& account, const QString& kind,
                                          const QString& id,
                                          const std::optional<QString>& watchGroup) {
  // Expects the plain id, without a group prefix. For scoped kinds a missing watchGroup means the
  // device's current group, so after a change of group the same call addresses another row.
  const QString stored =
      groupScoped(kind) ? scopedId(kind, id, watchGroup ? *watchGroup : this->watchGroup(account))
                        : id;
  const std::optional<QString> text = db_.queryText(
      "SELECT data FROM account_sync WHERE account=? AND kind=? AND id=?", account, kind, stored);
  if (!text) return std::nullopt;
  return decoded(account, kind, stored, *text);
}

bool SyncStore::remove(const QString& account, const QString& kind, const QString& id,
                       const std::optional<QString>& watchGroup) {
  // Resolves the id exactly as get does, so whatever get finds with the same arguments is the row
  // deleted here.
  const QString stored =
      groupScoped(kind) ? scopedId(kind, id, watchGroup ? *watchGroup : this->watchGroup(account))
                        : id;
  const int deleted = db_.execute("DELETE FROM account_sync WHERE account=? AND kind=? AND id=?",
                                  account, kind, stored);
  if (deleted == 0) return false;
  // The deleted data is not read back, so listeners get null. For a catalog kind the resource is
  // then unknown and the whole account is marked as changed.
  signalChange(account, kind, nullptr);
  return true;
}

// Returns true only if a row was inserted or its text changed. The group is taken from the data
// first, then, for kinds in keepsStoredGroup, from the stored record, and otherwise from the
// device. A watch_group_id that is not a string counts as missing and is replaced.
bool SyncStore::put(const QString& account, const QString& kind, const QString& id,
                    const OrderedJson& data) {
  if (!data.is_object()) throw std::invalid_argument("Sync record data must be a JSON object");
  OrderedJson stored;
  QString storedId = id;
  if (carriesWatchGroup(kind)) {
    QString group;
    if (const auto own = storeText(data, "watch_group_id")) {
      group = *own;
    } else if (keepsStoredGroup(kind)) {
      const std::optional<OrderedJson> existing = get(account, kind, id);
      // A stored record without a group belongs to "default", not to the device's current group;
      // otherwise updating an old session after a switch of group would move it.
      group = existing ? storeText(*existing, "watch_group_id").value_or(QStringLiteral("default"))
                       : watchGroup(account);
    } else {
      group = watchGroup(account);
    }
    // The object keeps insertion order, so the group is always written first. Wherever the caller
    // placed it, the same content then gives the same text, which the comparison in the upsert
    // relies on.
    stored = OrderedJson::object();
    stored["watch_group_id"] = toStd(group);
    for (auto it = data.begin(); it != data.end(); ++it)
      if (it.key() != "watch_group_id") stored[it.key()] = it.value();
    storedId = scopedId(kind, id, group);
  } else {
    stored = data;
  }
  // The WHERE on the update makes rewriting identical text count as zero changed rows, so no
  // counter moves and no listener runs.
  const int changed = db_.execute(
      "INSERT INTO account_sync(account,kind,id,data) VALUES(?,?,?,?) "
      "ON CONFLICT(account,kind,id) DO UPDATE SET data=excluded.data WHERE data<>excluded.data",
      account, kind, storedId, dumpRecord(stored));
  if (changed == 0) return false;
  signalChange(account, kind, &stored);
  return true;
}

// Compact output with non-ASCII characters left unescaped; invalid UTF-8 is replaced instead of
// throwing. Since stored data is compared as text, a record serialised in another form counts as
// changed even when its values are equal.
std::string SyncStore::recordText(const OrderedJson& data) {
  return data.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Takes [id, text] pairs and returns one flag per pair, in the same order, set to 1 where a row
// was inserted or changed. The pointers must not be null. A malformed pair throws after the
// earlier ones have been executed, so a caller that wants all or nothing needs a transaction
// around the call.
std::vector<char> SyncStore::putTexts(sql::Database& connection, const QString& account,
                                      const QString& kind,
                                      const std::vector<const Json*>& records) {
  // Such kinds need the group worked into the data and, for some, into the id. The ready-made
  // texts here are written as they are, so these kinds must go through put.
  if (carriesWatchGroup(kind))
    throw std::invalid_argument("Sync records of a watch group are put one by one");
  std::vector<char> changed(records.size(), 0);
  if (records.empty()) return changed;
  // The views bound below point into these buffers, which are declared before the statement and so
  // outlive it. Account and kind are bound once for all records.
  const QByteArray accountText = account.toUtf8();
  const QByteArray kindText = kind.toUtf8();
  sql::Statement upsert = connection.prepare(
      "INSERT INTO account_sync(account,kind,id,data) VALUES(?,?,?,?) "
      "ON CONFLICT(account,kind,id) DO UPDATE SET data=excluded.data WHERE data<>excluded.data");
  upsert.bindBorrowed(1, std::string_view(accountText.constData(), size_t(accountText.size())));
  upsert.bindBorrowed(2, std::string_view(kindText.constData(), size_t(kindText.size())));
  for (size_t k = 0; k < records.size(); ++k) {
    const Json& record = *records[k];
    if (!record.is_array() || record.size() != 2 || !record[0].is_string() ||
        !record[1].is_string())
      throw std::invalid_argument("A sync record to put is an [id, text] pair");
    // Only the first character is checked, to avoid parsing each text; the caller must supply the
    // text of a complete object.
    const std::string& text = record[1].get_ref<const std::string&>();
    if (text.empty() || text.front() != '{')
      throw std::invalid_argument("Sync record data must be a JSON object");
    upsert.bindBorrowed(3, record[0].get_ref<const std::string&>());
    upsert.bindBorrowed(4, text);
    // execute() resets the statement, which keeps its bindings until they are bound again.
    changed[k] = upsert.execute() > 0 ? 1 : 0;
  }
  return changed;
}

namespace {

// The kind written into the statement, not bound: a bound kind could match the partial indexes
// of one kind, so SQLite compiles such a statement again whenever the kind bound to it changes
// (once per call where kinds alternate, as in a flush). Kinds are the code's own names; any
// other text is bound as before.
std::string kindCondition(const QString& kind, const char* parameter) {
  // Only a to z and underscore are allowed, so no quote can end the SQL literal early. "session"
  // gives kind='session', whereas an empty kind or one with a digit or capital falls back to the
  // parameter.
  const bool plain = !kind.isEmpty() && std::all_of(kind.begin(), kind.end(), [](QChar c) {
    return (c >= u'a' && c <= u'z') || c == u'_';
  });
  if (!plain) return std::string("kind=") + parameter;
  return "kind='" + kind.toStdString() + "'";
}

}  // namespace

// The ids returned are the stored ones, so a scoped record of group "kids" appears as "kids:42".
// Passing that to get would add the prefix a second time. Rows of all groups are included.
std::vector<SyncRecord> SyncStore::all(const QString& account, const QString& kind) {
  std::vector<SyncRecord> records;
  const std::string condition = kindCondition(kind, "?2");
  sql::Statement rows = db_.prepare("SELECT id,data FROM account_sync WHERE account=?1 AND " +
                                    condition + " ORDER BY id");
  // A kind written into the SQL leaves ?1 as the only parameter, so a second value may be bound
  // only when the condition really ends in ?2.
  if (condition.ends_with("?2")) {
    rows.bindAll(account, kind);
  } else {
    rows.bindAll(account);
  }
  while (rows.step()) {
    const QString id = rows.textAt(0);
    if (std::optional<OrderedJson> data = decoded(account, kind, id, rows.textAt(1)))
      records.push_back({id, std::move(*data)});
  }
  return records;
}

// Lists the records whose top-level key holds exactly this text. Without a value it selects those
// where the key is missing or not text, because both sides of the comparison then fall back to the
// same text.
std::vector<SyncRecord> SyncStore::allWith(const QString& account, const QString& kind,
                                           const char* key, const std::optional<QString>& value) {
  std::vector<SyncRecord> records;
  const std::string path = std::string("$.\"") + key + '"';
  // Invalid JSON yields NULL from the outer CASE, which keeps json_type and json_extract from
  // failing the whole query on one bad row.
  sql::Statement rows = db_.prepare(
      "SELECT id,data FROM account_sync WHERE account=?1 AND " + kindCondition(kind, "?2") +
      " AND CASE WHEN json_valid(data) THEN (CASE WHEN json_type(data,?3)='text' THEN "
      "json_extract(data,?3) ELSE '' END) END IS ?4 ORDER BY id");
  // Unlike in all, the kind can be bound even when it is written into the SQL: ?3 and ?4 are still
  // present, so SQLite counts four parameters and number 2 exists, merely unused.
  rows.bindAll(account, kind, path, value.value_or(QStringLiteral("")));
  while (rows.step()) {
    const QString id = rows.textAt(0);
    if (std::optional<OrderedJson> data = decoded(account, kind, id, rows.textAt(1)))
      records.push_back({id, std::move(*data)});
  }
  return records;
}

// Read from the meta/device record on each call, so a new group takes effect at once. A missing,
// damaged or empty value means "default".
QString SyncStore::watchGroup(const QString& account) {
  const std::optional<QString> text = db_.queryText(
      "SELECT data FROM account_sync WHERE account=? AND kind='meta' AND id='device'", account);
  if (text) {
    const std::optional<OrderedJson> device =
        decoded(account, QStringLiteral("meta"), QStringLiteral("device"), *text);
    if (device)
      if (const auto group = storeText(*device, "watch_group_id"); group && !group->isEmpty())
        return *group;
  }
  return QStringLiteral("default");
}

// A missing or null group counts as "default", but a group of another type belongs to no group and
// gives false.
bool SyncStore::inWatchGroup(const QString& account, const OrderedJson& record) {
  QString group = QStringLiteral("default");
  if (record.is_object()) {
    auto it = record.find("watch_group_id");
    if (it != record.end() && !it->is_null()) {
      if (!it->is_string()) return false;
      group = fromStd(it->get<std::string>());
    }
  }
  return group == watchGroup(account);
}

// Inside a running transaction the action simply joins it, so its writes are committed or undone
// with the outer one and cannot be rolled back separately.
void SyncStore::transaction(const std::function<void()>& action) {
  if (db_.inTransaction()) {
    action();
    return;
  }
  db_.immediateTransaction(action);
}

std::vector<SyncRecord> SyncStore::bindingsFor(const QString& account, const QString& resourceUid) {
  std::vector<SyncRecord> records;
  // INDEXED BY makes SQLite refuse the statement if that index cannot serve it, instead of
  // scanning the table. The index name and the json_extract expression must therefore stay in step
  // with the schema.
  sql::Statement rows = db_.prepare(
      "SELECT id,data FROM account_sync INDEXED BY account_sync_catalog_uid WHERE account=? AND "
      "kind='resource_binding' AND json_extract(data,'$.resource_uid')=? ORDER BY id");
  rows.bindAll(account, resourceUid);
  const QString kind = QStringLiteral("resource_binding");
  while (rows.step()) {
    const QString id = rows.textAt(0);
    if (std::optional<OrderedJson> data = decoded(account, kind, id, rows.textAt(1)))
      records.push_back({id, std::move(*data)});
  }
  return records;
}

std::vector<SyncRecord> SyncStore::forResources(const QString& account, const QString& kind,
                                                const QSet<QString>& resourceUids) {
  std::vector<SyncRecord> records;
  if (resourceUids.isEmpty()) return records;
  // The uids travel as one JSON array that json_each unpacks, so the SQL stays the same for any
  // number of them and no limit on bound parameters applies.
  Json uids = Json::array();
  for (const QString& uid : resourceUids) uids.push_back(toStd(uid));
  sql::Statement rows = db_.prepare(
      "SELECT id,data FROM account_sync INDEXED BY account_sync_catalog_uid WHERE account=? AND "
      "kind=? AND json_extract(data,'$.resource_uid') IN (SELECT value FROM json_each(?)) "
      "ORDER BY id");
  rows.bindAll(account, kind, dumpJson(uids));
  while (rows.step()) {
    const QString id = rows.textAt(0);
    if (std::optional<OrderedJson> data = decoded(account, kind, id, rows.textAt(1)))
      records.push_back({id, std::move(*data)});
  }
  return records;
}

// Runs right after the statement, so inside transaction() the listener is called before the
// commit. The data pointer refers to a local of put and is valid only during the call.
void SyncStore::signalChange(const QString& account, const QString& kind, const OrderedJson* data) {
  if (touchesMedia(kind)) ++mediaCounter_;
  if (touchesCatalog(kind, data)) {
    ++catalogCounter_;
    const std::optional<QString> uid =
        data ? storeText(*data, "resource_uid") : std::optional<QString>();
    // A known resource gets its own mark; without one the change could concern any resource, so
    // the account mark moves and older revisions can no longer be answered in detail.
    if (uid)
      resourceMarks_[account][*uid] = catalogCounter_;
    else
      accountMarks_[account] = catalogCounter_;
  }
  if (listener_) listener_(account, kind, data);
}

// The counterpart of signalChange for rows written without it, as by putTexts: it moves the same
// counters and marks but does not call the listener. An empty resourceUid marks the whole account.
void SyncStore::noteWrittenResource(const QString& account, const QString& kind,
                                    const QString& resourceUid) {
  if (touchesMedia(kind)) ++mediaCounter_;
  if (!touchesCatalog(kind, nullptr)) return;
  ++catalogCounter_;
  if (!resourceUid.isEmpty())
    resourceMarks_[account][resourceUid] = catalogCounter_;
  else
    accountMarks_[account] = catalogCounter_;
}

// Gives the resources changed after a revision of the catalog counter, or nullopt when that cannot
// be narrowed down and the caller must assume everything changed. With an account mark of 7,
// revision 5 gives nullopt, while revision 7 gives the resources marked 8 or higher, possibly
// none.
std::optional<QSet<QString>> SyncStore::catalogResourcesSince(const QString& account,
                                                              qint64 revision) {
  if (revision < 0) return std::nullopt;
  if (revision < accountMarks_.value(account, -1)) return std::nullopt;
  QSet<QString> changed;
  const QHash<QString, qint64> marks = resourceMarks_.value(account);
  for (auto it = marks.cbegin(); it != marks.cend(); ++it)
    if (it.value() > revision) changed.insert(it.key());
  return changed;
}

// Builds a random version 4 UUID in lower-case hex, grouped 8-4-4-4-12.
QString SyncStore::newId() {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  QByteArray bytes(reinterpret_cast<const char*>(words.data()), 16);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant; the
  // other bits stay random. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<char>((static_cast<quint8>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<quint8>(bytes[8]) & 0x3F) | 0x80);
  const QString hex = QString::fromLatin1(bytes.toHex());
  return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
         QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// Rows read as the store's listing reads them: a body that is not a JSON object is absent.
#define CDL_SYNC_OBJECT_BODY " CASE WHEN json_valid(body) THEN json_type(body) END='object' "
// Counts only look at the first character: parsing every row would cost more than the count
// saves (about 60 ms per 100 000 records), and only a row written from outside can differ.
#define CDL_SYNC_COUNTED_BODY " substr(body,1,1)='{' "
// The macros begin and end with a space because they are joined directly to literals such as
// "AND"; without it the SQL words would run together.
#define CDL_SYNC_COUNTED_DATA " substr(data,1,1)='{' "

std::vector<SyncOutboxRow> SyncStore::pending(const QString& account) {
  return pendingOnPath(account, QString());
}

std::vector<SyncOutboxRow> SyncStore::pendingOnPath(const QString& account, const QString& prefix,
                                                    const QString& suffix) {
  std::vector<SyncOutboxRow> rows;
  // substr compares literally, so % and _ in a path are not wildcards as they would be in LIKE. A
  // suffix of "/stop" is checked against the last five characters. The id breaks ties between
  // equal creation times.
  sql::Statement select = db_.prepare(
      "SELECT account,id,path,body,created FROM account_sync_outbox WHERE account=? AND "
      "substr(path,1,length(?2))=?2 AND (?3='' OR substr(path,-length(?3))=?3) "
      "ORDER BY created,id");
  select.bindAll(account, prefix, suffix);
  const QString kind = QStringLiteral("outbox");
  while (select.step()) {
    SyncOutboxRow row;
    row.account = select.textAt(0);
    row.id = select.textAt(1);
    row.path = select.textAt(2);
    std::optional<OrderedJson> body = decoded(account, kind, row.id, select.textAt(3));
    if (!body) continue;
    row.body = std::move(*body);
    row.created = select.int64At(4);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<SyncOutboxRow> SyncStore::firstPendingWith(const QString& account, const char* key,
                                                         const QString& value) {
  const std::string path = std::string("$.\"") + key + '"';
  // The second ? is parameter 2, reused as ?2, and the third is the value. The type check matters
  // because json_extract returns an array as text, so the value "[1]" would otherwise match a
  // stored array.
  sql::Statement select = db_.prepare(
      "SELECT id,path,body,created FROM account_sync_outbox WHERE account=? "
      "AND" CDL_SYNC_OBJECT_BODY
      "AND json_extract(body,?)=? AND json_type(body,?2)='text' "
      "ORDER BY created,id LIMIT 1");
  select.bindAll(account, path, value);
  if (!select.step()) return std::nullopt;
  SyncOutboxRow row;
  row.account = account;
  row.id = select.textAt(0);
  row.path = select.textAt(1);
  std::optional<OrderedJson> body =
      decoded(account, QStringLiteral("outbox"), row.id, select.textAt(2));
  if (!body) return std::nullopt;
  row.body = std::move(*body);
  row.created = select.int64At(3);
  return row;
}

bool SyncStore::hasPending(const QString& account) {
  return db_
      .queryInt("SELECT 1 FROM account_sync_outbox WHERE account=? AND" CDL_SYNC_COUNTED_BODY
                "LIMIT 1",
                account)
      .has_value();
}

bool SyncStore::hasPendingWith(const QString& account, const char* key, const QString& value) {
  const std::string path = std::string("$.\"") + key + '"';
  return db_
      .queryInt("SELECT 1 FROM account_sync_outbox WHERE account=? AND" CDL_SYNC_OBJECT_BODY
                "AND json_extract(body,?)=? AND json_type(body,?2)='text' LIMIT 1",
                account, path, value)
      .has_value();
}

// A body without a text group counts as "default", which includes bodies that enqueue stored
// without adding a group.
bool SyncStore::hasPendingInGroup(const QString& account, const QString& path,
                                  const QString& watchGroup) {
  return db_
      .queryInt(
          "SELECT 1 FROM account_sync_outbox WHERE account=? AND path=? AND" CDL_SYNC_OBJECT_BODY
          "AND CASE WHEN json_type(body,'$.watch_group_id')='text' THEN "
          "json_extract(body,'$.watch_group_id') ELSE 'default' END=? LIMIT 1",
          account, path, watchGroup)
      .has_value();
}

int SyncStore::pendingCount(const QString& account) {
  return int(
      db_.queryInt(
             "SELECT COUNT(*) FROM account_sync_outbox WHERE account=? AND" CDL_SYNC_COUNTED_BODY,
             account)
          .value_or(0));
}

// With a parent the key is looked up one level down: parent "data" and key "id" give
// $."data"."id". The quotes make a dot inside a name part of the name. Equal texts collapse in the
// set.
QSet<QString> SyncStore::pendingTexts(const QString& account, const char* key, const char* parent) {
  QSet<QString> texts;
  const std::string path =
      parent ? std::string("$.\"") + parent + "\".\"" + key + '"' : std::string("$.\"") + key + '"';
  sql::Statement select = db_.prepare(
      "SELECT json_extract(body,?2) FROM account_sync_outbox WHERE account=?1 "
      "AND" CDL_SYNC_OBJECT_BODY "AND json_type(body,?2)='text'");
  select.bindAll(account, path);
  while (select.step()) texts.insert(select.textAt(0));
  return texts;
}

int SyncStore::count(const QString& account, const QString& kind) {
  return countIn(db_, account, kind);
}

// Takes the connection as an argument so that the count can also run on one other than the store's
// own.
int SyncStore::countIn(sql::Database& connection, const QString& account, const QString& kind) {
  const std::string condition = kindCondition(kind, "?2");
  const std::string sql = "SELECT COUNT(*) FROM account_sync WHERE account=?1 AND " + condition +
                          " AND" CDL_SYNC_COUNTED_DATA;
  return int((condition.ends_with("?2") ? connection.queryInt(sql, account, kind)
                                        : connection.queryInt(sql, account))
                 .value_or(0));
}

bool SyncStore::hasAny(const QString& account, const QString& kind) {
  const std::string condition = kindCondition(kind, "?2");
  const std::string sql = "SELECT 1 FROM account_sync WHERE account=?1 AND " + condition +
                          " AND" CDL_SYNC_COUNTED_DATA "LIMIT 1";
  return (condition.ends_with("?2") ? db_.queryInt(sql, account, kind) : db_.queryInt(sql, account))
      .has_value();
}

#undef CDL_SYNC_OBJECT_BODY
#undef CDL_SYNC_COUNTED_BODY
#undef CDL_SYNC_COUNTED_DATA

// The body's mutation_id becomes the row id, which ack later needs. A given created time sets the
// row's place in the queue; otherwise the current time is used.
void SyncStore::enqueue(const QString& account, const QString& path, const OrderedJson& body,
                        std::optional<qint64> created) {
  const std::optional<QString> id = storeText(body, "mutation_id");
  if (!id || id->isEmpty()) throw std::invalid_argument("An outbox body needs a mutation_id");
  OrderedJson stored = body;
  // Playback bodies are fixed to a group when queued, so a later switch of the device does not
  // redirect them. The body's own group wins, then that of its stored session, then the device's
  // current one.
  if (path.startsWith(QLatin1String("/playback/"))) {
    std::optional<QString> group = storeText(body, "watch_group_id");
    if (!group) {
      const QString session = storeText(body, "session_id").value_or(QString());
      if (const std::optional<OrderedJson> record =
              get(account, QStringLiteral("session"), session))
        group = storeText(*record, "watch_group_id");
    }
    stored = OrderedJson::object();
    stored["watch_group_id"] = toStd(group.value_or(watchGroup(account)));
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.key() != "watch_group_id") stored[it.key()] = it.value();
  }
  db_.execute("INSERT INTO account_sync_outbox(account,id,path,body,created) VALUES(?,?,?,?,?)",
              account, *id, path, dumpRecord(stored),
              static_cast<long long>(created.value_or(nowMicros())));
}

// False means no such row was left, for instance on a second ack of the same id. Outbox changes do
// not reach the listener.
bool SyncStore::ack(const QString& account, const QString& id) {
  return db_.execute("DELETE FROM account_sync_outbox WHERE account=? AND id=?", account, id) > 0;
}

// Microseconds since the Unix epoch from the wall clock, so a clock set back can place newer
// outbox rows before older ones.
qint64 SyncStore::nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace cdl
