/*
 * Runs the subtitle tools as registered tools against an in-memory service, so no speech is
 * recognised. build() puts the media, processing and subtitle tools on one registry and issues the
 * reference held in film_. call() then parses arguments and runs a handler as a tool call would,
 * turning a ToolFailure into JSON. The fake records what reaches it, so the tests check both the
 * answer and what the service was or was not asked to do. Each tool layer borrows from the one
 * built before it, which fixes the order of release.
 */
#include "capabilities/assistant/tools/speech/subtitle_tools.h"

#include "data/library/library_service.h"
#include "tests/support/idle_processing_port.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// The subtitle service with one default backend: identical running requests share a task.
class FakeSubtitles : public SubtitleToolPort {
 public:
  bool processingAvailable() override { return true; }
  // Counted, as status reads are, so that a test can prove a call failed before it looked at any
  // backend.
  QList<SpeechBackendInfo> backends() override {
    ++backendReads;
    return {{"local", "en"}, {"other", ""}};
  }
  QString defaultBackendId() override { return QStringLiteral("local"); }
  QCoro::Task<SpeechBackendState> backendStatus(QString) override {
    ++statusReads;
    co_return SpeechBackendState{true, {}};
  }
  QCoro::Task<QList<SubtitleAudioTrack>> inspect(ResourceRef) override {
    co_return QList<SubtitleAudioTrack>{{2, QStringLiteral("a:2")}};
  }
  QCoro::Task<OrderedJson> start(SubtitleToolRequest request) override {
    // Media, range and backend identify a request, with -1 for an open end; language, audio track
    // and the kind of output do not count.
    const QString key = request.ref.id + QString::number(request.startMs) +
                        QString::number(request.endMs.value_or(-1)) + request.backendId;
    // The size is read before the insertion, so ids run sub-0, sub-1 and so on. A repeated key
    // keeps its id, yet the request is still recorded below.
    if (!ids.contains(key)) ids.insert(key, QStringLiteral("sub-%1").arg(ids.size()));
    requests.append(request);
    // The status is written again on each start, so setting finishAtOnce also changes the result
    // of a repeated request.
    tasks[ids.value(key)] = {{"task_id", ids.value(key).toStdString()},
                             {"status", finishAtOnce ? "succeeded" : "running"}};
    OrderedJson task = tasks.value(ids.value(key));  // g++ 12: see docs/ARCHITECTURE.md
    co_return task;
  }
  std::optional<OrderedJson> task(const QString& id) override {
    if (!tasks.contains(id)) return std::nullopt;
    return tasks.value(id);
  }
  // The listener is dropped, so no task change is ever announced to a waiting call.
  std::function<void()> subscribe(std::function<void(const QString&)>) override {
    return [] {};
  }
  QCoro::Task<OrderedJson> cancel(QString id) override {
    // Only the id is recorded; the stored status stays as it was.
    cancelled.append(id);
    OrderedJson task = tasks.value(id);  // g++ 12: see docs/ARCHITECTURE.md
    co_return task;
  }
  std::optional<UploadTarget> uploadConsentNeeded(const QString& id) override {
    // A recorded grant ends the need for consent, which lets a test see the question disappear
    // after a yes.
    if (!uploadsWithoutConsent || granted.contains(id)) return std::nullopt;
    return UploadTarget{QStringLiteral("Office Whisper"), QStringLiteral("asr.example"), true};
  }
  void grantUploadConsent(const QString& id) override { granted.append(id); }
  QCoro::Task<OrderedJson> save(QString id, QString format) override {
    co_return OrderedJson{{"id", id.toStdString()}, {"format", format.toStdString()}};
  }

  int backendReads = 0;
  int statusReads = 0;
  bool finishAtOnce = false;
  bool uploadsWithoutConsent = false;
  QStringList granted;
  QStringList cancelled;
  QHash<QString, QString> ids;
  QHash<QString, OrderedJson> tasks;
  QList<SubtitleToolRequest> requests;
};

// A policy that refuses a single plugin in aiAllows() and permits everything else, so a refusal
// seen in a test can only come from that check.
class RefusingPlugins : public AssistantPluginAccess {
 public:
  bool aiAllows(const QString& plugin, const QString&, const QString&) override {
    return plugin != QLatin1String("asr.whisper");
  }
  QCoro::Task<void> refresh() override { co_return; }
  OrderedJson describeForAi() override { return OrderedJson::object(); }
  ToolDecision decide(const QString&) override { return ToolDecision::allowed; }
  qint64 registryRevision() const override { return 0; }
};

class SubtitleToolsTest : public test::SourceManagerTest {
 protected:
  // Prepares only the sources and the library; the tools wait for build(), as a test chooses the
  // plugin policy there.
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    sources_ = manager(false);
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
  }
  void build(AssistantPluginAccess* plugins = nullptr) {
    // A test may build twice. The old tools go first, last built first released, because assigning
    // mediaTools_ directly would destroy the old registry while the other two still refer to it.
    // The fake service and its counters survive a rebuild.
    subtitles_.reset();
    processing_.reset();
    mediaTools_.reset();
    MediaToolsInputs media;
    media.library = library_.get();
    media.sources = sources_.get();
    media.accepting = [] { return true; };
    mediaTools_ = std::make_unique<MediaTools>(std::move(media));
    MediaProcessingToolsInputs inputs;
    inputs.accepting = [] { return true; };
    // Both callbacks look up mediaTools_ when they are called, so processing_ must not be used
    // after mediaTools_ is reset.
    inputs.entryFor = [this](const QString& ref) { return mediaTools_->entryForReference(ref); };
    inputs.issue = [this](const SourceEntry& entry) { return mediaTools_->issueReference(entry); };
    inputs.library = library_.get();
    inputs.registry = &mediaTools_->registry();
    inputs.service = &processingService_;
    inputs.sources = sources_.get();
    processing_ = std::make_unique<MediaProcessingTools>(std::move(inputs));
    // A "second" lasts 5 ms here, so a wait of 90 seconds takes about 450 ms of real time.
    subtitles_ = std::make_unique<SubtitleTools>(
        mediaTools_->registry(), service_, *processing_, [] { return true; }, plugins,
        std::chrono::milliseconds(5));
    // Issued anew on each build, since the reference comes from the current mediaTools_.
    film_ = mediaTools_->issueReference(
        SourceEntry{std::nullopt, {"@local", "/films/a.mkv"}, "a.mkv", false, false, 1})["ref"];
  }
  void TearDown() override {
    // The tools hold plain pointers to the library and the sources, so they are released before
    // either is closed.
    subtitles_.reset();
    processing_.reset();
    mediaTools_.reset();
    library_->close();
    test::run(sources_->dispose());
  }
  // The tool must be registered. Arguments pass through its own parser, inside the try, so a
  // rejected argument and a failing handler are reported in the same form.
  OrderedJson call(const QString& tool, const OrderedJson& arguments = OrderedJson::object()) {
    const RegisteredTool* found = mediaTools_->registry().find(tool);
    try {
      const OrderedJson parsed = found->parse(QString::fromStdString(arguments.dump()));
      return test::run(found->handler()(parsed, ToolExecution()));
    } catch (const ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}, {"data", failure.data()}};
    }
  }

  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<MediaTools> mediaTools_;
  IdleProcessingPort processingService_;
  std::unique_ptr<MediaProcessingTools> processing_;
  FakeSubtitles service_;
  std::unique_ptr<SubtitleTools> subtitles_;
  std::string film_;
};

TEST_F(SubtitleToolsTest, GeneratesWithinBoundedWaits) {
  build();
  // With neither end_ms nor whole_media the range is open, and the call must fail before any
  // backend is read.
  EXPECT_EQ(call("subtitle_generate", {{"resource_ref", film_}})["failure"], "end_ms_required");
  EXPECT_EQ(service_.backendReads + service_.statusReads, 0);

  // A wait of zero returns the running task at once, and that is not reported as a timed-out wait.
  const OrderedJson atOnce =
      call("subtitle_generate", {{"resource_ref", film_}, {"end_ms", 60000}, {"wait_seconds", 0}});
  EXPECT_EQ(atOnce["status"], "running") << atOnce.dump();
  EXPECT_FALSE(atOnce.contains("wait_timed_out"));
  EXPECT_FALSE(atOnce.contains("next"));
  ASSERT_EQ(service_.requests.size(), 1);
  EXPECT_EQ(service_.requests[0].backendId, "local");
  EXPECT_TRUE(service_.requests[0].writeSubtitle);
  EXPECT_EQ(service_.requests[0].caller, "ai");
  // The same request again re-attaches to the running task, waiting 90 (shortened) seconds.
  const OrderedJson again = call("subtitle_generate", {{"resource_ref", film_}, {"end_ms", 60000}});
  EXPECT_EQ(again["task_id"], atOnce["task_id"]);
  // No wait_seconds was given, so this is the default, counted in nominal seconds and not in real
  // time.
  EXPECT_EQ(again["waited_seconds"], 90);

  // The task now starts as succeeded, so the call has nothing to wait for. The whole-media range
  // forms a new key and thus a new task.
  service_.finishAtOnce = true;
  const OrderedJson done =
      call("transcript_generate", {{"resource_ref", film_}, {"whole_media", true}});
  EXPECT_EQ(done["next"], "Not attached to the video until subtitle_save.");
  EXPECT_FALSE(service_.requests.last().writeSubtitle);
  // This track reference was never handed out in the test, so it is refused as stale.
  EXPECT_EQ(call("subtitle_generate", {{"resource_ref", film_},
                                       {"end_ms", 1000},
                                       {"audio_track_ref", "track-1-0"}})["failure"],
            "staleReference");

  // sub-0 is the first task started above; the last of the three saves names no format and gets
  // srt.
  EXPECT_EQ(call("subtitle_save", {{"task_id", "sub-0"}, {"format", "vtt"}})["format"], "vtt");
  EXPECT_EQ(call("subtitle_save", {{"task_id", "sub-0"}, {"format", "srt"}})["format"], "srt");
  EXPECT_EQ(call("subtitle_save", {{"task_id", "sub-0"}})["format"], "srt");
  EXPECT_EQ(call("subtitle_task_get", {{"task_id", "nope"}})["failure"], "notFound");
}

TEST_F(SubtitleToolsTest, AnUploadWithoutConsentAsksFirstAndRunsOnlyAfterAYes) {
  service_.uploadsWithoutConsent = true;
  build();
  const RegisteredTool* generate = mediaTools_->registry().find("subtitle_generate");
  const OrderedJson arguments = {
      {"resource_ref", film_}, {"start_ms", 60000}, {"end_ms", 125000}, {"wait_seconds", 0}};
  // The gateway asks, naming the service, its host, the media and the range.
  EXPECT_EQ(generate->options().asks(arguments), QStringLiteral("upload_not_authorized"));
  const std::optional<UploadQuestion> question = subtitles_->uploadQuestion(arguments);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->service, "Office Whisper");
  EXPECT_EQ(question->host, "asr.example");
  EXPECT_EQ(question->media, "a.mkv");
  EXPECT_EQ(question->rangeMs, (std::pair<qint64, qint64>(60000, 125000)));
  EXPECT_TRUE(question->plainHttp);
  // A whole-media request has no bounds to show, so the question carries no range.
  EXPECT_FALSE(
      subtitles_->uploadQuestion({{"resource_ref", film_}, {"whole_media", true}})->rangeMs);

  // Without a yes to this call nothing is uploaded and no consent is recorded.
  EXPECT_EQ(call("subtitle_generate", arguments)["failure"], "upload_not_authorized");
  EXPECT_TRUE(service_.requests.isEmpty());
  EXPECT_TRUE(service_.granted.isEmpty());
  // A yes records the consent for the backend and starts the task; then no question comes.
  const OrderedJson started =
      test::run(generate->handler()(arguments, ToolExecution({}, {}, true)));
  EXPECT_EQ(started["status"], "running") << started.dump();
  // Consent is recorded under the backend's id, not its display name or host.
  EXPECT_EQ(service_.granted, QStringList{"local"});
  EXPECT_EQ(service_.requests.size(), 1);
  EXPECT_EQ(generate->options().asks(arguments), std::nullopt);
}

TEST_F(SubtitleToolsTest, AStopWhileACallWaitsCancelsItsTask) {
  build();
  // Shared, because the two callbacks below and any copies of the execution must see the same
  // flag.
  auto stopped = std::make_shared<bool>(false);
  // The first callback tells whether the call is still active, the second receives progress. The
  // first report therefore stops the call while it waits, with no timing involved.
  ToolExecution execution([stopped] { return !*stopped; },
                          [stopped](const OrderedJson&) { *stopped = true; });
  const OrderedJson task =
      test::run(mediaTools_->registry()
                    .find("subtitle_generate")
                    ->handler()({{"resource_ref", film_}, {"end_ms", 60000}, {"wait_seconds", 60}},
                                execution));
  // Comparing the whole list also proves that the task was cancelled exactly once.
  EXPECT_EQ(service_.cancelled, QStringList{QString::fromStdString(task["task_id"])});
}

TEST_F(SubtitleToolsTest, ABackendThePolicyRefusesIsNotConfigured) {
  // The first build has no policy and serves as the baseline, so the different answers after the
  // rebuild come from the policy alone.
  build();
  const OrderedJson ready = call("speech_recognition_status");
  EXPECT_EQ(ready["available"], true);
  EXPECT_EQ(ready["default_language"], "en");
  RefusingPlugins plugins;
  build(&plugins);
  const OrderedJson refused = call("speech_recognition_status");
  EXPECT_EQ(refused["available"], false);
  EXPECT_EQ(refused["reason"], "backend_not_configured");
  EXPECT_FALSE(refused.contains("default_language"));
  // whole_media satisfies the range check, so the failure comes from choosing a backend.
  EXPECT_EQ(call("subtitle_generate", {{"resource_ref", film_}, {"whole_media", true}})["failure"],
            "backend_not_configured");
}

}  // namespace
}  // namespace cdl::assistant
