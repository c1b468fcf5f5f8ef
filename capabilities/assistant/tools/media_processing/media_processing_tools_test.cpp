#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"

#include <QDir>
#include <QFile>

#include "data/library/library_service.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// The processing service as the pack sees it: two probed files, tasks kept in a list, the
// preset revision check of the real service.
class FakeProcessing : public MediaProcessingToolPort {
 public:
  bool available() override { return true; }
  QCoro::Task<ProcessingCapabilities> capabilities() override {
    co_return ProcessingCapabilities{true, QStringLiteral("6.0"), std::nullopt, false};
  }
  QCoro::Task<ProbedMedia> probe(ResourceRef ref) override {
    probed.append(ref.id);
    ProbedMedia media;
    media.container = QStringLiteral("matroska");
    // The extra 999 microseconds tell truncation from rounding: 10000.999 ms must be reported as
    // 10000, where rounding would give 10001.
    media.durationUs = 10'000'999;  // 10000 whole ms
    ProbedStream video;
    video.index = 0;
    video.type = QStringLiteral("video");
    video.codec = QStringLiteral("h264");
    video.frameRateNum = 24000;
    video.frameRateDen = 1001;
    // The average rate equals the nominal one, which is what the probe test expects to be reported
    // as a constant frame rate.
    video.averageRateNum = 24000;
    video.averageRateDen = 1001;
    // Copying the video stream leaves only the index and the attachedPicture flag different, so
    // codec or type cannot be what keeps the cover out of the track list.
    ProbedStream cover = video;
    cover.index = 1;
    cover.attachedPicture = true;
    ProbedStream audio;
    // Index 2 differs from the audio's position in the reported tracks, which is 1 once the cover
    // is left out.
    audio.index = 2;
    audio.type = QStringLiteral("audio");
    audio.codec = QStringLiteral("aac");
    // A title holding an address; the probe test expects the tool to replace the whole title.
    audio.title = QStringLiteral("http://host/commentary");
    media.streams = {video, cover, audio};
    co_return media;
  }
  QList<OrderedJson> presets(const ProcessingCapabilities&, const ProbedMedia*) override {
    return {OrderedJson{{"preset_id", "video.remux.mp4"},
                        {"operation", "transcode"},
                        {"summary", "Remux"},
                        {"available", true}}};
  }
  QCoro::Task<OrderedJson> submit(QString operation, QString presetId, int revision,
                                  ResourceRef ref, ProcessingRequest request, QString) override {
    // Throws before anything is recorded, so a refused revision adds neither a request nor a task.
    // The two parts reach the caller joined by a colon, as
    // "presetIncompatible:preset_revision_changed".
    if (revision != 1) throw MediaToolError("presetIncompatible", "preset_revision_changed");
    requests.append(request);
    // The id is the list size before the insert: task-0, then task-1. Ids stay unique only as long
    // as tasks are never removed. The status remains "running", so a wait on such a task can end
    // only by running out of time.
    OrderedJson task = {{"task_id", QStringLiteral("task-%1").arg(tasks_.size()).toStdString()},
                        {"status", "running"},
                        {"operation", operation.toStdString()},
                        {"preset_id", presetId.toStdString()},
                        {"source", ref.instance.toStdString()}};
    // Prepending keeps the newest-first order that the port promises for tasks().
    tasks_.prepend(task);
    co_return task;
  }
  std::optional<OrderedJson> task(const QString& id) override {
    for (const OrderedJson& t : tasks_)
      if (t["task_id"] == id.toStdString()) return t;
    return std::nullopt;
  }
  QList<OrderedJson> tasks() override { return tasks_; }
  QCoro::Task<OrderedJson> cancel(QString id) override { co_return OrderedJson{{"task_id", id.toStdString()}}; }
  QCoro::Task<OrderedJson> retry(QString id) override { co_return OrderedJson{{"task_id", id.toStdString()}}; }
  std::optional<ProcessingTaskOutput> taskOutput(const QString& id) override {
    // A test marks a task as succeeded by inserting its output here; the task itself need not be
    // in the list.
    if (!outputs.contains(id)) return std::nullopt;
    return outputs.value(id);
  }
  QCoro::Task<OrderedJson> subtitleText(QString, int) override { co_return OrderedJson::object(); }
  // The listener is dropped, so no change of a processing task is ever announced.
  std::function<void()> subscribe(std::function<void(const QString&)>) override {
    return [] {};
  }
  QCoro::Task<OrderedJson> skipStart(QList<std::pair<ResourceRef, QString>>) override {
    co_return OrderedJson::object();
  }
  std::optional<OrderedJson> skipTask(const QString&) override { return std::nullopt; }
  QCoro::Task<std::optional<OrderedJson>> skipCancel(QString) override { co_return std::nullopt; }
  QCoro::Task<QList<OrderedJson>> skipSegments(ResourceRef) override {
    co_return QList<OrderedJson>{};
  }
  QCoro::Task<void> skipCorrect(ResourceRef, QString kind, qint64 start, qint64 end) override {
    // One line for each correction that got through, for example "intro 0-10000", so a test can
    // compare the accepted ones in order.
    corrections.append(QStringLiteral("%1 %2-%3").arg(kind).arg(start).arg(end));
    co_return;
  }

  QStringList probed;
  QList<ProcessingRequest> requests;
  QList<OrderedJson> tasks_;
  QHash<QString, ProcessingTaskOutput> outputs;
  QStringList corrections;
};

// One transfer task, and what reached it.
class RoutedTransfers : public ExternalFileTransferPort {
 public:
  std::optional<OrderedJson> task(const QString& id) override {
    if (id != QLatin1String("transfer-1-1")) return std::nullopt;
    return record;
  }
  QCoro::Task<OrderedJson> cancel(QString id) override {
    // An unknown id is refused before it is recorded, so calls holds only cancellations that were
    // carried out.
    if (id != QLatin1String("transfer-1-1")) throw ToolFailure(QStringLiteral("notFound"));
    calls.append(QStringLiteral("cancel ") + id);
    record["status"] = "cancelling";
    // The copy fixes the state at this moment; later changes to record do not alter what the
    // caller received.
    OrderedJson view = record;
    co_return view;
  }
  QCoro::Task<OrderedJson> retry(QString id) override {
    calls.append(QStringLiteral("retry ") + id);
    record["status"] = "queued";
    OrderedJson view = record;
    co_return view;
  }
  std::function<void()> subscribe(std::function<void(const QString&)> listener) override {
    // Listeners are kept so that a test can announce a change itself. The returned function
    // removes nothing, so a listener stays in the list after its subscriber has finished.
    listeners.push_back(std::move(listener));
    return [] {};
  }
  OrderedJson record = {{"task_id", "transfer-1-1"}, {"status", "failed"}};
  QStringList calls;
  std::vector<std::function<void(const QString&)>> listeners;
};

// Builds the two tool packs over one library, one source manager and one registry.
// MediaProcessingTools gets plain pointers to objects owned here, so these must outlive it.
class MediaProcessingToolsTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    listing_.source(QStringLiteral("fs"));
    listing_.media(QStringLiteral("m1"), QStringLiteral("Film"));
    listing_.file(QStringLiteral("r1"), QStringLiteral("m1"), QStringLiteral("fs"),
                  QStringLiteral("film.mkv"), 10, true, QStringLiteral("@local"));
    sources_ = manager(false);
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    MediaToolsInputs media;
    media.library = library_.get();
    media.sources = sources_.get();
    // The flag is read at each call, so a test can stop and resume acceptance without building the
    // tools again.
    media.accepting = [this] { return accepting_; };
    mediaTools_ = std::make_unique<MediaTools>(std::move(media));
    MediaProcessingToolsInputs inputs;
    inputs.accepting = [this] { return accepting_; };
    // Both lookups go through mediaTools_, so a reference made by ref() is known to the processing
    // tools, and one that they issue can be resolved by MediaTools.
    inputs.entryFor = [this](const QString& ref) { return mediaTools_->entryForReference(ref); };
    inputs.issue = [this](const SourceEntry& entry) { return mediaTools_->issueReference(entry); };
    inputs.library = library_.get();
    // The processing tools join the registry of mediaTools_, which is why call() can look up every
    // tool in one place.
    inputs.registry = &mediaTools_->registry();
    inputs.service = &service_;
    inputs.sources = sources_.get();
    inputs.transfers = &transfers_;
    // One tool second lasts 5 ms: the default wait of 90 seconds takes about 450 ms, and a wait of
    // 60 seconds about 300 ms.
    inputs.second = std::chrono::milliseconds(5);
    tools_ = std::make_unique<MediaProcessingTools>(std::move(inputs));
  }
  void TearDown() override {
    // The processing tools go first because they point into the registry of mediaTools_, and both
    // packs go before the library is closed and the sources are disposed of.
    tools_.reset();
    mediaTools_.reset();
    library_->close();
    test::run(sources_->dispose());
  }
  OrderedJson call(const QString& tool, const OrderedJson& arguments) {
    // The name must be registered, since the result is used without a check.
    const RegisteredTool* found = mediaTools_->registry().find(tool);
    try {
      // Parsing happens inside the try, so arguments refused by the schema and failures of the
      // handler both come back as a "failure" code with its data. Other exceptions pass through
      // and fail the test.
      const OrderedJson parsed = found->parse(QString::fromStdString(arguments.dump()));
      return test::run(found->handler()(parsed, ToolExecution()));
    } catch (const ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}, {"data", failure.data()}};
    }
  }
  // Issues a reference for a made-up "@local" entry. The path need not exist on disk, because the
  // probe is faked.
  std::string ref(const QString& id, const QString& name, bool folder = false) {
    return mediaTools_->issueReference(SourceEntry{std::nullopt, {"@local", id}, name, folder,
                                                   false, 1})["ref"];
  }

  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<MediaTools> mediaTools_;
  FakeProcessing service_;
  RoutedTransfers transfers_;
  // Declared after the library, sources, service and transfers it points to, so it is also
  // destroyed before them if TearDown has not already reset it.
  std::unique_ptr<MediaProcessingTools> tools_;
  bool accepting_ = true;
};

TEST_F(MediaProcessingToolsTest, TrackReferencesBelongToTheirResource) {
  const std::string a = ref("/films/a.mkv", "a.mkv");
  const std::string b = ref("/films/b.mkv", "b.mkv");
  const OrderedJson first = call("media_probe", {{"resource_ref", a}});
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  EXPECT_EQ(first["duration_ms"], 10000);
  ASSERT_EQ(first["tracks"].size(), 2u);  // the cover picture is no track
  // 24000 / 1001 is 23.97602..., reported with three decimals.
  EXPECT_EQ(first["tracks"][0]["fps"], 23.976);
  EXPECT_EQ(first["tracks"][0]["variable_frame_rate"], false);
  EXPECT_EQ(first["tracks"][1]["title"], "[address hidden]");
  EXPECT_EQ(first["presets"][0]["preset_revision"], 1);
  // A second probe must return the references already issued. It also keeps the count at two
  // pairs, on which the eviction arithmetic below depends.
  const OrderedJson again = call("media_probe", {{"resource_ref", a}});
  EXPECT_EQ(again["tracks"][0]["track_ref"], first["tracks"][0]["track_ref"]);
  EXPECT_EQ(again["tracks"][1]["track_ref"], first["tracks"][1]["track_ref"]);

  // The audio track was issued for a.mkv but is used with b.mkv. The failure names track_ref, not
  // the audio_track_ref argument, and the empty request list shows that it came before the submit.
  const OrderedJson foreign = call("media_transcode", {{"resource_ref", b},
                                                       {"preset_id", "video.remux.mp4"},
                                                       {"preset_revision", 1},
                                                       {"audio_track_ref", first["tracks"][1]["track_ref"]},
                                                       {"wait_seconds", 0}});
  EXPECT_EQ(foreign["failure"], "staleReference");
  EXPECT_EQ(foreign["data"]["argument"], "track_ref");
  EXPECT_NE(foreign["data"]["hint"].get<std::string>().find("media_probe"), std::string::npos);
  EXPECT_TRUE(service_.requests.isEmpty());

  // The 2001st pair evicts the oldest, the first probed track.
  const QString oldest = QString::fromStdString(first["tracks"][0]["track_ref"]);
  // Must match the instance and id that ref() gave a.mkv, or trackIndex would refuse the reference
  // as belonging to another resource.
  const ResourceRef aRef{"@local", "/films/a.mkv"};
  // The probe issued 2 pairs, so 1998 more fill the table to exactly 2000. Stream numbers start at
  // 100 to stay clear of the probed 0 and 2, because a repeated pair would not add an entry.
  for (int i = 0; i < MediaProcessingTools::kMaxTrackReferences - 2; ++i)
    tools_->issueTrack(aRef, 100 + i);
  // At the limit the oldest reference still resolves. This lookup does not make it newer: the next
  // issue evicts it all the same, so age counts from issue and not from use.
  EXPECT_EQ(tools_->trackIndex(oldest, aRef), 0);
  tools_->issueTrack(aRef, 5000);
  EXPECT_THROW(tools_->trackIndex(oldest, aRef), ToolFailure);
}

TEST_F(MediaProcessingToolsTest, ResolvesLibraryIdsAndRefusesFolders) {
  // "r1" is a library file id and not an issued reference; resource() accepts both.
  EXPECT_EQ(tools_->resource(QStringLiteral("r1")).second, QStringLiteral("film.mkv"));
  // A folder reference is valid but cannot be processed, and it gets the same code as an unknown
  // reference.
  const OrderedJson folder = call("media_probe", {{"resource_ref", ref("/films", "films", true)}});
  EXPECT_EQ(folder["failure"], "staleReference");
  EXPECT_EQ(folder["data"]["argument"], "resource_ref");
  EXPECT_EQ(call("media_probe", {{"resource_ref", "nothing"}})["failure"], "staleReference");
}

TEST_F(MediaProcessingToolsTest, SubmitsAndWaits) {
  const std::string a = ref("/films/a.mkv", "a.mkv");
  const OrderedJson atOnce = call("media_transcode", {{"resource_ref", a},
                                                      {"preset_id", "video.remux.mp4"},
                                                      {"preset_revision", 1},
                                                      {"start_ms", 1000},
                                                      {"wait_seconds", 0}});
  EXPECT_EQ(atOnce["status"], "running");
  // With zero seconds no wait takes place, so the result must not claim that one timed out.
  EXPECT_FALSE(atOnce.contains("wait_timed_out"));
  ASSERT_EQ(service_.requests.size(), 1);
  EXPECT_EQ(service_.requests[0].startMs, 1000);
  // Without wait_seconds the call waits 90 (shortened) seconds for the task.
  const OrderedJson waited = call("media_transcode", {{"resource_ref", a},
                                                      {"preset_id", "video.remux.mp4"},
                                                      {"preset_revision", 1}});
  // The fake never finishes a task, so the whole wait elapses. waited_seconds gives the nominal
  // 90, not the shortened real time.
  EXPECT_EQ(waited["wait_timed_out"], true) << waited.dump();
  EXPECT_EQ(waited["waited_seconds"], 90);
  const OrderedJson snapshot = call("media_snapshot", {{"resource_ref", a},
                                                       {"time_ms", 5000},
                                                       {"preset_id", "image.preview"},
                                                       {"preset_revision", 1}});
  EXPECT_EQ(snapshot["note"], MediaProcessingTools::kTaskNote);
  // Revision 2 is refused by the service, so no task is added and the count for the paging checks
  // below stays at three.
  EXPECT_EQ(call("media_transcode", {{"resource_ref", a},
                                     {"preset_id", "video.remux.mp4"},
                                     {"preset_revision", 2}})["failure"],
            "presetIncompatible:preset_revision_changed");
  // While calls are not accepted the snapshot is cancelled and likewise leaves no task behind.
  accepting_ = false;
  EXPECT_EQ(call("media_snapshot", {{"resource_ref", a},
                                    {"time_ms", 5000},
                                    {"preset_id", "image.preview"},
                                    {"preset_revision", 1}})["failure"],
            "cancelled");
  accepting_ = true;

  // Three tasks: a page of three ends the list, a page of two does not.
  EXPECT_TRUE(call("task_list", {{"limit", 3}})["next_offset"].is_null());
  // The next offset is the offset plus the rows returned, 0 + 2; the page starting there holds the
  // remaining 3 - 2 = 1 task.
  EXPECT_EQ(call("task_list", {{"limit", 2}})["next_offset"], 2);
  EXPECT_EQ(call("task_list", {{"limit", 2}, {"offset", 2}})["tasks"].size(), 1u);
  EXPECT_EQ(call("task_get", {{"task_id", "task-0"}})["task_id"], "task-0");
  EXPECT_EQ(call("task_get", {{"task_id", "task-9"}})["failure"], "notFound");
}

TEST_F(MediaProcessingToolsTest, CorrectsSkipsWithinTheMedia) {
  const std::string a = ref("/films/a.mkv", "a.mkv");
  const auto correct = [&](int start, int end) {
    return call("media_skip_correct",
                {{"resource_ref", a}, {"kind", "intro"}, {"start_ms", start}, {"end_ms", end}});
  };
  // The range may end exactly at the probed duration of 10000 ms. One millisecond more is refused,
  // and so is an empty range such as 500 to 500.
  EXPECT_EQ(correct(0, 10000)["saved"], true);
  EXPECT_EQ(correct(0, 10001)["failure"], "invalidArguments");
  EXPECT_EQ(correct(500, 500)["failure"], "invalidArguments");
  // Only the accepted correction reached the service.
  EXPECT_EQ(service_.corrections, QStringList{"intro 0-10000"});
}

TEST_F(MediaProcessingToolsTest, NamesAndSavesClips) {
  // Times are cut to whole seconds: 130500 ms becomes 02m10s, and 3723000 ms becomes 1h02m03s,
  // with hours shown only when needed. A missing start reads 00m00s, a missing end reads "end",
  // and with neither the bracket holds just "clip". Folders are dropped for both kinds of slash,
  // ":" and "?" each become "_", and a name that is only ".mkv" gets "clip" in front.
  const QList<std::tuple<QString, std::optional<qint64>, std::optional<qint64>, QString>> cases{
      {"Show.S01E02.mkv", 65000, 130500, "Show.S01E02 [clip 01m05s-02m10s].mp4"},
      {".mkv", std::nullopt, std::nullopt, "clip.mkv [clip].mp4"},
      {"C:\\films\\a:b?.mkv", 3723000, std::nullopt, "a_b_ [clip 1h02m03s-end].mp4"},
      {"/x/Long.mkv", std::nullopt, 309000, "Long [clip 00m00s-05m09s].mp4"},
  };
  for (const auto& [name, start, end, expected] : cases)
    EXPECT_EQ(MediaProcessingTools::clipName(name, start, end, "mp4"), expected);

  // A clip of a local file has no share to go to: nothing is written.
  const QString artifact = folder() + QStringLiteral("/artifact.mp4");
  QFile file(artifact);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("clip");
  file.close();
  service_.outputs.insert("done", ProcessingTaskOutput{{"@local", folder() + "/film.mkv"},
                                                       "film.mkv", artifact, 0, 1000});
  // Taken after the artifact is written, so any difference afterwards comes from the save.
  const QStringList before = QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  EXPECT_EQ(call("media_save_to_source", {{"task_id", "done"}})["failure"], "sourceNotWritable");
  EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
  EXPECT_EQ(call("media_save_to_source", {{"task_id", "other"}})["failure"], "taskNotSucceeded");
  // No source called "nas" is configured in this test, so a finished output still has no target to
  // go to.
  service_.outputs.insert("gone", ProcessingTaskOutput{{"nas", "/film.mkv"}, "film.mkv", artifact,
                                                       0, 1000});
  EXPECT_EQ(call("media_save_to_source", {{"task_id", "gone"}})["failure"], "unavailable");
}

TEST_F(MediaProcessingToolsTest, SavesAClipNextToItsSourceOnAShare) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  // Without a usable server the test is skipped with the reason, not failed.
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  const QString shareFolder = samba->sharePath() + QStringLiteral("/AssistantClips");
  ASSERT_TRUE(QDir().mkpath(shareFolder));
  {
    // The inner scope closes the file, so its contents are flushed before the share is browsed.
    QFile film(shareFolder + QStringLiteral("/Show.S01E02.mkv"));
    ASSERT_TRUE(film.open(QIODevice::WriteOnly));
    film.write("film");
  }
  test::run(sources_->save(test::loopbackSambaConfig(QStringLiteral("AssistantClips")),
                           QString::fromLatin1(test::SambaServer::kPassword)));
  const BrowseResult root =
      test::run(sources_->browse(QStringLiteral("nas"), BrowseRequest{std::nullopt, std::nullopt, 0, 50}));
  // The film's reference is taken from browsing, so the task output below carries the id that the
  // source itself uses and the save can find the film's folder.
  std::optional<SourceEntry> film;
  for (const SourceEntry& entry : root.entries)
    if (entry.name == QLatin1String("Show.S01E02.mkv")) film = entry;
  ASSERT_TRUE(film);

  const QString artifact = folder() + QStringLiteral("/artifact.mp4");
  QFile file(artifact);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(4096, 'c'));
  file.close();
  service_.outputs.insert("clip", ProcessingTaskOutput{film->ref, film->name, artifact, 65000, 130500});
  const OrderedJson saved = call("media_save_to_source", {{"task_id", "clip"}});
  ASSERT_FALSE(saved.contains("failure")) << saved.dump();
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["folder"], "Cinderlux");
  EXPECT_EQ(saved["name"], "Show.S01E02 [clip 01m05s-02m10s].mp4");
  EXPECT_EQ(saved["bytes"], 4096);
  EXPECT_EQ(saved["source_id"], "nas");
  EXPECT_EQ(saved["is_folder"], false);
  // The saved clip comes back as a reference that other tools can use right away.
  EXPECT_TRUE(mediaTools_->entryForReference(QString::fromStdString(saved["ref"])).has_value());
  // Read from the server's own folder and not through the source manager, so the check covers the
  // bytes that really arrived.
  QFile written(shareFolder + QStringLiteral("/Cinderlux/Show.S01E02 [clip 01m05s-02m10s].mp4"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray(4096, 'c'));
}

}  // namespace
}  // namespace cdl::assistant

namespace cdl::assistant {
namespace {

TEST_F(MediaProcessingToolsTest, TransferIdsGoToTheTransfers) {
  // The processing fake knows no such id, so the status can come only from the transfers.
  EXPECT_EQ(call("task_get", {{"task_id", "transfer-1-1"}, {"wait_seconds", 0}})["status"], "failed");
  // Retry comes before cancel because each overwrites the record's status, and the list of calls
  // is compared in this order.
  EXPECT_EQ(call("task_retry", {{"task_id", "transfer-1-1"}})["status"], "queued");
  EXPECT_EQ(call("task_cancel", {{"task_id", "transfer-1-1"}})["status"], "cancelling");
  EXPECT_EQ(transfers_.calls, (QStringList{"retry transfer-1-1", "cancel transfer-1-1"}));
  EXPECT_EQ(call("task_cancel", {{"task_id", "transfer-2-2"}})["failure"], "notFound");
  // A wait follows the transfers' own changes.
  transfers_.record["status"] = "running";
  bool done = false;
  OrderedJson waited;
  // The pointers are copied into the coroutine, but done and waited stay locals of the test and
  // must outlive it.
  auto waiting = [](const RegisteredTool* tool, bool* finished, OrderedJson* out) -> QCoro::Task<void> {
    const OrderedJson arguments = tool->parse(R"({"task_id":"transfer-1-1","wait_seconds":60})");
    QCoro::Task<OrderedJson> running = tool->handler()(arguments, ToolExecution());
    *out = co_await std::move(running);
    *finished = true;
  };
  // A QCoro task starts when it is called, so the wait is already under way here, before anything
  // awaits it.
  QCoro::Task<void> task = waiting(mediaTools_->registry().find("task_get"), &done, &waited);
  // The status may change only once the wait has subscribed; otherwise it could see the final
  // state without needing a notification.
  ASSERT_TRUE(test::waitUntil([this] { return !transfers_.listeners.empty(); }));
  // The record changes before the listeners are told, because a notification carries only the id
  // and the new state has to be read from the record.
  transfers_.record["status"] = "succeeded";
  for (const auto& listener : transfers_.listeners) listener("transfer-1-1");
  ASSERT_TRUE(test::waitUntil([&done] { return done; }));
  EXPECT_EQ(waited["status"], "succeeded");
  test::run(std::move(task));
}

}  // namespace
}  // namespace cdl::assistant
