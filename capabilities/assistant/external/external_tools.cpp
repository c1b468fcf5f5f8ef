/*
 * Turns the tool definitions stored for external services into tools of the assistant's registry
 * and carries their calls to MCP clients. Each registry change runs sync, which withdraws the old
 * aliases and registers anew, so aliases_ and rejections_ describe the last rebuild. A call goes
 * from the tool's handler through callThrough and call to clientFor, which reuses a service's
 * client while its endpoint stays the same; the answer then passes fit, which bounds its JSON
 * size. The object may die during a wait, so the coroutines test a QPointer before they use
 * members again.
 */
#include "capabilities/assistant/external/external_tools.h"

#include <QPointer>
#include <QRegularExpression>
#include <cmath>
#include <exception>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "capabilities/assistant/external/mcp_client.h"
#include "core/assistant/json_size.h"
#include "core/async/detach.h"
#include "core/util/logging.h"

namespace cdl::assistant {

namespace {

// UTF-16 units of a string's compact JSON form, escapes counted as nlohmann writes them.
qsizetype jsonStringUnits(const std::string& text) {
  // Starts with the two quotes. Continuation bytes add nothing, a lead byte from 0xF0 adds 2 for
  // its surrogate pair, and a control character without a short escape adds 6. The letter a, a
  // line feed and an accented e give 2 + 1 + 2 + 1 = 6.
  qsizetype units = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        units += 2;
        break;
      default:
        if (c < 0x20)
          units += 6;
        else if ((c & 0xC0) != 0x80)
          units += c >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

qsizetype fitDigitsOf(unsigned long long value) {
  qsizetype digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

qsizetype jsonNumberUnits(const OrderedJson& value) {
  if (value.is_number_unsigned()) return fitDigitsOf(value.get<unsigned long long>());
  if (value.is_number_integer()) {
    const long long number = value.get<long long>();
    if (number >= 0) return fitDigitsOf(static_cast<unsigned long long>(number));
    // Unsigned subtraction yields the magnitude even of the lowest long long, whose plain negation
    // would overflow. For -42 the result is 1 + 2 = 3.
    return 1 + fitDigitsOf(0ULL - static_cast<unsigned long long>(number));
  }
  const double number = value.get<double>();
  if (!std::isfinite(number)) return 4;  // null
  // This is the routine nlohmann's own dump uses for doubles, so the length matches the encoded
  // text. It lives in the library's internal namespace and may move with a library update.
  char buffer[64];
  const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
  return end - buffer;
}

// The lists of a value in depth-first order (a list before its elements, members in order), with
// the current JSON size of each element, so halving one needs no encoding.
class FitListSizes {
 public:
  struct List {
    // Points into the measured value, which must outlive this object and stay unchanged.
    const OrderedJson* node;
    int parent;           // the nearest enclosing list, -1 for none
    std::size_t element;  // which element of the parent holds this list
    // One entry per original element, commas not included; entries from length onward are no
    // longer part of the result.
    std::vector<qsizetype> sizes;
    std::size_t length;
  };

  explicit FitListSizes(const OrderedJson& root) { total_ = measure(root, -1, 0); }

  qsizetype total() const { return total_; }
  void add(qsizetype units) { total_ += units; }
  std::vector<List>& lists() { return lists_; }
  int indexOf(const OrderedJson* node) const {
    const auto it = index_.find(node);
    return it == index_.end() ? -1 : it->second;
  }
  // A list is gone when a cut in any enclosing list dropped the element that holds it. With a
  // parent cut to length 3, a list in element 4 is dead and one in element 2 still counts,
  // provided the parent itself is alive.
  bool alive(int list) const {
    for (int at = list; lists_[at].parent >= 0; at = lists_[at].parent)
      if (lists_[at].element >= lists_[lists_[at].parent].length) return false;
    return true;
  }
  // Keeps the first ceil(n/2) elements and takes what went off every enclosing size.
  void halve(int list) {
    List& entry = lists_[list];
    // At least one element stays in a non-empty list, so each dropped element takes exactly one
    // comma with it. Five elements of 3 units keep 3 and remove 2 * (3 + 1) = 8. A list of one
    // element stays as it is.
    const std::size_t keep = (entry.length + 1) / 2;
    qsizetype removed = 0;
    for (std::size_t i = keep; i < entry.length; ++i) removed += entry.sizes[i] + 1;  // and comma
    entry.length = keep;
    // Every enclosing list counts this one inside an element's size. Without the update, a later
    // cut of an outer list would subtract the same units twice.
    for (int child = list, parent = entry.parent; parent >= 0;
         child = parent, parent = lists_[parent].parent)
      lists_[parent].sizes[lists_[child].element] -= removed;
    total_ -= removed;
  }

 private:
  // Returns the compact size of a node and records the lists met on the way. Objects pass parent
  // and element on unchanged, so a list inside an object still belongs to the list element around
  // that object.
  qsizetype measure(const OrderedJson& node, int parent, std::size_t element) {
    switch (node.type()) {
      case OrderedJson::value_t::array: {
        // The list is entered before its elements are visited, so indices follow the walking order
        // that fit uses to settle ties.
        const int list = int(lists_.size());
        lists_.push_back(List{&node, parent, element, {}, node.size()});
        index_.emplace(&node, list);
        // Collected outside the entry, because the recursion can grow lists_ and move its entries.
        std::vector<qsizetype> sizes;
        sizes.reserve(node.size());
        // Two brackets and one comma between neighbours: three elements start from 2 + 2 = 4.
        qsizetype units = 2 + (node.empty() ? 0 : qsizetype(node.size()) - 1);
        for (std::size_t i = 0; i < node.size(); ++i) {
          const qsizetype size = measure(node[i], list, i);
          sizes.push_back(size);
          units += size;
        }
        lists_[list].sizes = std::move(sizes);
        return units;
      }
      case OrderedJson::value_t::object: {
        qsizetype units = 2 + (node.empty() ? 0 : qsizetype(node.size()) - 1);
        // The extra unit for each member is the colon after its key.
        for (auto it = node.begin(); it != node.end(); ++it)
          units += jsonStringUnits(it.key()) + 1 + measure(it.value(), parent, element);
        return units;
      }
      case OrderedJson::value_t::string:
        return jsonStringUnits(node.get_ref<const std::string&>());
      case OrderedJson::value_t::boolean:
        return node.get<bool>() ? 4 : 5;
      case OrderedJson::value_t::null:
      case OrderedJson::value_t::discarded:
        return 4;
      case OrderedJson::value_t::number_integer:
      case OrderedJson::value_t::number_unsigned:
      case OrderedJson::value_t::number_float:
        return jsonNumberUnits(node);
      case OrderedJson::value_t::binary:
        return jsonSize(node);
    }
    return jsonSize(node);
  }

  std::vector<List> lists_;
  // Keyed by address, so only nodes of the measured value itself are found, not equal copies.
  std::unordered_map<const OrderedJson*, int> index_;
  qsizetype total_ = 0;
};

// Walks the original rather than a copy, because indexOf matches addresses. Lists inside a dropped
// element are not reached, so their lengths do not matter.
OrderedJson fitTrimmedCopy(const OrderedJson& node, const FitListSizes& sizes,
                           const std::vector<FitListSizes::List>& lists) {
  if (node.is_array()) {
    const int list = sizes.indexOf(&node);
    const std::size_t keep = list >= 0 ? lists[list].length : node.size();
    OrderedJson copy = OrderedJson::array();
    for (std::size_t i = 0; i < keep; ++i) copy.push_back(fitTrimmedCopy(node[i], sizes, lists));
    return copy;
  }
  if (node.is_object()) {
    OrderedJson copy = OrderedJson::object();
    for (auto it = node.begin(); it != node.end(); ++it)
      copy[it.key()] = fitTrimmedCopy(it.value(), sizes, lists);
    return copy;
  }
  return node;
}

// The first `units` UTF-16 units of UTF-8 text, never splitting a character.
std::string fitUtf16Prefix(const std::string& text, qsizetype units) {
  qsizetype counted = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const qsizetype needed = lead >= 0xF0 ? 2 : 1;
    // A character that needs two units is left out when only one remains: a letter followed by an
    // emoji gives just the letter for a limit of 2, and both for 3.
    if (counted + needed > units || at + length > text.size()) break;
    counted += needed;
    at += length;
  }
  return text.substr(0, at);
}

OrderedJson fitFallbackText(const OrderedJson& data) {
  OrderedJson text = OrderedJson::object();
  // The text is JSON cut at an arbitrary place, so it is handed on as a plain string and not as a
  // value to parse.
  text["text"] = fitUtf16Prefix(compactJson(data), ExternalTools::kFallbackChars);
  text["_truncated"] = true;
  return text;
}

QString cutDescription(const QString& text, int units) {
  if (text.size() <= units) return text;
  QString cut = text.left(units);
  // The cut may fall inside a surrogate pair; the lone first half goes too, which leaves one unit
  // less than the limit.
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  return cut;
}

// Runs detached from its caller, so it takes its arguments by value and shares ownership of the
// setup for as long as the check lasts.
QCoro::Task<void> recheckQuietly(std::shared_ptr<ExternalServiceSetup> setup,
                                 ExternalService service, std::weak_ptr<bool> alive) {
  // Copied for the log line, since the service itself is moved into the check.
  const QString id = service.id;
  // Turns false after dispose clears the flag, and also when the tools object is gone and the weak
  // pointer no longer locks.
  std::function<bool()> wanted = [alive] {
    const std::shared_ptr<bool> flag = alive.lock();
    return flag && *flag;
  };
  QCoro::Task<ExternalService> checking = setup->recheck(std::move(service), std::move(wanted));
  try {
    co_await std::move(checking);
  } catch (const ExternalServiceException&) {
    // Recorded as unavailable by the check itself.
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The check of external service" << id << "failed:" << e.what();
  }
}

}  // namespace

ExternalTools::ExternalTools(std::function<bool()> accepting, ToolRegistry& registry,
                             std::shared_ptr<ExternalServiceSetup> setup, ClientMaker makeClient)
    : accepting_(std::move(accepting)),
      registry_(registry),
      setup_(std::move(setup)),
      makeClient_(std::move(makeClient)) {
  if (!makeClient_)
    makeClient_ = [](QUrl endpoint, QString token) {
      return std::make_shared<McpClient>(std::move(endpoint), std::move(token));
    };
}

ExternalTools::~ExternalTools() { dispose(); }

void ExternalTools::start() {
  ExternalServiceRegistry& services = setup_->registry();
  if (!services.loaded()) services.load();
  // Needs the loaded registry. The rebuild runs before the subscription is made, and the check on
  // subscription_ keeps a second start from connecting twice.
  sync();
  if (!subscription_)
    subscription_ =
        connect(&services, &ExternalServiceRegistry::changes, this, &ExternalTools::sync);
  // The loop uses its own list, because a check started in it may change the registry.
  const std::vector<ExternalService> registered = services.services();
  for (const ExternalService& service : registered)
    detach(recheckQuietly(setup_, service, alive_), QStringLiteral("external service check"));
}

void ExternalTools::dispose() {
  *alive_ = false;
  // After the first run there is neither a subscription nor a client left, so the destructor can
  // repeat an explicit dispose.
  if (subscription_) disconnect(subscription_);
  subscription_ = {};
  for (auto it = clients_.begin(); it != clients_.end(); ++it) it->second->close();
  clients_.clear();
}

void ExternalTools::closeClient(const QString& serviceId) {
  const auto it = clients_.find(serviceId);
  if (it == clients_.end()) return;
  // A call in progress holds its own reference to the client, so erasing the entry does not
  // destroy it under that call.
  it->second->close();
  clients_.erase(it);
}

void ExternalTools::sync() {
  // The old aliases must leave the registry first; registerTool would otherwise take them for name
  // conflicts.
  for (auto it = aliases_.cbegin(); it != aliases_.cend(); ++it) registry_.remove(it.key());
  aliases_.clear();
  rejections_.clear();
  const ExternalServiceRegistry& services = setup_->registry();
  // Iterates over copied keys, because closeClient erases from clients_.
  const QStringList cached = clients_.keys();
  for (const QString& id : cached) {
    const std::optional<ExternalService> service = services.get(id);
    // A client is bound to the endpoint it was made for, so it goes when the service is removed or
    // moved.
    if (!service || service->endpoint != clients_.value(id).first) closeClient(id);
  }
  const std::vector<ExternalService> registered = services.services();
  for (const ExternalService& service : registered) {
    for (const OrderedJson& definition : service.toolDefs) {
      const auto name = definition.find("name");
      // Without a text name there is nothing to call or to record a reason under, so the
      // definition is skipped; capabilities does the same.
      if (name == definition.end() || !name->is_string()) continue;
      const QString remote = QString::fromStdString(name->get<std::string>());
      if (const std::optional<QString> reason = registerTool(service, remote, definition))
        rejections_[service.id][remote] = *reason;
    }
  }
}

// For "ext-lq3k9z0x" and "Web Search", the id loses its dash and keeps its last six characters,
// "3k9z0x", and the name becomes "web_search", giving "mcp_3k9z0x_web_search". Capitals in the id
// are removed, not lowered. Different names can share an alias, and the way back to the remote
// name is only through aliases_.
QString ExternalTools::alias(const QString& serviceId, const QString& remoteName) {
  static const QRegularExpression outsideIdPart(QStringLiteral("[^a-z0-9]"));
  static const QRegularExpression outsideSlug(QStringLiteral("[^a-z0-9]+"));
  static const QRegularExpression underscores(QStringLiteral("_+"));
  QString idPart = serviceId;
  idPart.remove(outsideIdPart);
  if (idPart.size() > 6) idPart = idPart.right(6);
  QString slug = remoteName.toLower();
  slug.replace(outsideSlug, QStringLiteral("_"));
  QString name = QStringLiteral("mcp_") + idPart + QLatin1Char('_') + slug;
  // Joins the runs that arise where the id part is empty or the slug begins with an underscore.
  name.replace(underscores, QStringLiteral("_"));
  return name.left(64);
}

// Returns the reason for leaving the tool out, or nothing once it is registered.
std::optional<QString> ExternalTools::registerTool(const ExternalService& service,
                                                   const QString& remoteName,
                                                   const OrderedJson& definition) {
  OrderedJson schema = OrderedJson{{"type", "object"}};
  if (const auto it = definition.find("inputSchema"); it != definition.end() && it->is_object())
    schema = *it;
  // A missing or null type counts as "object". Any other value is refused below, a list of types
  // included.
  if (!schema.contains("type") || schema["type"].is_null()) schema["type"] = "object";
  if (schema["type"] != "object") return QStringLiteral("input is not an object");
  if (std::optional<QString> reason = JsonSchemaLite::unsupported(schema)) return reason;
  const QString name = alias(service.id, remoteName);
  // The registry is asked too, since it can hold tools that do not come from here.
  if (aliases_.contains(name) || registry_.find(name)) return QStringLiteral("name conflict");
  bool readOnly = false;
  if (const auto annotations = definition.find("annotations");
      annotations != definition.end() && annotations->is_object()) {
    const auto hint = annotations->find("readOnlyHint");
    // Only the JSON value true counts; a text "true" leaves the tool behind a confirmation.
    readOnly = hint != annotations->end() && hint->is_boolean() && hint->get<bool>();
  }
  // The description is preferred, then the title, then the bare remote name.
  QString summary = remoteName;
  if (const auto it = definition.find("description"); it != definition.end() && it->is_string())
    summary = QString::fromStdString(it->get<std::string>());
  else if (const auto title = definition.find("title");
           title != definition.end() && title->is_string())
    summary = QString::fromStdString(title->get<std::string>());
  // The remote text is cleaned before it is cut, so the limit applies to what is shown.
  const QString description =
      cutDescription(shownRemoteText(QStringLiteral("[External capability: ") +
                                     service.displayName() + QStringLiteral("] ") + summary),
                     kMaxDescriptionChars);
  ToolOptions options;
  options.schema = schema;
  options.readOnly = readOnly;
  options.confirmation = !readOnly;
  options.timeout = kToolTimeout;
  // The tool asks the registry each time, so a service that goes down turns its tools unavailable.
  // The weak pointer keeps the tool from prolonging the registry's life.
  const std::weak_ptr<ExternalServiceRegistry> services = setup_->sharedRegistry();
  const QString serviceId = service.id;
  options.available = [services, serviceId] {
    const std::shared_ptr<ExternalServiceRegistry> registry = services.lock();
    if (!registry) return false;
    const std::optional<ExternalService> current = registry->get(serviceId);
    return current && current->available;
  };
  // The handler can outlive this object, because dispose leaves the tools in the registry.
  const QPointer<ExternalTools> self(this);
  ToolHandler handler = [self, serviceId, remoteName](OrderedJson arguments,
                                                      ToolExecution execution) {
    return callThrough(self, serviceId, remoteName, std::move(arguments), std::move(execution));
  };
  // invalid_argument derives from logic_error, so its handler has to come first.
  try {
    registry_.add(RegisteredTool(name, description, {}, std::move(handler), std::move(options)));
  } catch (const std::invalid_argument&) {
    return QStringLiteral("unsupported definition");
  } catch (const std::logic_error& e) {
    // Recognised by the message text alone; if the registry words it differently, the exception
    // leaves sync instead of becoming a reason.
    if (QLatin1String(e.what()) == QLatin1String("Tool limit exceeded"))
      return QStringLiteral("tool limit reached");
    throw;
  }
  // Recorded only after the registry accepted the tool, so sync never withdraws an alias it does
  // not own.
  aliases_.insert(name, {serviceId, remoteName});
  return std::nullopt;
}

std::optional<QString> ExternalTools::describe(const QString& alias) const {
  const auto it = aliases_.constFind(alias);
  if (it == aliases_.cend()) return std::nullopt;
  const std::optional<ExternalService> service = setup_->registry().get(it->first);
  if (!service) return std::nullopt;
  return shownRemoteText(service->displayName() + QStringLiteral(" · ") + it->second);
}

OrderedJson ExternalTools::capabilities() const {
  OrderedJson list = OrderedJson::array();
  const std::vector<ExternalService> registered = setup_->registry().services();
  for (const ExternalService& service : registered) {
    const QHash<QString, QString> rejected = rejections_.value(service.id);
    OrderedJson tools = OrderedJson::array();
    for (const OrderedJson& definition : service.toolDefs) {
      const auto name = definition.find("name");
      if (name == definition.end() || !name->is_string()) continue;
      const QString remote = QString::fromStdString(name->get<std::string>());
      // Aliases are computed again from the definitions, which keeps the service's own tool order.
      if (!rejected.contains(remote)) tools.push_back(alias(service.id, remote).toStdString());
    }
    OrderedJson entry = OrderedJson::object();
    entry["service_id"] = service.id.toStdString();
    entry["name"] = service.displayName().toStdString();
    entry["service"] =
        (service.serverTitle.isEmpty() ? service.serverName : service.serverTitle).toStdString();
    entry["available"] = service.available;
    entry["tools"] = std::move(tools);
    list.push_back(std::move(entry));
  }
  return list;
}

QCoro::Task<OrderedJson> ExternalTools::callThrough(QPointer<ExternalTools> tools,
                                                    QString serviceId, QString remoteName,
                                                    OrderedJson arguments,
                                                    ToolExecution execution) {
  // The function is static so that this test can run without a live object.
  if (!tools) throw ToolFailure(QStringLiteral("external_service_removed"));
  QCoro::Task<OrderedJson> calling = tools->call(std::move(serviceId), std::move(remoteName),
                                                 std::move(arguments), std::move(execution));
  OrderedJson result = co_await std::move(calling);
  co_return result;
}

QCoro::Task<std::shared_ptr<McpClient>> ExternalTools::clientFor(ExternalService service) {
  QPointer self(this);
  // A cached client counts only for the same endpoint; one made for another is closed below.
  if (const auto it = clients_.constFind(service.id);
      it != clients_.cend() && it->first == service.endpoint) {
    std::shared_ptr<McpClient> cached = it->second;
    co_return cached;
  }
  closeClient(service.id);
  // Keeps the registry alive while the token is read, even if this object goes away.
  std::shared_ptr<ExternalServiceRegistry> registry = setup_->sharedRegistry();
  QCoro::Task<std::optional<QString>> reading = registry->token(service.id);
  const std::optional<QString> token = co_await std::move(reading);
  if (!self) throw ToolFailure(QStringLiteral("cancelled"));
  if (!token || token->isEmpty()) throw ToolFailure(QStringLiteral("external_token_missing"));
  // Another call may have made one meanwhile.
  if (const auto it = clients_.constFind(service.id);
      it != clients_.cend() && it->first == service.endpoint) {
    std::shared_ptr<McpClient> cached = it->second;
    co_return cached;
  }
  std::shared_ptr<McpClient> client = makeClient_(QUrl(service.endpoint), *token);
  // The endpoint is stored beside the client for the comparison in sync and in the next call.
  clients_.insert(service.id, {service.endpoint, client});
  co_return client;
}

QCoro::Task<OrderedJson> ExternalTools::call(QString serviceId, QString remoteName,
                                             OrderedJson arguments, ToolExecution execution) {
  QPointer self(this);
  // Checked before any request, so a stopped call does not reach the service.
  if (!execution.active() || !accepting_()) throw ToolFailure(QStringLiteral("cancelled"));
  std::optional<ExternalService> service = setup_->registry().get(serviceId);
  if (!service) throw ToolFailure(QStringLiteral("external_service_removed"));
  QCoro::Task<std::shared_ptr<McpClient>> making = clientFor(*service);
  std::shared_ptr<McpClient> client = co_await std::move(making);
  if (!self) throw ToolFailure(QStringLiteral("cancelled"));
  QCoro::Task<OrderedJson> calling = client->callTool(remoteName, std::move(arguments));
  OrderedJson result;
  std::optional<QString> failed;
  try {
    result = co_await std::move(calling);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const McpException& e) {
    failed = e.code();
  }
  // The client's code gets a common beginning: "http_502" becomes "external_http_502".
  if (failed) throw ToolFailure(QStringLiteral("external_") + *failed);
  // An answer of another kind is treated as an empty object and ends as an empty text.
  if (!result.is_object()) result = OrderedJson::object();
  OrderedJson structured = result.value("structuredContent", OrderedJson());
  QStringList texts;
  if (const auto content = result.find("content"); content != result.end() && content->is_array())
    for (const OrderedJson& part : *content) {
      if (!part.is_object() || part.value("type", OrderedJson()) != "text") continue;
      const auto text = part.find("text");
      if (text != part.end() && text->is_string())
        texts.append(QString::fromStdString(text->get<std::string>()));
    }
  if (const auto isError = result.find("isError");
      isError != result.end() && isError->is_boolean() && isError->get<bool>()) {
    // The service's own code is passed on when it looks like an identifier: "quota_exceeded" is
    // used, while "Quota Exceeded" becomes "external_tool_error".
    static const QRegularExpression wellFormed(QStringLiteral("^[a-z][a-z0-9_]{0,63}$"));
    QString code = QStringLiteral("external_tool_error");
    if (structured.is_object()) {
      const auto error = structured.find("error");
      if (error != structured.end() && error->is_object()) {
        const auto own = error->find("code");
        if (own != error->end() && own->is_string()) {
          const QString candidate = QString::fromStdString(own->get<std::string>());
          if (wellFormed.match(candidate).hasMatch()) code = candidate;
        }
      }
    }
    throw ToolFailure(code);
  }
  // Structured content wins, and the text parts are then ignored.
  OrderedJson data = structured.is_object()
                         ? structured
                         : OrderedJson{{"text", texts.join(QLatin1Char('\n')).toStdString()}};
  OrderedJson fitted = fit(data);
  // Set after fitting, so it replaces a value sent by the service and is not cut with the rest.
  // The entry can take the result slightly beyond the limit.
  fitted["service_id"] = serviceId.toStdString();
  co_return fitted;
}

OrderedJson ExternalTools::fit(const OrderedJson& data) {
  FitListSizes sizes(data);
  if (sizes.total() <= kMaxResultChars) return data;
  std::vector<FitListSizes::List>& lists = sizes.lists();
  // Longest first, the earliest in walking order among equals.
  std::priority_queue<std::pair<std::size_t, int>> longest;
  // The negated index makes the largest pair with equal lengths the one with the lowest index.
  for (int i = 0; i < int(lists.size()); ++i) longest.emplace(lists[i].length, -i);
  bool flagged = false;
  for (int round = 0; round < kMaxShrinks && sizes.total() > kMaxResultChars; ++round) {
    // Discards entries whose list fell away with a cut of an outer list; halving them would
    // subtract units already gone.
    while (!longest.empty()) {
      const auto [length, negated] = longest.top();
      const int list = -negated;
      if (lists[list].length == length && sizes.alive(list)) break;
      longest.pop();
    }
    // Only empty lists are left, so nothing more can be gained.
    if (longest.empty() || longest.top().first == 0) break;
    const int list = -longest.top().second;
    longest.pop();
    sizes.halve(list);
    longest.emplace(lists[list].length, -list);
    // Only an object can carry the marker. Its size is counted once, at the first cut: 12 units
    // for the quoted key, 1 for the colon and 4 for true make 17, plus a comma if there are other
    // members. An existing member only changes its value.
    if (!flagged && data.is_object()) {
      flagged = true;
      const auto existing = data.find("_truncated");
      if (existing == data.end())
        sizes.add(17 + (data.empty() ? 0 : 1));  // ,"_truncated":true
      else
        sizes.add(4 - jsonSize(*existing));
    }
  }
  if (sizes.total() <= kMaxResultChars) {
    OrderedJson copy = fitTrimmedCopy(data, sizes, lists);
    if (copy.is_object() && flagged) copy["_truncated"] = true;
    // The finished copy is measured for real, so the text form also catches a tally that strays
    // from the encoder.
    if (jsonSize(copy) <= kMaxResultChars) return copy;
  }
  return fitFallbackText(data);
}

}  // namespace cdl::assistant
