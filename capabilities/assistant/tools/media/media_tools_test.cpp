/*
 * Tests the assistant's media tools by calling them as a model would, with JSON arguments in and a
 * result map or failure code out. The fixture puts MediaTools on top of a real source manager and
 * library service, while gated fake sources, canned HTTP servers and recording playback actions
 * supply the outside world. A test fills the listing library first, then builds the tools, then
 * saves sources and calls tools by name. MediaTools gets raw pointers to the library and the
 * sources, so it is destroyed before either of them is closed.
 */
#include "capabilities/assistant/tools/media/media_tools.h"

#include <QDir>
#include <QFile>
#include <map>

#include "core/async/await_future.h"
#include "data/library/library_service.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/media_source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// Each row pairs an input with its exact output, so added text such as an ellipsis would fail as
// well. The last row, for example, turns 300 characters into precisely the first 200, with no mark
// for the cut.
TEST(MediaToolsSafeText, HidesAddressesAndPaths) {
  const QList<std::pair<QString, QString>> cases{
      {"Film HTTPS://cdn.example/x.mkv here", "Film [address hidden] here"},
      {"see http://a.b and Http://c.d", "see [address hidden] and [address hidden]"},
      {"smb://nas/share/film.mkv", "[address hidden]"},
      {"from sftp://me@host/x ok", "from [address hidden] ok"},
      {"C:\\Users\\me\\Films\\Heat.mkv", "Heat.mkv"},
      {"d:/films/Heat.mkv", "Heat.mkv"},
      {"/home/me/Films/Heat.mkv", "Heat.mkv"},
      {"/media/http://host/a b/c.mkv", "c.mkv"},
      {"\\\\nas\\share\\x.mkv", "x.mkv"},
      {"Plain title", "Plain title"},
      {QString(300, 'n'), QString(200, 'n')},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(MediaTools::safeText(input), expected) << input.toStdString();
}

// A media-server source that only searches, each search held by a gate of its own, failing for
// one id and counting how many searches run at once.
struct SearchLog {
  QStringList searched;
  QStringList ended;
  // The value recorded for a group's last search tells whether the next group began too early.
  QHash<QString, qsizetype> startedAtEnd;  // how many searches had started when each ended
  int running = 0;
  int maxRunning = 0;
  // An entry appears on first use, whether the search or the test asks first. A std::map keeps its
  // entries in place while others are added, so a gate being waited on does not move.
  std::map<QString, test::Gate> gates;
};

class SearchingSource : public SourceCapability, public SearchCapability {
 public:
  SearchingSource(QString id, std::shared_ptr<SearchLog> log)
      : id_(std::move(id)), log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext) override {
    co_return BrowseResult{};
  }
  // With no co_await or co_return this is a plain function, so the exception leaves at the call
  // itself and not when a task is awaited.
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest, CallContext) override {
    throw PluginException(ErrorCode::unsupported, QStringLiteral("no"));
  }
  QCoro::Task<void> dispose() override { co_return; }
  QCoro::Task<BrowseResult> search(QString query, BrowseRequest, CallContext context) override {
    // The log and the id are copied into the coroutine frame before it suspends. After the wait
    // nothing reads a member, so the search can finish even if its source object is gone by then.
    auto log = log_;
    const QString id = id_;
    log->searched.append(id);
    // The increment comes first so that a search counts itself: three overlapping searches see 1,
    // 2 and 3, which leaves the maximum at 3.
    log->maxRunning = std::max(log->maxRunning, ++log->running);
    FutureSettled opened(log->gates[id].promise->future());
    co_await opened;
    // The bookkeeping comes before the throw below, so the failing search also counts as ended and
    // gives its place back.
    --log->running;
    log->ended.append(id);
    log->startedAtEnd[id] = log->searched.size();
    if (id == QLatin1String("s2")) throw PluginException(ErrorCode::networkUnavailable, "down");
    co_return BrowseResult{{SourceEntry{std::nullopt, {context.instanceId, "item-" + id},
                                        query + " " + id, false, false, 1}},
                           std::nullopt};
  }

 private:
  QString id_;
  std::shared_ptr<SearchLog> log_;
};

class MediaToolsTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    // One folder holding one file: the browse test relies on exactly one entry at each of the two
    // levels.
    QDir(folder()).mkpath(QStringLiteral("Films"));
    QFile file(folder() + QStringLiteral("/Films/Heat.mkv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
  }

  // Creates the parts in the order they depend on each other. Library rows are added to listing_
  // before this call. A second call needs the first set taken down, as the playback test does.
  void build(MediaPlaybackActions playback = {}, SourceManagerOptions options = {}) {
    sources_ = manager(false, std::move(options));
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    MediaToolsInputs inputs;
    inputs.library = library_.get();
    inputs.sources = sources_.get();
    // Reads the member at each call, so a test can flip accepting_ after the tools are built.
    inputs.accepting = [this] { return accepting_; };
    inputs.pageContext = [] { return OrderedJson{{"pageContext", {{"pageType", "home"}}}}; };
    inputs.playback = std::move(playback);
    tools_ = std::make_unique<MediaTools>(std::move(inputs));
  }
  void TearDown() override {
    // The tools go first because they point into the other two. The null checks cover a test that
    // stopped before build() had made them.
    tools_.reset();
    if (library_) library_->close();
    if (sources_) test::run(sources_->dispose());
  }

  // The result, or {"failure": code, "data": data}.
  OrderedJson call(const QString& tool, const OrderedJson& arguments = OrderedJson::object(),
                   ToolExecution execution = {}) {
    const RegisteredTool* found = tools_->registry().find(tool);
    // This code comes from the fixture, not from a tool, and so tells a missing tool from one that
    // failed.
    if (!found) return OrderedJson{{"failure", "noSuchTool"}};
    try {
      // Arguments travel as JSON text through the tool's own parser, as a model's call would.
      // Parsing sits inside the try, so a rejected argument and a failing handler come back in the
      // same shape; other exceptions escape to the test.
      const OrderedJson parsed = found->parse(QString::fromStdString(arguments.dump()));
      return test::run(found->handler()(parsed, execution));
    } catch (const ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}, {"data", failure.data()}};
    }
  }

  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<MediaTools> tools_;
  bool accepting_ = true;
};

TEST_F(MediaToolsTest, BrowsesThroughReferencesThatAgeOut) {
  build();
  test::run(sources_->save(local("films"), QString()));
  test::run(sources_->save(local("other"), QString()));
  const OrderedJson listed = call("source_list");
  ASSERT_EQ(listed["sources"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["sources"][0]["source_id"], "films");
  EXPECT_EQ(listed["sources"][0]["kind"], "local");
  EXPECT_FALSE(listed["sources"][0].contains("address"));

  const OrderedJson root = call("source_browse", {{"source_id", "films"}});
  ASSERT_EQ(root["entries"].size(), 1u) << root.dump();
  const OrderedJson folderRef = root["entries"][0];
  EXPECT_EQ(folderRef["title"], "Films");
  EXPECT_EQ(folderRef["is_folder"], true);
  // The folder gets the first reference of this table, number 0, so the source_list call before it
  // used none up.
  EXPECT_TRUE(QString::fromStdString(folderRef["ref"]).endsWith("-0"));
  const OrderedJson inside =
      call("source_browse", {{"source_id", "films"}, {"folder_ref", folderRef["ref"]}});
  ASSERT_EQ(inside["entries"].size(), 1u) << inside.dump();
  EXPECT_EQ(inside["entries"][0]["title"], "Heat.mkv");
  EXPECT_TRUE(inside["next_offset"].is_null());

  const OrderedJson hint = {
      {"argument", "folder_ref"},
      {"hint", "Use a folder ref from source_browse of the same source_id, or omit folder_ref to "
               "list the root."}};
  // A folder of another source, and a file, are no folder of this one.
  const OrderedJson foreign =
      call("source_browse", {{"source_id", "other"}, {"folder_ref", folderRef["ref"]}});
  EXPECT_EQ(foreign["failure"], "staleReference");
  EXPECT_EQ(foreign["data"], hint);
  // The reference is known and belongs to the right source, but its entry is not a folder.
  EXPECT_EQ(call("source_browse", {{"source_id", "films"},
                                   {"folder_ref", inside["entries"][0]["ref"]}})["failure"],
            "staleReference");

  // Two references are held; 1998 more fill the table, the next pushes the folder's out.
  for (int i = 0; i < MediaTools::kMaxReferences - 2; ++i)
    tools_->issueReference(SourceEntry{std::nullopt, {"films", "x"}, "x", false, false, 1});
  // The table now holds 2 + 1998 = 2000 references, which is still within the limit. The 1998
  // entries are identical, yet each takes a place of its own, and the refused browse calls above
  // took none.
  EXPECT_TRUE(tools_->entryForReference(QString::fromStdString(folderRef["ref"])).has_value());
  // Reference 2001 drops the oldest one. The folder's was looked up several times since it was
  // issued, so age counts from issue and use does not renew it.
  tools_->issueReference(SourceEntry{std::nullopt, {"films", "y"}, "y", false, false, 1});
  EXPECT_FALSE(tools_->entryForReference(QString::fromStdString(folderRef["ref"])).has_value());
  const OrderedJson aged =
      call("source_browse", {{"source_id", "films"}, {"folder_ref", folderRef["ref"]}});
  EXPECT_EQ(aged["failure"], "staleReference");
  EXPECT_EQ(aged["data"], hint);

  EXPECT_EQ(call("source_browse", {{"source_id", "missing"}})["failure"], "unavailable");
  // The source itself still works; the refusal comes from the accepting callback alone.
  accepting_ = false;
  EXPECT_EQ(call("source_browse", {{"source_id", "films"}})["failure"], "unavailable");
}

TEST_F(MediaToolsTest, PagesTheLibraryAndGetsMedia) {
  listing_.source(QStringLiteral("fs"));
  for (int i = 1; i <= 5; ++i) {
    const QString id = QStringLiteral("m%1").arg(i);
    listing_.member(id, QStringLiteral("Film %1 http://host/x").arg(i), i);
    // The file is listed under "fs" but carries "@local" as its last argument, and that one is
    // what media_get reports as source_id below.
    listing_.file("r" + id, id, QStringLiteral("fs"), QStringLiteral("film%1.mkv").arg(i),
                  1000 - i, true, QStringLiteral("@local"));
  }
  build();
  const OrderedJson full = call("library_query", {{"limit", 5}});
  ASSERT_EQ(full["media"].size(), 5u) << full.dump();
  // Five rows fill the limit of 5, so a next offset is given although there is no sixth row. A
  // full page is the sign that more may follow.
  EXPECT_EQ(full["next_offset"], 5);
  EXPECT_EQ(full["media"][0]["title"].get<std::string>().find("http"), std::string::npos);
  // Offset 1 leaves four rows, fewer than the limit, so this page ends the list.
  const OrderedJson rest = call("library_query", {{"limit", 5}, {"offset", 1}});
  EXPECT_EQ(rest["media"].size(), 4u);
  EXPECT_TRUE(rest["next_offset"].is_null());

  const OrderedJson media = call("media_get", {{"media_id", "m1"}});
  EXPECT_EQ(media["media_id"], "m1");
  EXPECT_EQ(media["title"], "Film 1 [address hidden]");
  ASSERT_EQ(media["resources"].size(), 1u) << media.dump();
  EXPECT_EQ(media["resources"][0]["resource_id"], "rm1");
  EXPECT_EQ(media["resources"][0]["source_id"], "@local");
  EXPECT_EQ(call("media_get", {{"media_id", "nope"}})["failure"], "notFound");
  EXPECT_EQ(call("context_get")["pageContext"]["pageType"], "home");
}

// Twenty larger versions on a switched-off source hide a twenty-first, local one: the cut to
// twenty comes before the filter.
TEST_F(MediaToolsTest, CutsVersionsBeforeFiltering) {
  listing_.source(QStringLiteral("fs"));
  listing_.member(QStringLiteral("m1"), QStringLiteral("Heat"), 1);
  for (int i = 0; i < 20; ++i)
    listing_.file(QStringLiteral("big%1").arg(i), "m1", "fs", QStringLiteral("heat%1.mkv").arg(i),
                  1000 - i, true, QStringLiteral("off"));
  // Size 1 against 1000 down to 981 puts this version last of the twenty-one.
  listing_.file("small", "m1", "fs", "heat.mkv", 1, true, QStringLiteral("@local"));
  build();
  SourceConfig off = local(QStringLiteral("off"));
  off.enabled = false;
  test::run(sources_->save(off, QString()));
  // Shows that the library itself reports every version, so the empty list below is the tool's
  // doing.
  ASSERT_EQ(library_->versions("m1").size(), 21u);
  const OrderedJson media = call("media_get", {{"media_id", "m1"}});
  ASSERT_FALSE(media.contains("failure")) << media.dump();
  // The twenty kept versions all belong to "off" and are filtered out, while "small" was already
  // cut. The answer is an empty list, not a failure.
  EXPECT_TRUE(media["resources"].empty()) << media.dump();
}

TEST_F(MediaToolsTest, SearchesSixSourcesInGroupsOfThree) {
  auto log = std::make_shared<SearchLog>();
  SourceManagerOptions options;
  // The factory swaps the real clients for gated ones, so the address and login saved below only
  // have to make a valid configuration.
  options.factory = [log](const SourceConfig& config, const QString&,
                          std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
    return std::make_shared<SearchingSource>(config.id, log);
  };
  build({}, std::move(options));
  // Seven sources are saved so that the limit of six has one to leave out.
  for (int i = 1; i <= 7; ++i) {
    SourceConfig config = local(QStringLiteral("s%1").arg(i));
    config.kind = SourceKind::jellyfin;
    config.address = QStringLiteral("http://127.0.0.1:9/");
    config.username = QStringLiteral("me");
    config.userId = QStringLiteral("u1");
    test::run(sources_->save(config, QStringLiteral("secret")));
  }
  const RegisteredTool* tool = tools_->registry().find(QStringLiteral("search_media"));
  std::optional<OrderedJson> result;
  std::exception_ptr error;
  // The handler is started without call(), which would block until the result while the gates
  // still have to be opened. The lambda captures nothing and takes pointers as parameters, because
  // parameters live in the coroutine frame while captures would die with the temporary lambda.
  auto running = [](QCoro::Task<OrderedJson> task, std::optional<OrderedJson>* out,
                    std::exception_ptr* failed) -> QCoro::Task<void> {
    try {
      *out = co_await std::move(task);
    } catch (...) {
      *failed = std::current_exception();
    }
  }(tool->handler()(OrderedJson{{"query", "heat"}}, ToolExecution()), &result, &error);
  // All gates are closed, so the count stays at three until the test opens one.
  ASSERT_TRUE(test::waitUntil([&] { return log->searched.size() == 3; }));
  EXPECT_EQ(log->maxRunning, 3);
  // The second group waits for the whole first one, in whatever order its searches end.
  for (const char* id : {"s3", "s1", "s2"}) {
    log->gates[id].open();
    // Waiting for each end before opening the next gate fixes the order of ending to s3, s1, s2.
    ASSERT_TRUE(test::waitUntil([&] { return log->ended.contains(id); }));
  }
  // Had s4 started as soon as s3 made room, the count here would be above 3.
  EXPECT_EQ(log->startedAtEnd["s2"], 3);
  // The second group starts although s2 failed.
  ASSERT_TRUE(test::waitUntil([&] { return log->searched.size() == 6; }));
  EXPECT_EQ(log->maxRunning, 3);
  for (const char* id : {"s4", "s5", "s6"}) log->gates[id].open();
  ASSERT_TRUE(test::waitUntil([&] { return result.has_value() || error; }));
  ASSERT_FALSE(error);
  EXPECT_EQ(log->maxRunning, 3);
  // The searches start in the order the sources were saved, and s7 is not among them.
  EXPECT_EQ(log->searched, (QStringList{"s1", "s2", "s3", "s4", "s5", "s6"}));
  const OrderedJson& sources = (*result)["sources"];
  ASSERT_EQ(sources.size(), 6u) << result->dump();
  // Results keep the order of the sources, not of ending: s2 ended last of its group but stays at
  // index 1, with an error code in place of entries.
  EXPECT_EQ(sources[1], (OrderedJson{{"source_id", "s2"}, {"error_code", "sourceUnavailable"}}));
  EXPECT_EQ(sources[0]["entries"][0]["title"], "heat s1");
  EXPECT_EQ(sources[5]["source_id"], "s6");
  // No rows were added to listing_, so the library half of the result has nothing to match.
  EXPECT_TRUE((*result)["library"].empty());
}

TEST_F(MediaToolsTest, SearchesRealMediaServerClients) {
  test::FakeMediaServer jellyfin;
  test::FakeMediaServer emby;
  test::FakeMediaServer plex;
  test::FakeMediaServer broken;  // answers nothing but 404
  const QByteArray items =
      R"({"Items": [{"Id": "m1", "Name": "Heat", "Type": "Movie", "MediaType": "Video"}]})";
  jellyfin.json("GET", "/Users/u7/Items", items);
  emby.json("GET", "/Users/u7/Items", items);
  plex.json("GET", "/library/all", R"({"MediaContainer": {"size": 1, "Metadata": [
    {"ratingKey": "10", "key": "/library/metadata/10", "type": "movie", "title": "Heat",
     "Media": [{"Part": [{"key": "/library/parts/100/file.mkv", "container": "mkv"}]}]}]}})");
  build();
  test::run(sources_->save(test::mediaSourceConfig(SourceKind::jellyfin, jellyfin.url(), "jf"),
                           QStringLiteral("token")));
  test::run(sources_->save(test::mediaSourceConfig(SourceKind::emby, emby.url(), "em"),
                           QStringLiteral("token")));
  test::run(sources_->save(test::mediaSourceConfig(SourceKind::plex, plex.url(), "px"),
                           QStringLiteral("token")));
  test::run(sources_->save(test::mediaSourceConfig(SourceKind::jellyfin, broken.url(), "down"),
                           QStringLiteral("token")));
  test::run(sources_->save(local("films"), QString()));  // no search
  const OrderedJson result = call("search_media", {{"query", "heat"}});
  ASSERT_FALSE(result.contains("failure")) << result.dump();
  const OrderedJson& found = result["sources"];
  // Five sources were saved, but the local one is left out instead of being reported as an error.
  ASSERT_EQ(found.size(), 4u) << result.dump();
  EXPECT_EQ(found[0]["source_id"], "jf");
  EXPECT_EQ(found[0]["entries"][0]["title"], "Heat") << result.dump();
  EXPECT_EQ(found[1]["source_id"], "em");
  EXPECT_EQ(found[1]["entries"][0]["title"], "Heat") << result.dump();
  EXPECT_EQ(found[2]["source_id"], "px");
  EXPECT_EQ(found[2]["entries"][0]["title"], "Heat") << result.dump();
  EXPECT_EQ(found[3], (OrderedJson{{"source_id", "down"}, {"error_code", "sourceUnavailable"}}));
  ASSERT_FALSE(jellyfin.requestsTo("/Users/u7/Items").isEmpty());
  // The canned answer is the same for any query, so only the recorded request shows that the
  // search text reached the server.
  EXPECT_TRUE(jellyfin.requestsTo("/Users/u7/Items").first().target.contains("SearchTerm=heat"));
  ASSERT_FALSE(plex.requestsTo("/library/all").isEmpty());
  EXPECT_TRUE(plex.requestsTo("/library/all").first().target.contains("title=heat"));
}

TEST_F(MediaToolsTest, PlaybackToolsNeedTheirActionsAndOneTarget) {
  build();
  // Without playback actions the tools are not registered at all, so a model is not offered
  // something that can only fail.
  for (const char* name : {"playback_get", "playback_open", "playback_pause", "playback_seek"})
    EXPECT_EQ(tools_->registry().find(QString::fromLatin1(name)), nullptr) << name;
  tools_.reset();

  QList<SourceEntry> opened;
  MediaPlaybackActions playback;
  playback.snapshot = [](bool) -> QCoro::Task<OrderedJson> { co_return OrderedJson::object(); };
  playback.open = [&opened](SourceEntry entry, ToolExecution) -> QCoro::Task<OrderedJson> {
    opened.append(entry);
    co_return OrderedJson{{"command_status", "submitted"}};
  };
  playback.control = [](QString, OrderedJson) -> QCoro::Task<OrderedJson> {
    co_return OrderedJson::object();
  };
  // The second build opens the same library directory, so the first set is taken down here in the
  // order TearDown uses.
  library_->close();
  library_.reset();
  test::run(sources_->dispose());
  build(playback);
  QStringList names;
  for (const ModelTool& tool : tools_->registry().available()) names.append(tool.name);
  EXPECT_TRUE(names.contains("playback_set_subtitle"));
  // No target and two targets are the same failure: exactly one of ref and resource_id must be
  // given.
  EXPECT_EQ(call("playback_open")["failure"], "ambiguousTarget");
  const OrderedJson file = tools_->issueReference(
      SourceEntry{std::nullopt, {"@local", folder() + "/Films/Heat.mkv"}, "Heat.mkv", false,
                  false, 1});
  EXPECT_EQ(call("playback_open", {{"ref", file["ref"]}, {"resource_id", "r"}})["failure"],
            "ambiguousTarget");
  // An unknown resource names the argument at fault, so the model can tell which one to correct.
  EXPECT_EQ(call("playback_open", {{"resource_id", "nope"}})["data"]["argument"], "resource_id");
  EXPECT_EQ(call("playback_open", {{"ref", file["ref"]}})["command_status"], "submitted");
  // Only the valid call reached the action; the three refused ones stopped before it.
  ASSERT_EQ(opened.size(), 1);
  // The action receives the real path behind the reference, while the caller passed only the
  // opaque text.
  EXPECT_EQ(opened[0].ref.id, folder() + "/Films/Heat.mkv");
}

}  // namespace
}  // namespace cdl::assistant
