/*
 * Puts the built-in web search service into an ExternalServiceRegistry once per configuration
 * database, with the installation's identifier as its token. ExternalPresets::ensure loads the
 * registry if needed, passes over presets already flagged, saves the others unless their id or
 * address is taken, and then writes the flag. The address comes from a process-wide override or
 * else from the build macro, and an empty one leaves no preset to seed. InstallId reads its value
 * from the same database, or makes and stores one, when it is first asked for.
 */
#include "capabilities/assistant/external/external_presets.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "capabilities/assistant/external/external_texts.h"
#include "data/configuration/configuration_database.h"

#ifndef CDL_WEB_SEARCH_MCP_URL
#define CDL_WEB_SEARCH_MCP_URL ""
#endif

namespace cdl::assistant {

namespace {

// Shared by the whole process, so a value set here holds for later callers until it is reset to
// nullopt.
std::optional<QString>& webSearchOverride() {
  static std::optional<QString> address;
  return address;
}

// Only `query` is required. With additionalProperties false, a schema validator refuses arguments
// other than the three listed.
OrderedJson webSearchDefinition() {
  OrderedJson query = {{"type", "string"}, {"minLength", 1}, {"maxLength", 300}};
  OrderedJson count = {{"type", "integer"},
                       {"description", "Number of results."},
                       {"default", 8},
                       {"minimum", 1},
                       {"maximum", 10}};
  OrderedJson range = {{"type", "string"},
                       {"description", "Only results published within this period."},
                       {"enum", OrderedJson::array({"day", "week", "month", "year"})}};
  OrderedJson properties = OrderedJson::object();
  properties["query"] = std::move(query);
  properties["count"] = std::move(count);
  properties["time_range"] = std::move(range);
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = OrderedJson::array({"query"});
  schema["additionalProperties"] = false;
  OrderedJson annotations = OrderedJson::object();
  annotations["title"] = "Web search";
  annotations["readOnlyHint"] = true;
  annotations["destructiveHint"] = false;
  annotations["idempotentHint"] = true;
  annotations["openWorldHint"] = true;
  OrderedJson definition = OrderedJson::object();
  definition["name"] = "web_search";
  definition["title"] = "Web search";
  definition["description"] =
      "Searches the web and returns up to `count` results (title, url, snippet, date). Use "
      "`time_range` for recent events. Write the query in the language most likely to find good "
      "sources. Fails with quota_exceeded when today's free searches are used up.";
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = std::move(annotations);
  return definition;
}

QCoro::Task<void> savePreset(ExternalServiceRegistry& registry, ExternalService preset,
                             QString token) {
  QCoro::Task<void> saving = registry.save(std::move(preset), std::move(token));
  co_await std::move(saving);
}

}  // namespace

QString InstallId::value() {
  if (value_) return *value_;
  // Upper case is refused, so a stored "0123456789ABCDEF" is replaced although its length fits.
  static const QRegularExpression accepted(QStringLiteral("^[a-z0-9-]{16,64}$"));
  const Json stored =
      ConfigurationDatabase::readSetting(db_, QStringLiteral("app"), QStringLiteral("install_id"));
  if (stored.is_string()) {
    const QString text = QString::fromStdString(stored.get<std::string>());
    if (accepted.match(text).hasMatch()) {
      value_ = text;
      return text;
    }
  }
  quint32 words[2];
  QRandomGenerator::system()->fillRange(words);
  QString made;
  // Each word is padded to eight digits: 0x1a gives "0000001a". Unpadded, the id could fall below
  // the 16 characters that `accepted` asks for and be replaced at the next start.
  for (quint32 word : words) made += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
  ConfigurationDatabase::writeSetting(db_, QStringLiteral("app"), QStringLiteral("install_id"),
                                      made.toStdString());
  // Set only after the write has returned, so an exception from the write leaves nothing cached.
  value_ = made;
  return made;
}

QString ExternalPresets::webSearchAddress() {
  // Tests whether an override is present, not what it holds: an empty one still wins over the
  // build's address.
  if (const std::optional<QString>& address = webSearchOverride()) return *address;
  return QStringLiteral(CDL_WEB_SEARCH_MCP_URL);
}

void ExternalPresets::setWebSearchAddress(std::optional<QString> address) {
  webSearchOverride() = std::move(address);
}

ExternalService ExternalPresets::tavily() {
  ExternalService preset;
  preset.id = QString::fromLatin1(kTavilyId);
  preset.name = externalText(ExternalText::WebSearch);
  preset.baseUrl = webSearchAddress();
  preset.endpoint = preset.baseUrl + QStringLiteral("/mcp");
  preset.serverName = QStringLiteral("mcp-tavily");
  preset.serverTitle = QStringLiteral("Web search");
  preset.tools = {QStringLiteral("web_search")};
  preset.toolDefs = {webSearchDefinition()};
  // Offered without a prior check, so checkedAt stays unset.
  preset.available = true;
  return preset;
}

std::vector<ExternalService> ExternalPresets::all() {
  std::vector<ExternalService> presets;
  // A build without the maker's service offers no web search.
  if (!webSearchAddress().isEmpty()) presets.push_back(tavily());
  return presets;
}

QCoro::Task<QStringList> ExternalPresets::ensure(ExternalServiceRegistry& registry,
                                                 InstallId& installId) {
  // Becomes null if the registry is destroyed during the wait below. installId is a plain
  // reference and must outlive the task.
  QPointer<ExternalServiceRegistry> self(&registry);
  if (!registry.loaded()) registry.load();
  QStringList added;
  std::vector<ExternalService> presets = all();
  for (ExternalService& preset : presets) {
    // Copied because the preset is moved into the save, while the id is still needed for the flag
    // and the result.
    const QString id = preset.id;
    const Json seeded = ConfigurationDatabase::readSetting(registry.database(),
                                                           QStringLiteral("external_presets"), id);
    if (seeded.is_boolean() && seeded.get<bool>()) continue;
    if (!registry.get(id) && !registry.byBaseUrl(preset.baseUrl)) {
      const QString token = installId.value();
      QCoro::Task<void> saving = savePreset(registry, std::move(preset), token);
      co_await std::move(saving);
      // With the registry gone, its database can no longer be reached through it, so the task ends
      // before the flag is written.
      if (!self) co_return added;
      added.append(id);
    }
    // Also written when the id or address was already registered, so deleting that service later
    // does not bring the preset in.
    ConfigurationDatabase::writeSetting(registry.database(), QStringLiteral("external_presets"), id,
                                        true);
  }
  co_return added;
}

}  // namespace cdl::assistant
