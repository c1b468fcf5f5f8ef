#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "capabilities/assistant/external/external_service_registry.h"

namespace cdl::assistant {

// The installation's identifier, setting "app"/"install_id": 16 lower-case hex digits when made
// here; any stored text of 16 to 64 characters of a-z, 0-9 and "-" is kept.
class InstallId {
 public:
  explicit InstallId(sql::Database& db) : db_(db) {}
  // Read or made on first use, then kept.
  QString value();

 private:
  sql::Database& db_;
  std::optional<QString> value_;
};

// The built-in services, seeded once per installation.
class ExternalPresets {
 public:
  static constexpr const char* kTavilyId = "preset-tavily";

  // The web-search service's address: the build's setting (empty: no such service), or the one a
  // test set.
  static QString webSearchAddress();
  // Tests only: the address in place of the build's; nullopt restores it.
  static void setWebSearchAddress(std::optional<QString> address);

  // The web-search preset, built anew (its name in the current language).
  static ExternalService tavily();
  // The presets that have an address.
  static std::vector<ExternalService> all();
  // Seeds each preset not seeded before (flag "external_presets"/<id>) unless its id or address
  // is registered; the preset's token is the install id. Gives the ids it added.
  static QCoro::Task<QStringList> ensure(ExternalServiceRegistry& registry, InstallId& installId);
};

}  // namespace cdl::assistant
