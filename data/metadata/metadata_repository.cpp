/*
 * Stores what the metadata sources say about a media and derives from it the one set of fields the
 * library shows. A change to observations, overrides or the association first checks the caller's
 * expected revision, then raises the revision and rebuilds the projection, which also updates the
 * media's title and automatic artwork and notifies. Reads of the fields use the projection and lay
 * the shared overrides on top without storing them. Jobs are recorded beside this and leave the
 * revision alone. Ancestor records take the same path as other records, on container media whose
 * ids are derived from their scope.
 */
#include "data/metadata/metadata_repository.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <chrono>

#include "core/capabilities/plugin_exception.h"
#include "data/metadata/metadata_repository_parts.h"
#include "data/metadata/metadata_texts.h"

namespace cdl {

namespace {

// Counted in UTF-16 units of the encoded JSON text, not of the bare value: the quotes around a
// string count too.
constexpr int kOverrideLimit = 32768;

MetadataRecord decodeRecord(const QString& stored) {
  return MetadataRecord::fromJson(parseOrdered(stored));
}

std::optional<MetadataRef> decodeRef(const std::optional<QString>& stored) {
  if (!stored) return std::nullopt;
  return MetadataRef::fromJson(parseOrdered(*stored));
}

// No reference gives the empty text, so two absent associations compare as equal.
QString keyOf(const std::optional<MetadataRef>& ref) { return ref ? ref->key() : QString(); }

// Null, the empty text and an empty list say nothing and never hide another value.
bool empty(const OrderedJson& value) {
  // Zero, false and an empty object do count as values, so they can hide a value of lower
  // authority.
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         (value.is_array() && value.empty());
}

[[noreturn]] void conflict() {
  throw PluginException(ErrorCode::conflict, metadataStoreText(MetadataStoreText::revisionConflict),
                        false);
}

[[noreturn]] void invalidField() {
  throw PluginException(ErrorCode::invalidInput, metadataStoreText(MetadataStoreText::invalidField),
                        false);
}

// Reads by position, so a query must select the columns in the order of kJobColumns, and the row
// must already have been stepped to.
MetadataJob readJob(sql::Statement& row) {
  MetadataJob job;
  job.id = row.textAt(0);
  job.mediaId = row.textAt(1);
  job.stage = row.textAt(2);
  job.revision = row.int64At(3);
  job.input = parseOrdered(row.textAt(4));
  job.candidates = parseOrdered(row.textAt(5));
  job.errorCode = row.optTextAt(6);
  job.updatedAt = row.int64At(7);
  return job;
}

constexpr const char* kJobColumns =
    "id,media_id,stage,revision,input,candidates,error_code,updated_at";

// The injected clock counts milliseconds, so its 5 becomes 5000 here. The flag must be false when
// the clock is empty, because calling an empty std::function throws.
int64_t nowMicros(const MetadataClock& clock, bool injected) {
  if (injected) return clock() * 1000;
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Keeps references to the databases, which must outlive this object. The callback and the clock
// may be empty: notify then does nothing, and times come from the system clock.
MetadataRepository::MetadataRepository(sql::Database& library, sql::Database* configuration,
                                       std::function<void()> changed, MetadataClock clock)
    : db_(library),
      configuration_(configuration),
      changed_(std::move(changed)),
      clock_(std::move(clock)) {}

// --- Reads ---

MetadataRepository::State MetadataRepository::state(const QString& mediaId) {
  // The left join tells two cases apart: a media without a state row reads as revision 0,
  // unassociated and unconfirmed, while an unknown media gives no row and throws.
  auto row = db_.prepare(
      "SELECT s.revision,s.association,s.confirmed FROM media m "
      "LEFT JOIN metadata_state s ON s.media_id=m.id WHERE m.id=?");
  row.bindAll(mediaId);
  if (!row.step()) {
    throw MetadataStateError(metadataStoreText(MetadataStoreText::noMedia) + mediaId);
  }
  State result;
  result.revision = row.optInt64At(0).value_or(0);
  result.association = decodeRef(row.optTextAt(1));
  result.confirmed = row.optInt64At(2).value_or(0) == 1;
  return result;
}

std::optional<MetadataRef> MetadataRepository::association(const QString& mediaId) {
  return state(mediaId).association;
}

int64_t MetadataRepository::revision(const QString& mediaId) { return state(mediaId).revision; }

bool MetadataRepository::confirmed(const QString& mediaId) { return state(mediaId).confirmed; }

// A record fits a reference if its own key or one of its external ids matches. A record with
// reference A and external ids B and C therefore fits an association to any of the three.
bool MetadataRepository::compatible(const MetadataRecord& record, const MetadataRef& ref) {
  const QString key = ref.key();
  if (record.ref.key() == key) return true;
  for (const auto& external : record.externalIds) {
    if (external.key() == key) return true;
  }
  return false;
}

// Returns the stored records unfiltered, including those marked missing and those that do not fit
// the association, which rebuild leaves out.
QList<MetadataRecord> MetadataRepository::observations(const QString& mediaId) {
  auto rows = db_.prepare(
      "SELECT record FROM metadata_observations WHERE media_id=? "
      "ORDER BY authority DESC,fetched_at DESC");
  rows.bindAll(mediaId);
  QList<MetadataRecord> records;
  while (rows.step()) records.append(decodeRecord(rows.textAt(0)));
  return records;
}

OrderedJson MetadataRepository::fields(const QString& mediaId) {
  OrderedJson result;
  if (auto stored =
          db_.queryText("SELECT fields FROM metadata_projection WHERE media_id=?", mediaId)) {
    result = parseOrdered(*stored);
  } else {
    // Without a projection the media's own title is the single field, and it is empty for an
    // unknown media.
    result = OrderedJson::object();
    result["title"] = db_.queryText("SELECT title FROM media WHERE id=?", mediaId)
                          .value_or(QString())
                          .toStdString();
  }
  return applySharedFields(mediaId, std::move(result));
}

// Lays the shared values over the finished fields, so they win over the user's local overrides as
// well. A key that is absent leaves its field as it was.
OrderedJson MetadataRepository::applySharedFields(const QString& mediaId, OrderedJson fields) {
  if (!sharedOverrides_) return fields;
  const OrderedJson overrides = sharedOverrides_(mediaId);
  if (!overrides.is_object()) return fields;
  for (const char* key : {"title", "overview", "year"}) {
    auto it = overrides.find(key);
    if (it != overrides.end()) fields[key] = *it;
  }
  return fields;
}

// The existence of an override row is the lock; there is no separate flag.
QSet<QString> MetadataRepository::lockedFields(const QString& mediaId) {
  auto rows = db_.prepare("SELECT field FROM metadata_overrides WHERE media_id=?");
  rows.bindAll(mediaId);
  QSet<QString> names;
  while (rows.step()) names.insert(rows.textAt(0));
  return names;
}

OrderedJson MetadataRepository::provenance(const QString& mediaId) {
  auto stored =
      db_.queryText("SELECT provenance FROM metadata_projection WHERE media_id=?", mediaId);
  return stored ? parseOrdered(*stored) : OrderedJson::object();
}

MetadataJob MetadataRepository::job(const QString& jobId) {
  auto row = db_.prepare(std::string("SELECT ") + kJobColumns + " FROM metadata_jobs WHERE id=?");
  row.bindAll(jobId);
  if (!row.step()) throw MetadataStateError(QStringLiteral("No metadata job ") + jobId);
  return readJob(row);
}

MetadataJob MetadataRepository::jobWithoutCandidates(const QString& jobId) {
  // The literal '[]' takes the place of the candidates column, so the positions readJob relies on
  // stay the same.
  auto row = db_.prepare(
      "SELECT id,media_id,stage,revision,input,'[]',error_code,updated_at FROM metadata_jobs "
      "WHERE id=?");
  row.bindAll(jobId);
  if (!row.step()) throw MetadataStateError(QStringLiteral("No metadata job ") + jobId);
  return readJob(row);
}

std::optional<MetadataJob> MetadataRepository::latestJob(const QString& mediaId) {
  // Two jobs updated at the same clock value are told apart by rowid, and the later inserted one
  // wins.
  auto row = db_.prepare(std::string("SELECT ") + kJobColumns +
                         " FROM metadata_jobs WHERE media_id=? "
                         "ORDER BY updated_at DESC,rowid DESC LIMIT 1");
  row.bindAll(mediaId);
  if (!row.step()) return std::nullopt;
  return readJob(row);
}

// --- Writes ---

void MetadataRepository::ensure(const QString& mediaId) {
  // Copies the title once, when the state row is first made. Later calls are ignored, so
  // fallback_title keeps the title from before rebuild began writing merged titles into media. An
  // unknown media selects nothing and inserts nothing.
  db_.execute(
      "INSERT OR IGNORE INTO metadata_state(media_id,fallback_title) "
      "SELECT id,title FROM media WHERE id=?",
      mediaId);
}

// Guards against overwriting a change the caller has not seen. A caller that read revision 4 fails
// once another write has made it 5. An unknown media throws from state instead.
void MetadataRepository::check(const QString& mediaId, int64_t expectedRevision) {
  ensure(mediaId);
  if (state(mediaId).revision != expectedRevision) conflict();
}

// Makes revisions read earlier stale, so a writer still holding one fails in check.
void MetadataRepository::bump(const QString& mediaId) {
  ensure(mediaId);
  db_.execute("UPDATE metadata_state SET revision=revision+1 WHERE media_id=?", mediaId);
}

// Operation ids are the replay guard: one that is found here has already been carried out.
bool MetadataRepository::historyHas(const QString& operationId) {
  return db_.queryInt("SELECT 1 FROM metadata_history WHERE operation_id=?", operationId)
      .has_value();
}

// Records the association before and after the change, with SQL NULL for none. The row also marks
// the operation id as used, even when both sides are the same.
void MetadataRepository::history(const QString& operationId, const QString& mediaId,
                                 const std::optional<MetadataRef>& previous,
                                 const std::optional<MetadataRef>& current) {
  db_.execute(
      "INSERT INTO metadata_history(operation_id,media_id,previous,current,changed_at) "
      "VALUES (?,?,?,?,?)",
      operationId, mediaId,
      previous ? std::optional<QString>(storedText(previous->toJson())) : std::nullopt,
      current ? std::optional<QString>(storedText(current->toJson())) : std::nullopt,
      static_cast<long long>(clock_ ? clock_() : metadataSystemClock()));
}

// Merges a record into the observation stored under its source key, optionally making it the
// association. An unassociated media takes any record; otherwise the record must fit the target
// reference, so that fields of two works do not mix.
bool MetadataRepository::apply(const QString& mediaId, const MetadataRecord& record, int authority,
                               int64_t expectedRevision, const QString& operationId,
                               const QString& sourceKey, bool select,
                               const std::optional<MetadataRef>& selectedRef, bool userConfirmed) {
  // Comes before the revision check because a replay carries the revision from before its first
  // run, which would otherwise be reported as a conflict.
  if (historyHas(operationId)) return false;
  check(mediaId, expectedRevision);
  // Read before the association is updated, since both the no-change test and the history row need
  // the old value.
  const State previous = state(mediaId);
  std::optional<MetadataRef> target = previous.association;
  // Without select the association stays as it is. With it, an explicit reference goes before the
  // record's own.
  if (select) target = selectedRef ? *selectedRef : record.ref;
  if (target && !compatible(record, *target)) {
    throw PluginException(ErrorCode::identityConflict,
                          metadataStoreText(MetadataStoreText::workConflict), false);
  }
  if (select) {
    db_.execute("UPDATE metadata_state SET association=?,confirmed=? WHERE media_id=?",
                storedText(target->toJson()), userConfirmed ? 1 : 0, mediaId);
  }

  MetadataRecord merged = record;
  std::optional<QString> oldText;
  bool oldMissing = false;
  {
    // The block limits the life of the statement, so the read is over before the same row is
    // written.
    auto old = db_.prepare(
        "SELECT record,missing FROM metadata_observations WHERE media_id=? AND source_key=?");
    old.bindAll(mediaId, sourceKey);
    if (old.step()) {
      oldText = old.textAt(0);
      oldMissing = old.intAt(1) != 0;
    }
  }
  // A stored record of the same work fills the gaps of the new one. Stored title "A" and year 1999
  // with a new title "B" and a null year give "B" and 1999. External ids and artwork are taken as
  // whole lists, and an empty new list keeps the stored one. If the stored record is neither the
  // same reference nor a fit for the target, nothing of it is kept.
  if (oldText) {
    const MetadataRecord stored = decodeRecord(*oldText);
    if (stored.ref.key() == record.ref.key() || (target && compatible(stored, *target))) {
      merged.fields = stored.fields;
      for (const auto& [name, value] : record.fields.items()) {
        if (!empty(value)) merged.fields[name] = value;
      }
      merged.externalIds = record.externalIds.isEmpty() ? stored.externalIds : record.externalIds;
      merged.artwork = record.artwork.isEmpty() ? stored.artwork : record.artwork;
    }
  }
  const QString mergedText = storedText(merged.toJson());
  // An identical result leaves the revision, the history and the fetch time untouched. A row
  // marked missing is written even when its text is the same, because that clears the mark.
  if (oldText && !oldMissing && *oldText == mergedText &&
      keyOf(previous.association) == keyOf(target) &&
      (!select || userConfirmed == previous.confirmed)) {
    return false;
  }
  db_.execute(
      "INSERT INTO metadata_observations(media_id,source_key,authority,record,fetched_at,missing) "
      "VALUES (?1,?2,?3,?4,?5,0) ON CONFLICT(media_id,source_key) DO UPDATE SET authority=?3,"
      "record=?4,fetched_at=?5,missing=0",
      mediaId, sourceKey, authority, mergedText,
      static_cast<long long>(clock_ ? clock_() : metadataSystemClock()));
  history(operationId, mediaId, previous.association, target);
  bump(mediaId);
  rebuild(mediaId);
  return true;
}

// Derives the projection afresh from the observations, the fallback title and the overrides, so it
// can be repeated without changing the result. Rows come by authority, then by newest fetch, and
// the first non-empty value of a field wins. Overrides are applied last and replace whatever was
// found.
void MetadataRepository::rebuild(const QString& mediaId) {
  ensure(mediaId);
  const std::optional<MetadataRef> associated = state(mediaId).association;
  OrderedJson fields = OrderedJson::object();
  OrderedJson provenance = OrderedJson::object();
  {
    auto rows = db_.prepare(
        "SELECT source_key,record,missing FROM metadata_observations WHERE media_id=? "
        "ORDER BY authority DESC,fetched_at DESC");
    rows.bindAll(mediaId);
    while (rows.step()) {
      const MetadataRecord record = decodeRecord(rows.textAt(1));
      // Observations that do not fit the association stay stored but add nothing. Without an
      // association all rows take part.
      if (associated && !compatible(record, *associated)) continue;
      const std::string source = rows.stringAt(0);
      const bool missing = rows.intAt(2) != 0;
      for (const auto& [name, value] : record.fields.items()) {
        if (empty(value)) continue;
        auto held = fields.find(name);
        // Ratings are joined score by score instead of being taken whole. Held {a: 8} with a later
        // row's {a: 7, b: 6} gives a 8 and b 6, since the held scores are written over the later
        // ones. The provenance keeps naming the first source.
        if (name == "ratings" && held != fields.end() && held->is_object() && value.is_object()) {
          OrderedJson ratings = value;
          for (const auto& [rating, score] : held->items()) ratings[rating] = score;
          *held = std::move(ratings);
          continue;
        }
        if (held != fields.end()) continue;
        fields[name] = value;
        OrderedJson origin = OrderedJson::object();
        origin["source"] = source;
        origin["language"] = record.language.toStdString();
        origin["missing"] = missing;
        provenance[name] = std::move(origin);
      }
    }
  }
  // No usable record supplied a title, so the one saved by ensure is used; the provenance below
  // then names the file name as its source.
  if (!fields.contains("title")) {
    fields["title"] =
        db_.queryText("SELECT fallback_title FROM metadata_state WHERE media_id=?", mediaId)
            .value_or(QString())
            .toStdString();
  }
  if (!provenance.contains("title")) {
    provenance["title"] = OrderedJson{{"source", "filename"}, {"language", "und"}};
  }
  {
    auto overrides =
        db_.prepare("SELECT field,value FROM metadata_overrides WHERE media_id=? ORDER BY rowid");
    overrides.bindAll(mediaId);
    while (overrides.step()) {
      const std::string field = overrides.stringAt(0);
      // Replaces the whole value, including the fallback title set above, and the provenance marks
      // the field as locked.
      fields[field] = parseOrdered(overrides.textAt(1));
      provenance[field] = OrderedJson{{"source", "user"}, {"locked", true}};
    }
  }
  db_.execute(
      "INSERT INTO metadata_projection(media_id,fields,provenance) VALUES (?1,?2,?3) "
      "ON CONFLICT(media_id) DO UPDATE SET fields=?2,provenance=?3",
      mediaId, storedText(fields), storedText(provenance));
  // A title that is not a string is written to media as its JSON text.
  const OrderedJson& title = fields["title"];
  const QString titleText =
      title.is_string() ? QString::fromStdString(title.get<std::string>()) : storedText(title);
  // IS NOT also compares NULL correctly, and the condition avoids a write when the title is
  // already the same.
  db_.execute("UPDATE media SET title=?1 WHERE id=?2 AND title IS NOT ?1", titleText, mediaId);
  selectAutomaticArtwork(mediaId);
  if (!quiet_) notify();
}

void MetadataRepository::notify() {
  if (changed_) changed_();
}

// Checks the revision before the field and its value. The checks throw before the override row is
// touched, so a refused value leaves the earlier override in place.
void MetadataRepository::overrideField(const QString& mediaId, const QString& field,
                                       const std::optional<OrderedJson>& value,
                                       int64_t expectedRevision) {
  check(mediaId, expectedRevision);
  static const QSet<QString> allowed{QStringLiteral("title"), QStringLiteral("originalTitle"),
                                     QStringLiteral("overview"), QStringLiteral("year"),
                                     QStringLiteral("genres")};
  if (!allowed.contains(field)) invalidField();
  // A missing value and a JSON null both mean that the lock is removed, and the rebuild below
  // brings the sources' value back.
  const bool none = !value || value->is_null();
  if (none) {
    db_.execute("DELETE FROM metadata_overrides WHERE media_id=? AND field=?", mediaId, field);
  } else {
    const QString encoded = storedText(*value);
    if (encoded.size() > kOverrideLimit) invalidField();
    bool valid = false;
    // The type must suit the field: a year of 1999 passes, while "1999" as text or 1999.5 does
    // not. Text fields may be empty except the title, which needs more than white space.
    if (field == QLatin1String("year")) {
      valid = value->is_number_integer();
    } else if (field == QLatin1String("genres")) {
      valid = value->is_array();
    } else {
      valid = value->is_string();
      if (valid && field == QLatin1String("title")) {
        valid = !QString::fromStdString(value->get<std::string>()).trimmed().isEmpty();
      }
    }
    if (!valid) invalidField();
    db_.execute(
        "INSERT INTO metadata_overrides(media_id,field,value,updated_at) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(media_id,field) DO UPDATE SET value=?3,updated_at=?4",
        mediaId, field, encoded, static_cast<long long>(clock_ ? clock_() : metadataSystemClock()));
  }
  bump(mediaId);
  rebuild(mediaId);
}

// Removes the association, the observations, the parent link and the unlocked artwork. The user's
// overrides and locked artwork stay, so the rebuilt title is the overridden one if there is one,
// else the fallback title.
bool MetadataRepository::reset(const QString& mediaId, int64_t expectedRevision,
                               const QString& operationId) {
  // A replayed reset does nothing, like a replayed apply.
  if (historyHas(operationId)) return false;
  check(mediaId, expectedRevision);
  // Must come before the update below, which clears the association recorded here as the previous
  // one.
  history(operationId, mediaId, state(mediaId).association, std::nullopt);
  db_.execute("UPDATE metadata_state SET association=NULL,confirmed=0 WHERE media_id=?", mediaId);
  db_.execute("DELETE FROM metadata_observations WHERE media_id=?", mediaId);
  db_.execute("DELETE FROM metadata_relations WHERE child_id=?", mediaId);
  db_.execute("DELETE FROM artwork_selections WHERE media_id=? AND locked=0", mediaId);
  MetadataQueue(db_, clock_).retry(mediaId);
  bump(mediaId);
  rebuild(mediaId);
  return true;
}

// The job keeps the media's revision at its creation, so its results can later be checked against
// it. With an injected clock at 5 and a random number of 255, the id for media "film" is
// "5000-000000ff-film". The media id is inserted last, so a percent sign in it is not taken for a
// place marker.
QString MetadataRepository::createJob(const QString& mediaId, const OrderedJson& input) {
  const int64_t revision = state(mediaId).revision;
  // The random part keeps two windows that create a job in the same microsecond apart.
  const QString id = QStringLiteral("%1-%2-%3")
                         .arg(nowMicros(clock_, static_cast<bool>(clock_)))
                         .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
                         .arg(mediaId);
  db_.execute(
      "INSERT INTO metadata_jobs(id,media_id,stage,revision,input,updated_at) "
      "VALUES (?,?,'queued',?,?,?)",
      id, mediaId, static_cast<long long>(revision), storedText(input),
      static_cast<long long>(clock_ ? clock_() : metadataSystemClock()));
  return id;
}

// Without candidates the stored list stays, because coalesce falls back to the column; an empty
// list replaces it with an empty array. The error code is overwritten in either case, so a call
// without an error clears an earlier one. An unknown job id changes nothing.
void MetadataRepository::stage(const QString& jobId, const QString& stage,
                               const std::optional<QList<MetadataRecord>>& candidates,
                               const std::optional<QString>& error) {
  std::optional<QString> list;
  if (candidates) {
    OrderedJson records = OrderedJson::array();
    for (const auto& record : *candidates) records.push_back(record.toJson());
    list = storedText(records);
  }
  db_.execute(
      "UPDATE metadata_jobs SET stage=?,error_code=?,updated_at=?,"
      "candidates=coalesce(?,candidates) WHERE id=?",
      stage, error, static_cast<long long>(clock_ ? clock_() : metadataSystemClock()), list, jobId);
}

// --- Hierarchy ---

QString MetadataRepository::containerId(const QString& scope) {
  // The hash makes the id depend on the scope alone, so the same series or season finds its
  // container again. The id has a fixed length of 73 characters: the 9 of the prefix and 64 hex
  // digits.
  return QStringLiteral("metadata:") +
         QString::fromLatin1(
             QCryptographicHash::hash(scope.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Goes from the outermost ancestor inwards and links each container to the one before it. With a
// series, a season and an episode, the series becomes the parent of the season and the season that
// of the episode. An empty list changes nothing, and an existing parent link stays.
void MetadataRepository::attachHierarchy(const QString& mediaId,
                                         const QList<MetadataAncestor>& ancestors,
                                         const QString& operationId) {
  std::optional<QString> previous;
  for (int index = 0; index < ancestors.size(); ++index) {
    const MetadataRecord& record = ancestors[index].record;
    const QString& scope = ancestors[index].scope;
    const QString container = containerId(scope);
    const auto title = record.fields.find("title");
    const QString titleText = title != record.fields.end() && title->is_string()
                                  ? QString::fromStdString(title->get<std::string>())
                                  : QString();
    // An existing container keeps its row and title here. For a new one this text also becomes the
    // fallback title when ensure runs below.
    db_.execute("INSERT OR IGNORE INTO media(id,title) VALUES (?,?)", container, titleText);
    db_.execute("INSERT OR IGNORE INTO metadata_containers(scope,media_id) VALUES (?,?)", scope,
                container);
    ensure(container);
    const State current = state(container);
    // An association the user has confirmed is not replaced by one that does not fit; an
    // unconfirmed one is, through the select in apply.
    if (current.association && !compatible(record, *current.association) && current.confirmed) {
      throw PluginException(ErrorCode::identityConflict,
                            metadataStoreText(MetadataStoreText::hierarchyConflict), false);
    }
    const bool tmdb = record.ref.provider == QLatin1String("tmdb");
    // A record from another provider is associated by its first external id if it has one, else by
    // its own reference.
    const MetadataRef selected =
        tmdb || record.externalIds.isEmpty() ? record.ref : record.externalIds.first();
    // Records from other providers get 200 and so win over those from tmdb with 100. The index
    // keeps the operation ids of the levels apart: "x" becomes "x:ancestor:0", then
    // "x:ancestor:1". Passing the current confirmed flag on keeps a confirmation in force.
    apply(container, record, tmdb ? 100 : 200, current.revision,
          operationId + QStringLiteral(":ancestor:") + QString::number(index), scope, true,
          selected, current.confirmed);
    // The container joins the library with the media's own added time. It does not if the media is
    // no member itself or if the container is on the ignored list.
    db_.execute(
        "INSERT OR IGNORE INTO memberships(media_id,added_at) SELECT ?1,added_at FROM memberships "
        "WHERE media_id=?2 AND NOT EXISTS(SELECT 1 FROM ignored WHERE media_id=?1)",
        container, mediaId);
    MetadataQueue::observe(db_, container);
    if (previous) {
      // A child has one parent, so a conflict moves it to the new one; the condition skips the
      // write when the parent is already right.
      db_.execute(
          "INSERT INTO metadata_relations(parent_id,child_id) VALUES (?1,?2) "
          "ON CONFLICT(child_id) DO UPDATE SET parent_id=?1 WHERE parent_id<>?1",
          *previous, container);
    }
    previous = container;
  }
  // The last container visited is the innermost one and becomes the direct parent of the media.
  if (previous) {
    db_.execute(
        "INSERT INTO metadata_relations(parent_id,child_id) VALUES (?1,?2) "
        "ON CONFLICT(child_id) DO UPDATE SET parent_id=?1 WHERE parent_id<>?1",
        *previous, mediaId);
  }
}

}  // namespace cdl
