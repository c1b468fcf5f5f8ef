#pragma once

#include "data/sources/config/discovered_source.h"
#include "data/sources/config/system_source_secure_store.h"
#include "data/storage/sqlite_database.h"
#include "data/sync/space_crypto.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace cdl {

// Opens a Connector's sealed source secret with this one space key (SpaceCrypto::openSecret):
// none when the seal names another key id.
SealedSecretOpener spaceKeySecretOpener(SpaceKey key);

// The plain connection secret an offered source carries sealed, opened with the stored key of
// its space that the seal names: the current key, or one the space replaced. None when the source
// carries no secret, no such key is stored or readable, or the seal does not open. Never throws.
QCoro::Task<std::optional<QString>> openStoredConnectorSecret(sql::Database& configuration,
                                                              SystemSourceSecureStore secure,
                                                              DiscoveredSource source);

}  // namespace cdl
