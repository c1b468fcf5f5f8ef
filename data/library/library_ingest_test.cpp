/*
 * Exercises taking listed source entries into an in-memory library and checks the result mostly by
 * querying the tables. A fixture builds fresh databases for each test, and small builders make
 * file entries and scan slices. Entries then go in through whole slices, single registrations or
 * observations. The set-based batch path is held against the per-row trigger path by rendering
 * both libraries as text without generated ids or times. Other tests pin rollback, identity across
 * connections, media-server parents and metadata, and the JSON form of a slice.
 */
#include "data/library/library_ingest.h"

#include <gtest/gtest.h>

#include "core/capabilities/plugin_exception.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_errors.h"
#include "data/library/library_repository.h"
#include "data/metadata/metadata_repository.h"

namespace cdl {
namespace {

// A throwaway library: both databases live in memory and move into the repository, so everything
// goes when the fixture does. Tests reach the tables through the repository's connections, which
// are the ones the ingest writes on.
struct IngestLibrary {
  std::unique_ptr<LibraryRepository> repository;

  IngestLibrary() {
    auto library = sql::Database::openInMemory();
    auto configuration = sql::Database::openInMemory();
    initializeConfiguration(configuration);
    ensureSyncStoreTables(configuration);
    LibraryDatabase::initialize(library, false);
    // SQLite keeps foreign key enforcement as a setting of the connection, so it is switched on
    // here, on the connection the repository then takes over. With it on, a row whose parent is
    // missing is refused, which lets these tests notice a batch that writes a child without its
    // parent.
    library.exec("PRAGMA foreign_keys=ON");
    repository =
        std::make_unique<LibraryRepository>(std::move(library), std::move(configuration), nullptr);
  }

  // Ties an instance id to a plugin in the configuration database. Tests whose outcome depends on
  // the kind of connection, such as the leading-slash fallback, call it before they register the
  // first entry of that id.
  void connection(const QString& id, const char* plugin) {
    repository->configuration().execute(
        "INSERT INTO "
        "plugin_instance_configs(instance_id,plugin_id,config_json,config_version,revision,"
        "enabled_desired) VALUES (?,?,'{}',1,1,1)",
        id, QString::fromLatin1(plugin));
  }

  // A query without a result gives -1, which no real COUNT can equal, so it fails the comparison
  // instead of passing as an empty table.
  int count(const char* sql) {
    return static_cast<int>(repository->library().queryInt(sql).value_or(-1));
  }
  QString text(const char* sql) { return repository->library().queryText(sql).value_or(QString()); }
};

// The name is whatever follows the last slash of the item, so "/share/a.MKV" is named "a.MKV".
// Pass std::nullopt for a listing that gives no size; leaving the argument out means a size of 1.
SourceEntry file(const QString& source, const QString& item, std::optional<qint64> size = 1) {
  return SourceEntry{std::nullopt, {source, item}, item.section('/', -1), false, false, size};
}

// The file source id is derived from the connection id, so "n" scans as "fs-n", and the batch is
// "b1" throughout; expectations on evidence and scan tasks rely on both. Set-based upkeep and
// folder queueing stay at the slice's defaults unless a test changes them.
ScanSlice slice(SourceKind kind, const QString& id, QList<SourceEntry> entries,
                const QString& root = "/share") {
  ScanSlice s;
  s.config.id = id;
  s.config.kind = kind;
  s.config.address = kind == SourceKind::local ? root : "smb://host" + root;
  s.config.scanExclusions = {"skip"};
  s.root = root;
  s.fileSourceId = "fs-" + id;
  s.batch = "b1";
  s.extensions = {"mkv", "mp4"};
  s.entries = std::move(entries);
  return s;
}

TEST(LibraryIngest, FiltersEntriesAndQueuesFolders) {
  IngestLibrary lib;
  SourceEntry folder{std::nullopt, {"n", "/share/Films"}, "Films", true, false, std::nullopt};
  SourceEntry disc{std::nullopt, {"n", "/share/Disc"}, "Disc", false, true, std::nullopt};
  // Of the eight entries two become files: the disc, although its name has no extension, and
  // a.MKV, because extensions match without regard to case. Films is only queued. The dot file,
  // the name without extension, the .txt file and both entries under the excluded "skip" leave
  // nothing, and the excluded folder is not queued either.
  const ScanSlice s =
      slice(SourceKind::smb, "n",
            {folder, disc, file("n", "/share/a.MKV"), file("n", "/share/.b.mkv"),
             file("n", "/share/c"), file("n", "/share/d.txt"), file("n", "/share/skip/e.mkv"),
             SourceEntry{std::nullopt, {"n", "/share/skip"}, "skip", true, false, std::nullopt}});
  LibraryIngest ingest(*lib.repository);
  // Carries the slice's own file source and batch, so the scan task exists before the ingest
  // queues a folder for it.
  lib.repository->library().exec("INSERT INTO scan_tasks VALUES ('fs-n','b1',1)");
  EXPECT_EQ(ingest.ingestScanBatch(s), 2);  // the disc folder and a.MKV
  EXPECT_EQ(lib.text("SELECT group_concat(name) FROM (SELECT name FROM resources ORDER BY name)"),
            "Disc,a.MKV");
  EXPECT_EQ(lib.text("SELECT group_concat(node) FROM scan_queue"), "/share/Films");
  // The same page again leaves the same rows.
  EXPECT_EQ(ingest.ingestScanBatch(s), 2);
  // Two resources plus two media make 4; a second ingest that failed to recognise either file
  // would push the sum higher.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resources") + lib.count("SELECT COUNT(*) FROM media"),
            4);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resource_locators"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM evidence WHERE seen='b1' AND available=1"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM metadata_queue"), 2);
}

// The first entry is valid on its own, so an empty media table afterwards shows that the slice's
// transaction was undone as a whole. The same ingest instance then takes the next slice, since
// rows it still held in memory would only surface there.
TEST(LibraryIngest, ForeignEntryRollsBackTheWholeSlice) {
  IngestLibrary lib;
  LibraryIngest ingest(*lib.repository);
  EXPECT_THROW(ingest.ingestScanBatch(slice(SourceKind::smb, "n",
                                            {file("n", "/share/a.mkv"), file("other", "/b.mkv")})),
               LibraryStateError);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM media"), 0);
  // Nothing the failed slice gathered is written with the next one.
  EXPECT_EQ(ingest.ingestScanBatch(slice(SourceKind::smb, "n", {file("n", "/share/c.mkv")})), 1);
  EXPECT_EQ(lib.text("SELECT group_concat(item) FROM resources"), "/share/c.mkv");
}

// Every row of a library that does not depend on generated ids or times, in insertion order,
// with the derived rows of each file's media (revisions told only as present). The title index
// must hold exactly the titles of the media rows it is keyed on.
QString ingestedRows(IngestLibrary& lib) {
  // This is an FTS5 command, not a stored row. The nonzero rank also compares the index with its
  // content table, and a mismatch makes the statement fail.
  lib.repository->library().exec(
      "INSERT INTO library_search(library_search,rank) VALUES ('integrity-check',1)");
  // One line per resource, then a line with the media titles and one with the display row count.
  // In SQLite, joining NULL with || gives NULL and group_concat skips it, so a part that may be
  // missing needs ifnull, or the whole line drops out of the comparison. Generated values such as
  // the version group and added time appear only as the result of an equality test.
  return lib.text(
      "SELECT group_concat(x, char(10)) FROM (SELECT r.source||'|'||r.item||'|'||r.name||'|'||"
      "ifnull(r.size,'')||'|'||(SELECT group_concat(source||':'||item) FROM (SELECT * FROM "
      "resource_locators WHERE resource_id=r.id ORDER BY source,item))||'|'||"
      "ifnull((SELECT group_concat(path) FROM local_identity WHERE resource_id=r.id),'')||'|'||"
      "(SELECT group_concat(file_source_id||':'||seen||':'||available) FROM evidence WHERE "
      "resource_id=r.id)||'|'||(SELECT title FROM media WHERE id=r.media_id)||'|'||"
      "(SELECT COUNT(*) FROM memberships WHERE media_id=r.media_id)||'|'||"
      "(SELECT group_concat(file_source_id) FROM media_evidence WHERE media_id=r.media_id)||'|'||"
      "(SELECT COUNT(*) FROM metadata_queue WHERE media_id=r.media_id)||'|'||"
      "ifnull((SELECT d.title||':'||d.kind||':'||ifnull(d.year,'')||':'||ifnull(d.fields,'')||"
      "':'||(d.version_group=d.media_id)||':'||(d.added_at=(SELECT added_at FROM memberships "
      "WHERE media_id=d.media_id)) FROM library_display d WHERE d.media_id=r.media_id),'')||'|'||"
      "(SELECT COUNT(*) FROM library_changes WHERE media_id=r.media_id)||"
      "(SELECT COUNT(*) FROM metadata_dirty WHERE media_id=r.media_id)||"
      "(SELECT COUNT(*) FROM sync_resource_changes WHERE resource_id=r.id) AS x FROM resources r "
      "ORDER BY r.rowid) UNION ALL SELECT group_concat(title) FROM (SELECT title FROM media "
      "ORDER BY rowid) UNION ALL SELECT COUNT(*) FROM library_display");
}

// New files go in a page of rows per statement; what the batch leaves is what the per-entry path
// leaves: files over several pages, one listed twice, one under the leading-slash fallback,
// lookalikes it does not match, known files with a new size, and a file another connection's
// local path already knows.
TEST(LibraryIngest, PagedNewFilesLeaveThePerEntryRows) {
  // A name SMB can give (UTF-16 with a lone surrogate): stored and looked up as the same bytes.
  const QString kUnpaired = QString("/share/u") + QChar(0xD800) + QString(".mkv");
  QList<SourceEntry> network;
  for (int i = 0; i < 70; ++i)
    network << file("nas", QString("/share/f%1.mkv").arg(i, 2, 10, QChar('0')));
  // Each entry strays from the plain new file: old.mkv is known with another size, f03.mkv repeats
  // one from the loop, and share/f10.mkv lacks the leading slash of a file listed earlier.
  // //share/h.mkv and /share/h.mkv remain two files, i.mkv has no size, and the unpaired name is
  // already known too.
  network << file("nas", "/share/old.mkv", 9) << file("nas", "/share/f03.mkv")
          << file("nas", "share/f10.mkv", 4) << file("nas", "/share/g.mkv")
          << file("nas", "//share/h.mkv") << file("nas", "/share/h.mkv")
          << file("nas", "/share/i.mkv", std::nullopt) << file("nas", kUnpaired, 6);
  const QList<SourceEntry> local = {file("disk", "/srv/a.mkv"), file("disk", "/srv/b.mkv"),
                                    file("disk", "/srv/c.mkv"), file("disk", "/srv/a.mkv")};
  // Runs identical steps on either library, with only the upkeep mode differing, and returns for
  // each entry the item of the resource it ended up in.
  auto ingestBoth = [&](bool rowTriggers, IngestLibrary& lib) {
    lib.connection("nas", "source.smb");
    lib.connection("disk", "source.local");
    LibraryIngest ingest(*lib.repository);
    // These must precede the slices: they make two network files known with size 5, which the
    // slice lists as 9 and 6, and let another connection claim /srv/b.mkv by its local path.
    ingest.registerEntry(file("nas", "/share/old.mkv", 5));
    ingest.registerEntry(file("nas", kUnpaired, 5));
    ingest.registerEntry(file("usb", "/srv/b.mkv"), QString("/srv/b.mkv"));
    QStringList items;
    for (ScanSlice s : {slice(SourceKind::smb, "nas", network),
                        slice(SourceKind::local, "disk", local, "/srv")}) {
      s.rowTriggers = rowTriggers;
      QStringList taken;
      EXPECT_EQ(ingest.ingestScanBatch(s, &taken), s.entries.size());
      // Resource ids are generated and differ between the two libraries, so each is translated to
      // its item before comparing. An id that matches no resource becomes "-", which keeps one
      // position per entry.
      for (const QString& id : taken) {
        items << lib.repository->library()
                     .queryText("SELECT item FROM resources WHERE id=?", id)
                     .value_or("-");
      }
    }
    return items;
  };
  IngestLibrary paged;
  IngestLibrary perEntry;
  const QStringList pagedItems = ingestBoth(false, paged);
  EXPECT_EQ(pagedItems, ingestBoth(true, perEntry));
  EXPECT_EQ(pagedItems.count("/share/f10.mkv"), 2);  // the slash fallback found the first one
  EXPECT_EQ(pagedItems.count("/srv/b.mkv"), 1);      // linked to the other connection's file
  const QString rows = ingestedRows(paged);
  EXPECT_EQ(rows, ingestedRows(perEntry));
  // Equal text alone would also pass if both paths went wrong in the same way, so two known
  // outcomes are checked: the updated size 9, and one resource holding the locators of both
  // connections.
  EXPECT_TRUE(rows.contains("nas|/share/old.mkv|old.mkv|9|")) << rows.toStdString();
  EXPECT_TRUE(rows.contains("|disk:/srv/b.mkv,usb:/srv/b.mkv|/srv/b.mkv|")) << rows.toStdString();
  // 70 numbered files, plus old, g, the two h files, i and the unpaired name make 76; a, b and c
  // on the disk bring it to 79. The repeats and the slash variant add none.
  EXPECT_EQ(paged.count("SELECT COUNT(*) FROM resources"), 79);
}

TEST(LibraryIngest, LeadingSlashFallbackOnlyForPathKinds) {
  IngestLibrary lib;
  lib.connection("nas", "source.smb");
  lib.connection("disk", "source.local");
  LibraryIngest ingest(*lib.repository);
  const QString first = ingest.registerEntry(file("nas", "/Films/a.mkv"));
  EXPECT_EQ(ingest.registerEntry(file("nas", "Films/a.mkv", 99)), first);
  // This and the size check read whole tables, so they have to stay ahead of the disk
  // registrations below. The second spelling adds a locator to the same resource and replaces its
  // size of 1 with 99.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resource_locators"), 2);
  EXPECT_EQ(lib.text("SELECT size FROM resources"), "99");
  ingest.registerEntry(file("disk", "/x/b.mkv"));
  EXPECT_NE(ingest.registerEntry(file("disk", "x/b.mkv")), QString());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resources WHERE source='disk'"), 2);
}

// Neither connection is configured here; the shared local path alone makes the second registration
// return the first one's media and add only a locator.
TEST(LibraryIngest, LocalPathLinksASecondConnectionToTheSameFile) {
  IngestLibrary lib;
  LibraryIngest ingest(*lib.repository);
  const QString media = ingest.registerEntry(file("one", "/srv/a.mkv"), QString("/srv/a.mkv"));
  EXPECT_EQ(ingest.registerEntry(file("two", "/srv/a.mkv"), QString("/srv/a.mkv")), media);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resources"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resource_locators"), 2);
  EXPECT_EQ(ingest.resources(media).size(), 2);  // one row per locator
}

TEST(LibraryIngest, IgnoredMediaGetEvidenceButNoMembership) {
  IngestLibrary lib;
  LibraryIngest ingest(*lib.repository);
  const QString media = ingest.registerEntry(file("n", "/a.mkv"));
  // Has to be in place before observe, which decides on membership and queueing at that moment.
  lib.repository->library().execute("INSERT INTO ignored VALUES (?)", media);
  ingest.observe("fs", media);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM media_evidence"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM memberships") +
                lib.count("SELECT COUNT(*) FROM metadata_queue"),
            0);
}

TEST(LibraryIngest, MediaServerFoldersAndCircularParents) {
  IngestLibrary lib;
  LibraryIngest ingest(*lib.repository);
  // Folders from a media server become media with memberships but own no resource, which is why
  // the resource count below stays 0.
  SourceMediaInfo series{"s1", "Show", "series"};
  SourceEntry seriesEntry{series, {"srv", "s1"}, "Show", true, false, std::nullopt};
  ingest.observeEntry("fs", seriesEntry);
  SourceMediaInfo season{"s1-1", "Season 1", "season", QString("s1"), std::nullopt, 1, 1};
  ingest.observeEntry("fs",
                      SourceEntry{season, {"srv", "s1-1"}, "Season 1", true, false, std::nullopt});
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM source_media"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM memberships"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM resources"), 0);
  EXPECT_EQ(lib.text("SELECT title FROM media m JOIN source_media s ON s.media_id=m.id WHERE "
                     "s.source_key='s1-1'"),
            "Season 1");

  // A stored chain that loops back is refused, and nothing of the entry stays.
  lib.repository->library().exec("UPDATE source_media SET parent_key='e9' WHERE source_key='s1'");
  // With s1 now pointing at e9, this entry closes the ring e9, s1-1, s1, e9. The stored parent was
  // changed by plain SQL, so the loop only comes to light when the episode is registered.
  SourceMediaInfo episode{"e9", "Loop", "episode", QString("s1-1")};
  try {
    ingest.observeEntry("fs", SourceEntry{episode, {"srv", "e9"}, "e9.mkv", false, false, 1});
    FAIL();
  } catch (const PluginException& error) {
    EXPECT_EQ(error.code(), "invalidInput");
    EXPECT_EQ(error.message(), "The source returned a circular season/episode relation");
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM media"), 2);
}

// The server's description binds a new media to the server's item and is applied once; a media
// the user bound to another work keeps that work's fields, and an item of no media kind adds none.
TEST(LibraryIngest, ServerMetadataFollowsTheMediasAssociation) {
  IngestLibrary lib;
  LibraryIngest ingest(*lib.repository);
  MetadataRepository& store = lib.repository->metadata();
  SourceMediaInfo film{"m1", "Heat", "movie"};
  film.year = 1995;
  film.info = Json{{"overview", "LA."}};
  SourceEntry entry{film, {"srv", "m1"}, "Heat.mkv", false, false, 10};
  const QString mediaId = ingest.registerEntry(entry);
  // Asserted rather than expected, because the next line dereferences the association.
  ASSERT_TRUE(store.association(mediaId).has_value());
  EXPECT_EQ(store.association(mediaId)->provider, "server:srv");
  EXPECT_EQ(store.fields(mediaId).value("overview", ""), "LA.");
  EXPECT_EQ(store.fields(mediaId).value("year", 0), 1995);
  const int64_t revision = store.revision(mediaId);
  EXPECT_EQ(ingest.registerEntry(entry), mediaId);
  EXPECT_EQ(store.revision(mediaId), revision);  // the same description changes nothing

  MetadataRecord other;
  other.ref = MetadataRef{"tmdb", MediaKind::movie, "999", {}, {}, {}};
  other.fields = OrderedJson{{"title", "Another film"}};
  store.apply(mediaId, other, 100, revision, "user-match", "tmdb", true, std::nullopt, true);
  // The title must differ from what was applied before; an unchanged description is skipped anyway
  // and would not show that the user's match holds.
  entry.media->title = "Heat (remastered)";
  EXPECT_EQ(ingest.registerEntry(entry), mediaId);
  EXPECT_EQ(store.association(mediaId)->key(), other.ref.key());
  EXPECT_EQ(store.fields(mediaId).value("title", ""), "Another film");

  SourceMediaInfo clip{"v1", "Clip", "video"};
  const QString clipId =
      ingest.registerEntry(SourceEntry{clip, {"srv", "v1"}, "clip.mkv", false, false, 5});
  EXPECT_FALSE(store.association(clipId).has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM metadata_observations WHERE media_id IN "
                      "(SELECT media_id FROM resources WHERE item='v1')"),
            0);
}

// Covers what is easily lost in JSON: an absent size that must not turn into 0, optional media
// details on one entry and none on the other, and the nested provider ids. The configuration is
// compared through its own JSON text.
TEST(LibraryIngest, SliceArgumentsSurviveTheTripToTheWriter) {
  SourceMediaInfo info{"k", "T", "episode", QString("p"), 2020, 1, 3};
  info.providerIds.insert("tmdb", "42");
  const ScanSlice s = slice(SourceKind::smb, "n",
                            {file("n", "/share/a.mkv", std::nullopt),
                             SourceEntry{info, {"n", "k"}, "k", true, false, std::nullopt}});
  const ScanSlice back = ScanSlice::fromJson(s.toJson());
  ASSERT_EQ(back.entries.size(), 2);
  EXPECT_EQ(back.entries[0].size, std::nullopt);
  EXPECT_EQ(back.entries[1].media->providerIds.value("tmdb"), "42");
  EXPECT_EQ(back.entries[1].media->index, 3);
  EXPECT_EQ(back.config.toJsonText(), s.config.toJsonText());
  EXPECT_EQ(back.extensions, s.extensions);
}

}  // namespace
}  // namespace cdl
