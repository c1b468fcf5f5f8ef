// The metadata service over a real library (writer thread included), a real source manager with
// a local folder, and the fake TMDB reached through the real transport and provider.

#include "capabilities/metadata/metadata_service.h"

#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QSemaphore>

#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "data/metadata/tmdb/tmdb_transport.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/fake_tmdb.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl {
namespace {

// The cancellation tests compare this text verbatim with the message the caller receives, so it
// has to change together with the service's wording.
const QString kMdsvcExpired = QStringLiteral("The query expired or was cancelled");

// A provider whose answers the test sets; with a gate, every lookup waits until it opens.
struct MdsvcScript {
  QList<MetadataRecord> records;
  // Thrown in place of the records. It is read after the gate, so a test can set it while a
  // look-up is still held; plainError is checked first and wins when both are set.
  std::optional<PluginException> error;
  bool plainError = false;
  // Null means that a look-up answers at once. A gate that was opened stays open, so later
  // look-ups pass it without waiting; a test that wants to hold the next one puts a new gate here.
  std::shared_ptr<test::Gate> gate;
  // Counts look-ups as they start, so one that waits or throws is included.
  int calls = 0;
  // Look-ups held at the gate at this moment. Tests wait for it to reach 1 before they cancel or
  // dispose, which makes sure the run is really inside the provider by then.
  int waiting = 0;
};

// Stands in for TMDB and shares its script with the test, which can change the answers after the
// service has taken ownership of the provider.
class MdsvcScriptedProvider : public MetadataCapability {
 public:
  explicit MdsvcScriptedProvider(std::shared_ptr<MdsvcScript> script)
      : script_(std::move(script)) {}
  std::set<MetadataAction> actions() const override {
    return {MetadataAction::search, MetadataAction::details, MetadataAction::children,
            MetadataAction::alternativeTitles};
  }
  // The request is ignored: search, details and children get the same records. A script with two
  // records therefore makes a good search but a bad details answer, which several failure tests
  // rely on.
  QCoro::Task<MetadataResult> lookup(MetadataRequest, CallContext) override {
    // The coroutine keeps its own reference to the script. The provider may be destroyed while the
    // look-up is suspended, and reading script_ after the wait would then go through a dead
    // object.
    std::shared_ptr<MdsvcScript> script = script_;
    ++script->calls;
    if (script->gate && !script->gate->opened) {
      ++script->waiting;
      QFuture<void> opened = script->gate->promise->future();
      co_await opened;
      --script->waiting;
    }
    // The failure is chosen after the wait, so what counts is the script at the time the gate
    // opens and not at the time of the call.
    if (script->plainError) throw std::runtime_error("socket closed");
    if (script->error) throw *script->error;
    co_return MetadataResult(script->records);
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<MdsvcScript> script_;
};

// Leaves the series id, season and episode numbers unset; a test that needs a season or an episode
// fills them in on the result.
MetadataRef mdsvcRef(const QString& provider, MediaKind kind, const QString& id) {
  MetadataRef ref;
  ref.provider = provider;
  ref.kind = kind;
  ref.id = id;
  return ref;
}

// Builds a small record whose "kind" field repeats the ref's kind, so that the fields and the
// identity agree.
MetadataRecord mdsvcRecord(const MetadataRef& ref, const QString& title) {
  MetadataRecord record;
  record.ref = ref;
  record.fields = OrderedJson::object();
  record.fields["title"] = title.toStdString();
  record.fields["kind"] = media_kind::name(ref.kind).toStdString();
  return record;
}

// Tests act through the service and then read the outcome from the library's own tables, so they
// check what was stored and not just what a call returned. The services work on raw pointers to
// the library and the source manager, which this fixture owns and therefore has to keep until the
// services are gone.
class MetadataServiceTest : public test::SourceManagerTest {
 public:
  void SetUp() override {
    SourceManagerTest::SetUp();
    // Trust is installed for the whole process, so the authority is made once and shared by the
    // tests that follow. The object is held through a static pointer and stays allocated until the
    // process ends.
    static const test::TestCa* ca = [] {
      auto* made = new test::TestCa();
      made->trustInThisProcess();
      return made;
    }();
    ASSERT_TRUE(ca->error().isEmpty()) << ca->error().toStdString();
    tmdb_ = std::make_unique<test::FakeHttpsServer>(*ca);
    // Port 0 lets the system pick a free port; service() reads the real one back when it builds
    // the API origin, so the server has to listen before a service is made.
    ASSERT_TRUE(tmdb_->listen(0));
    tmdb_->setHandler(test::fakeTmdbAnswer);

    sources_ = manager(false);
    // "lib" is the source that media() files its rows under by default. It has to exist before a
    // search, because a job records the revisions of the sources it depends on.
    test::run(sources_->save(local(QStringLiteral("lib")), QString()));
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
  }

  // The order matters: services are disposed and destroyed while the library and the source
  // manager they point to still exist, then the library closes, and the sources go last. A test
  // that emptied services_ itself leaves nothing to dispose here.
  void TearDown() override {
    for (auto& service : services_) test::run(service->dispose());
    services_.clear();
    if (library_) library_->close();
    test::run(sources_->dispose());
  }

  // A service with the TMDB provider in local mode (a token, the fake as API origin), or with
  // a scripted provider as "tmdb".
  MetadataService* service(std::shared_ptr<MdsvcScript> script = nullptr,
                           MetadataService::CanApply canApply = {}) {
    MetadataService::Options options;
    options.canApply = std::move(canApply);
    // services_ owns the service and the caller gets a plain pointer. Growing the vector moves the
    // unique_ptrs and not the services, so pointers from earlier calls stay good until their entry
    // is removed.
    services_.push_back(std::make_unique<MetadataService>(library_.get(), sources_.get(), options));
    MetadataService* made = services_.back().get();
    if (script) {
      // Taking the name "tmdb" means that refs made with mdsvcRef("tmdb", ...) reach the script,
      // and no request goes to the fake server.
      made->registry().registerCapability(QStringLiteral("tmdb"),
                                          std::make_shared<MdsvcScriptedProvider>(script));
    } else {
      TmdbTransportOptions transport;
      // The port is read now, so the transport is tied to the server that SetUp started.
      transport.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tmdb_->port()));
      auto client =
          TmdbTransport::create(TmdbConfig::of(QStringLiteral("test-token"), "local"), transport);
      made->registry().registerCapability(
          QStringLiteral("tmdb"),
          std::make_shared<TmdbMetadataPlugin>(TmdbTransport::getter(client),
                                               TmdbTransport::closer(client)));
    }
    return made;
  }

  // Runs one statement through the library's writer and waits for it, so a read that follows sees
  // the change. The text and values are captured by value because the statement runs inside the
  // writer's callback.
  void sql(const QString& statement, QList<QString> values = {}) {
    const std::string text = statement.toStdString();
    test::run(library_->write([text, values](LibraryWriteScope& scope) {
      auto prepared = scope.database().prepare(text);
      // SQL parameters count from 1 and the list from 0: values[0] goes to the first question
      // mark, values[1] to the second.
      for (int i = 0; i < values.size(); ++i) prepared.bind(i + 1, values[i]);
      prepared.execute();
    }));
  }

  // A library member with one file of the local source.
  void media(const QString& id, const QString& item, const QString& source = "lib") {
    // The part after the last slash: "/Films/The.Matrix.1999.1080p.mkv" gives
    // "The.Matrix.1999.1080p.mkv". A server item such as "m1" has no slash and is used whole.
    const QString name = item.section('/', -1);
    sql("INSERT INTO media(id,title) VALUES (?,?)", {id, name});
    sql("INSERT INTO memberships(media_id,added_at) VALUES (?,1)", {id});
    sql("INSERT INTO resources(id,media_id,source,item,name) VALUES (?,?,?,?,?)",
        {"r-" + id, id, source, item, name});
    // A state row that already exists for this id is kept as it is, along with its revision and
    // association.
    sql("INSERT OR IGNORE INTO metadata_state(media_id,fallback_title) VALUES (?,?)", {id, name});
  }

  // Goes through library_ on each call, so it follows the pointer when a test closes the library
  // and opens it again.
  MetadataRepository& store() { return library_->repository().metadata(); }
  MetadataJob job(const QString& id) { return store().job(id); }
  // Empty when the medium has no job, which is how a test shows that a refusal came before a job
  // was created.
  QString latestJobId(const QString& mediaId) {
    const auto latest = store().latestJob(mediaId);
    return latest ? latest->id : QString();
  }
  // Binds one value and returns the text found, or "none" when the query gives no value. A missing
  // row therefore cannot be mistaken for a stored "0" or an empty text.
  QString text(const QString& query, const QString& value) {
    return library_->repository().library().queryText(query.toStdString(), value).value_or("none");
  }
  // Parses the candidates as the job row holds them, so a test sees what a later confirm or
  // children call will be checked against.
  QList<MetadataRecord> candidates(const QString& jobId) {
    QList<MetadataRecord> records;
    for (const auto& item : job(jobId).candidates) records << MetadataRecord::fromJson(item);
    return records;
  }
  // Compares the id alone, not provider or kind, and returns the first hit; enough while the
  // candidates of one job come from one provider.
  std::optional<MetadataRecord> candidate(const QString& jobId, const QString& id) {
    for (const MetadataRecord& record : candidates(jobId)) {
      if (record.ref.id == id) return record;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order of declaration, so even without TearDown the services
  // would go before the library and the source manager they point to.
  std::unique_ptr<test::FakeHttpsServer> tmdb_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::vector<std::unique_ptr<MetadataService>> services_;
  // Shared with the canApply callback, which keeps its own reference. A test can withdraw
  // permission after the service has been built.
  std::shared_ptr<bool> allowed_ = std::make_shared<bool>(true);
};

TEST_F(MetadataServiceTest, AnEpisodeIsFoundDescendedToAndConfirmedUnderItsSeriesAndSeason) {
  media("m1", "/Shows/Game of Thrones/Season 1/Game.of.Thrones.S01E01.1080p.mkv");
  MetadataService* metadata = service();
  // The S01E01 in the file name makes this an episode, although the search below asks for a
  // series. That mismatch is why the series itself cannot be confirmed and the job has to be
  // descended.
  EXPECT_EQ(metadata->evidence("m1").kind, MediaKind::episode);

  const QString jobId =
      test::run(metadata->search("m1", MediaKind::series, QStringLiteral("Game of Thrones")));
  EXPECT_EQ(job(jobId).stage, "awaitingSelection");
  const OrderedJson input = job(jobId).input;
  QStringList keys;
  // OrderedJson keeps insertion order, so this pins the order of the keys as well as their names.
  // A field added to the job's input has to be added here in its place.
  for (auto it = input.begin(); it != input.end(); ++it) keys << QString::fromStdString(it.key());
  EXPECT_EQ(keys, (QStringList{"language", "nameEvidence", "providerRevision", "sourceRevisions",
                               "query", "kind", "year", "page", "providerId", "nextPage"}));
  EXPECT_EQ(input.at("sourceRevisions").size(), 1u);
  EXPECT_TRUE(input.at("nextPage").is_null());
  EXPECT_EQ(input.at("nameEvidence").at("season"), 1);
  const auto series = candidate(jobId, "1399");
  ASSERT_TRUE(series);

  // Confirming the series for an episode file is refused; descend instead.
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(jobId, series->ref)); }).second,
            "Choose a specific season and episode first");
  // Descending keeps the same job: its candidates are replaced by the seasons and it waits for a
  // selection again, so one job id leads from series to season to episode.
  test::run(metadata->children(jobId, series->ref));
  EXPECT_EQ(job(jobId).stage, "awaitingSelection");
  std::optional<MetadataRecord> season;
  for (const MetadataRecord& record : candidates(jobId)) {
    if (record.ref.season == 1) season = record;
  }
  ASSERT_TRUE(season);
  // The season must come from the candidates just stored. After this call the job offers that
  // season's episodes.
  test::run(metadata->children(jobId, season->ref));
  std::optional<MetadataRecord> episode;
  for (const MetadataRecord& record : candidates(jobId)) {
    if (record.ref.episode == 1) episode = record;
  }
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->ref.seriesId, "1399");
  // The job now offers episodes, so going back to the series in the same job is refused.
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->children(jobId, series->ref)); }).second,
            "Choose a series first");

  // An earlier parent link gives way to the TMDB containers.
  sql("INSERT INTO media(id,title) VALUES ('old-parent','x')");
  sql("INSERT INTO metadata_relations(parent_id,child_id) VALUES ('old-parent','m1')");
  // Without the third argument the match counts as confirmed by the user, which the check of
  // confirmed("m1") below relies on. The film test passes false and gets the association without
  // that mark.
  test::run(metadata->confirm(jobId, episode->ref));
  EXPECT_EQ(job(jobId).stage, "completed");
  // A cancel that comes after the final write leaves the completed job and its match; the
  // empty write after it waits for the cancel's.
  metadata->cancel(jobId);
  test::run(library_->write([](LibraryWriteScope&) {}));
  EXPECT_EQ(job(jobId).stage, "completed");
  EXPECT_EQ(store().association("m1")->key(), episode->ref.key());
  EXPECT_TRUE(store().confirmed("m1"));
  // A TMDB observation is stored with authority 100. Later tests see 300 for a media server and 0
  // for what is read from a file name.
  EXPECT_EQ(text("SELECT authority FROM metadata_observations WHERE media_id=? AND "
                 "source_key='tmdb'",
                 "m1"),
            "100");
  // Relations are followed upwards, from the file to its season and from the season to its series.
  // A missing link would give "none" and make the scope checks below fail.
  const QString seasonId = text("SELECT parent_id FROM metadata_relations WHERE child_id=?", "m1");
  const QString seriesId =
      text("SELECT parent_id FROM metadata_relations WHERE child_id=?", seasonId);
  EXPECT_NE(seasonId, "old-parent");
  // A container's scope joins the provider, the source id and the ref's key, here "tmdb:lib:" and
  // the key of series 1399, so the scope names the source as well as the work.
  EXPECT_EQ(text("SELECT scope FROM metadata_containers WHERE media_id=?", seriesId),
            "tmdb:lib:" + mdsvcRef("tmdb", MediaKind::series, "1399").key());
  EXPECT_TRUE(text("SELECT scope FROM metadata_containers WHERE media_id=?", seasonId)
                  .startsWith("tmdb:lib:[\"tmdb\",\"season\""));
  // A finished job cannot be confirmed again.
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(jobId, episode->ref)); }),
            (std::pair<QString, QString>{"conflict", "Search for candidates again"}));
  // A series container that the user confirmed as another work refuses the link, and nothing
  // of the final write remains.
  sql("UPDATE metadata_state SET association=?,confirmed=1 WHERE media_id=?",
      {QString::fromStdString(mdsvcRef("tmdb", MediaKind::series, "9999").toJson().dump()),
       seriesId});
  // Refs found by the first job are reused below. They are accepted because the second job's own
  // search and descents offer the same candidates, so these calls cannot be skipped.
  media("m2", "/Shows/Game of Thrones/Season 1/Game.of.Thrones.S01E01.720p.mkv");
  const QString second =
      test::run(metadata->search("m2", MediaKind::series, QStringLiteral("Game of Thrones")));
  test::run(metadata->children(second, series->ref));
  test::run(metadata->children(second, season->ref));
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(second, episode->ref)); }).first,
            "identityConflict");
  // The conflict appears in the final write, after the job has run. The job therefore records the
  // failure with the code the caller got, while association and relations stay as they were
  // before.
  EXPECT_EQ(job(second).stage, "failed");
  EXPECT_EQ(job(second).errorCode, "identityConflict");
  EXPECT_FALSE(store().association("m2"));
  EXPECT_EQ(text("SELECT count(*) FROM metadata_relations WHERE child_id=?", "m2"), "0");

  // TMDB is asked with the token as a bearer, never in the address.
  ASSERT_FALSE(tmdb_->requests().isEmpty());
  for (const auto& request : tmdb_->requests()) {
    EXPECT_TRUE(request.path.startsWith("/3/")) << request.path.toStdString();
    EXPECT_FALSE(request.query.toString().contains("test-token"));
  }
}

TEST_F(MetadataServiceTest, AFilmIsConfirmedThenRefreshedWithoutTouchingItsAssociation) {
  media("m1", "/Films/The.Matrix.1999.1080p.mkv");
  MetadataService* metadata = service();
  // The empty optional is the provider id and 1999 is the year; with no id given, the title is
  // searched for.
  const QString jobId = test::run(
      metadata->search("m1", MediaKind::movie, QStringLiteral("The Matrix"), std::nullopt, 1999));
  const auto matrix = candidate(jobId, "603");
  ASSERT_TRUE(matrix);
  // Not a candidate of this query.
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(metadata->confirm(jobId, mdsvcRef("tmdb", MediaKind::movie, "604")));
            }).second,
            "The candidate does not belong to this query");
  // With false the match is applied but not marked as confirmed by the user. A film has no season
  // or series above it, so no relation is written either.
  test::run(metadata->confirm(jobId, matrix->ref, false));
  EXPECT_FALSE(store().confirmed("m1"));
  EXPECT_EQ(text("SELECT count(*) FROM metadata_relations WHERE child_id=?", "m1"), "0");
  EXPECT_EQ(store().fields("m1")["title"], "The Matrix");

  // The refresh fetches the same film again, so the revision may stay or rise but must not fall.
  const int64_t before = store().revision("m1");
  test::run(metadata->refresh("m1"));
  const MetadataJob refresh = job(latestJobId("m1"));
  EXPECT_NE(refresh.id, jobId);
  EXPECT_EQ(refresh.stage, "completed");
  // The input of a refresh names the ref it fetches again, which tells it apart from a search. The
  // association and its unconfirmed state have to come through unchanged.
  EXPECT_EQ(refresh.input.at("refresh"), matrix->ref.toJson());
  EXPECT_EQ(store().association("m1")->key(), matrix->ref.key());
  EXPECT_FALSE(store().confirmed("m1"));
  EXPECT_GE(store().revision("m1"), before);

  // With a provider id the details become the only candidate; an unknown one fails the job.
  const QString byId =
      test::run(metadata->search("m1", MediaKind::movie, QString(), QStringLiteral("603")));
  EXPECT_EQ(candidates(byId).size(), 1);
  EXPECT_EQ(job(byId).stage, "awaitingSelection");
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(metadata->search("m1", MediaKind::movie, QString(), QStringLiteral("999")));
            }).first,
            "notFound");
  // The id was looked up inside a run, so the job row exists and keeps the error code. A refresh
  // that is refused beforehand leaves no job at all.
  const MetadataJob missing = job(latestJobId("m1"));
  EXPECT_EQ(missing.stage, "failed");
  EXPECT_EQ(missing.errorCode, "notFound");

  // Names and queries are data: quotes reach TMDB as text and the tables stay whole.
  media("m9", "/Films/It's a Film'); DROP TABLE media;--.mkv");
  const QString quoted = test::run(metadata->search(
      "m9", MediaKind::movie, metadata->evidence("m9").title + QStringLiteral("' OR 1=1 --")));
  EXPECT_EQ(job(quoted).stage, "unmatched");
  // The query is stored exactly as typed, quotes included, with no escaping added to the text.
  EXPECT_EQ(QString::fromStdString(job(quoted).input.at("query").get<std::string>()),
            metadata->evidence("m9").title + "' OR 1=1 --");
  EXPECT_EQ(text("SELECT count(*) FROM media WHERE id=?", "m1"), "1");

  // Nothing at TMDB: unmatched.
  const QString none =
      test::run(metadata->search("m1", MediaKind::movie, QStringLiteral("Home Video")));
  EXPECT_EQ(job(none).stage, "unmatched");
  // The ref is a real film that another job did offer, but this job ended without candidates and
  // does not wait for a selection, so it cannot be confirmed.
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(none, matrix->ref)); }).second,
            "Search for candidates again");
}

// The candidate a search's answer settles is confirmed in that run: the job ends as a plain
// search and confirm(jobId, ref, false) leave it; anything else ends as a plain search.
TEST_F(MetadataServiceTest, ASearchWhoseAnswerSettlesACandidateConfirmsItInItsOwnRun) {
  media("m1", "/Films/The.Matrix.1999.1080p.mkv");
  MetadataService* metadata = service();
  const QString plain = test::run(
      metadata->search("m1", MediaKind::movie, QStringLiteral("The Matrix"), std::nullopt, 1999));
  // The baseline: each case below must leave these same candidates, whether or not one of them is
  // confirmed.
  const OrderedJson plainCandidates = job(plain).candidates;
  const MetadataRef matrix = mdsvcRef("tmdb", MediaKind::movie, "603");
  struct Case {
    const char* name;
    std::optional<MetadataRef> chosen;
    bool confirmed;
    QString stage;
  };
  // The confirming case has to stay last. It gives m1 an association that remains, and the cases
  // before it check that there is none.
  const std::vector<Case> cases = {
      {"none chosen", std::nullopt, false, "awaitingSelection"},
      {"not a candidate", mdsvcRef("tmdb", MediaKind::movie, "604"), false, "awaitingSelection"},
      {"a candidate", matrix, true, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const std::optional<MetadataRef> chosen = c.chosen;
    MetadataService::SearchChoice choose = [&asked, chosen](const MetadataResult& answer) {
      // Adds up the records offered on each call. If the plain search found n candidates, the sum
      // is n only when the callback ran once with the full answer; a second call would make it 2n.
      asked += static_cast<int>(answer.children.size());
      return chosen;
    };
    // The extra object is merged into the job's input, where "note" is found again below next to
    // the usual keys.
    const MetadataService::SearchOutcome outcome = test::run(metadata->searchConfirming(
        "m1", QStringLiteral("The Matrix"), 1999, OrderedJson{{"note", 1}}, choose));
    EXPECT_EQ(outcome.confirmed, c.confirmed);
    EXPECT_EQ(asked, static_cast<int>(plainCandidates.size()));
    const MetadataJob ended = job(outcome.jobId);
    EXPECT_EQ(ended.stage, c.stage);
    EXPECT_FALSE(ended.errorCode);
    EXPECT_EQ(ended.candidates, plainCandidates);
    EXPECT_EQ(ended.input.at("note"), 1);
    EXPECT_TRUE(ended.input.contains("nextPage"));
    EXPECT_EQ(store().association("m1").has_value(), c.confirmed);
    EXPECT_TRUE(metadata->activeJobs().isEmpty());
  }
  EXPECT_EQ(store().association("m1")->key(), matrix.key());
  // A match settled by the callback is applied but is not a confirmation by the user.
  EXPECT_FALSE(store().confirmed("m1"));
  EXPECT_EQ(store().fields("m1")["title"], "The Matrix");

  // A chosen candidate whose details do not answer for it fails the job, as its confirm would.
  media("m2", "/Films/Film.2001.mkv");
  auto script = std::make_shared<MdsvcScript>();
  const MetadataRef first = mdsvcRef("tmdb", MediaKind::movie, "1");
  // Both records come back for the search and again for the details of film 1. Two records do not
  // answer for one film, so the confirming step fails where the search succeeded.
  script->records = {mdsvcRecord(first, "Film"),
                     mdsvcRecord(mdsvcRef("tmdb", MediaKind::movie, "2"), "Film")};
  MetadataService* scripted = service(script);
  MetadataService::SearchChoice chooseFirst = [first](const MetadataResult&) { return first; };
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(scripted->searchConfirming("m2", "Film", std::nullopt,
                                                   OrderedJson::object(), chooseFirst));
            }).first,
            "invalidMetadata");
  const MetadataJob failed = job(latestJobId("m2"));
  EXPECT_EQ(failed.stage, "failed");
  EXPECT_EQ(failed.errorCode, "invalidMetadata");
  // One call for the search and one for the details: the failure comes from the second answer.
  EXPECT_EQ(script->calls, 2);
  EXPECT_FALSE(store().association("m2"));
  EXPECT_TRUE(scripted->activeJobs().isEmpty());
  // The failed run has also given back its hold on the library; work left registered here would
  // show up in this list.
  EXPECT_TRUE(library_->activeWork().isEmpty());
}

// Whatever moved under a waiting job, its confirm ends it "cancelled" with the checks' message.
TEST_F(MetadataServiceTest, AJobWhoseMediaSourceOrSettingsMovedExpires) {
  struct Case {
    const char* name;
    // Changes one thing between search and confirm. The fixture's members are public, so these
    // lambdas need no captures and reach them through the reference.
    std::function<void(MetadataServiceTest&, MetadataService&)> move;
  };
  const std::vector<Case> cases = {
      {"an override raised the revision",
       [](MetadataServiceTest& t, MetadataService& s) {
         // Passes the current revision so that the override succeeds; the point is that success
         // raises the revision which the waiting job started from.
         test::run(s.overrideField("m1", "title", OrderedJson("Mine"), t.store().revision("m1")));
       }},
      {"a reset raised the revision",
       [](MetadataServiceTest& t, MetadataService& s) {
         test::run(s.reset("m1", t.store().revision("m1")));
       }},
      {"a new tmdbRevision",
       [](MetadataServiceTest& t, MetadataService&) {
         t.store().setSetting("tmdbRevision", "after-token-saved");
       }},
      {"the source was edited",
       [](MetadataServiceTest& t, MetadataService&) {
         SourceConfig edited = t.sources_->configs().first();
         // Only the name differs. Saving an edited source is enough to expire the job, even though
         // the file's item stays the same.
         edited.name = "renamed";
         test::run(t.sources_->save(edited, QString()));
       }},
      {"the owner no longer allows it",
       [](MetadataServiceTest& t, MetadataService&) { *t.allowed_ = false; }},
      {"the source was disabled",
       [](MetadataServiceTest& t, MetadataService&) {
         test::run(t.sources_->setEnabled("lib", false));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString mediaId = "m1";
    // Jobs of the previous case are removed, but the medium is inserted just once, in the first
    // round, because a second insert would repeat its id.
    sql("DELETE FROM metadata_jobs");
    if (n++ == 0) media(mediaId, "/Films/The.Matrix.1999.mkv");
    test::run(sources_->setEnabled("lib", true));
    // The settings have to be back in their starting state before service() runs: a service whose
    // TMDB revision differs from the stored one refuses to search, as the end of this test shows.
    store().setSetting("tmdbRevision", QString());
    *allowed_ = true;
    std::shared_ptr<bool> allowed = allowed_;
    MetadataService* metadata =
        service(nullptr, [allowed](const QString& id) { return *allowed && id == "m1"; });
    const QString jobId = test::run(metadata->search(mediaId, MediaKind::movie, "The Matrix"));
    const auto matrix = candidate(jobId, "603");
    ASSERT_TRUE(matrix);
    c.move(*this, *metadata);
    EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(jobId, matrix->ref)); }),
              (std::pair<QString, QString>{"cancelled", kMdsvcExpired}));
    // The caller can have its error before the job's last write is done, so the stage is waited
    // for.
    EXPECT_TRUE(test::waitUntil([&] { return job(jobId).stage == "cancelled"; }));
    EXPECT_EQ(job(jobId).errorCode, "cancelled");
    EXPECT_EQ(text("SELECT count(*) FROM metadata_observations WHERE media_id=? AND "
                   "source_key='tmdb'",
                   mediaId),
              "0");
  }
  // A service built before the TMDB settings changed refuses to search at all.
  MetadataService* stale = service();
  store().setSetting("tmdbRevision", "newer");
  // The count is the same before and after the refusal, which shows that the check comes before a
  // job row is written.
  const int jobs = text("SELECT count(*) FROM metadata_jobs WHERE media_id=?", "m1").toInt();
  EXPECT_EQ(test::pluginFailure([&] { test::run(stale->search("m1", MediaKind::movie, "x")); }),
            (std::pair<QString, QString>{"cancelled", "The TMDB settings changed"}));
  EXPECT_EQ(text("SELECT count(*) FROM metadata_jobs WHERE media_id=?", "m1").toInt(), jobs);
}

TEST_F(MetadataServiceTest, RunFailuresEndTheJobByTheirCode) {
  media("m1", "/Films/Film.2001.mkv");
  auto script = std::make_shared<MdsvcScript>();
  MetadataService* metadata = service(script);
  const MetadataRef asked = mdsvcRef("tmdb", MediaKind::movie, "1");

  struct Case {
    const char* name;
    // Runs after the search and before the confirm, so the search succeeds and the details look-up
    // meets the changed script.
    std::function<void()> arrange;
    // What the caller sees and what the job stores are checked apart because they can differ: a
    // plain std::runtime_error is reported as "other" but stored as "invalidMetadata". A conflict
    // keeps its code but ends the job as cancelled and not as failed.
    QString callerCode;
    QString stage;
    QString storedCode;
  };
  const std::vector<Case> cases = {
      {"another identity",
       [&] { script->records = {mdsvcRecord(mdsvcRef("tmdb", MediaKind::movie, "2"), "Other")}; },
       "invalidMetadata", "failed", "invalidMetadata"},
      {"two records",
       [&] {
         // Both records carry the right identity; having two of them is what makes the answer
         // invalid.
         script->records = {mdsvcRecord(asked, "A"), mdsvcRecord(asked, "B")};
       },
       "invalidMetadata", "failed", "invalidMetadata"},
      {"a conflict", [&] { script->error = PluginException(ErrorCode::conflict, "changed"); },
       "conflict", "cancelled", "conflict"},
      {"not a plugin error",
       [&] {
         script->error.reset();
         script->plainError = true;
       },
       "other", "failed", "invalidMetadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a good answer before the search, so that nothing arranged by the previous case
    // reaches this one.
    script->records = {mdsvcRecord(asked, "Film")};
    script->error.reset();
    script->plainError = false;
    const QString id = test::run(metadata->search("m1", MediaKind::movie, "Film"));
    c.arrange();
    EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->confirm(id, asked)); }).first,
              c.callerCode);
    EXPECT_EQ(job(id).stage, c.stage);
    EXPECT_EQ(job(id).errorCode, c.storedCode);
    EXPECT_TRUE(metadata->activeJobs().isEmpty());
    EXPECT_TRUE(library_->activeWork().isEmpty());
  }
  EXPECT_FALSE(store().association("m1"));

  // An episode whose series has no season of that number.
  MetadataRef episode = mdsvcRef("tmdb", MediaKind::episode, "e1");
  // The episode names its series and season number, which is what the confirm needs to find the
  // containers above it.
  episode.seriesId = "s1";
  episode.season = 3;
  episode.episode = 1;
  script->plainError = false;
  // The script gives this one episode to each look-up. The search offers it and the details match
  // it, but asking for the seasons of s1 brings no season 3, so the job fails at the container
  // step.
  script->records = {mdsvcRecord(episode, "Pilot")};
  const QString episodeJob = test::run(metadata->search("m1", MediaKind::series, "Show"));
  EXPECT_EQ(
      test::pluginFailure([&] { test::run(metadata->confirm(episodeJob, episode)); }),
      (std::pair<QString, QString>{"invalidMetadata", "The episode's season does not exist"}));
  EXPECT_EQ(job(episodeJob).stage, "failed");
}

TEST_F(MetadataServiceTest, CancelDisposeAndClosingStopJobs) {
  media("m1", "/Films/Film.2001.mkv");
  auto script = std::make_shared<MdsvcScript>();
  script->records = {mdsvcRecord(mdsvcRef("tmdb", MediaKind::movie, "1"), "Film")};
  MetadataService* metadata = service(script);

  // cancel of a job that is not running here only writes its stage; confirm then refuses it.
  const QString waiting = test::run(metadata->search("m1", MediaKind::movie, "Film"));
  // cancel returns before its write is done, which is why the stage is waited for on the next
  // line.
  metadata->cancel(waiting);
  ASSERT_TRUE(test::waitUntil([&] { return job(waiting).stage == "cancelled"; }));
  // A job that was idle when cancelled has no error code. One cut off during a run gets
  // "cancelled" as its code, as the dispose case below shows.
  EXPECT_FALSE(job(waiting).errorCode);
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(metadata->confirm(waiting, script->records.first().ref));
            }).second,
            "Search for candidates again");

  // dispose while a search waits on the provider: the job ends cancelled at its next check.
  script->gate = std::make_shared<test::Gate>();
  auto outcome = std::make_shared<std::pair<bool, QString>>(false, QString());
  // Service and result are passed as parameters because a coroutine copies its parameters into its
  // frame. Captures would stay in the lambda object, which a suspended coroutine does not keep
  // alive.
  auto searching = [](MetadataService* s,
                      std::shared_ptr<std::pair<bool, QString>> out) -> QCoro::Task<void> {
    QCoro::Task<QString> task = s->search("m1", MediaKind::movie, "Film");
    try {
      co_await std::move(task);
    } catch (const PluginException& e) {
      out->second = e.message();
    }
    out->first = true;
  };
  QCoro::Task<void> pending = searching(metadata, outcome);
  // The look-up goes out while the job is being created.
  ASSERT_TRUE(test::waitUntil(
      [&] { return script->waiting == 1 && job(latestJobId("m1")).stage == "searching"; }));
  // Read only after the wait above; before the new row is written, the latest job would still be
  // the earlier one.
  const QString running = latestJobId("m1");
  // Dispose is started but not waited for, so it is already under way when the gate opens and the
  // look-up answers. Its next check then finds the service going away.
  QCoro::Task<void> disposing = metadata->dispose();
  script->gate->open();
  test::run(std::move(disposing));
  test::run(std::move(pending));
  EXPECT_EQ(outcome->second, kMdsvcExpired);
  EXPECT_EQ(job(running).stage, "cancelled");
  EXPECT_EQ(job(running).errorCode, "cancelled");
  // The service registers the "nfo" provider itself, so its absence shows that dispose has emptied
  // it from the registry.
  EXPECT_FALSE(metadata->registry().contains("nfo"));

  // A service that goes while its job's row is still being written (an editor closed at once)
  // cannot see the job to cancel it; the job still ends cancelled instead of staying queued.
  // The writer is held meanwhile: on a busy machine the row could otherwise be written before
  // the search first waits, and the search would then run on as the service's own.
  auto gone = std::make_shared<std::pair<bool, QString>>(false, QString());
  // Starts with no permits, so the callback below blocks the writer until release(). Writes queued
  // in between, the new job's row among them, have to wait behind it.
  auto writerHeld = std::make_shared<QSemaphore>();
  QCoro::Task<void> holding =
      library_->write([writerHeld](LibraryWriteScope&) { writerHeld->acquire(); });
  // The gate from the previous step is already open, so the look-up is not held; what holds this
  // search up is the writer.
  QCoro::Task<void> abandoned = searching(service(script), gone);
  // Destroys the service just made, the last in the list, without disposing it and while its
  // search is still suspended. The writer is released only afterwards.
  services_.pop_back();
  writerHeld->release();
  test::run(std::move(holding));
  test::run(std::move(abandoned));
  EXPECT_EQ(gone->second, kMdsvcExpired);
  const QString abandonedJob = latestJobId("m1");
  // Makes sure a new row was written after all; otherwise the stage checked below would be that of
  // the job cancelled before.
  ASSERT_NE(abandonedJob, running);
  EXPECT_TRUE(test::waitUntil([&] { return job(abandonedJob).stage == "cancelled"; }))
      << job(abandonedJob).stage.toStdString();

  // A job cancelled while its look-up runs ends cancelled even when the look-up then fails on
  // its own (a provider disposed under it answers "unsupported"); the caller gets that error.
  script->gate = std::make_shared<test::Gate>();
  MetadataService* closing = service(script);
  auto failed = std::make_shared<std::pair<bool, QString>>(false, QString());
  QCoro::Task<void> failing = searching(closing, failed);
  // The look-up goes out while the job is being created: the cancel comes once its run began.
  ASSERT_TRUE(
      test::waitUntil([&] { return script->waiting == 1 && closing->activeJobs().size() == 1; }));
  const QString cancelledJob = latestJobId("m1");
  // The cancel comes before the error is set and the gate opened, so the look-up fails in a run
  // that is already cancelled. The caller gets "gone", but the job ends as cancelled and not as
  // failed.
  closing->cancelActive();
  script->error = PluginException(ErrorCode::unsupported, "gone");
  script->gate->open();
  test::run(std::move(failing));
  EXPECT_EQ(failed->second, "gone");
  EXPECT_EQ(job(cancelledJob).stage, "cancelled");
  EXPECT_EQ(job(cancelledJob).errorCode, "cancelled");
  script->error.reset();

  // Once the library closes, cancel writes nothing and a new run leaves its job alone.
  script->gate.reset();
  MetadataService* fresh = service(script);
  // Completes normally and leaves a job waiting for a selection, the state that has to survive the
  // close below.
  const QString open = test::run(fresh->search("m1", MediaKind::movie, "Film"));
  library_->beginMetadataWork("hold");  // keeps the databases open while the library closes
  library_->close();
  fresh->cancel(open);
  EXPECT_EQ(test::pluginFailure([&] {
              test::run(fresh->children(open, script->records.first().ref));
            }).second,
            "The library is closing");
  library_->endMetadataWork("hold");
  library_.reset();
  LibraryService::OpenOptions options;
  options.directory = dir_.path();
  options.watchExternalChanges = false;
  library_ = test::run(LibraryService::open(options));
  // Read from a library opened again on the same directory, so this is the stored row: neither the
  // cancel nor the refused run changed it.
  EXPECT_EQ(job(open).stage, "awaitingSelection");
  // These services still point to the library that was destroyed above. Removing them here leaves
  // TearDown nothing to dispose against it.
  services_.clear();
}

TEST_F(MetadataServiceTest, AMediaServerMatchIsRefreshedFromItsServer) {
  test::FakeMediaServer jellyfin;
  jellyfin.json("GET", "/Users/u7/Items/m1",
                R"({"Id": "m1", "Name": "Heat", "Type": "Movie", "MediaType": "Video",
                    "ProductionYear": 1995, "Overview": "<b>not markup</b>"})");
  test::run(sources_->save(test::mediaSourceConfig(SourceKind::jellyfin, jellyfin.url()), "tok"));
  media("m1", "m1", "srv");
  const MetadataRef server = mdsvcRef("server:srv", MediaKind::movie, "m1");
  // Writes the association directly instead of going through a job. The provider part,
  // "server:srv", sends the refresh to the source with the id "srv".
  sql("UPDATE metadata_state SET association=? WHERE media_id='m1'",
      {QString::fromStdString(server.toJson().dump())});
  // The scripted "tmdb" has no records, so the title and overview checked below can only come from
  // the server's answer.
  MetadataService* metadata = service(std::make_shared<MdsvcScript>());
  test::run(metadata->refresh("m1"));
  const MetadataJob refresh = job(latestJobId("m1"));
  EXPECT_EQ(refresh.stage, "completed");
  EXPECT_EQ(refresh.input.at("sourceRevisions").size(), 1u);
  EXPECT_TRUE(refresh.input.at("sourceRevisions").contains("srv"));
  EXPECT_EQ(text("SELECT authority FROM metadata_observations WHERE media_id=? AND "
                 "source_key='server:srv'",
                 "m1"),
            "300");
  EXPECT_EQ(store().fields("m1")["title"], "Heat");
  // The overview is kept as plain text, with its tags left as characters.
  EXPECT_EQ(store().fields("m1")["overview"], "<b>not markup</b>");
  EXPECT_FALSE(jellyfin.requestsTo("/Users/u7/Items/m1").isEmpty());

  // A match of a server that is no longer configured fails before any job.
  media("m2", "m2", "srv");
  sql("UPDATE metadata_state SET association=? WHERE media_id='m2'",
      {QString::fromStdString(mdsvcRef("server:gone", MediaKind::movie, "m2").toJson().dump())});
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->refresh("m2")); }).first, "notFound");
  // An empty id means that no job was created: the missing server is noticed before a row is
  // written.
  EXPECT_EQ(latestJobId("m2"), "");
  // Nothing to refresh without a match.
  media("m3", "/Films/x.mkv");
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->refresh("m3")); }),
            (std::pair<QString, QString>{"invalidInput", "Confirm the match first"}));
}

TEST_F(MetadataServiceTest, ALocalMatchIsRefreshedByImportingItsSidecarsAgain) {
  ASSERT_TRUE(QDir().mkpath(folder() + "/Films"));
  for (const char* name : {"Lone.2001.mkv", "Lone.2001-fanart.jpg"}) {
    QFile file(folder() + "/Films/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("bytes");
  }
  // The folder is listed from its root first. Films is its single entry, and its ref is then used
  // to list the files inside.
  const BrowseResult root =
      test::run(sources_->browse("lib", BrowseRequest{std::nullopt, {}, 0, 50}));
  ASSERT_EQ(root.entries.size(), 1);
  const BrowseResult films =
      test::run(sources_->browse("lib", BrowseRequest{root.entries.first().ref, {}, 0, 50}));
  QString item;
  for (const SourceEntry& entry : films.entries) {
    // The item id is taken from the source's own listing, because the medium and its "local:lib"
    // association have to name the file exactly as the source does.
    if (entry.name.endsWith(".mkv")) item = entry.ref.id;
  }
  ASSERT_FALSE(item.isEmpty());
  media("m1", item);
  const MetadataRef local = mdsvcRef("local:lib", MediaKind::movie, item);
  sql("UPDATE metadata_state SET association=? WHERE media_id='m1'",
      {QString::fromStdString(local.toJson().dump())});
  MetadataService* metadata = service();
  test::run(metadata->refresh("m1"));
  const MetadataJob imported = job(latestJobId("m1"));
  // For a local match the refresh runs as a sidecar import, so the job's input holds "sidecars"
  // and no "refresh"; the count below shows that no other job of the refresh kind was made beside
  // it.
  EXPECT_TRUE(imported.input.contains("sidecars"));
  EXPECT_FALSE(imported.input.contains("refresh"));
  EXPECT_EQ(imported.stage, "completed");
  EXPECT_EQ(text("SELECT count(*) FROM metadata_jobs WHERE media_id=? AND input LIKE "
                 "'%\"refresh\"%'",
                 "m1"),
            "0");
  EXPECT_EQ(text("SELECT authority FROM metadata_observations WHERE media_id=? AND source_key "
                 "LIKE 'filename:%'",
                 "m1"),
            "0");
  // The service has a working TMDB provider here, so an empty request list shows that a local
  // match is refreshed without asking it.
  EXPECT_TRUE(tmdb_->requests().isEmpty());
}

TEST_F(MetadataServiceTest, EditsRaiseTheRevisionOnlyWhenTheyChangeSomething) {
  media("m1", "/Films/Film.2001.mkv");
  // A registry that already holds an NFO provider is refused.
  MetadataService::Options taken;
  taken.registry = std::make_shared<MetadataRegistry>();
  taken.registry->registerCapability(
      "nfo", std::make_shared<MdsvcScriptedProvider>(std::make_shared<MdsvcScript>()));
  // The service adds its own "nfo" provider to the registry it is given, so a name already taken
  // is reported by the constructor.
  EXPECT_THROW(MetadataService(library_.get(), sources_.get(), taken), std::logic_error);

  MetadataService* metadata = service(std::make_shared<MdsvcScript>());
  const int64_t start = store().revision("m1");
  test::run(metadata->restoreField("m1", "title"));
  // Restoring the title raises the revision by one although no override was set. Unlocking, with
  // no artwork selected yet, leaves it where it is.
  EXPECT_EQ(store().revision("m1"), start + 1);
  test::run(metadata->unlockArtwork("m1"));
  EXPECT_EQ(store().revision("m1"), start + 1);

  // Stale revisions change nothing.
  EXPECT_EQ(
      test::pluginFailure(
          [&] { test::run(metadata->overrideField("m1", "title", OrderedJson("Mine"), start)); }),
      (std::pair<QString, QString>{"conflict", "The information changed. Reload and try again"}));
  EXPECT_EQ(test::pluginFailure([&] { test::run(metadata->reset("m1", start)); }).first,
            "conflict");
  // Neither refused call moved the revision, so start + 1 is still the right number to pass to the
  // override that follows.
  EXPECT_EQ(store().revision("m1"), start + 1);
  test::run(metadata->overrideField("m1", "title", OrderedJson("Mine"), start + 1));
  EXPECT_EQ(store().fields("m1")["title"], "Mine");
  test::run(metadata->restoreField("m1", "title"));
  EXPECT_NE(store().fields("m1")["title"], "Mine");

  // Two locked selections unlock with one raise each; the descriptors stay.
  sql("INSERT INTO artwork_selections(media_id,type,descriptor,locked) VALUES "
      "('m1','poster','{\"id\":\"p\",\"type\":\"poster\"}',1),"
      "('m1','backdrop','{\"id\":\"b\",\"type\":\"backdrop\"}',1),"
      "('m1','thumbnail','{\"id\":\"t\",\"type\":\"thumbnail\"}',0)");
  const int64_t locked = store().revision("m1");
  test::run(metadata->unlockArtwork("m1"));
  // Of the three selections, poster and backdrop are locked and the thumbnail is not, so the
  // revision rises by two and not by three.
  EXPECT_EQ(store().revision("m1"), locked + 2);
  EXPECT_EQ(text("SELECT count(*) FROM artwork_selections WHERE media_id=? AND locked=1", "m1"),
            "0");
}

// Resets started together (well inside one millisecond) each take effect: none is a silent
// no-op reported as success.
TEST_F(MetadataServiceTest, ResetsInOneMillisecondAllTakeEffect) {
  media("m1", "/Films/Film.2001.mkv");
  media("m2", "/Films/Other.2002.mkv");
  MetadataService* metadata = service(std::make_shared<MdsvcScript>());
  const QString tmdb =
      QString::fromStdString(mdsvcRef("tmdb", MediaKind::movie, "603").toJson().dump());
  sql("UPDATE metadata_state SET association=? WHERE media_id IN ('m1','m2')", {tmdb});
  const int64_t first = store().revision("m1");
  const int64_t second = store().revision("m2");
  // Each call takes its operation id before its first suspension.
  QCoro::Task<void> a = metadata->reset("m1", first);
  QCoro::Task<void> b = metadata->reset("m2", second);
  QCoro::Task<void> c = metadata->reset("m1", first + 1);
  test::run(std::move(a));
  test::run(std::move(b));
  test::run(std::move(c));
  // Two resets of m1 and one of m2. Had two calls shared an operation id, one would have been
  // skipped and a revision would be one short.
  EXPECT_EQ(store().revision("m1"), first + 2);
  EXPECT_EQ(store().revision("m2"), second + 1);
  EXPECT_FALSE(store().association("m2").has_value());
}

TEST_F(MetadataServiceTest, EpisodeAndAlternativeTitlesAreEnglishLookUps) {
  media("m1", "/Shows/Game of Thrones/Season 1/Game.of.Thrones.S01E01.mkv");
  MetadataService* metadata = service();
  MetadataRef season = mdsvcRef("tmdb", MediaKind::season, "3624");
  season.season = 1;
  // The look-up goes by series id and season number, which give the path /3/tv/1399/season/1
  // counted below.
  season.seriesId = "1399";
  const auto titles = test::run(metadata->episodeTitles(season));
  EXPECT_EQ(titles.value(1), "Winter Is Coming");
  EXPECT_EQ(titles.value(2), "The Kingsroad");
  const int asked = tmdb_->count("/3/tv/1399/season/1");
  test::run(metadata->episodeTitles(season));
  // The second call sends no request, so the titles came from the cache.
  EXPECT_EQ(tmdb_->count("/3/tv/1399/season/1"), asked);
  for (const auto& request : tmdb_->requests()) {
    // Requests for the configuration carry no language that matters here and are left out of the
    // check.
    if (request.path.endsWith("/configuration")) continue;
    EXPECT_EQ(request.query.queryItemValue("language"), "en-US") << request.path.toStdString();
  }

  EXPECT_FALSE(
      test::run(metadata->alternativeTitles(mdsvcRef("tmdb", MediaKind::movie, "603"))).isEmpty());
  // An id TMDB does not know gives an empty list instead of an error, unlike a search by provider
  // id, which fails its job with "notFound".
  EXPECT_TRUE(
      test::run(metadata->alternativeTitles(mdsvcRef("tmdb", MediaKind::movie, "999"))).isEmpty());
  EXPECT_TRUE(
      test::run(metadata->episodeTitles(mdsvcRef("tmdb", MediaKind::series, "999"))).isEmpty());

  // The cache holds 64 works; the 65th empties it first.
  auto script = std::make_shared<MdsvcScript>();
  MetadataService* scripted = service(script);
  // Ids 0 to 63 fill the cache; id 64 empties it and is then stored alone. Asking for 64 again
  // therefore costs no call, while 0 has to be fetched anew and brings the count to 66. The
  // answers are empty here, so an empty result is cached too.
  for (int i = 0; i < 65; ++i)
    test::run(scripted->episodeTitles(mdsvcRef("tmdb", MediaKind::series, QString::number(i))));
  EXPECT_EQ(script->calls, 65);
  test::run(scripted->episodeTitles(mdsvcRef("tmdb", MediaKind::series, "64")));
  EXPECT_EQ(script->calls, 65);
  test::run(scripted->episodeTitles(mdsvcRef("tmdb", MediaKind::series, "0")));
  EXPECT_EQ(script->calls, 66);
}

}  // namespace
}  // namespace cdl
