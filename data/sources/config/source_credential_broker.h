#pragma once

#include "data/sources/config/source_config.h"
#include "data/sources/config/system_source_secure_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace cdl {

class SourceConfigurationService;

enum class SourceAuthorization {
  notRequired,
  missing,
  configured,
  expiring,
  expired,
  rejected,
  verified
};

struct SourceCredentialStatus {
  SourceAuthorization authorization = SourceAuthorization::notRequired;
  std::optional<QDateTime> expiresAt;

  QString label() const;
};

// Keeps the secrets of source instances in the secure store under fresh random references; the
// configuration row holds only the reference.
class SourceCredentialBroker {
 public:
  using ConfigurationLookup = std::function<SourceConfigurationService*()>;

  SourceCredentialBroker(SystemSourceSecureStore store, ConfigurationLookup configuration);

  // Stores the secret under a new reference owned by the instance and gives the reference.
  QCoro::Task<QString> stage(QString instanceId, QString secret);
  // The secret to connect with, or nullopt.
  QCoro::Task<std::optional<QString>> readForHost(SourceConfig config);
  // Deletes the reference's entry when the instance owns it; foreign references are left alone.
  QCoro::Task<void> discard(std::optional<QString> reference, QString instanceId);
  // Moves secrets that earlier versions kept in plain text in instance rows into the store. A
  // failure of the store leaves that row as it was.
  QCoro::Task<void> moveLegacySecrets(QList<SourceConfig> configs);

  SourceCredentialStatus status(const SourceConfig& config, bool rejected = false,
                                bool verified = false,
                                const QDateTime& now = QDateTime::currentDateTime()) const;

  static QString newReference(const QString& instanceId);
  static bool owns(const QString& instanceId, const QString& reference);

 private:
  SystemSourceSecureStore store_;
  ConfigurationLookup configuration_;
};

}  // namespace cdl
