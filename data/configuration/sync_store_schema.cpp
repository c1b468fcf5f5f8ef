/*
 * Sets up the sync store's records table, its outbox and their indexes by running one
 * multi-statement SQL string.
 */
#include "data/configuration/sync_store_schema.h"

namespace cdl {

void ensureSyncStoreTables(sql::Database& configuration) {
  // The tables come first because the indexes refer to them. IF NOT EXISTS compares names only, so
  // editing a definition here leaves databases that already have it unchanged. SQLite uses an
  // index on json_extract only for queries with the same expression, and a partial one only when
  // the query also implies its kind condition.
  configuration.exec(
      "CREATE TABLE IF NOT EXISTS account_sync(account TEXT NOT NULL,kind TEXT NOT NULL,"
      "id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(account,kind,id));"
      "CREATE TABLE IF NOT EXISTS account_sync_outbox(account TEXT NOT NULL,id TEXT NOT NULL,"
      "path TEXT NOT NULL,body TEXT NOT NULL,created INTEGER NOT NULL,PRIMARY KEY(account,id));"
      // The sending order, read without sorting a long outbox.
      "CREATE INDEX IF NOT EXISTS account_sync_outbox_order ON "
      "account_sync_outbox(account,created,id);"
      "CREATE INDEX IF NOT EXISTS account_sync_catalog_uid ON "
      "account_sync(account,kind,json_extract(data,'$.resource_uid'));"
      "CREATE INDEX IF NOT EXISTS account_binding_media ON "
      "account_sync(account,json_extract(data,'$.media_id'),id) WHERE kind='resource_binding';"
      "CREATE INDEX IF NOT EXISTS account_binding_media_uid ON "
      "account_sync(account,json_extract(data,'$.media_uid')) WHERE kind='resource_binding';"
      "CREATE INDEX IF NOT EXISTS account_hidden_config ON "
      "account_sync(account,json_extract(data,'$.values.hidden'),id) WHERE kind='config';");
}

}  // namespace cdl
