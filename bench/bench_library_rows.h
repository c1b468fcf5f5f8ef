#pragma once

// The rows finished scans leave for the benches of the sources' counts: every media row found
// by one file source and queued for metadata in every state.
#include <string>

#include "data/storage/sqlite_database.h"

namespace cdl::bench {

// `sourceOf` is an SQL expression of the media row's number `n` and of ?1 (`sources`) that
// gives the id of the file source that found it.
inline void findAndQueueBenchMedia(sql::Database& library, const std::string& sourceOf,
                                   long long sources) {
  const std::string numbered =
      " FROM (SELECT id,CAST(substr(id,2) AS INTEGER) AS n FROM media WHERE id LIKE 'm%')";
  library.execute("INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT " +
                      sourceOf + ",'r'||substr(id,2),'b0',1" + numbered,
                  sources);
  library.execute(
      "INSERT INTO media_evidence(file_source_id,media_id) SELECT " + sourceOf + ",id" + numbered,
      sources);
  library.exec(
      "INSERT INTO metadata_queue(media_id,state) SELECT id,CASE CAST(substr(id,2) AS INTEGER)%5 "
      "WHEN 0 THEN 'queued' WHEN 1 THEN 'running' WHEN 2 THEN 'cancelled' ELSE 'completed' END "
      "FROM media");
}

}  // namespace cdl::bench
