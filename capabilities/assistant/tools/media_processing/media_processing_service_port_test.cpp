// The processing tools over the real processing service and media library, on media that the
// ffmpeg command line makes.
#include "capabilities/assistant/tools/media_processing/media_processing_service_port.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "capabilities/media_processing/media_processing_service.h"
#include "data/library/library_service.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// Stands in for an asynchronous lookup of the service's root folder. The path is taken by value,
// so the coroutine owns its copy.
QCoro::Task<std::optional<QString>> portTestRoot(QString root) { co_return root; }

// Runs a tool call to its end into answer: the result, or {"failure": code}.
QCoro::Task<void> portTestAnswer(QCoro::Task<OrderedJson> call,
                                 std::shared_ptr<std::optional<OrderedJson>> answer) {
  // The answer stays empty until the call ends, which is how a test tells that it is still under
  // way. Shared ownership keeps the slot alive for as long as the coroutine needs it.
  try {
    *answer = co_await std::move(call);
  } catch (const ToolFailure& failure) {
    *answer = OrderedJson{{"failure", failure.code().toStdString()}};
  }
}

// Grants the assistant what the test lists, "capability instance" each, and records every ask.
class GrantList : public AssistantPluginAccess {
 public:
  // Matches on capability and instance and ignores the plugin id, but records all three: a grant
  // reads "source.write nas", the recorded ask "source.smb source.write nas". Recording comes
  // first, so refused asks are listed too.
  bool aiAllows(const QString& pluginId, const QString& capability,
                const QString& instanceId) override {
    asked.append(pluginId + ' ' + capability + ' ' + instanceId);
    return granted.contains(capability + ' ' + instanceId);
  }
  QCoro::Task<void> refresh() override { co_return; }
  OrderedJson describeForAi() override { return OrderedJson::object(); }
  // Allows each tool by name, so this class refuses only through aiAllows.
  ToolDecision decide(const QString&) override { return ToolDecision::allowed; }
  qint64 registryRevision() const override { return 0; }
  // Read at each ask, so a test can add a grant after the tools are built and have it count from
  // the next call.
  QStringList granted;
  QStringList asked;
};

// Builds the whole chain for each test: sources and library, then the processor, the service on
// top of them, the port over the service, and the tools that hold references and the registry. The
// links between them are raw pointers, so the order of SetUp and its reversal in TearDown matter.
// A test calls makeTools() first and then drives the tools through call(); the film itself is
// shared by the suite.
class MediaProcessingToolsServiceTest : public test::SourceManagerTest {
 protected:
  // A 30 s film of H.264 and AAC, made once for the suite.
  static void SetUpTestSuite() {
    // Has to come before film() is used, since the film's path is built from this directory.
    filmDir_ = new QTemporaryDir(test::makeTempDir());
    QByteArray log;
    // At 25 frames a second, "-g 25" puts a keyframe at least once a second. A remux copies
    // packets without encoding and has to start on a keyframe, so cuts at whole seconds come out
    // close to the asked length. The sine source is mono, which is why the probe test expects one
    // channel.
    const int code = test::runProgram(
        "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=320x240:rate=25:duration=30", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
         "yuv420p", "-g", "25", "-c:a", "aac", "-shortest", film()},
        &log);
    // The log is only stored here; SetUp then fails each test with it as the message, instead of
    // letting them run on a film that was not made.
    if (code != 0) filmError_ = QString::fromUtf8(log);
  }
  static void TearDownTestSuite() {
    // Deleting the QTemporaryDir also removes the film and the second episode that the probe test
    // copies beside it.
    delete filmDir_;
    filmDir_ = nullptr;
  }
  static QString film() { return filmDir_->path() + QStringLiteral("/Show.S01E02.mkv"); }

  void SetUp() override {
    test::SourceManagerTest::SetUp();
    ASSERT_TRUE(filmError_.isEmpty()) << filmError_.toStdString();
    sources_ = manager(false);
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    processor_ = std::make_unique<MediaProcessor>(
        QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
    // The tests need the real plugin from the build directory; without it they stop here rather
    // than fail later with less telling errors.
    ASSERT_TRUE(processor_->available());
    processor_->setPollInterval(std::chrono::milliseconds(20));
    const QString root = listing_.dir.path() + QStringLiteral("/media_processing");
    // The service opens the library database by its path but writes through library_'s writer, so
    // library_ must stay open until the service has been disposed.
    service_ = std::make_unique<MediaProcessingService>(
        LibraryDatabase::openPath(listing_.libraryPath()), [root] { return portTestRoot(root); },
        sources_.get(), nullptr, &library_->writer(), processor_.get());
    port_ = std::make_unique<MediaProcessingServicePort>(*service_);
    MediaToolsInputs media;
    media.library = library_.get();
    media.sources = sources_.get();
    media.accepting = [] { return true; };
    mediaTools_ = std::make_unique<MediaTools>(std::move(media));
  }
  void TearDown() override {
    // Takes things down in reverse: the tools point to the registry and the port, and the service
    // uses the sources, the library's writer and the processor. Closing the library or the sources
    // earlier would pull them from under a service that is still working.
    tools_.reset();
    mediaTools_.reset();
    port_.reset();
    // The assertion on the processor can end SetUp before the service is made, and TearDown still
    // runs then, so the pointer is checked.
    if (service_) service_->dispose();
    service_.reset();
    if (library_) library_->close();
    test::run(sources_->dispose());
  }
  // The pack, with or without a plugin manager.
  void makeTools(AssistantPluginAccess* plugins = nullptr) {
    MediaProcessingToolsInputs inputs;
    inputs.plugins = plugins;
    inputs.accepting = [] { return true; };
    // Resolving and issuing both go to mediaTools_, so a reference made by issue() is one the
    // processing tools can look up.
    inputs.entryFor = [this](const QString& ref) { return mediaTools_->entryForReference(ref); };
    inputs.issue = [this](const SourceEntry& entry) { return mediaTools_->issueReference(entry); };
    inputs.library = library_.get();
    // The registry is the one call() searches, which lets media_probe and the other processing
    // tools be found by name.
    inputs.registry = &mediaTools_->registry();
    inputs.service = port_.get();
    inputs.sources = sources_.get();
    inputs.transfers = &transfers_;
    tools_ = std::make_unique<MediaProcessingTools>(std::move(inputs));
  }
  // Runs a tool as the assistant would, from arguments in text form, so a refusal by the parser
  // and one by the handler both come back under "failure". The tool must be registered, since the
  // lookup is not checked. Confirmation and precheck are not invoked here; the local folder test
  // examines them through the registry.
  OrderedJson call(const QString& tool, const OrderedJson& arguments) {
    const RegisteredTool* found = mediaTools_->registry().find(tool);
    try {
      const OrderedJson parsed = found->parse(QString::fromStdString(arguments.dump()));
      return test::run(found->handler()(parsed, ToolExecution()));
    } catch (const ToolFailure& failure) {
      return OrderedJson{{"failure", failure.code().toStdString()}, {"data", failure.data()}};
    }
  }
  std::string issue(const SourceEntry& entry) { return mediaTools_->issueReference(entry)["ref"]; }
  // Issues a reference anew at each call, so two calls give two issues for one and the same file,
  // which the detection test relies on.
  std::string localFilm() {
    return issue(SourceEntry{std::nullopt, {"@local", film()}, "Show.S01E02.mkv", false, false, 1});
  }
  // Asks for the first ten seconds and leaves out wait_seconds, so the answer is the finished
  // task. Its range is what later shows up in the saved name as "00m00s-00m10s".
  OrderedJson clip(const std::string& ref) {
    return call("media_transcode", {{"resource_ref", ref},
                                    {"preset_id", "video.remux.mp4"},
                                    {"preset_revision", 1},
                                    {"start_ms", 0},
                                    {"end_ms", 10000}});
  }
  // The duration the command line reads from a file, in seconds.
  static double probedSeconds(const QString& path) {
    QByteArray out;
    test::runProgram("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", path},
                     &out);
    return out.trimmed().toDouble();
  }

  // Returns no entry in two cases: without a Samba server it sets skipped_, and with a film
  // missing from the listing it records a test failure. Callers therefore look at skipped_ before
  // they assert the entry.
  std::optional<SourceEntry> shareFilm(const QString& folder, QString* shareFolder);

  static inline QTemporaryDir* filmDir_ = nullptr;
  static inline QString filmError_;
  // Why the share could not be used; empty as long as there is no reason to skip.
  QString skipped_;
  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<MediaProcessor> processor_;
  std::unique_ptr<MediaProcessingService> service_;
  std::unique_ptr<MediaProcessingServicePort> port_;
  std::unique_ptr<MediaTools> mediaTools_;
  ExternalFileTransferPort transfers_;
  std::unique_ptr<MediaProcessingTools> tools_;
};

TEST_F(MediaProcessingToolsServiceTest, ProbesPlansAndCorrectsSkipsOfARealFile) {
  makeTools();
  const std::string ref = localFilm();
  const OrderedJson first = call("media_probe", {{"resource_ref", ref}});
  ASSERT_FALSE(first.contains("failure")) << first.dump();
  EXPECT_EQ(first["container"], "matroska,webm");
  const qint64 durationMs = first["duration_ms"].get<qint64>();
  // The tolerance leaves room for audio frames and container timestamps that do not end exactly at
  // 30 s.
  EXPECT_NEAR(double(durationMs), 30000, 200);
  ASSERT_EQ(first["tracks"].size(), 2u) << first.dump();
  EXPECT_EQ(first["tracks"][0]["codec"], "h264");
  EXPECT_EQ(first["tracks"][0]["width"], 320);
  EXPECT_EQ(first["tracks"][0]["fps"], 25.0);
  EXPECT_EQ(first["tracks"][0]["variable_frame_rate"], false);
  EXPECT_EQ(first["tracks"][1]["type"], "audio");
  EXPECT_EQ(first["tracks"][1]["channels"], 1);
  // The planner's ten presets, named by operation; an H.264 and AAC film remuxes.
  ASSERT_EQ(first["presets"].size(), 10u);
  EXPECT_EQ(first["presets"][1]["preset_id"], "video.remux.mp4");
  EXPECT_EQ(first["presets"][1]["operation"], "transcode");
  EXPECT_EQ(first["presets"][1]["available"], true);
  // A second probe must give the same track references, or a reference taken from the first answer
  // could not be used in a later call.
  const OrderedJson again = call("media_probe", {{"resource_ref", ref}});
  EXPECT_EQ(again["tracks"][0]["track_ref"], first["tracks"][0]["track_ref"]);
  EXPECT_EQ(again["tracks"][1]["track_ref"], first["tracks"][1]["track_ref"]);

  const OrderedJson capabilities = call("media_processing_capabilities", OrderedJson::object());
  EXPECT_EQ(capabilities["available"], true);
  EXPECT_FALSE(capabilities["ffmpeg_version"].get<std::string>().empty());
  EXPECT_EQ(capabilities["presets"].size(), 10u);

  // Corrections go to the service's own skip store and are read back from it.
  const auto correct = [&](qint64 end) {
    return call("media_skip_correct",
                {{"resource_ref", ref}, {"kind", "intro"}, {"start_ms", 1000}, {"end_ms", end}});
  };
  // Pins the limit to the millisecond: an end one past the film's duration is refused, an end
  // equal to it is accepted.
  EXPECT_EQ(correct(durationMs + 1)["failure"], "invalidArguments");
  EXPECT_EQ(correct(durationMs)["saved"], true);
  const OrderedJson segments = call("media_skip_segments", {{"resource_ref", ref}});
  // One segment, not two, shows that the refused correction left nothing in the store.
  ASSERT_EQ(segments["segments"].size(), 1u) << segments.dump();
  EXPECT_EQ(segments["segments"][0]["end_ms"], durationMs);
  EXPECT_EQ(segments["segments"][0]["corrected"], true);
  // Detection runs in the service's season detector: one episode twice is refused; two run as a
  // batch that the task tool follows to its end.
  EXPECT_EQ(call("media_detect_skips", {{"resource_refs", {ref, localFilm()}}})["failure"],
            "invalidArgument:choose_2_to_24_distinct_episodes");
  const QString copy = filmDir_->filePath("Show.S01E03.mkv");
  // QFile::copy does not overwrite, so a copy that is already there counts as success. The two
  // files have the same content but different paths, which makes them distinct episodes.
  ASSERT_TRUE(QFileInfo::exists(copy) || QFile::copy(film(), copy));
  const std::string other =
      issue(SourceEntry{std::nullopt, {"@local", copy}, "Show.S01E03.mkv", false, false, 1});
  const OrderedJson started = call("media_detect_skips", {{"resource_refs", {ref, other}}});
  ASSERT_TRUE(started.contains("task_id")) << started.dump();
  EXPECT_EQ(started["total_episodes"], 2);
  const OrderedJson batch = {{"task_id", started["task_id"]}};
  OrderedJson state;
  // Ends on a status other than "running". An answer without a status, such as a failure, counts
  // as ended too, so the assertion below prints it at once instead of after the 120 s.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        state = call("media_skip_task_get", batch);
        return state.value("status", std::string()) != "running";
      },
      120000));
  EXPECT_EQ(state["status"], "succeeded") << state.dump();
  EXPECT_EQ(state["completed_episodes"], 2);
  // Cancelling a batch that has already finished does not change its outcome.
  EXPECT_EQ(call("media_skip_task_cancel", batch)["status"], "succeeded");
  EXPECT_EQ(call("media_skip_task_get", {{"task_id", "season-1"}})["failure"], "notFound");
}

TEST_F(MediaProcessingToolsServiceTest, ATenSecondClipIsWaitedForAndEndsSucceeded) {
  makeTools();
  const std::string ref = localFilm();
  // The presets carry a revision so that a caller working from an outdated one is told, rather
  // than given something else than it asked for.
  EXPECT_EQ(call("media_transcode", {{"resource_ref", ref},
                                     {"preset_id", "video.remux.mp4"},
                                     {"preset_revision", 2}})["failure"],
            "presetIncompatible:preset_revision_changed");
  // The remux preset belongs to the transcode operation, so the snapshot tool refuses it. The time
  // of 40 s also lies beyond the 30 s film, but the preset is what gets reported.
  EXPECT_EQ(call("media_snapshot", {{"resource_ref", ref},
                                    {"time_ms", 40000},
                                    {"preset_id", "video.remux.mp4"},
                                    {"preset_revision", 1}})["failure"],
            "invalidArgument:preset");

  // Without wait_seconds the call waits for the task, which ends within the 90 s.
  const OrderedJson done = clip(ref);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_FALSE(done.contains("wait_timed_out"));
  EXPECT_EQ(done["artifact"]["kind"], "video");
  const QString id = QString::fromStdString(done["task_id"]);
  // Asking for the task again must give the same artifact as the call that waited for it.
  const OrderedJson got = call("task_get", {{"task_id", done["task_id"]}});
  EXPECT_EQ(got["status"], "succeeded");
  EXPECT_EQ(got["artifact"], done["artifact"]);
  const std::optional<QString> artifact =
      service_->artifactPath(QString::fromStdString(done["artifact"]["artifact_ref"]));
  ASSERT_TRUE(artifact);
  // Measured by ffprobe rather than by the service's own probe, so that one error could not hide
  // in both. Half a second allows for cuts that fall on packet boundaries.
  EXPECT_NEAR(probedSeconds(*artifact), 10.0, 0.5);
  EXPECT_EQ(call("task_list", OrderedJson::object())["tasks"][0]["task_id"], done["task_id"]);
  // A finished identical request is a new task; with 0 it answers at once, unfinished.
  const OrderedJson atOnce = call("media_transcode", {{"resource_ref", ref},
                                                      {"preset_id", "video.remux.mp4"},
                                                      {"preset_revision", 1},
                                                      {"start_ms", 0},
                                                      {"end_ms", 10000},
                                                      {"wait_seconds", 0}});
  EXPECT_NE(atOnce["task_id"], done["task_id"]);
  EXPECT_FALSE(TaskWait::terminal(atOnce)) << atOnce.dump();
  // Lets the second task finish before the test goes on, so it is not left running while the
  // folder is compared and the fixture taken down.
  EXPECT_TRUE(test::waitUntil([&] {
    return TaskWait::terminal(*service_->task(QString::fromStdString(atOnce["task_id"])));
  }));

  // A clip of a local file has no share: nothing is written beside it.
  const QStringList before = QDir(filmDir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  EXPECT_EQ(call("media_save_to_source", {{"task_id", done["task_id"]}})["failure"],
            "sourceNotWritable");
  EXPECT_EQ(QDir(filmDir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
  // A task that succeeded is not one to retry.
  EXPECT_EQ(call("task_retry", {{"task_id", done["task_id"]}})["failure"],
            "invalidArgument:task_not_retryable");
}

TEST_F(MediaProcessingToolsServiceTest, AStopWhileACallWaitsCancelsItsTask) {
  makeTools();
  // The user stops as the call begins to wait for the task it started.
  auto stopped = std::make_shared<bool>(false);
  // The first function says whether the call may go on, the second receives its reports. The first
  // report sets the flag, so the stop falls after the task exists and without any timing in the
  // test.
  ToolExecution execution([stopped] { return !*stopped; },
                          [stopped](const OrderedJson&) { *stopped = true; });
  const RegisteredTool* transcode = mediaTools_->registry().find(QStringLiteral("media_transcode"));
  // Calls the handler directly because call() makes its own ToolExecution. The 60 s wait is long
  // enough that an early return comes from the stop and not from the wait running out.
  const OrderedJson task = test::run(transcode->handler()({{"resource_ref", localFilm()},
                                                           {"preset_id", "video.remux.mp4"},
                                                           {"preset_revision", 1},
                                                           {"start_ms", 0},
                                                           {"end_ms", 20000},
                                                           {"wait_seconds", 60}},
                                                          execution));
  // A stopped call still names its task, which the test needs to follow the cancellation.
  ASSERT_TRUE(task.contains("task_id")) << task.dump();
  const QString id = QString::fromStdString(task["task_id"]);
  // The call may return before the cancelled work has wound down, so the final state is waited
  // for.
  ASSERT_TRUE(test::waitUntil([&] { return TaskWait::terminal(*service_->task(id)); }, 60000));
  EXPECT_EQ(service_->task(id)->value("status", std::string()), "cancelled")
      << service_->task(id)->dump();
  // A cancelled task must not offer an output, not even a partial one.
  EXPECT_FALSE(service_->taskOutput(id));
}

// While a clip is copied into a source it is held: a task that needs room evicts other outputs.
TEST_F(MediaProcessingToolsServiceTest, AHeldOutputOutlastsEvictionUntilItIsReleased) {
  makeTools();
  const std::string ref = localFilm();
  // Cuts five seconds from the given start: clipOf(5000) covers 5000 to 10000, a range other than
  // the held clip's.
  const auto clipOf = [&](qint64 start) {
    return call("media_transcode", {{"resource_ref", ref},
                                    {"preset_id", "video.remux.mp4"},
                                    {"preset_revision", 1},
                                    {"start_ms", start},
                                    {"end_ms", start + 5000}});
  };
  const OrderedJson held = clipOf(0);
  ASSERT_EQ(held["status"], "succeeded") << held.dump();
  const QString heldId = QString::fromStdString(held["task_id"]);
  const QString heldPath = service_->taskOutput(heldId)->path;
  std::function<void()> release = port_->holdOutput(heldId);
  // The quota is full: the next task needs room, and only the held output could give it.
  service_->setArtifactQuota(QFileInfo(heldPath).size());
  // The failure joins the service's code and reason, "noSpace" and "artifact_quota". A refusal
  // must cost nothing, so both the file and its task output are checked to be still there.
  const OrderedJson refused = clipOf(5000);
  EXPECT_EQ(refused.value("failure", std::string()), "noSpace:artifact_quota") << refused.dump();
  EXPECT_TRUE(QFileInfo::exists(heldPath));
  EXPECT_TRUE(service_->taskOutput(heldId));
  release();
  // The very request that was refused now succeeds, with the release as the only change between
  // the two.
  const OrderedJson made = clipOf(5000);
  EXPECT_EQ(made["status"], "succeeded") << made.dump();
  EXPECT_FALSE(service_->taskOutput(heldId)) << "released, the oldest output makes room";
}

TEST_F(MediaProcessingToolsServiceTest, SavingAClipIntoALocalFolderIsRefusedBeforeAnyoneIsAsked) {
  ASSERT_TRUE(QFile::copy(film(), folder() + QStringLiteral("/Show.S01E02.mkv")));
  test::run(sources_->save(local(QStringLiteral("films")), QString()));
  // The entry is taken from a real listing of the source "films", so the tools see it as part of a
  // configured source and not as a bare "@local" path.
  const BrowseResult root = test::run(sources_->browse(QStringLiteral("films"), page()));
  std::optional<SourceEntry> entry;
  for (const SourceEntry& e : root.entries)
    if (e.name == QLatin1String("Show.S01E02.mkv")) entry = e;
  ASSERT_TRUE(entry);
  // Even a manager that grants everything cannot make a local folder writable.
  GrantList plugins;
  plugins.granted = {QStringLiteral("source.resolve films"), QStringLiteral("source.write films")};
  makeTools(&plugins);
  const OrderedJson done = clip(issue(*entry));
  ASSERT_EQ(done["status"], "succeeded") << done.dump();

  const RegisteredTool* save = mediaTools_->registry().find(QStringLiteral("media_save_to_source"));
  // The precheck has to exist beside the confirmation: it is what can turn the save down before
  // the user is asked.
  ASSERT_TRUE(save && save->confirmation() && save->options().precheck);
  const OrderedJson arguments = {{"task_id", done["task_id"]}};
  EXPECT_EQ(save->options().precheck(arguments), QStringLiteral("sourceNotWritable"));
  // The handler refuses on its own as well, so the result does not depend on the precheck having
  // run.
  EXPECT_EQ(call("media_save_to_source", arguments)["failure"], "sourceNotWritable");
  // The refusal must come before the target folder is made, so not even an empty one may be left
  // behind.
  EXPECT_FALSE(QDir(folder() + QStringLiteral("/Cinderlux")).exists());
}

// The film in a folder of the test share, as the source "nas"; its entry, none without Samba.
std::optional<SourceEntry> MediaProcessingToolsServiceTest::shareFilm(const QString& folder,
                                                                      QString* shareFolder) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  if (!samba) {
    skipped_ = whyNot;
    return std::nullopt;
  }
  *shareFolder = samba->sharePath() + QLatin1Char('/') + folder;
  // The server is shared, so a folder may hold files from an earlier use. A film left there would
  // make the copy fail, and an old saved clip could be taken for a new one.
  QDir(*shareFolder).removeRecursively();
  // EXPECT is used in this helper because gtest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_TRUE(QDir().mkpath(*shareFolder));
  EXPECT_TRUE(QFile::copy(film(), *shareFolder + QStringLiteral("/Show.S01E02.mkv")));
  test::run(sources_->save(test::loopbackSambaConfig(folder),
                           QString::fromLatin1(test::SambaServer::kPassword)));
  const BrowseResult root = test::run(
      sources_->browse(QStringLiteral("nas"), BrowseRequest{std::nullopt, std::nullopt, 0, 50}));
  for (const SourceEntry& e : root.entries)
    if (e.name == QLatin1String("Show.S01E02.mkv")) return e;
  ADD_FAILURE() << "the film is not listed on the share";
  return std::nullopt;
}

TEST_F(MediaProcessingToolsServiceTest, AClipOfAShareFilmLandsInItsCinderluxFolder) {
  QString shareFolder;
  const std::optional<SourceEntry> entry =
      shareFilm(QStringLiteral("AssistantServiceClips"), &shareFolder);
  // Comes before the assertion on the entry, so that a machine without Samba skips the test
  // instead of failing it.
  if (!skipped_.isEmpty()) GTEST_SKIP() << skipped_.toStdString();
  ASSERT_TRUE(entry);
  GrantList plugins;
  // Reading from the share is granted and writing is not, so the clip can be made while the first
  // save is turned down.
  plugins.granted = {QStringLiteral("source.resolve nas")};
  makeTools(&plugins);
  const std::string ref = issue(*entry);

  const OrderedJson done = clip(ref);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  const QString artifact =
      *service_->artifactPath(QString::fromStdString(done["artifact"]["artifact_ref"]));

  // Without a write grant nothing is written.
  EXPECT_EQ(call("media_save_to_source", {{"task_id", done["task_id"]}})["failure"],
            "permissionDenied:source.write");
  EXPECT_FALSE(QDir(shareFolder + QStringLiteral("/Cinderlux")).exists());
  // Shows that the refusal came from asking the plugin manager about this very source, and not
  // from some earlier check.
  EXPECT_TRUE(plugins.asked.contains(QStringLiteral("source.smb source.write nas")))
      << plugins.asked.join(", ").toStdString();

  // The tools hold a pointer to this object, so the added grant works without building them again.
  plugins.granted.append(QStringLiteral("source.write nas"));
  const OrderedJson saved = call("media_save_to_source", {{"task_id", done["task_id"]}});
  ASSERT_FALSE(saved.contains("failure")) << saved.dump();
  // The name is made from the film's name without its ending, the range 0 to 10000 ms as minutes
  // and seconds, and the ending of the new container.
  EXPECT_EQ(saved["name"], "Show.S01E02 [clip 00m00s-00m10s].mp4");
  EXPECT_EQ(saved["bytes"], QFileInfo(artifact).size());
  QFile written(shareFolder + QStringLiteral("/Cinderlux/Show.S01E02 [clip 00m00s-00m10s].mp4"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  QFile original(artifact);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  // Compares the contents as well, since a matching size alone would not show a damaged copy.
  EXPECT_TRUE(written.readAll() == original.readAll());
  // The saved clip is at once a resource of its own for the other tools.
  const OrderedJson probed = call("media_probe", {{"resource_ref", saved["ref"]}});
  ASSERT_FALSE(probed.contains("failure")) << probed.dump();
  EXPECT_NEAR(double(probed["duration_ms"].get<qint64>()), 10000, 500);
}

TEST_F(MediaProcessingToolsServiceTest, ATaskThatNeedsRoomDuringASaveLeavesTheClipBeingCopied) {
  QString shareFolder;
  const std::optional<SourceEntry> entry =
      shareFilm(QStringLiteral("AssistantHeldClips"), &shareFolder);
  if (!skipped_.isEmpty()) GTEST_SKIP() << skipped_.toStdString();
  ASSERT_TRUE(entry);
  GrantList plugins;
  plugins.granted = {QStringLiteral("source.resolve nas"), QStringLiteral("source.write nas")};
  makeTools(&plugins);
  const std::string ref = issue(*entry);
  const OrderedJson done = clip(ref);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  const QString artifact =
      *service_->artifactPath(QString::fromStdString(done["artifact"]["artifact_ref"]));
  // The bytes are read before the quota is lowered, because the artifact may be evicted once the
  // save has ended and could not be compared then.
  QFile original(artifact);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray bytes = original.readAll();
  original.close();

  // From here every new task needs room: the clip is the only artifact to evict.
  service_->setArtifactQuota(1);
  const RegisteredTool* save = mediaTools_->registry().find("media_save_to_source");
  auto saved = std::make_shared<std::optional<OrderedJson>>();
  OrderedJson arguments{{"task_id", done["task_id"]}};
  // A QCoro task starts running at once and returns here at its first suspension, so the save is
  // already under way when the next task is submitted.
  QCoro::Task<void> saving = portTestAnswer(
      save->handler()(save->parse(QString::fromStdString(arguments.dump())), ToolExecution()),
      saved);
  // Submitted at once, while the save is under way.
  PlanRequest range;
  // Seconds 10 to 20, a different range from the clip being saved, so the request is not for the
  // same output.
  range.start = std::chrono::seconds(10);
  range.end = std::chrono::seconds(20);
  std::optional<QString> refused;
  try {
    // Goes straight to the service, since the tool would also wait for the task and only the
    // submission matters here. Running the event loop for it lets the save advance too.
    test::run(service_->submit(MediaOperation::transcode, QStringLiteral("video.remux.mp4"), 1,
                               ResourceRef{QStringLiteral("@local"), film()}, range,
                               QStringLiteral("Show.S01E02.mkv")));
  } catch (const MediaException& e) {
    refused = e.reason();
  }
  // Noted before waiting any further. A quick save may already have ended while the submission
  // ran; then nothing was held, and the refusal cannot be expected.
  const bool savingMeanwhile = !saved->has_value();
  ASSERT_TRUE(test::waitUntil([&] { return saved->has_value(); }));
  ASSERT_FALSE((*saved)->contains("failure")) << (*saved)->dump();
  QFile written(shareFolder + QStringLiteral("/Cinderlux/Show.S01E02 [clip 00m00s-00m10s].mp4"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // This holds whichever of the two was faster: the file on the share must be complete.
  EXPECT_TRUE(written.readAll() == bytes);
  if (savingMeanwhile) {
    // The clip being copied alone filled the quota.
    EXPECT_EQ(refused, "artifact_quota");
    EXPECT_TRUE(QFileInfo::exists(artifact));
  }
  // Once saved it is a file nothing holds any more: the next task evicts it.
  const OrderedJson after = call("media_transcode", {{"resource_ref", ref},
                                                     {"preset_id", "video.remux.mp4"},
                                                     {"preset_revision", 1},
                                                     {"start_ms", 20000},
                                                     {"end_ms", 30000}});
  // With nothing held the request goes through, although its clip is larger than the quota of one
  // byte; the older artifact is evicted for it.
  EXPECT_FALSE(after.contains("failure")) << after.dump();
  EXPECT_FALSE(QFileInfo::exists(artifact));
}

}  // namespace
}  // namespace cdl::assistant
