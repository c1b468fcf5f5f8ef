/*
 * Decides whether a downloaded file may enter a quota-bound cache directory, evicts older files to
 * make room and moves the new one into place. apply checks a message, opens the SQLite index
 * beside the directory and works in up to two immediate transactions: the first finishes moves
 * left in pending, evicts and journals the new move, the second carries it out through recover. As
 * the journal row precedes the rename, a process that dies in between leaves enough for the next
 * operation to finish. Triggers keep capacity.bytes in step with entries, so the code changes
 * entries and reads the total back.
 */
#include "data/metadata/artwork_cache_index.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <memory>

#include "core/async/worker.h"
#include "core/capabilities/plugin_exception.h"

namespace cdl {

namespace {

// Matches 64 lowercase hex digits, as key() yields them. The form has no slash or dot, so a
// matching key names a file directly inside the cache directory.
const QRegularExpression& keyForm() {
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
  return form;
}

// "<key>.<microseconds>-<random>.tmp", optionally with its converted copy's ".webp".
const QRegularExpression& temporaryForm() {
  static const QRegularExpression form(
      QStringLiteral("^([0-9a-f]{64})\\.[0-9]+-[0-9]+\\.tmp(\\.webp)?$"));
  return form;
}

// Different spellings of one path must lead to one index. Symbolic links are not followed, which
// lets clear recognise a directory that is itself a link.
QString resolvedDirectory(const QString& directory) {
  return QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

// A temporary file of this cache directory written for this key.
bool ownTemporary(const QString& directory, const QString& key, const QString& temporary) {
  if (!keyForm().match(key).hasMatch()) return false;
  const QFileInfo info(temporary);
  if (!info.isAbsolute()) return false;
  // The parent is compared as text, so the caller must pass a directory that went through
  // resolvedDirectory.
  if (QDir::cleanPath(info.absolutePath()) != directory) return false;
  const auto match = temporaryForm().match(info.fileName());
  // The digits before the first dot must be the key itself, or one key's file could be moved in
  // under another key.
  return match.hasMatch() && match.captured(1) == key;
}

// Never returns, so apply may dereference an iterator right after the check that calls this.
[[noreturn]] void badMessage(const char* what) {
  throw PluginException(
      ErrorCode::invalidInput,
      QStringLiteral("Invalid artwork cache operation: ") + QString::fromLatin1(what), false);
}

// Runs on each apply, so every statement has to leave an existing index and its running total
// unchanged.
void setUp(sql::Database& db) {
  // Waits up to 15 seconds for another connection's lock before failing as busy.
  db.exec("PRAGMA busy_timeout=15000");
  // The triggers carry changes of entries into capacity.bytes: adding 4096 to a total of 100 gives
  // 4196. Write existing keys with an upsert: INSERT OR REPLACE fires the delete trigger only with
  // recursive triggers on, and the old size would stay in the total.
  db.exec(
      "CREATE TABLE IF NOT EXISTS capacity(id INTEGER PRIMARY KEY,bytes INTEGER NOT NULL,"
      "initialized INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO capacity(id,bytes,initialized) VALUES (1,0,0);"
      "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY,size INTEGER NOT NULL,"
      "modified INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS artwork_oldest ON entries(modified,key);"
      "CREATE TABLE IF NOT EXISTS pending(key TEXT PRIMARY KEY,temporary TEXT NOT NULL,"
      "size INTEGER NOT NULL,modified INTEGER NOT NULL);"
      "CREATE TRIGGER IF NOT EXISTS entry_add AFTER INSERT ON entries BEGIN "
      "UPDATE capacity SET bytes=bytes+NEW.size WHERE id=1; END;"
      "CREATE TRIGGER IF NOT EXISTS entry_remove AFTER DELETE ON entries BEGIN "
      "UPDATE capacity SET bytes=bytes-OLD.size WHERE id=1; END;"
      "CREATE TRIGGER IF NOT EXISTS entry_update AFTER UPDATE ON entries BEGIN "
      "UPDATE capacity SET bytes=bytes+NEW.size-OLD.size WHERE id=1; END;");
}

int64_t bytes(sql::Database& db) {
  return db.queryInt("SELECT bytes FROM capacity WHERE id=1").value_or(0);
}

// Takes the files on disk as the truth and replaces the rows with them. The deletes and inserts
// fire the triggers, so the total follows without being set here.
void rebuildEntries(sql::Database& db, const QString& directory) {
  db.exec("DELETE FROM entries");
  const QDir dir(directory);
  if (dir.exists()) {
    auto insert = db.prepare("INSERT INTO entries(key,size,modified) VALUES (?,?,?)");
    const auto files =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System);
    for (const QFileInfo& file : files) {
      // A file under its temporary name is no cache entry yet; it gets its row when recover has
      // moved it.
      if (file.fileName().endsWith(QLatin1String(".tmp"))) continue;
      insert.reset();
      // Milliseconds since the epoch, the unit publications record too, so scanned and published
      // rows sort together by age.
      insert.bindAll(file.fileName(), static_cast<long long>(file.size()),
                     static_cast<long long>(file.lastModified().toMSecsSinceEpoch()));
      insert.execute();
    }
  }
  // Set even when the directory does not exist, so later operations scan only when asked to by
  // "reconcile".
  db.exec("UPDATE capacity SET initialized=1 WHERE id=1");
}

// A missing or malformed map gives an empty one, and values that are not integers are dropped;
// key() then hashes null for those sources.
QHash<QString, int64_t> revisionsOf(const Json& message) {
  QHash<QString, int64_t> revisions;
  auto it = message.find("revisions");
  if (it == message.end() || !it->is_object()) return revisions;
  for (const auto& [id, revision] : it->items()) {
    if (revision.is_number_integer()) {
      revisions.insert(QString::fromStdString(id), revision.get<int64_t>());
    }
  }
  return revisions;
}

// Recomputes the key of each locked selection. The revisions must be those the files were cached
// under, since another number gives another hash and the file would not be recognised as one to
// keep.
QSet<QString> retainedFromLibrary(const QString& path, const QHash<QString, int64_t>& revisions) {
  auto library = sql::Database::open(path, sql::OpenMode::ReadOnly);
  library.exec("PRAGMA busy_timeout=5000");
  auto rows = library.prepare("SELECT descriptor FROM artwork_selections WHERE locked=1");
  QSet<QString> keys;
  while (rows.step()) {
    const auto descriptor = ArtworkDescriptor::fromJson(OrderedJson::parse(rows.stringAt(0)));
    keys.insert(ArtworkCacheIndex::key(descriptor, revisions));
  }
  return keys;
}

// Removes everything but the temporary files of loads still running (in any service): their
// publication moves them in later. The directory goes too once nothing is left in it.
void clearCacheDirectory(const QString& directory) {
  QDir dir(directory);
  const auto entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    if (entry.isFile() && !entry.isSymLink() &&
        temporaryForm().match(entry.fileName()).hasMatch()) {
      continue;
    }
    // isDir follows links, so the link test is needed: a link to a directory goes to remove, which
    // deletes only the link.
    if (entry.isDir() && !entry.isSymLink()) {
      QDir(entry.absoluteFilePath()).removeRecursively();
    } else {
      QFile::remove(entry.absoluteFilePath());
    }
  }
  // rmdir takes only an empty directory, so one that still holds a spared temporary file stays.
  QDir().rmdir(directory);
}

template <typename F>
auto inImmediate(sql::Database& db, F&& fn) -> decltype(fn()) {
  return db.immediateTransaction(std::forward<F>(fn));
}

}  // namespace

// For /c/artwork this gives /c/artwork.index.sqlite3. Lying outside the directory, the index is
// neither scanned as a cached file nor removed by clear.
QString ArtworkCacheIndex::indexPath(const QString& directory) {
  return resolvedDirectory(directory) + QStringLiteral(".index.sqlite3");
}

// Hashes a JSON array of id, revision, remote URL, source instance and source id, with null for
// what is absent, such as ["p",3,null,"src","item"]. Any change to the order or form of the array
// changes the keys, and files cached before would no longer be found.
QString ArtworkCacheIndex::key(const ArtworkDescriptor& artwork,
                               const QHash<QString, int64_t>& revisions) {
  Json revision = nullptr;
  if (artwork.source) {
    auto found = revisions.find(artwork.source->instance);
    if (found != revisions.end()) revision = *found;
  }
  const Json form =
      Json::array({artwork.id.toStdString(), revision,
                   artwork.remote ? Json(artwork.remote->toString(QUrl::FullyEncoded).toStdString())
                                  : Json(nullptr),
                   artwork.source ? Json(artwork.source->instance.toStdString()) : Json(nullptr),
                   artwork.source ? Json(artwork.source->id.toStdString()) : Json(nullptr)});
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(form.dump()), QCryptographicHash::Sha256)
          .toHex());
}

// The caller must hold an immediate transaction, so that no other process works on the same rows.
// Repeating a row is harmless: once the file is under its key the rename is skipped and the entry
// is written again.
void ArtworkCacheIndex::recover(sql::Database& db, const QString& directoryText) {
  const QString directory = resolvedDirectory(directoryText);
  struct Row {
    QString key;
    QString temporary;
    int64_t size;
    int64_t modified;
  };
  // Read to the end first, so that the select is closed before the loop deletes from the same
  // table.
  std::vector<Row> rows;
  {
    auto statement = db.prepare("SELECT key,temporary,size,modified FROM pending");
    while (statement.step()) {
      rows.push_back(
          {statement.textAt(0), statement.textAt(1), statement.int64At(2), statement.int64At(3)});
    }
  }
  for (const Row& row : rows) {
    if (ownTemporary(directory, row.key, row.temporary)) {
      QDir().mkpath(directory);
      const QString cached = QDir(directory).filePath(row.key);
      if (!QFileInfo::exists(cached) && QFileInfo::exists(row.temporary)) {
        // A failed rename still counts when the target has appeared meanwhile. Otherwise the throw
        // skips the DELETE below, and the row stays pending for a later operation.
        if (!QFile::rename(row.temporary, cached) && !QFileInfo::exists(cached)) {
          throw PluginException(ErrorCode::writeFailed,
                                QStringLiteral("Could not move a cached artwork file into place"),
                                true);
        }
      }
      if (QFileInfo::exists(cached)) {
        // For a known key this fires entry_update, which changes the total by the difference of
        // the sizes.
        db.execute(
            "INSERT INTO entries(key,size,modified) VALUES (?1,?2,?3) "
            "ON CONFLICT(key) DO UPDATE SET size=?2,modified=?3",
            row.key, static_cast<long long>(row.size), static_cast<long long>(row.modified));
      }
    }
    // Also reached when the row was refused or its temporary file is gone, so such rows do not
    // pile up.
    db.execute("DELETE FROM pending WHERE key=?", row.key);
  }
}

QString ArtworkCacheIndex::apply(const Json& message) {
  if (!message.is_object()) badMessage("not a map");
  auto directoryIt = message.find("directory");
  auto quotaIt = message.find("quota");
  if (directoryIt == message.end() || !directoryIt->is_string()) badMessage("directory");
  if (quotaIt == message.end() || !quotaIt->is_number_integer()) badMessage("quota");
  const QString directory =
      resolvedDirectory(QString::fromStdString(directoryIt->get<std::string>()));
  // A root is refused because clear removes what the directory holds, and the index needs a place
  // beside it.
  if (directoryIt->get<std::string>().empty() || QDir(directory).isRoot()) badMessage("directory");
  const int64_t quota = quotaIt->get<int64_t>();
  const std::string operation = message.value("operation", std::string());
  const bool reconcile = message.value("reconcile", false);
  std::optional<QString> key;
  QString temporary;
  if (auto it = message.find("key"); it != message.end() && it->is_string()) {
    key = QString::fromStdString(it->get<std::string>());
    auto temp = message.find("temporary");
    if (temp == message.end() || !temp->is_string()) badMessage("temporary");
    temporary = QString::fromStdString(temp->get<std::string>());
    if (!ownTemporary(directory, *key, temporary)) badMessage("key or temporary file");
  }
  int64_t length = 0;
  if (auto it = message.find("length"); it != message.end() && it->is_number_integer()) {
    length = it->get<int64_t>();
  }

  // Only the parent is needed for the index; recover creates the directory itself when a file is
  // to go in.
  QDir().mkpath(QFileInfo(directory).absolutePath());
  auto db = sql::Database::open(indexPath(directory), sql::OpenMode::ReadWriteCreate);
  setUp(db);
  QString answer;
  bool moveAfter = false;
  inImmediate(db, [&] {
    // Comes first so that files left by an interrupted move are in the total before anything is
    // evicted or cleared.
    recover(db, directory);
    if (operation == "clear") {
      QFileInfo info(directory);
      if (info.isSymLink()) {
        QFile::remove(directory);  // the link only, never what it points to
      } else if (info.isDir()) {
        clearCacheDirectory(directory);
      }
      db.exec("DELETE FROM entries; UPDATE capacity SET initialized=1,bytes=0 WHERE id=1");
      answer = QStringLiteral("ok");
      return;
    }
    const bool initialized =
        db.queryInt("SELECT initialized FROM capacity WHERE id=1").value_or(0) == 1;
    if (reconcile || !initialized) rebuildEntries(db, directory);
    // A file already under this key settles the request before the quota is looked at, and its
    // length is not charged.
    if (key && QFileInfo::exists(QDir(directory).filePath(*key))) {
      answer = QStringLiteral("ok");
      return;
    }
    if (quota < length + bytes(db)) {
      QSet<QString> retained;
      auto retainedIt = message.find("retained");
      auto libraryIt = message.find("retainedLibrary");
      if (retainedIt != message.end() && retainedIt->is_array()) {
        for (const auto& value : *retainedIt) {
          if (value.is_string()) retained.insert(QString::fromStdString(value.get<std::string>()));
        }
      } else if (libraryIt != message.end() && libraryIt->is_string() &&
                 !libraryIt->get<std::string>().empty()) {
        retained = retainedFromLibrary(QString::fromStdString(libraryIt->get<std::string>()),
                                       revisionsOf(message));
      } else {
        // Nothing is evicted without knowing what to keep. An empty "retained" array does count as
        // an answer and protects no file.
        answer = QStringLiteral("needsRetained");
        return;
      }
      // Evicting below the quota leaves room for the next files. With a quota of 10000 the target
      // is 9000, so ten files of 1000 and a new one of 1000 cost two evictions.
      const auto target = static_cast<int64_t>(std::floor(static_cast<double>(quota) * 0.9));
      std::vector<std::pair<QString, int64_t>> oldest;
      {
        auto rows = db.prepare("SELECT key,size FROM entries ORDER BY modified,key");
        while (rows.step()) oldest.emplace_back(rows.textAt(0), rows.int64At(1));
      }
      for (const auto& [entry, size] : oldest) {
        if (retained.contains(entry)) continue;
        // Read again each round, because entry_remove has lowered the total since.
        if (length + bytes(db) <= target) break;
        const QString file = QDir(directory).filePath(entry);
        // A row whose file has vanished is deleted all the same, which corrects the total.
        if (QFileInfo(file).isFile()) QFile::remove(file);
        db.execute("DELETE FROM entries WHERE key=?", entry);
      }
      if (quota < length + bytes(db)) {
        answer = QStringLiteral("quotaExceeded");
        return;
      }
    }
    if (key) {
      db.execute("INSERT OR REPLACE INTO pending(key,temporary,size,modified) VALUES (?,?,?,?)",
                 *key, temporary, static_cast<long long>(length),
                 static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
      moveAfter = true;
    }
    answer = QStringLiteral("ok");
  });
  // A second transaction, so that the journal row is committed before the file moves. Another
  // publisher may get in between and complete the move; recover then finds no row left.
  if (moveAfter) inImmediate(db, [&] { recover(db, directory); });
  return answer;
}

QCoro::Task<QString> ArtworkCacheIndex::runArtworkCacheOperation(Json message) {
  auto worker = std::make_shared<Worker>(QStringLiteral("artwork-cache-index"));
  const Json sent = message;
  auto job = [sent]() { return ArtworkCacheIndex::apply(sent); };
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<QString> call = worker->call(std::move(job));
  QString answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(call);
  } catch (...) {
    // Held back so that the worker is released before the caller sees either the failure or the
    // answer.
    failure = std::current_exception();
  }
  worker.reset();
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace cdl
