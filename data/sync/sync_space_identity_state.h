#pragma once

#include "data/sync/sync_space_identity.h"

namespace cdl {

// What the identity's part files share; only they include this.
struct SyncSpaceIdentity::State {
  sql::Database* db;
  QPointer<RelaySubscription> client;
  SystemSourceSecureStore secure;
  Request request;
};

}  // namespace cdl
