/*
 * Keeps external services as database rows, with an in-memory list that the lookups read and with
 * tokens in a secure store keyed by service id. Saving and removing change the database first,
 * then the store, and then reload the list and emit the change signal. Reading a token also moves
 * one still held in a row to the store and clears the column. These coroutines check after each
 * wait that the registry still exists before they touch its members. Server names, versions and
 * tool names are cleaned as rows are loaded, while tool definitions are kept as parsed.
 */
#include "capabilities/assistant/external/external_service_registry.h"

#include <QPointer>
#include <chrono>

#include "capabilities/assistant/external/external_texts.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/secure_erase.h"

namespace cdl::assistant {

namespace {

// Must equal ExternalPresets::kTavilyId, or displayName stops translating the preset's default
// names.
constexpr const char* kPresetTavilyId = "preset-tavily";

// Wall-clock time: if the clock is set back, a row added later gets a smaller `created` and an
// earlier place in the list.
qint64 externalNowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Tries the form externalTimeText writes, then ISO without milliseconds. Null, empty or unreadable
// text such as "yesterday" counts as never checked.
std::optional<QDateTime> parseCheckedAt(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
  if (!time.isValid()) time = QDateTime::fromString(*text, Qt::ISODate);
  if (!time.isValid()) return std::nullopt;
  return time.toUTC();
}

// Text that is no JSON array gives an empty list, so a damaged column does not stop the other rows
// from loading. From ["a", 1, null] only "a" remains.
QStringList toolNamesFrom(const QString& text) {
  QStringList names;
  const std::optional<Json> parsed = tryParseJson(text.toUtf8());
  if (!parsed || !parsed->is_array()) return names;
  for (const Json& element : *parsed)
    if (element.is_string())
      names.append(shownRemoteText(QString::fromStdString(element.get<std::string>())));
  return names;
}

std::vector<OrderedJson> toolDefsFrom(const QString& text) {
  std::vector<OrderedJson> defs;
  const QByteArray utf8 = text.toUtf8();
  // Parsed as OrderedJson so that the keys of each definition keep their stored order.
  const std::optional<OrderedJson> parsed =
      tryParseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  if (!parsed || !parsed->is_array()) return defs;
  for (const OrderedJson& element : *parsed)
    if (element.is_object()) defs.push_back(element);
  return defs;
}

QString toolNamesText(const QStringList& names) {
  Json array = Json::array();
  for (const QString& name : names) array.push_back(name.toStdString());
  return dumpJson(array);
}

QString toolDefsText(const std::vector<OrderedJson>& defs) {
  OrderedJson array = OrderedJson::array();
  for (const OrderedJson& def : defs) array.push_back(def);
  return dumpJson(array);
}

// Identifies the database the shared registry was made for. The two raw pointers are only
// compared; they neither own the database nor keep it open.
struct KeptRegistry {
  sql::Database* db = nullptr;
  sqlite3* handle = nullptr;
  std::shared_ptr<ExternalServiceRegistry> registry;
};

KeptRegistry& keptRegistry() {
  static KeptRegistry kept;
  return kept;
}

}  // namespace

QString externalTimeText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

OrderedJson ExternalService::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["id"] = id.toStdString();
  json["name"] = name.toStdString();
  json["base_url"] = baseUrl.toStdString();
  json["endpoint"] = endpoint.toStdString();
  json["server_name"] = serverName.toStdString();
  json["server_title"] = serverTitle.toStdString();
  json["version"] = version.toStdString();
  OrderedJson names = OrderedJson::array();
  for (const QString& tool : tools) names.push_back(tool.toStdString());
  json["tools"] = std::move(names);
  OrderedJson defs = OrderedJson::array();
  for (const OrderedJson& def : toolDefs) defs.push_back(def);
  json["tool_defs"] = std::move(defs);
  json["available"] = available;
  // Written as null when there was no check, so the key is present either way.
  json["checked_at"] =
      checkedAt ? OrderedJson(externalTimeText(*checkedAt).toStdString()) : OrderedJson(nullptr);
  return json;
}

QString shownRemoteText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    // Must come before the control test, which would drop most of these characters and join the
    // words around them: "a\tb" becomes "a b", not "ab". A CR LF pair gives two spaces.
    if (c == u'\t' || c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
        c == 0x2028 || c == 0x2029) {
      shown.append(QLatin1Char(' '));
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // Directional marks, embeddings, overrides and isolates. All lie below 0x10000, so testing
    // single UTF-16 units is enough, and surrogate pairs pass through unchanged.
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    if (!control && !bidi) shown.append(ch);
  }
  return shown;
}

std::string shownRemoteText(const std::string& utf8) {
  return shownRemoteText(QString::fromStdString(utf8)).toStdString();
}

QString ExternalService::displayName() const {
  if (id == QLatin1String(kPresetTavilyId)) {
    // The name was stored in the language in use at seeding, so it is compared with the default of
    // each language. A stored "联网搜索" is shown as "Web search" in English.
    for (TextLanguage language :
         {TextLanguage::English, TextLanguage::SimplifiedChinese, TextLanguage::TraditionalChinese})
      if (name == externalText(ExternalText::WebSearch, language))
        return externalText(ExternalText::WebSearch);
  }
  return name;
}

// Without details the earlier endpoint, server data and tools stay. A null `checked` clears the
// time, and id, name and baseUrl are carried over unchanged.
ExternalService ExternalService::copyWith(bool nowAvailable, std::optional<QDateTime> checked,
                                          std::optional<ExternalServiceDetails> details) const {
  ExternalService copy = *this;
  copy.available = nowAvailable;
  copy.checkedAt = std::move(checked);
  if (details) {
    copy.endpoint = details->endpoint;
    copy.serverName = details->serverName;
    copy.serverTitle = details->serverTitle;
    copy.version = details->version;
    copy.tools = details->tools;
    copy.toolDefs = details->toolDefs;
  }
  return copy;
}

std::shared_ptr<ExternalServiceRegistry> ExternalServiceRegistry::forDb(sql::Database& db) {
  KeptRegistry& kept = keptRegistry();
  // Tested here as well, so that the system store is not asked for when the kept registry fits.
  if (kept.registry && kept.db == &db && kept.handle == db.handle()) return kept.registry;
  return forDb(db, SystemSourceSecureStore::instance());
}

std::shared_ptr<ExternalServiceRegistry> ExternalServiceRegistry::forDb(
    sql::Database& db, SystemSourceSecureStore store) {
  KeptRegistry& kept = keptRegistry();
  // A database that closed and another opened at the same address is a new one: the handle
  // tells them apart.
  if (kept.registry && kept.db == &db && kept.handle == db.handle()) return kept.registry;
  // Only this share of the previous registry is dropped; callers still holding it keep it alive.
  kept.registry = std::make_shared<ExternalServiceRegistry>(db, std::move(store));
  kept.db = &db;
  kept.handle = db.handle();
  return kept.registry;
}

ExternalServiceRegistry::ExternalServiceRegistry(sql::Database& db, SystemSourceSecureStore store)
    : db_(db), store_(std::move(store)) {
  ConfigurationDatabase::initialize(db_);
}

QString ExternalServiceRegistry::newId() {
  return QStringLiteral("ext-") + QString::number(externalNowMicros(), 36);
}

void ExternalServiceRegistry::load() {
  std::vector<ExternalService> services;
  sql::Statement rows = db_.prepare(
      "SELECT id, name, base_url, endpoint, server_name, server_title, version, tools_json, "
      "tool_defs_json, available, checked_at FROM external_services ORDER BY created, id");
  while (rows.step()) {
    ExternalService service;
    service.id = rows.textAt(0);
    service.name = rows.textAt(1);
    service.baseUrl = rows.textAt(2);
    service.endpoint = rows.textAt(3);
    service.serverName = shownRemoteText(rows.textAt(4));
    service.serverTitle = shownRemoteText(rows.textAt(5));
    service.version = shownRemoteText(rows.textAt(6));
    service.tools = toolNamesFrom(rows.textAt(7));
    service.toolDefs = toolDefsFrom(rows.textAt(8));
    // Null or any number other than 1 reads as unavailable.
    service.available = rows.optInt64At(9).value_or(0) == 1;
    service.checkedAt = parseCheckedAt(rows.optTextAt(10));
    services.push_back(std::move(service));
  }
  // The list is replaced only after the last row was read, so an exception on the way leaves the
  // previous one in place.
  services_ = std::move(services);
  loaded_ = true;
}

// Returns a copy, which stays valid when load replaces the list.
std::optional<ExternalService> ExternalServiceRegistry::get(const QString& id) const {
  for (const ExternalService& service : services_)
    if (service.id == id) return service;
  return std::nullopt;
}

std::optional<ExternalService> ExternalServiceRegistry::byBaseUrl(const QString& baseUrl) const {
  for (const ExternalService& service : services_)
    if (service.baseUrl == baseUrl) return service;
  return std::nullopt;
}

QCoro::Task<void> ExternalServiceRegistry::save(ExternalService service,
                                                std::optional<QString> token) {
  QPointer self(this);
  if (!loaded_) load();
  const std::optional<QString> checked =
      service.checkedAt ? std::optional<QString>(externalTimeText(*service.checkedAt))
                        : std::nullopt;
  // The conflict branch leaves out `created`, which keeps the row's place, and the statement never
  // names `token`, so an old token in the row survives until token() moves it.
  db_.execute(
      "INSERT INTO external_services (id, name, base_url, endpoint, server_name, server_title, "
      "version, tools_json, tool_defs_json, available, checked_at, created) VALUES (?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, base_url = "
      "excluded.base_url, endpoint = excluded.endpoint, server_name = excluded.server_name, "
      "server_title = excluded.server_title, version = excluded.version, tools_json = "
      "excluded.tools_json, tool_defs_json = excluded.tool_defs_json, available = "
      "excluded.available, checked_at = excluded.checked_at",
      service.id, service.name, service.baseUrl, service.endpoint, service.serverName,
      service.serverTitle, service.version, toolNamesText(service.tools),
      toolDefsText(service.toolDefs), service.available ? 1 : 0, checked, externalNowMicros());
  // No token leaves the stored one alone, while one of spaces only is trimmed and stored as an
  // empty string.
  if (token) {
    const QString key = service.id;
    const QString value = token->trimmed();
    QCoro::Task<void> writing = store_.write(key, value);
    co_await std::move(writing);
    // Row and token are already written at this point; only the reload and the signal are dropped.
    if (!self) co_return;
  }
  load();
  emit changes();
}

QCoro::Task<void> ExternalServiceRegistry::remove(QString id) {
  QPointer self(this);
  const QString key = id;
  // Asked before the delete, since afterwards the row can no longer tell. The result goes to
  // writeErasingPlainValues as the lambda's return value.
  const bool heldToken =
      db_.queryInt("SELECT count(*) FROM external_services WHERE id = ? AND token IS NOT NULL", key)
          .value_or(0) > 0;
  sql::Database* db = &db_;
  // g++ 12: see docs/ARCHITECTURE.md
  auto erase = [db, key, heldToken] {
    db->execute("DELETE FROM external_services WHERE id = ?", key);
    return heldToken;
  };
  sql::writeErasingPlainValues(*db, erase, "assistant");
  QCoro::Task<void> removing = store_.remove(key);
  co_await std::move(removing);
  if (!self) co_return;
  load();
  emit changes();
}

QCoro::Task<std::optional<QString>> ExternalServiceRegistry::token(QString id) {
  QPointer self(this);
  // Read before the wait, so that without a legacy value nothing touches the database after it.
  const std::optional<QString> legacy =
      db_.queryText("SELECT token FROM external_services WHERE id = ?", id);
  QCoro::Task<std::optional<QString>> reading = store_.read(id);
  std::optional<QString> stored = co_await std::move(reading);
  // The caller still gets the token that was read, but `this` must not be used any more.
  if (!self) co_return stored;
  if (stored) {
    // A move cut short after the store took the token but before the row let go of it.
    if (legacy) scrubLegacyToken(id);
    co_return stored;
  }
  if (!legacy) co_return stored;
  const QString value = *legacy;
  // The store takes the token before the row lets go of it. An interruption in between leaves it
  // in both places, and the next call clears the row through the branch above.
  QCoro::Task<void> writing = store_.write(id, value);
  co_await std::move(writing);
  // If the registry is gone the column stays filled, and the token is still returned.
  if (self) scrubLegacyToken(id);
  std::optional<QString> moved = value;
  co_return moved;
}

void ExternalServiceRegistry::scrubLegacyToken(const QString& id) {
  // The cleared value must not stay readable in free pages or the write-ahead log.
  sql::writeErasingPlainValues(
      db_,
      [&] {
        db_.execute("UPDATE external_services SET token = NULL WHERE id = ?", id);
        // Both callers have found a token in the row, so there is a plain value to erase.
        return true;
      },
      "assistant");
}

}  // namespace cdl::assistant
