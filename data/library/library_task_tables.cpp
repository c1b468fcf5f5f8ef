/*
 * Creates the tables for processing, transcription, assistant and transfer tasks, and adds what an
 * existing assistant_turns lacks. Each step is skipped when its result is already there, so it can
 * run on a new file and again on a complete one. The order is fixed: tables first, then the
 * conversation_id column, then the index that uses it.
 */
#include "data/library/library_task_tables.h"

namespace cdl {

// Opens no transaction of its own: unless the caller holds one, steps done before a failure stay
// in the file, and a later run carries on from them.
void LibraryTaskTables::ensure(sql::Database& db) {
  // IF NOT EXISTS goes by the table's name alone. A column added to these texts reaches new files
  // only; existing ones need a step of their own, as conversation_id has below.
  db.exec(
      "CREATE TABLE IF NOT EXISTS processing_tasks(id TEXT PRIMARY KEY,operation TEXT NOT NULL,"
      "preset_id TEXT NOT NULL,preset_revision INTEGER NOT NULL,resource_source TEXT NOT NULL,"
      "resource_item TEXT NOT NULL,resource_name TEXT NOT NULL,params TEXT NOT NULL,"
      "state TEXT NOT NULL,error TEXT,reason TEXT,processed_ms INTEGER NOT NULL DEFAULT 0,"
      "total_ms INTEGER,output TEXT,artifact_id TEXT,attempt_of TEXT,created INTEGER NOT NULL,"
      "updated INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS media_artifacts(id TEXT PRIMARY KEY,task_id TEXT NOT NULL,"
      "kind TEXT NOT NULL,path TEXT NOT NULL,name TEXT NOT NULL,bytes INTEGER NOT NULL,"
      "created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS transcription_tasks(id TEXT PRIMARY KEY,caller TEXT NOT NULL,"
      "transcribe INTEGER NOT NULL,resource_source TEXT NOT NULL,resource_item TEXT NOT NULL,"
      "resource_name TEXT NOT NULL,fingerprint TEXT,track_ref TEXT,track_index INTEGER,"
      "range_start_ms INTEGER NOT NULL,range_end_ms INTEGER,whole INTEGER NOT NULL DEFAULT 0,"
      "backend_id TEXT,backend_kind TEXT,model_id TEXT,model_revision TEXT,engine_version TEXT,"
      "language TEXT,state TEXT NOT NULL,stage TEXT,error TEXT,stage_ms TEXT,extract_task_id TEXT,"
      "audio_artifact_id TEXT,audio_sha256 TEXT,audio_owned INTEGER NOT NULL DEFAULT 0,"
      "remote_job_id TEXT,remote_cleanup TEXT,transcript_path TEXT,cache_key TEXT,"
      "request_key TEXT,transcript_artifact_id TEXT,subtitle_artifact_id TEXT,"
      "created INTEGER NOT NULL,updated INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS subtitle_bindings(id TEXT PRIMARY KEY,task_id TEXT NOT NULL,"
      "subtitle_artifact_id TEXT NOT NULL,transcript_artifact_id TEXT,"
      "resource_source TEXT NOT NULL,resource_item TEXT NOT NULL,fingerprint TEXT,"
      "track_index INTEGER,range_start_ms INTEGER NOT NULL,range_end_ms INTEGER NOT NULL,"
      "partial INTEGER NOT NULL,language TEXT,backend TEXT,model_id TEXT,model_revision TEXT,"
      "preset_revision INTEGER,format TEXT NOT NULL,created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS assistant_operations(id TEXT PRIMARY KEY,result TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS assistant_turns(id TEXT PRIMARY KEY,status TEXT NOT NULL,"
      "messages TEXT NOT NULL,error TEXT,tokens INTEGER,created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS assistant_conversations(id TEXT PRIMARY KEY,"
      "title TEXT NOT NULL,created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS assistant_chat_state(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS external_file_tasks(id TEXT PRIMARY KEY,data TEXT NOT NULL);");
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the
  // columns are looked up first. The CREATE text above does not list this one, so a new file takes
  // the ALTER too, on its first run.
  bool hasConversation = false;
  for (const auto& name : db.columnNames(QStringLiteral("assistant_turns"))) {
    if (name == QLatin1String("conversation_id")) hasConversation = true;
  }
  if (!hasConversation) {
    // SQLite accepts a NOT NULL column on an existing table only with a non-null default. Turns
    // already stored therefore all fall into one conversation, 'legacy'.
    db.exec(
        "ALTER TABLE assistant_turns ADD COLUMN conversation_id TEXT NOT NULL DEFAULT 'legacy'");
  }
  // Pages of a conversation's turns and the count behind "earlier turns" read this index.
  db.exec(
      "CREATE INDEX IF NOT EXISTS assistant_turns_by_conversation "
      "ON assistant_turns(conversation_id,created,id)");
}

}  // namespace cdl
