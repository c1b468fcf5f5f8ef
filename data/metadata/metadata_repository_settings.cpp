/*
 * Prepares the metadata tables at start and keeps the language used for TMDB requests. Migration
 * creates the tables first and then gives each media without a state row its own; recover()
 * separately cancels jobs whose worker is gone. Settings live in a second database, the
 * configuration, which must be bound and open before any of them is read or written. Locale tags
 * are reduced to three values, zh-TW, zh-CN and en-US, before they are stored.
 */
#include "data/metadata/metadata_repository.h"

#include <QHash>
#include <QRegularExpression>
#include <limits>

#include "data/configuration/configuration_database.h"
#include "data/metadata/metadata_texts.h"

namespace cdl {

namespace {

// Goes with every key to readSetting and writeSetting, so changing it would lose sight of the
// values already stored.
const QString kMetadataSettings = QStringLiteral("metadata");

}  // namespace

// --- Schema and settings ---

void MetadataRepository::migrate() {
  // The repair reads and fills metadata_state, so the tables have to exist first.
  migrateTables();
  repairStates();
}

void MetadataRepository::migrateTables() {
  // Safe to repeat on each start: IF NOT EXISTS leaves present tables as they are, which also
  // means that a column added here would not reach an existing database. In metadata_relations
  // child_id is the key, so a child has at most one parent, and the CHECK keeps a media from being
  // its own. metadata_queue, which recover() reads, is not created here.
  db_.exec(
      "CREATE TABLE IF NOT EXISTS metadata_state(media_id TEXT PRIMARY KEY REFERENCES media(id),"
      "revision INTEGER NOT NULL DEFAULT 0,fallback_title TEXT NOT NULL,association TEXT,"
      "confirmed INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS metadata_observations(media_id TEXT NOT NULL REFERENCES "
      "media(id),source_key TEXT NOT NULL,authority INTEGER NOT NULL,record TEXT NOT NULL,"
      "fetched_at INTEGER NOT NULL,missing INTEGER NOT NULL DEFAULT 0,"
      "PRIMARY KEY(media_id,source_key));"
      "CREATE TABLE IF NOT EXISTS metadata_overrides(media_id TEXT NOT NULL REFERENCES media(id),"
      "field TEXT NOT NULL,value TEXT NOT NULL,updated_at INTEGER NOT NULL,"
      "PRIMARY KEY(media_id,field));"
      "CREATE TABLE IF NOT EXISTS metadata_projection(media_id TEXT PRIMARY KEY "
      "REFERENCES media(id),fields TEXT NOT NULL,provenance TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS metadata_jobs(id TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id),stage TEXT NOT NULL,revision INTEGER NOT NULL,"
      "input TEXT NOT NULL,candidates TEXT NOT NULL DEFAULT '[]',error_code TEXT,"
      "updated_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS metadata_history(operation_id TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id),previous TEXT,current TEXT,"
      "changed_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS artwork_selections(media_id TEXT NOT NULL REFERENCES media(id),"
      "type TEXT NOT NULL,descriptor TEXT NOT NULL,locked INTEGER NOT NULL,"
      "PRIMARY KEY(media_id,type));"
      "CREATE TABLE IF NOT EXISTS metadata_containers(scope TEXT PRIMARY KEY,"
      "media_id TEXT NOT NULL REFERENCES media(id));"
      "CREATE TABLE IF NOT EXISTS metadata_relations(parent_id TEXT NOT NULL REFERENCES media(id),"
      "child_id TEXT PRIMARY KEY REFERENCES media(id),CHECK(parent_id<>child_id));"
      "CREATE INDEX IF NOT EXISTS metadata_relations_parent ON metadata_relations(parent_id);"
      "CREATE INDEX IF NOT EXISTS metadata_jobs_media ON metadata_jobs(media_id,updated_at);");
}

void MetadataRepository::repairStates() {
  // Every state row names a media (its key references media(id)), so as many rows as media means
  // none lacks one: two counts of the tables' pages instead of a probe per media at every start.
  const auto media = db_.queryInt("SELECT count(*) FROM media");
  const auto states = db_.queryInt("SELECT count(*) FROM metadata_state");
  if (media == states) return;
  // A run of media at a time, in rowid order: a statement's journal of what its triggers change
  // stays in memory (temp_store=MEMORY) until it ends, so one statement for the states of a whole
  // newly scanned library (100 000 media) held about 70 MiB, which the allocator then kept.
  constexpr int kRun = 2000;
  // Revision and confirmed take their defaults of 0, and the current title becomes the fallback.
  // NOT EXISTS leaves existing states with their values.
  constexpr const char* kInsert =
      "INSERT INTO metadata_state(media_id,fallback_title) SELECT m.id,m.title FROM media m "
      "WHERE m.rowid>? AND m.rowid<=? "
      "AND NOT EXISTS(SELECT 1 FROM metadata_state s WHERE s.media_id=m.id)";
  // Starts at the smallest value so that negative rowids are covered too.
  long long after = std::numeric_limits<long long>::min();
  for (;;) {
    // Finds the rowid of the 2000th row after the last run, so gaps do not make a run smaller.
    // With fewer rows left there is no result, and the final run is open-ended. If exactly 2000
    // remain, one more pass over an empty range ends the loop.
    const std::optional<int64_t> last = db_.queryInt(
        "SELECT rowid FROM media WHERE rowid>? ORDER BY rowid LIMIT 1 OFFSET ?", after,
        static_cast<long long>(kRun - 1));
    const long long until = last ? static_cast<long long>(*last)
                                 : std::numeric_limits<long long>::max();
    db_.execute(kInsert, after, until);
    if (!last) return;
    after = until;
  }
}

void MetadataRepository::recover() {
  const int64_t now = clock_ ? clock_() : metadataSystemClock();
  // A job in a working stage survives only while its media has a running queue entry whose lease
  // ends after now. Stages not listed, such as awaitingSelection, wait for a person rather than a
  // worker and are left alone. updated_at is not changed, so the order of jobs by time stays.
  db_.execute(
      "UPDATE metadata_jobs SET stage='cancelled',error_code='interrupted' "
      "WHERE stage IN ('queued','collecting','searching','fetching','applying') AND NOT EXISTS("
      "SELECT 1 FROM metadata_queue q WHERE q.media_id=metadata_jobs.media_id AND "
      "q.state='running' AND q.lease_until>?)",
      static_cast<long long>(now));
}

sql::Database& MetadataRepository::configuration() {
  // Checked on every access, because the configuration may be unbound or closed. Callers get an
  // exception here, not their fallback value.
  if (!configuration_ || !configuration_->isOpen()) {
    throw MetadataStateError(metadataStoreText(MetadataStoreText::settingsUnavailable));
  }
  return *configuration_;
}

QString MetadataRepository::setting(const QString& key, const QString& fallback) {
  const Json value = ConfigurationDatabase::readSetting(configuration(), kMetadataSettings, key);
  // A value of another JSON type is treated like an absent one. An empty string is a string and is
  // returned as it is.
  if (!value.is_string()) return fallback;
  return QString::fromStdString(value.get<std::string>());
}

void MetadataRepository::setSetting(const QString& key, const QString& value) {
  ConfigurationDatabase::writeSetting(configuration(), kMetadataSettings, key,
                                      Json(value.toStdString()));
  // Called after every write, even of an equal value, and without looking at quiet_.
  // followUiLanguage compares first for this reason.
  if (changed_) changed_();
}

QString MetadataRepository::language() {
  // Trimmed, so a value of blanks counts as not set and the default locale decides.
  const QString stored = setting(QStringLiteral("uiLanguage")).trimmed();
  if (!stored.isEmpty()) return stored;
  return tmdbLanguageFor(QLocale());
}

QString MetadataRepository::tmdbLanguageFor(const QString& localeTag) {
  // Asked for by every identification step when no language is stored: compiled once.
  static const QRegularExpression separators(QStringLiteral("[-_]"));
  const QStringList parts = localeTag.trimmed().split(separators, Qt::SkipEmptyParts);
  if (parts.isEmpty()) return QStringLiteral("en-US");
  static const QHash<QString, QString> deprecated{{QStringLiteral("iw"), QStringLiteral("he")},
                                                  {QStringLiteral("in"), QStringLiteral("id")},
                                                  {QStringLiteral("ji"), QStringLiteral("yi")},
                                                  {QStringLiteral("jw"), QStringLiteral("jv")},
                                                  {QStringLiteral("mo"), QStringLiteral("ro")}};
  // Lower-cased so that "ZH-hant" is recognised as Chinese as well.
  QString language = parts.first().toLower();
  language = deprecated.value(language, language);
  if (language != QLatin1String("zh")) return QStringLiteral("en-US");
  std::optional<QString> script;
  std::optional<QString> region;
  static const QRegularExpression scriptForm(QStringLiteral("^[A-Za-z]{4}$"));
  static const QRegularExpression regionForm(QStringLiteral("^([A-Za-z]{2}|[0-9]{3})$"));
  for (int index = 1; index < parts.size(); ++index) {
    const QString& part = parts[index];
    // A script counts only ahead of the region. It is brought to the form "Hant" because the
    // comparison below is case-sensitive. Parts that fit neither form are passed over.
    if (!script && !region && scriptForm.match(part).hasMatch()) {
      script = part.left(1).toUpper() + part.mid(1).toLower();
    } else if (!region && regionForm.match(part).hasMatch()) {
      region = part.toUpper();
    }
  }
  // The script outranks the region: zh-Hant-CN gives zh-TW, while zh-Hans-HK has a script other
  // than Hant and so ends at zh-CN. The region decides only when no script is given, as in zh-HK.
  if (script == QLatin1String("Hant")) return QStringLiteral("zh-TW");
  if (!script && region &&
      (*region == QLatin1String("TW") || *region == QLatin1String("HK") ||
       *region == QLatin1String("MO"))) {
    return QStringLiteral("zh-TW");
  }
  return QStringLiteral("zh-CN");
}

QString MetadataRepository::tmdbLanguageFor(const QLocale& locale) {
  return tmdbLanguageFor(locale.bcp47Name());
}

void MetadataRepository::followUiLanguage(const QLocale& locale) {
  followUiLanguage(locale.bcp47Name());
}

void MetadataRepository::followUiLanguage(const QString& localeTag) {
  const QString value = tmdbLanguageFor(localeTag);
  // Compares the reduced value, not the tag: going from zh-HK to zh-Hant-TW stays at zh-TW and
  // causes neither a write nor a notice.
  if (setting(QStringLiteral("uiLanguage")) == value) return;
  setSetting(QStringLiteral("uiLanguage"), value);
}

}  // namespace cdl
