// The sidecar import over a real library (writer thread included) whose files were scanned from a
// local folder or a real samba share, read back through the source manager.

#include "capabilities/metadata/metadata_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "capabilities/library/library_scanner.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "data/metadata/tmdb/tmdb_transport.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/metadata_fixture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl {
namespace {

// Builds a small NFO document around the given root element. The uniqueid line is left out when
// `tmdb` is empty, which gives an NFO with a title but no online id. `title` and `extra` go in
// unescaped, so a title must not hold XML markup, and `extra` has to be complete elements that end
// in their own newline.
QByteArray sidecarNfo(const char* root, const QString& title, const QString& tmdb = {},
                      const QString& extra = {}) {
  QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + QByteArray(root) +
                    ">\n  <title>" + title.toUtf8() + "</title>\n";
  if (!tmdb.isEmpty()) text += "  <uniqueid type=\"tmdb\">" + tmdb.toUtf8() + "</uniqueid>\n";
  text += extra.toUtf8() + "</" + QByteArray(root) + ">\n";
  return text;
}

// The folder cases, as files below the source's root.
const QList<std::pair<QString, QByteArray>>& sidecarTree() {
  // Built once, on the first call. The expectations in expectFolderCases name these paths, titles
  // and ids literally, so an entry can't change without them. Adding a second video to a folder
  // also changes which generic sidecars count there.
  static const QList<std::pair<QString, QByteArray>> files = {
      // Two NFOs that name different works, and two that agree.
      {"Films/Clash/Film.mkv", "video"},
      {"Films/Clash/Film.nfo", sidecarNfo("movie", "Film", "603")},
      {"Films/Clash/movie.nfo", sidecarNfo("movie", "Folder Film", "604")},
      {"Films/Agree/Film.mkv", "video"},
      {"Films/Agree/Film.nfo", sidecarNfo("movie", "Own Film", "603")},
      {"Films/Agree/movie.nfo", sidecarNfo("movie", "Folder Film", "603")},
      // A single video with generic artwork only; a GIF never counts.
      {"Films/Lone/Lone.2001.mkv", "video"},
      {"Films/Lone/Poster.PNG", "png"},
      {"Films/Lone/poster.gif", "gif"},
      // Two videos: the folder NFO and the generic names are nobody's.
      {"Films/Pair/A.mkv", "video"},
      {"Films/Pair/B.mkv", "video"},
      {"Films/Pair/movie.nfo", sidecarNfo("movie", "Nobody", "1")},
      {"Films/Pair/poster.jpg", "jpg"},
      {"Films/Pair/A-poster.jpg", "jpg"},
      // An own NFO that cannot be parsed, beside artwork.
      {"Films/Broken/Broken.mkv", "video"},
      {"Films/Broken/Broken.nfo", "<movie><title>unclosed"},
      {"Films/Broken/Broken-fanart.jpg", "jpg"},
      // Series and season NFOs above episodes.
      {"Shows/Show/tvshow.nfo", sidecarNfo("tvshow", "Show", "1399")},
      {"Shows/Show/Season 1/season.nfo",
       sidecarNfo("season", "Season One", {}, "  <season>1</season>\n")},
      {"Shows/Show/Season 1/Show.S01E01.mkv", "video"},
      {"Shows/Made/tvshow.nfo", sidecarNfo("tvshow", "Show")},
      {"Shows/Made/Season 1/Show.S01E02.mkv", "video"},
      {"Shows/Near/tvshow.nfo", sidecarNfo("tvshow", "Near")},
      {"Shows/Near/a/b/Near.S01E01.mkv", "video"},
      {"Shows/Deep/tvshow.nfo", sidecarNfo("tvshow", "Deep")},
      {"Shows/Deep/a/b/c/Deep.S01E01.mkv", "video"},
      // A series NFO that cannot be parsed.
      {"Shows/Bad/tvshow.nfo", "<tvshow><title>unclosed"},
      {"Shows/Bad/Season 1/Bad.S01E01.mkv", "video"},
      // A film with its extras, and a show whose extra finds no host among the library items.
      {"Films/Heat (1995)/Heat.1995.mkv", "video"},
      {"Films/Heat (1995)/Heat.1995.nfo", sidecarNfo("movie", "Heat", "949")},
      {"Films/Heat (1995)/Extras/Heat-trailer.mkv", "video"},
      {"Films/Heat (1995)/Featurettes/Making Of-featurette.mkv", "video"},
      {"Shows/Thrones/Extras/Inside the Episode-featurette.mkv", "video"},
  };
  return files;
}

using PluginFailureRow = std::pair<QString, QString>;

// Holds a source manager, a library, a scanner and the metadata service for one test. Derived
// fixtures swap the sources through fakeSources() and managerOptions() and inherit the rest.
class SidecarImportTest : public test::SourceManagerTest {
 public:
  // The two hooks are virtual calls made here and not in a constructor, so the overrides of
  // derived fixtures take effect. The sources and the library must both exist before the scanner
  // follows the sources and the service takes its plain pointers to both.
  void SetUp() override {
    SourceManagerTest::SetUp();
    sources_ = manager(fakeSources(), managerOptions());
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*library_);
    test::run(sources_->load());
    scanner_->followSources(*sources_);
    service_ = std::make_unique<MetadataService>(library_.get(), sources_.get());
  }

  virtual bool fakeSources() const { return false; }
  virtual SourceManagerOptions managerOptions() { return {}; }

  // One media with one file, /m/Film/Film.mkv on the source.
  void insertFilm(const QString& source) {
    // `source` is captured by value because the write is handed to the library and not run as a
    // plain local call.
    test::run(library_->write([source](LibraryWriteScope& scope) {
      auto& db = scope.database();
      db.execute("INSERT INTO media(id,title) VALUES ('m','Film')");
      db.execute("INSERT INTO memberships(media_id,added_at) VALUES ('m',1)");
      // `source` has to be the id of a saved source, since that is how the import finds where to
      // list. The item id puts the file in /m/Film, the folder SidecarPagedSource fills.
      db.execute(
          "INSERT INTO resources(id,media_id,source,item,name) VALUES "
          "('r','m',?,'/m/Film/Film.mkv','Film.mkv')",
          source);
    }));
  }

  // The service is disposed first, while the library and the sources it points to are still there;
  // the sources go last. The null checks cover a SetUp that stopped before making those objects.
  void TearDown() override {
    if (service_) test::run(service_->dispose());
    service_.reset();
    if (library_) library_->close();
    test::run(sources_->dispose());
  }

  // Deletes whatever is at `root` first, so leftovers of an earlier run can't act as sidecars.
  // Each QFile closes at the end of its loop pass, so all bytes are written out before a scan
  // starts. A failed ASSERT only leaves this function; the calling test goes on.
  static void writeTree(const QString& root) {
    QDir(root).removeRecursively();
    for (const auto& [path, bytes] : sidecarTree()) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(root + "/" + path).path()));
      QFile file(root + "/" + path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(bytes);
    }
  }

  // The order matters: the configuration is saved so the manager knows the id, then the library's
  // file source is made for that id, and the scan runs on the id this returns.
  void scanSource(const SourceConfig& config, const QString& secret) {
    test::run(sources_->save(config, secret));
    const QString fileSource =
        test::run(scanner_->addFileSourceAsync(config.id, "Media", std::nullopt));
    test::run(scanner_->scan(fileSource, sources_.get()));
  }

  MetadataRepository& store() { return library_->repository().metadata(); }

  // The media of the file whose item id ends with the path.
  QString mediaOf(const QString& path) {
    // The added "/" makes the match start at a whole path component, so "A.mkv" can't match
    // "BA.mkv". Comparing only the end lets the same relative path work for local and samba item
    // ids. A path that isn't found is a non-fatal failure and gives an empty id.
    auto rows = library_->repository().library().prepare("SELECT media_id,item FROM resources");
    while (rows.step()) {
      if (rows.textAt(1).endsWith("/" + path)) return rows.textAt(0);
    }
    ADD_FAILURE() << "no resource " << path.toStdString();
    return {};
  }
  // Without a job this records a non-fatal failure and returns a default job, so the caller's
  // comparisons fail instead of reading an empty optional.
  MetadataJob lastJob(const QString& mediaId) {
    const auto job = store().latestJob(mediaId);
    EXPECT_TRUE(job.has_value());
    return job.value_or(MetadataJob{});
  }
  // An empty optional means that nothing is recorded as the parent; the tests use that for the top
  // of a chain.
  std::optional<QString> parentOf(const QString& mediaId) {
    return library_->repository().library().queryText(
        "SELECT parent_id FROM metadata_relations WHERE child_id=?", mediaId);
  }
  // A missing field and one that is not a string both give an empty QString, so a comparison with
  // a title fails without throwing.
  QString fieldOf(const QString& mediaId, const char* field) {
    const OrderedJson fields = store().fields(mediaId);
    const auto it = fields.find(field);
    return it != fields.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
  }
  // The query is ordered by key, which lets tests compare whole lists. The keys have the form
  // kind:instance:item id, such as "nfo:lib:" followed by the path of the NFO.
  QStringList sourceKeys(const QString& mediaId) {
    QStringList keys;
    auto rows = library_->repository().library().prepare(
        "SELECT source_key FROM metadata_observations WHERE media_id=? ORDER BY source_key");
    rows.bindAll(mediaId);
    while (rows.step()) keys << rows.textAt(0);
    return keys;
  }
  // Waits for the import to end. A failed import throws out of here, which is what the
  // test::pluginFailure checks rely on.
  void importOf(const QString& mediaId, bool skipUnreadable = true) {
    test::run(service_->importSidecars(mediaId, skipUnreadable));
  }

  // Every folder case; `prefix` is the item id of the tree's root.
  void expectFolderCases(const QString& instance, const QString& prefix) {
    // Film.nfo and movie.nfo name different works: the user chooses.
    const QString clash = mediaOf("Films/Clash/Film.mkv");
    importOf(clash);
    MetadataJob job = lastJob(clash);
    EXPECT_EQ(job.stage, "awaitingSelection");
    EXPECT_EQ(job.errorCode.value_or(""), "identityConflict");
    // ASSERT is needed because the next line indexes the list. When it fails, only this helper
    // returns.
    ASSERT_EQ(job.candidates.size(), 2u);
    // The file's own NFO comes first and movie.nfo second, so index 1 below stands for the
    // folder's record with id 604.
    EXPECT_EQ(job.candidates[0]["ref"]["id"], (prefix + "Films/Clash/Film.nfo").toStdString());
    EXPECT_EQ(job.input["sidecars"], instance.toStdString());
    // While the choice is open nothing has been applied: the two NFOs exist only as candidates of
    // the job.
    EXPECT_TRUE(sourceKeys(clash).isEmpty());
    // Choosing index 1 applies movie.nfo alone. The association becomes 604, and it counts as
    // confirmed because a user picked it, unlike the automatic match in the next case.
    test::run(service_->chooseLocal(job.id, 1));
    EXPECT_EQ(store().job(job.id).stage, "completed");
    EXPECT_EQ(store().association(clash)->key(), test::ref("tmdb", "604").key());
    EXPECT_TRUE(store().confirmed(clash));
    EXPECT_EQ(fieldOf(clash, "title"), "Folder Film");
    EXPECT_EQ(sourceKeys(clash),
              QStringList{"nfo:" + instance + ":" + prefix + "Films/Clash/movie.nfo"});

    // Equal ids: the own NFO is applied under its own scope, unconfirmed.
    const QString agree = mediaOf("Films/Agree/Film.mkv");
    importOf(agree);
    EXPECT_EQ(lastJob(agree).stage, "completed");
    // Only Film.nfo leaves an observation. movie.nfo has the same id 603, but its title "Folder
    // Film" must not show up anywhere.
    EXPECT_EQ(sourceKeys(agree),
              QStringList{"nfo:" + instance + ":" + prefix + "Films/Agree/Film.nfo"});
    EXPECT_EQ(fieldOf(agree, "title"), "Own Film");
    EXPECT_EQ(store().association(agree)->key(), test::ref("tmdb", "603").key());
    EXPECT_FALSE(store().confirmed(agree));

    // Poster.PNG is the poster of a single video; the GIF is not.
    const QString lone = mediaOf("Films/Lone/Lone.2001.mkv");
    importOf(lone);
    EXPECT_EQ(lastJob(lone).stage, "completed");
    const QString loneItem = prefix + "Films/Lone/Lone.2001.mkv";
    // With no NFO in the folder, the observation is keyed by "filename" and the item id of the
    // video itself.
    EXPECT_EQ(sourceKeys(lone), QStringList{"filename:" + instance + ":" + loneItem});
    const QList<ArtworkDescriptor> loneArt = store().artworkCandidates(lone);
    // One candidate out of two poster files shows both rules: name and extension match regardless
    // of case, and the GIF is dropped.
    ASSERT_EQ(loneArt.size(), 1);
    EXPECT_EQ(loneArt[0].type, "poster");
    EXPECT_EQ(loneArt[0].source->id, prefix + "Films/Lone/Poster.PNG");
    // No online id is known, so the identity is a local one: the provider carries the source
    // instance and the id is the video's item id.
    EXPECT_EQ(store().association(lone)->provider, "local:" + instance);
    EXPECT_EQ(store().association(lone)->id, loneItem);

    // Two videos: A keeps its own poster only; B has nothing and stays unmatched.
    const QString a = mediaOf("Films/Pair/A.mkv");
    importOf(a);
    EXPECT_EQ(lastJob(a).stage, "completed");
    // A-poster.jpg counts because it begins with the video's own name; poster.jpg in the same
    // folder could belong to A or B and is ignored for both.
    ASSERT_EQ(store().artworkCandidates(a).size(), 1);
    EXPECT_EQ(store().artworkCandidates(a)[0].source->id, prefix + "Films/Pair/A-poster.jpg");
    const QString b = mediaOf("Films/Pair/B.mkv");
    importOf(b);
    EXPECT_EQ(lastJob(b).stage, "unmatched");
    EXPECT_TRUE(sourceKeys(b).isEmpty());

    // An unparsable own NFO: refused unless unreadable files are skipped.
    const QString broken = mediaOf("Films/Broken/Broken.mkv");
    // The strict import comes first and leaves a failed job. The second import makes a newer job,
    // which lastJob then returns, so the earlier failure doesn't block a retry.
    EXPECT_EQ(test::pluginFailure([&] { importOf(broken, false); }),
              std::make_pair(QString("invalidMetadata"), QString("Could not parse the NFO")));
    EXPECT_EQ(lastJob(broken).stage, "failed");
    importOf(broken);
    EXPECT_EQ(lastJob(broken).stage, "completed");
    ASSERT_EQ(store().artworkCandidates(broken).size(), 1);
    // The "-fanart" suffix is stored as artwork type "backdrop". This artwork alone is enough to
    // complete the job once the NFO is skipped.
    EXPECT_EQ(store().artworkCandidates(broken)[0].type, "backdrop");
    EXPECT_EQ(library_->repository().library().queryInt(
                  "SELECT authority FROM metadata_observations WHERE media_id=?", broken),
              0)
        << "what the file name stands for ranks lowest";

    // tvshow.nfo and season.nfo above an episode: series, then season.
    const QString episode = mediaOf("Shows/Show/Season 1/Show.S01E01.mkv");
    importOf(episode);
    EXPECT_EQ(lastJob(episode).stage, "completed");
    // The chain is built from child to parent: the episode hangs under the season and the season
    // under the series.
    const auto season = parentOf(episode);
    ASSERT_TRUE(season.has_value());
    EXPECT_EQ(fieldOf(*season, "title"), "Season One");
    const auto series = parentOf(*season);
    ASSERT_TRUE(series.has_value());
    EXPECT_EQ(fieldOf(*series, "title"), "Show");
    EXPECT_FALSE(parentOf(*series).has_value());

    // Without season.nfo the season is made up from the series.
    const QString made = mediaOf("Shows/Made/Season 1/Show.S01E02.mkv");
    importOf(made);
    const auto madeSeason = parentOf(made);
    ASSERT_TRUE(madeSeason.has_value());
    // The made-up title joins the series title "Show" and season number 1 as two digits. Both the
    // folder "Season 1" and the S01E02 in the file name give that number.
    EXPECT_EQ(fieldOf(*madeSeason, "title"), "Show · S01");
    EXPECT_EQ(fieldOf(*madeSeason, "kind"), "season");
    ASSERT_TRUE(parentOf(*madeSeason).has_value());
    // Both series are titled "Show", so this checks that equal titles don't merge containers.
    EXPECT_NE(*parentOf(*madeSeason), *series) << "another tvshow.nfo, another series";

    // tvshow.nfo two folders above the file's folder counts; three above does not.
    const QString near = mediaOf("Shows/Near/a/b/Near.S01E01.mkv");
    importOf(near);
    EXPECT_EQ(lastJob(near).stage, "completed");
    ASSERT_TRUE(parentOf(near).has_value());
    // Two steps up, because a season is made up between episode and series here too. The file lies
    // in Shows/Near/a/b: one folder up is a, two up is Shows/Near with its tvshow.nfo.
    EXPECT_EQ(fieldOf(*parentOf(*parentOf(near)), "title"), "Near");
    const QString deep = mediaOf("Shows/Deep/a/b/c/Deep.S01E01.mkv");
    // From Shows/Deep/a/b/c the tvshow.nfo is three folders up, one too far, so the episode ends
    // without a match or a parent.
    importOf(deep);
    EXPECT_EQ(lastJob(deep).stage, "unmatched");
    EXPECT_FALSE(parentOf(deep).has_value());

    // An unparsable tvshow.nfo fails the import, unless unreadable files are skipped: then it
    // counts as absent, so the queue runner still searches online.
    const QString bad = mediaOf("Shows/Bad/Season 1/Bad.S01E01.mkv");
    EXPECT_EQ(test::pluginFailure([&] { importOf(bad, false); }).first, "invalidMetadata");
    importOf(bad);
    EXPECT_EQ(lastJob(bad).stage, "unmatched");
  }

  // Members are destroyed in reverse order, so even without TearDown the service would go before
  // the library and the sources it points to.
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<MetadataService> service_;
};

TEST_F(SidecarImportTest, ChooseLocalRefusesOtherStagesAndCandidatesOutsideTheNfos) {
  writeTree(folder());
  scanSource(local("lib"), {});
  const QString agree = mediaOf("Films/Agree/Film.mkv");
  importOf(agree);
  const PluginFailureRow reload{"conflict", "Reload the candidates"};
  // Index 0 is not the problem here: the job has already completed, and only a job awaiting
  // selection takes a choice.
  EXPECT_EQ(test::pluginFailure([&] { test::run(service_->chooseLocal(lastJob(agree).id, 0)); }),
            reload)
      << "a completed job";

  const QString clash = mediaOf("Films/Clash/Film.mkv");
  importOf(clash);
  const MetadataJob job = lastJob(clash);
  ASSERT_EQ(job.stage, "awaitingSelection");
  // Put a TMDB record among the candidates, as a search would.
  MetadataRecord online = test::record(test::ref("tmdb", "603"), {{"title", "Film"}});
  // The two NFO candidates keep indexes 0 and 1, and the online record lands at 2.
  QList<MetadataRecord> candidates;
  for (const auto& candidate : job.candidates) candidates << MetadataRecord::fromJson(candidate);
  candidates << online;
  const QString jobId = job.id;
  // The job keeps its stage and error code and only its candidate list grows, so the refusals
  // below come from the index and not from the stage.
  test::run(library_->write([jobId, candidates](LibraryWriteScope& scope) {
    MetadataService::_metadataOf(scope).stage(jobId, "awaitingSelection", candidates,
                                              QString("identityConflict"));
  }));
  const PluginFailureRow invalid{"invalidInput", "Invalid local candidate"};
  // -1 is below the range and 3 just past the end of three candidates; 2 is in range but is the
  // TMDB record, which did not come from an NFO.
  for (int index : {-1, 3, 2}) {
    EXPECT_EQ(test::pluginFailure([&] { test::run(service_->chooseLocal(jobId, index)); }), invalid)
        << index;
  }
  EXPECT_EQ(store().job(jobId).stage, "awaitingSelection") << "a refused choice runs nothing";
  // A raised revision makes the choice stale.
  test::run(service_->restoreField(clash, "title"));
  // Index 0 would be a valid choice, so the raised revision alone causes the refusal. Unlike a bad
  // index, it also ends the job as cancelled.
  EXPECT_EQ(test::pluginFailure([&] { test::run(service_->chooseLocal(jobId, 0)); }),
            (PluginFailureRow{"cancelled", "The query expired or was cancelled"}));
  EXPECT_EQ(store().job(jobId).stage, "cancelled");
}

TEST_F(SidecarImportTest, OnlyEnabledFileBrowsingSourcesWithFoldersGetAJob) {
  writeTree(folder());
  scanSource(local("lib"), {});
  const QString lone = mediaOf("Films/Lone/Lone.2001.mkv");
  // A resource whose item id has no folder, and one on a source that does not browse files.
  test::run(library_->write([lone](LibraryWriteScope& scope) {
    auto& db = scope.database();
    // Both rows belong to the media of Lone, so the one import below sees three resources and has
    // to pick among them. ?1 is used twice and bound once.
    db.execute(
        "INSERT INTO resources(id,media_id,source,item,name) VALUES "
        "('flat',?1,'lib','Lone.mkv','Lone.mkv'),('server',?1,'jelly','item-1','Lone.mkv')",
        lone);
  }));
  // The source is saved so that "jelly" is a known id; its resource is then passed over for the
  // kind of its source and not because the source can't be found.
  SourceConfig jelly;
  jelly.id = "jelly";
  jelly.kind = SourceKind::jellyfin;
  jelly.name = "Jelly";
  jelly.address = "http://127.0.0.1:9";
  jelly.username = "u";
  jelly.userId = "u1";
  test::run(sources_->save(jelly, "pw"));
  importOf(lone);
  auto jobs = library_->repository().library().queryInt(
      "SELECT count(*) FROM metadata_jobs WHERE media_id=?", lone);
  EXPECT_EQ(jobs, 1) << "only the file in a folder of the local source";

  // The earlier job row stays in the table, so the count must remain 1 rather than drop to 0.
  test::run(sources_->setEnabled("lib", false));
  importOf(lone);
  jobs = library_->repository().library().queryInt(
      "SELECT count(*) FROM metadata_jobs WHERE media_id=?", lone);
  EXPECT_EQ(jobs, 1) << "a disabled source creates no job";
}

TEST_F(SidecarImportTest, ALaterImportWithoutNfoMarksTheNfoObservationsMissing) {
  writeTree(folder());
  scanSource(local("lib"), {});
  const QString agree = mediaOf("Films/Agree/Film.mkv");
  importOf(agree);
  // Makes sure there was an NFO observation to begin with; otherwise the check for a missing one
  // would prove nothing.
  ASSERT_EQ(fieldOf(agree, "title"), "Own Film");
  // Both NFOs have to go. The folder holds a single video, so a remaining movie.nfo would still
  // count for it.
  QFile::remove(folder() + "/Films/Agree/Film.nfo");
  QFile::remove(folder() + "/Films/Agree/movie.nfo");
  importOf(agree);
  EXPECT_EQ(lastJob(agree).stage, "unmatched");
  // The observation row is kept and flagged, not deleted. Only Film.nfo had made one, so the query
  // reads a single row.
  EXPECT_EQ(library_->repository().library().queryInt(
                "SELECT missing FROM metadata_observations WHERE media_id=?", agree),
            1);
}

TEST_F(SidecarImportTest, ExtrasFindTheirHostFilmOrHangUnderATmdbSeries) {
  writeTree(folder());
  scanSource(local("lib"), {});
  const QString heat = mediaOf("Films/Heat (1995)/Heat.1995.mkv");
  const QString trailer = mediaOf("Films/Heat (1995)/Extras/Heat-trailer.mkv");
  const QString making = mediaOf("Films/Heat (1995)/Featurettes/Making Of-featurette.mkv");
  // Freshly scanned, the film still waits in the queue and has no kind yet.
  EXPECT_TRUE(service_->extraHostPending(trailer));
  // Pending together with no host means "wait", which a caller must tell apart from no host and
  // nothing pending.
  EXPECT_EQ(service_->extraHost(trailer), std::nullopt);
  // The import gives the film its kind "movie", and from then on it can be found as the host of
  // the trailer.
  importOf(heat);
  ASSERT_EQ(fieldOf(heat, "kind"), "movie");
  EXPECT_EQ(service_->extraHost(trailer), heat);
  // Marks the queue rows of all other media as completed. The trailer's own row is left alone,
  // which shows that an extra doesn't wait for itself.
  test::run(library_->write([trailer](LibraryWriteScope& scope) {
    scope.database().execute("UPDATE metadata_queue SET state='completed' WHERE media_id<>?",
                             trailer);
  }));
  EXPECT_FALSE(service_->extraHostPending(trailer));

  // Attaching must leave the revision as it is, since a raised revision makes open jobs of that
  // media stale.
  const int64_t revision = store().revision(trailer);
  // The first parent is deliberately a different item, so that the next call has something to
  // replace.
  test::run(service_->attachExtra(trailer, making));
  EXPECT_EQ(parentOf(trailer), making);
  test::run(service_->attachExtra(trailer, heat));
  EXPECT_EQ(parentOf(trailer), heat) << "the parent is replaced";
  EXPECT_EQ(store().revision(trailer), revision);
  // A media can't be its own parent.
  EXPECT_ANY_THROW(test::run(service_->attachExtra(heat, heat)));

  // No film or series among the show's library items: a TMDB series takes the extra.
  const QString inside = mediaOf("Shows/Thrones/Extras/Inside the Episode-featurette.mkv");
  EXPECT_EQ(service_->extraHost(inside), std::nullopt);
  // Created once and kept for the life of the process, because the trust it sets up is
  // process-wide too. The fake server below presents a certificate from this authority.
  static const test::TestCa* ca = [] {
    auto* made = new test::TestCa();
    made->trustInThisProcess();
    return made;
  }();
  ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
  test::FakeHttpsServer tmdb(*ca);
  // Port 0 lets the system pick a free port, so the API origin can only be built after listen()
  // has succeeded.
  ASSERT_TRUE(tmdb.listen(0));
  tmdb.setHandler(test::fakeTmdbAnswer);
  TmdbTransportOptions transport;
  // Points the client at the local server, so the test needs no access to the real TMDB.
  transport.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tmdb.port()));
  auto client =
      TmdbTransport::create(TmdbConfig::of(QStringLiteral("test-token"), "local"), transport);
  // The registered name must equal the provider in the reference "tmdb" below, which is how the
  // service finds the plugin. Getter and closer share one client.
  service_->registry().registerCapability(
      "tmdb", std::make_shared<TmdbMetadataPlugin>(TmdbTransport::getter(client),
                                                   TmdbTransport::closer(client)));
  const MetadataRef thrones = test::ref("tmdb", "1399", MediaKind::series);

  // A job whose media changed since it was made is stale.
  const QString stale = test::run(service_->_createJob(inside, service_->_snapshot(inside)));
  test::run(service_->restoreField(inside, "title"));
  EXPECT_EQ(test::pluginFailure([&] { test::run(service_->attachExtraToSeries(stale, thrones)); }),
            (PluginFailureRow{"cancelled", "The query expired or was cancelled"}));
  EXPECT_EQ(store().job(stale).stage, "cancelled");

  // A fresh snapshot holds the raised revision, so the same call now goes through.
  const QString jobId = test::run(service_->_createJob(inside, service_->_snapshot(inside)));
  test::run(service_->attachExtraToSeries(jobId, thrones));
  EXPECT_EQ(store().job(jobId).stage, "completed");
  const auto series = parentOf(inside);
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(fieldOf(*series, "title"), "Game of Thrones");
  // The container id is derived from the provider, the source instance "lib" and the reference
  // key, so it can be worked out again without a lookup.
  EXPECT_EQ(*series, MetadataRepository::containerId("tmdb:lib:" + thrones.key()));
  EXPECT_TRUE(sourceKeys(inside).isEmpty()) << "the extra's own observations stay untouched";
}

// Sources whose listings wait at a gate the test opens.
class SidecarGatedSourceTest : public SidecarImportTest {
 public:
  bool fakeSources() const override { return true; }
};

// Starts the import and lets the test go on while it runs. The arguments are taken by value
// because this coroutine outlives the call, and `service` must outlive the import. `outcome` is
// empty while it runs, a pair of empty strings after success, and otherwise the error's code and
// message.
QCoro::Task<void> sidecarTrackImport(MetadataService* service, QString mediaId,
                                     std::shared_ptr<std::optional<PluginFailureRow>> outcome) {
  QCoro::Task<void> importing = service->importSidecars(mediaId, true);
  try {
    co_await std::move(importing);
    *outcome = PluginFailureRow{};
  } catch (const PluginException& error) {
    *outcome = PluginFailureRow{error.code(), error.message()};
  }
}

TEST_F(SidecarGatedSourceTest, ASourceEditedDuringTheImportCancelsIt) {
  test::run(sources_->save(local("slow"), {}));
  insertFilm("slow");
  // The gate must be in place before the import starts, or the listing could finish before the
  // edit.
  log_->gate = std::make_shared<test::Gate>();
  auto outcome = std::make_shared<std::optional<PluginFailureRow>>();
  sidecarTrackImport(service_.get(), "m", outcome);
  // The folder is listed while the job is being created; the edit comes once its run began.
  ASSERT_TRUE(
      test::waitUntil([&] { return log_->running == 1 && service_->activeJobs().size() == 1; }));
  EXPECT_EQ(lastJob("m").stage, "collecting");
  // Only the display name changes, which shows that an edit cancels the import even when it
  // doesn't affect where files are found.
  SourceConfig edited = sources_->configs().first();
  edited.name = "renamed";
  test::run(sources_->save(edited, {}));
  // Opened only after the save has finished, so the import resumes under a configuration that
  // differs from the one it began with.
  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ(**outcome, (PluginFailureRow{"cancelled", "The source configuration changed"}));
  EXPECT_EQ(lastJob("m").stage, "cancelled");
  EXPECT_EQ(lastJob("m").errorCode.value_or(""), "cancelled");
}

// A folder of `total` files (one video) listed in the pages asked for; `stuck` answers every
// page but the last with the offset it was asked for.
struct SidecarPaging {
  qint64 total = 0;
  bool stuck = false;
  // Each browse call adds one entry to both lists and nothing clears them, so they grow over
  // several imports. The test compares them after its first import only.
  QList<qint64> offsets;
  QList<qint64> limits;
};

class SidecarPagedSource : public SourceCapability {
 public:
  explicit SidecarPagedSource(std::shared_ptr<SidecarPaging> paging) : paging_(std::move(paging)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override {
    auto paging = paging_;
    paging->offsets << request.offset;
    paging->limits << request.limit;
    BrowseResult page;
    // The last page is cut at the total: with 250 files, offset 200 and limit 200 it ends at 250
    // and holds 50 entries.
    const qint64 end = std::min(paging->total, request.offset + request.limit);
    for (qint64 i = request.offset; i < end; ++i) {
      // Entry 0 is the only video and has the name and folder of the file from insertFilm. The
      // .txt files only fill up the folder and never count as sidecars.
      const QString name = i == 0 ? QStringLiteral("Film.mkv") : QStringLiteral("f%1.txt").arg(i);
      page.entries.append(SourceEntry{
          std::nullopt, {context.instanceId, "/m/Film/" + name}, name, false, false, 1});
    }
    // An unset nextOffset ends the listing. With `stuck` the caller is sent back to the offset it
    // just read and would loop forever without a check of its own.
    if (end < paging->total) page.nextOffset = paging->stuck ? request.offset : end;
    co_return page;
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    co_return std::shared_ptr<PlayableStream>();
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<SidecarPaging> paging_;
};

class SidecarPagedSourceTest : public SidecarImportTest {
 public:
  bool fakeSources() const override { return true; }
  // Runs during SetUp, when paging_ is already constructed. The factory holds its own shared
  // pointer, so each source it makes reports to the same record, including one made again after a
  // save.
  SourceManagerOptions managerOptions() override {
    SourceManagerOptions options;
    auto paging = paging_;
    options.factory = [paging](const SourceConfig&, const QString&,
                               std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
      return std::make_shared<SidecarPagedSource>(paging);
    };
    return options;
  }
  std::shared_ptr<SidecarPaging> paging_ = std::make_shared<SidecarPaging>();
};

TEST_F(SidecarPagedSourceTest, FoldersAreListedInPagesOf200UpTo10000Entries) {
  test::run(sources_->save(local("paged"), {}));
  insertFilm("paged");
  // 250 files need two pages. The first covers 0 to 199 and names 200 as the next offset; the
  // second ends at 250 and names none.
  paging_->total = 250;
  importOf("m");
  EXPECT_EQ(lastJob("m").stage, "unmatched");
  EXPECT_EQ(paging_->offsets, (QList<qint64>{0, 200}));
  // The second request still asks for 200, although only 50 entries remain.
  EXPECT_EQ(paging_->limits, (QList<qint64>{200, 200}));

  paging_->stuck = true;
  // With 250 files the first page answers offset 0 with 0 again. The import skips unreadable files
  // by default, but a listing error like this still fails it.
  EXPECT_EQ(test::pluginFailure([&] { importOf("m"); }),
            (PluginFailureRow{"invalidMetadata", "The paging cursor did not advance"}));
  EXPECT_EQ(lastJob("m").stage, "failed");

  paging_->stuck = false;
  // One entry over the limit. Together with the 10000 below, this pins the limit as inclusive: 50
  // full pages pass, and a single further entry fails.
  paging_->total = 10001;
  EXPECT_EQ(
      test::pluginFailure([&] { importOf("m"); }),
      (PluginFailureRow{"quotaExceeded", "The catalog is too large. Narrow the metadata scope"}));
  EXPECT_EQ(lastJob("m").errorCode.value_or(""), "quotaExceeded");
  paging_->total = 10000;
  importOf("m");
  EXPECT_EQ(lastJob("m").stage, "unmatched");
}

TEST_F(SidecarImportTest, FolderCasesOnALocalFolder) {
  writeTree(folder());
  scanSource(local("lib"), {});
  // Item ids of a local source are absolute paths, so the prefix is the folder that was written
  // to.
  expectFolderCases("lib", folder() + "/");
}

TEST_F(SidecarImportTest, FolderCasesOnARealSambaShare) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  // A machine that can't run the samba server skips the test and reports the reason instead of
  // failing.
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  // A subfolder of its own, because writeTree deletes its root and the server is shared with other
  // tests.
  const QString root = samba->sharePath() + "/sidecars";
  writeTree(root);
  scanSource(test::loopbackSambaConfig("sidecars"), test::SambaServer::kPassword);
  // "nas" is the instance id of the loopback configuration. Item ids here begin with the path on
  // the share, not with the local path the files were written to.
  expectFolderCases("nas", "/media/sidecars/");
  // Clears the shared server for later tests. This also runs after a failed ASSERT in
  // expectFolderCases, since that only returns from the helper.
  QDir(root).removeRecursively();
}

}  // namespace
}  // namespace cdl
