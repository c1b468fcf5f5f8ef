/*
 * Turns a typed address and token into a checked MCP service record, and refreshes records saved
 * earlier. The address is reduced to a root URL, two fixed paths under it are tried in turn with a
 * real handshake and tool listing, and the first that answers supplies the probe result. Saving
 * writes that result to the shared registry; a recheck runs the same probe with the stored token
 * and writes back either outcome. MCP failures come up as codes and leave as one displayable
 * sentence, while unexpected exceptions pass through unchanged. The registry is loaded on demand
 * before it is first read.
 */
#include "capabilities/assistant/external/external_service_setup.h"

#include <QPointer>
#include <QRegularExpression>
#include <exception>

#include "capabilities/assistant/external/external_texts.h"
#include "capabilities/assistant/external/mcp_client.h"

namespace cdl::assistant {

namespace {

// normalize() carries on after calling this as a plain statement, so it must not return.
[[noreturn]] void refuseAddress() {
  throw ExternalServiceException(externalText(ExternalText::RootAddress) +
                                 QString::fromLatin1(ExternalServiceSetup::kExampleAddress));
}

// A value that is no object, a missing member and a member that is not a string all give an empty
// string.
QString probeTextMember(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string()
             ? shownRemoteText(QString::fromStdString(it->get<std::string>()))
             : QString();
}

// Empty text counts as present here, so callers can tell a missing member from one sent as "".
bool probeHasText(const OrderedJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The definition as stored: only the members of the expected kinds, in a fixed order.
std::optional<OrderedJson> storedDefinition(const OrderedJson& tool) {
  // Without a text name a tool could not be called, so it yields nothing and probe() leaves it
  // out.
  if (!tool.is_object() || !probeHasText(tool, "name")) return std::nullopt;
  OrderedJson def = OrderedJson::object();
  def["name"] = tool["name"];
  // The name stays as sent: calls name the tool by it. What is shown is cleaned.
  if (probeHasText(tool, "title")) def["title"] = shownRemoteText(tool["title"].get<std::string>());
  if (probeHasText(tool, "description"))
    def["description"] = shownRemoteText(tool["description"].get<std::string>());
  // A schema of another kind, such as a string or null, is dropped, but the tool itself stays.
  if (const auto it = tool.find("inputSchema"); it != tool.end() && it->is_object())
    def["inputSchema"] = *it;
  if (const auto it = tool.find("annotations"); it != tool.end() && it->is_object())
    def["annotations"] = *it;
  return def;
}

// One candidate endpoint: what it answered, or the MCP failure.
struct CandidateOutcome {
  // Unset means that both the handshake and the tool listing succeeded.
  std::optional<McpException> failure;
  OrderedJson serverInfo = OrderedJson::object();
  std::vector<OrderedJson> tools;
};

// The arguments are taken by value because they must live in the coroutine frame across the waits.
QCoro::Task<CandidateOutcome> tryCandidate(QUrl endpoint, QString token,
                                           std::unique_ptr<net::HttpClient> http,
                                           std::chrono::milliseconds timeout) {
  auto client = std::make_unique<McpClient>(endpoint, token, std::move(http), timeout);
  CandidateOutcome outcome;
  // Held back rather than thrown at once, so that close() below also runs when something other
  // than an MCP failure happens.
  std::exception_ptr unexpected;
  QCoro::Task<OrderedJson> initialising = client->initialize();
  try {
    outcome.serverInfo = co_await std::move(initialising);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const McpException& e) {
    outcome.failure = e;
  } catch (...) {
    unexpected = std::current_exception();
  }
  // Tools are asked for only after a successful handshake; otherwise the first failure is the one
  // reported.
  if (!outcome.failure && !unexpected) {
    QCoro::Task<std::vector<OrderedJson>> listing = client->listTools();
    try {
      outcome.tools = co_await std::move(listing);
    } catch (const McpException& e) {
      outcome.failure = e;
    } catch (...) {
      unexpected = std::current_exception();
    }
  }
  client->close();
  if (unexpected) std::rethrow_exception(unexpected);
  co_return outcome;
}

// Turns a failure code that ends the probe into its sentence. Codes without a sentence of their
// own are shown in brackets: "http_500" gives "The service returned an error (http_500)".
[[noreturn]] void raiseProbeFailure(const McpException& failure) {
  const QString& code = failure.code();
  if (code == QLatin1String("timeout"))
    throw ExternalServiceException(externalText(ExternalText::TimedOut));
  if (code == QLatin1String("unreachable"))
    throw ExternalServiceException(externalText(ExternalText::Unreachable));
  if (code == QLatin1String("tls_failed"))
    throw ExternalServiceException(externalText(ExternalText::TlsFailed));
  if (code == QLatin1String("response_too_large"))
    throw ExternalServiceException(externalText(ExternalText::TooLarge));
  // The server answered with an error of its own, so its message is shown, or the code when that
  // message is empty.
  if (code.startsWith(QLatin1String("rpc_")))
    throw ExternalServiceException(externalText(ExternalText::Rejected) +
                                   (failure.message().isEmpty() ? code : failure.message()));
  throw ExternalServiceException(externalText(ExternalText::ServiceErrorOpen) + code +
                                 externalText(ExternalText::ServiceErrorClose));
}

// Keeps its own copy of the record so that it can return it after the save. The registry comes as
// a raw pointer, which the caller must keep valid until the task ends.
QCoro::Task<ExternalService> savedExternalService(ExternalServiceRegistry* registry,
                                                  ExternalService service,
                                                  std::optional<QString> token) {
  QCoro::Task<void> saving = registry->save(service, std::move(token));
  co_await std::move(saving);
  co_return service;
}

}  // namespace

ExternalServiceSetup::ExternalServiceSetup(std::shared_ptr<ExternalServiceRegistry> registry,
                                           HttpClientMaker makeHttp,
                                           std::chrono::milliseconds probeTimeout)
    : registry_(std::move(registry)), makeHttp_(std::move(makeHttp)), probeTimeout_(probeTimeout) {}

QUrl ExternalServiceSetup::normalize(const QString& address) {
  QString text = address.trimmed();
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  // The longer ending is tested first. With "/mcp" first, "/api/mcp" would leave "/api" and be
  // refused. The numbers cut are the lengths of the endings.
  if (text.endsWith(QLatin1String("/api/mcp")))
    text.chop(8);
  else if (text.endsWith(QLatin1String("/mcp")))
    text.chop(4);
  // Strict parsing reports a malformed address as invalid instead of repairing it into something
  // the user did not type.
  QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme();
  // The search for "@" in the authority also covers user info that is present but empty, which
  // userInfo() alone would not show. A bare "?" counts as a query and is refused too.
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || url.hasQuery() ||
      url.hasFragment() || !(url.path().isEmpty() || url.path() == QLatin1String("/")))
    refuseAddress();
  if (scheme == QLatin1String("http") && !isLanHost(url.host()))
    throw ExternalServiceException(externalText(ExternalText::HttpsRequired));
  url.setPath(QString());
  return url;
}

// Judges the text of the host alone, without a name lookup, so a bare name such as "nas" does not
// count as local.
bool ExternalServiceSetup::isLanHost(const QString& hostText) {
  const QString host = hostText.toLower();
  if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".local")) ||
      host.endsWith(QLatin1String(".lan")))
    return true;
  static const QRegularExpression dotted(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$"));
  if (const QRegularExpressionMatch match = dotted.match(host); match.hasMatch()) {
    int groups[4];
    for (int i = 0; i < 4; ++i) {
      bool ok = false;
      const int value = match.captured(i + 1).toInt(&ok);
      // A group above 255 makes no IPv4 address, so no LAN address either.
      if (!ok || value > 255) return false;
      groups[i] = value;
    }
    return groups[0] == 10 || groups[0] == 127 ||
           (groups[0] == 172 && groups[1] >= 16 && groups[1] <= 31) ||
           (groups[0] == 192 && groups[1] == 168);
  }
  // The colon marks an IPv6 literal. Without this test a name such as "fdhost.example" would pass
  // for an address starting with "fd".
  if (host.contains(QLatin1Char(':')))
    return host == QLatin1String("::1") || host.startsWith(QLatin1String("fd")) ||
           host.startsWith(QLatin1String("fc"));
  return false;
}

// Being a coroutine, it delivers even a refused address or an empty token when the task is
// awaited, not at the call.
QCoro::Task<ExternalServiceProbe> ExternalServiceSetup::probe(QString address, QString token) {
  const QUrl root = normalize(address);
  const QString trimmed = token.trimmed();
  if (trimmed.isEmpty()) throw ExternalServiceException(externalText(ExternalText::TokenMissing));
  // Remembers that a path refused the token, so that a 404 on the other path does not hide the
  // more useful message.
  bool refused = false;
  const QStringList candidates = {QStringLiteral("/mcp"), QStringLiteral("/api/mcp")};
  for (const QString& path : candidates) {
    QUrl endpoint = root;
    endpoint.setPath(path);
    std::unique_ptr<net::HttpClient> http = makeHttp_ ? makeHttp_() : nullptr;
    QCoro::Task<CandidateOutcome> trying =
        tryCandidate(endpoint, trimmed, std::move(http), probeTimeout_);
    CandidateOutcome outcome = co_await std::move(trying);
    if (outcome.failure) {
      const QString code = outcome.failure->code();
      if (code == QLatin1String("unauthorized")) {
        refused = true;
        continue;
      }
      // These answers mean that no MCP endpoint is at this path, so the next one is tried. Other
      // codes, such as a time-out, end the probe at once.
      if (code == QLatin1String("http_404") || code == QLatin1String("http_405") ||
          code == QLatin1String("invalid_response"))
        continue;
      raiseProbeFailure(*outcome.failure);
    }
    ExternalServiceProbe found;
    found.baseUrl = root.toString();
    found.endpoint = endpoint.toString();
    found.serverName = probeTextMember(outcome.serverInfo, "name");
    // The name stands in only for a title that is missing or not text; a title sent as "" stays
    // empty.
    found.serverTitle = probeHasText(outcome.serverInfo, "title")
                            ? probeTextMember(outcome.serverInfo, "title")
                            : found.serverName;
    found.version = probeTextMember(outcome.serverInfo, "version");
    // Skipped tools enter neither list, so the shown names and the definitions keep matching
    // positions.
    for (const OrderedJson& tool : outcome.tools) {
      std::optional<OrderedJson> def = storedDefinition(tool);
      if (!def) continue;
      const QString name = QString::fromStdString((*def)["name"].get<std::string>());
      found.tools.append(shownRemoteText(name));
      found.toolDefs.push_back(std::move(*def));
    }
    co_return found;
  }
  // Reached only when both paths were passed over.
  throw ExternalServiceException(
      externalText(refused ? ExternalText::InvalidToken : ExternalText::NoEndpoint));
}

QCoro::Task<ExternalService> ExternalServiceSetup::save(ExternalServiceProbe probe, QString token,
                                                        QString name) {
  ExternalServiceRegistry* registry = registry_.get();
  if (!registry->loaded()) registry->load();
  // The root URL identifies a service: a match means an update under the old id, otherwise a new
  // id is made.
  const std::optional<ExternalService> existing = registry->byBaseUrl(probe.baseUrl);
  // The first non-empty choice wins: the typed name, the name already saved, the server's title,
  // then the host.
  QString display = name.trimmed();
  if (display.isEmpty() && existing) display = existing->name;
  if (display.isEmpty()) display = probe.serverTitle;
  if (display.isEmpty()) display = QUrl(probe.baseUrl).host();
  ExternalService service;
  service.id = existing ? existing->id : ExternalServiceRegistry::newId();
  service.name = display;
  service.baseUrl = probe.baseUrl;
  service.endpoint = probe.endpoint;
  service.serverName = probe.serverName;
  service.serverTitle = probe.serverTitle;
  service.version = probe.version;
  service.tools = probe.tools;
  service.toolDefs = probe.toolDefs;
  service.available = true;
  service.checkedAt = QDateTime::currentDateTimeUtc();
  QCoro::Task<ExternalService> saving = savedExternalService(registry, std::move(service), token);
  ExternalService saved = co_await std::move(saving);
  co_return saved;
}

QCoro::Task<ExternalService> ExternalServiceSetup::recheck(ExternalService service,
                                                           std::function<bool()> wanted) {
  // This copy keeps the registry alive across the waits below.
  std::shared_ptr<ExternalServiceRegistry> registry = registry_;
  const std::function<bool()> stillWanted = wanted;
  if (!registry->loaded()) registry->load();
  QCoro::Task<std::optional<QString>> reading = registry->token(service.id);
  const std::optional<QString> stored = co_await std::move(reading);
  // A missing token becomes an empty one, which probe() refuses without a request, so it is
  // handled like any other failed check.
  const QString token = stored.value_or(QString());
  QCoro::Task<ExternalServiceProbe> probing = probe(service.baseUrl, token);
  std::optional<ExternalServiceProbe> found;
  // The failure is copied out of the handler because C++ does not allow co_await inside a catch
  // block, and marking the service as down has to wait for a save.
  std::optional<ExternalServiceException> failure;
  try {
    found = co_await std::move(probing);
  } catch (const ExternalServiceException& e) {
    failure = e;
  }
  // The owner went while the service was probed: its registry's database may be gone too.
  if (stillWanted && !stillWanted()) {
    if (failure) throw *failure;
    ExternalService unchanged = service;
    co_return unchanged;
  }
  // A service removed while it was checked stays removed.
  if (!registry->get(service.id)) {
    if (failure) throw *failure;
    ExternalService gone = service;
    co_return gone;
  }
  // The unavailable state is saved before the failure is thrown, so whoever catches it already
  // finds it in the registry.
  if (failure) {
    ExternalService down = service.copyWith(false, QDateTime::currentDateTimeUtc());
    QCoro::Task<ExternalService> marking =
        savedExternalService(registry.get(), std::move(down), std::nullopt);
    co_await std::move(marking);
    throw *failure;
  }
  // With no failure set, the probe result is present and can be read without a further check.
  ExternalServiceDetails details{found->endpoint, found->serverName, found->serverTitle,
                                 found->version,  found->tools,      found->toolDefs};
  ExternalService up = service.copyWith(true, QDateTime::currentDateTimeUtc(), std::move(details));
  // No token is passed, as the check did not change it.
  QCoro::Task<ExternalService> saving =
      savedExternalService(registry.get(), std::move(up), std::nullopt);
  ExternalService saved = co_await std::move(saving);
  co_return saved;
}

}  // namespace cdl::assistant
