/*
 * Finds the key that a source's seal names among the stored keys of its space and hands the source
 * an opener bound to that key. A source without a connection, a space id or a well-formed seal
 * ends in none before the key store is asked.
 */
#include "data/sync/connector_secrets.h"

#include "core/util/logging.h"
#include "data/remote_access/relay_subscription.h"
#include "data/sync/sync_space_identity.h"

namespace cdl {

SealedSecretOpener spaceKeySecretOpener(SpaceKey key) {
  // The opener holds its own copy of the key, so it may outlive the caller's. The space id and
  // source uid must be the pair used at sealing, since both go into the authenticated data.
  return [key](const Json& sealed, const QString& spaceId,
               const QString& sourceUid) -> std::optional<QString> {
    return SpaceCrypto::openSecret(key, sealed, spaceId, sourceUid);
  };
}

QCoro::Task<std::optional<QString>> openStoredConnectorSecret(sql::Database& configuration,
                                                              SystemSourceSecureStore secure,
                                                              DiscoveredSource source) {
  std::optional<QString> none;
  const std::optional<Json> connection = source.connection();
  if (!connection || source.spaceId.isEmpty()) co_return none;
  const auto sealed = connection->find("secret");
  if (sealed == connection->end() || !sealed->is_object()) co_return none;
  const auto kid = sealed->find("kid");
  if (kid == sealed->end() || !kid->is_string()) co_return none;
  // The identity needs no platform client to read keys.
  SyncSpaceIdentity identity(configuration, nullptr, std::move(secure));
  QCoro::Task<std::optional<SpaceKey>> finding =
      identity.spaceKeyById(source.spaceId, fromStd(kid->get<std::string>()));
  std::optional<SpaceKey> key;
  try {
    key = co_await std::move(finding);
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "The space key of an offered source could not be read:" << error.what();
  }
  // A failed read leaves the key unset and so ends like a key that is not stored.
  if (!key) co_return none;
  const std::optional<QString> opened = source.openSecret(spaceKeySecretOpener(*key));
  co_return opened;
}

}  // namespace cdl
