/*
 * Stages, reads, moves and discards the secrets of source instances, and works out the credential
 * state shown for a source. A secret is written to the secure store first and its reference is
 * handed back for the caller to save in the configuration row; reading follows the row to the
 * reference, checks that the instance owns it, then asks the store. The configuration service is
 * looked up at the moment of use and may be null. Coroutines work on their own copy of the store,
 * so nothing after a suspension touches the broker.
 */
#include "data/sources/config/source_credential_broker.h"

#include "core/util/logging.h"
#include "data/configuration/configuration_texts.h"
#include "data/net/openssl_library.h"
#include "data/sources/config/source_configuration_service.h"

#include <QRegularExpression>
#include <QUrl>

namespace cdl {

namespace {

const QString kPrefix = QStringLiteral("secure-source:");

// Percent-encodes the colon among others, so "a:b" becomes "a%3Ab" and the ':' after the id in a
// reference can't be mistaken for part of the id.
QString encodeComponent(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

QCoro::Task<void> discardWith(SystemSourceSecureStore store, std::optional<QString> reference,
                              QString instanceId) {
  if (!reference || !SourceCredentialBroker::owns(instanceId, *reference)) co_return;
  co_await store.remove(*reference);
}

}  // namespace

QString SourceCredentialStatus::label() const {
  switch (authorization) {
    case SourceAuthorization::notRequired:
      return configurationText(ConfigurationText::CredentialsNotRequired);
    case SourceAuthorization::missing:
      return configurationText(ConfigurationText::CredentialsMissing);
    case SourceAuthorization::configured:
      return configurationText(ConfigurationText::CredentialsConfigured);
    case SourceAuthorization::expiring:
      return configurationText(ConfigurationText::CredentialsExpiring);
    case SourceAuthorization::expired:
      return configurationText(ConfigurationText::CredentialsExpired);
    case SourceAuthorization::rejected:
      return configurationText(ConfigurationText::CredentialsRejected);
    case SourceAuthorization::verified:
      return configurationText(ConfigurationText::CredentialsVerified);
  }
  return {};
}

SourceCredentialBroker::SourceCredentialBroker(SystemSourceSecureStore store,
                                               ConfigurationLookup configuration)
    : store_(std::move(store)), configuration_(std::move(configuration)) {}

// The 24 random bytes become 48 lower-case hex digits, the form owns() looks for. Each call gives
// a new reference, so a replacement secret can sit beside the old one until the row has been
// saved.
QString SourceCredentialBroker::newReference(const QString& instanceId) {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  QByteArray raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return kPrefix + encodeComponent(instanceId) + QLatin1Char(':') +
         QString::fromLatin1(raw.toHex());
}

// Judges the text alone: true doesn't mean that the store still holds an entry.
bool SourceCredentialBroker::owns(const QString& instanceId, const QString& reference) {
  // The closing colon keeps instance "nas" from matching a reference made for "nas2".
  const QString head = kPrefix + encodeComponent(instanceId) + QLatin1Char(':');
  if (!reference.startsWith(head)) return false;
  static const QRegularExpression random(QStringLiteral("^[0-9a-f]{48}$"));
  return random.match(reference.mid(head.size())).hasMatch();
}

QCoro::Task<QString> SourceCredentialBroker::stage(QString instanceId, QString secret) {
  const QString reference = newReference(instanceId);
  SystemSourceSecureStore store = store_;
  co_await store.write(reference, secret);
  co_return reference;
}

QCoro::Task<std::optional<QString>> SourceCredentialBroker::readForHost(SourceConfig config) {
  if (!config.hasSecret) co_return std::nullopt;
  SourceConfigurationService* service = configuration_ ? configuration_() : nullptr;
  if (!service) co_return std::nullopt;
  const std::optional<QString> column = service->readSecret(config.id);
  if (!column) co_return std::nullopt;
  if (!column->startsWith(kPrefix)) co_return column;  // a plain value from an earlier version
  // A reference of another instance, or a malformed one, counts as no secret; its text must not be
  // passed on as if it were a password.
  if (!owns(config.id, *column)) co_return std::nullopt;
  SystemSourceSecureStore store = store_;
  co_return co_await store.read(*column);
}

QCoro::Task<void> SourceCredentialBroker::discard(std::optional<QString> reference,
                                                  QString instanceId) {
  // The store is copied into the frame of discardWith(), so the returned task doesn't depend on
  // this broker staying alive.
  return discardWith(store_, std::move(reference), std::move(instanceId));
}

QCoro::Task<void> SourceCredentialBroker::moveLegacySecrets(QList<SourceConfig> configs) {
  SystemSourceSecureStore store = store_;
  ConfigurationLookup lookup = configuration_;
  for (const auto& config : configs) {
    if (!config.hasSecret) continue;
    SourceConfigurationService* service = lookup ? lookup() : nullptr;
    if (!service) co_return;
    const std::optional<QString> plain = service->readSecret(config.id);
    // Rows already holding a reference are skipped, which makes the move repeatable.
    if (!plain || plain->startsWith(kPrefix)) continue;
    const QString reference = newReference(config.id);
    try {
      co_await store.write(reference, *plain);
    } catch (const std::exception&) {
      CDL_WARN("credentials") << "could not move a stored secret into the secure store; instance"
                              << config.id << "keeps it until the next load";
      continue;
    }
    // Looked up again because the service may have gone or changed while the write was awaited.
    service = lookup ? lookup() : nullptr;
    // The swap is tied to the plain value just read and to the revision in the list, so a row
    // saved meanwhile keeps its content and the new entry is removed.
    bool swapped = service && service->replaceSecret(config.id, plain, reference, config.revision);
    if (!swapped) {
      try {
        co_await store.remove(reference);
      } catch (const std::exception&) {
        CDL_WARN("credentials") << "could not discard an unused secure-store entry for"
                                << config.id;
      }
    }
  }
}

SourceCredentialStatus SourceCredentialBroker::status(const SourceConfig& config, bool rejected,
                                                      bool verified, const QDateTime& now) const {
  const SourceKind kind = config.kind;
  if (kind == SourceKind::local) return {SourceAuthorization::notRequired, std::nullopt};
  const bool fileShare = kind == SourceKind::smb || kind == SourceKind::webdav ||
                         kind == SourceKind::ftp || kind == SourceKind::s3 ||
                         kind == SourceKind::sftp;
  if (kind == SourceKind::dlna || (fileShare && config.username.isEmpty() && !config.hasSecret))
    return {SourceAuthorization::notRequired, std::nullopt};
  if (!config.hasSecret) return {SourceAuthorization::missing, std::nullopt};
  const auto& expiry = config.credentialExpiresAt;
  // For OAuth kinds the expiry is passed on but doesn't affect the state: OneDrive three days past
  // expiry is still configured.
  if (!source_kind::oauth(kind) && expiry) {
    if (*expiry <= now) return {SourceAuthorization::expired, expiry};
    // 604800 seconds are 7 days, and the boundary counts as expiring; one second more doesn't.
    // Both expiry checks come before the flags, so an expired token is reported as expired even
    // when verified is set.
    if (now.secsTo(*expiry) <= 604800) return {SourceAuthorization::expiring, expiry};
  }
  if (rejected) return {SourceAuthorization::rejected, expiry};
  if (verified) return {SourceAuthorization::verified, expiry};
  return {SourceAuthorization::configured, expiry};
}

}  // namespace cdl
