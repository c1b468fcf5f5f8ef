#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capabilities/assistant/external/external_service_registry.h"
#include "data/net/http_client.h"

namespace cdl::assistant {

// A setup failure: one sentence in the current language, shown as it is.
class ExternalServiceException : public std::runtime_error {
 public:
  explicit ExternalServiceException(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// What a successful probe found at an address.
struct ExternalServiceProbe {
  QString baseUrl;  // scheme, host and port
  QString endpoint;
  QString serverName;
  QString serverTitle;
  QString version;
  QStringList tools;
  // {name, title?, description?, inputSchema?, annotations?} of the tools with a text name.
  std::vector<OrderedJson> toolDefs;
};

// Turns an address and token typed by the user into a verified service, and re-checks saved
// ones. Root addresses only; plain HTTP only to hosts of the local network.
class ExternalServiceSetup {
 public:
  using HttpClientMaker = std::function<std::unique_ptr<net::HttpClient>()>;
  static constexpr std::chrono::milliseconds kProbeTimeout{10'000};
  // The example in the root-address message.
  static constexpr const char* kExampleAddress = "https://mcp.example.com";

  ExternalServiceSetup(std::shared_ptr<ExternalServiceRegistry> registry,
                       HttpClientMaker makeHttp = {},
                       std::chrono::milliseconds probeTimeout = kProbeTimeout);

  // The root URL (no path) of an address, a trailing "/mcp" or "/api/mcp" cut off; throws
  // ExternalServiceException.
  static QUrl normalize(const QString& address);
  static bool isLanHost(const QString& host);

  // Tries "/mcp", then "/api/mcp" with a real initialize and tool listing. Throws
  // ExternalServiceException; other failures pass.
  QCoro::Task<ExternalServiceProbe> probe(QString address, QString token);
  // Registers the probe (a known root keeps its id and, without a name, its name).
  QCoro::Task<ExternalService> save(ExternalServiceProbe probe, QString token, QString name);
  // Probes the service again with its stored token and saves the outcome; a failed check leaves
  // it registered and unavailable, and throws.
  // `wanted`, asked after each wait, ends the check without saving once it says no (its owner
  // went).
  QCoro::Task<ExternalService> recheck(ExternalService service, std::function<bool()> wanted = {});

  ExternalServiceRegistry& registry() { return *registry_; }
  const std::shared_ptr<ExternalServiceRegistry>& sharedRegistry() const { return registry_; }

 private:
  std::shared_ptr<ExternalServiceRegistry> registry_;
  HttpClientMaker makeHttp_;
  std::chrono::milliseconds probeTimeout_;
};

}  // namespace cdl::assistant
