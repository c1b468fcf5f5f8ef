/*
 * Checks how AssistantModule puts its tool packs together and takes them apart again, first with
 * small fakes and then with the real processing service, chat client and servers. The fixture
 * opens a library and a source manager, `build()` passes them to the module with whichever ports a
 * test supplies, and the tests read the result back through the registry and the coordinator. The
 * fakes share state with the tests: a log that survives the module, and a global model that
 * `moduleTestResolve` reads when a turn asks for one. A test therefore sets that model before it
 * sends and clears it afterwards. The end-to-end test does its work inside a private network
 * namespace, which the last test starts.
 */
#include "capabilities/assistant/tools/assistant_module.h"
#include "capabilities/assistant/plugins/plugin_manager.h"

#include <QFile>
#include <QTimer>

#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"
#include "capabilities/assistant/tools/speech/subtitle_tools.h"
#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/async/await_future.h"
#include "data/assistant/assistant_store.h"
#include "data/analytics/analytics_service.h"
#include "data/assistant/chat_model_client.h"
#include "data/library/library_service.h"
#include "packages/media_binding/media_processor.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/idle_processing_port.h"
#include "tests/support/library_listing_fixture.h"
#include "tests/support/minidlna_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"

namespace cdl::assistant {
namespace {

// Records what reaches the transfers, and with `state` what the module looked like when they
// were disposed.
class RecordingTransfers : public ExternalFileTransferPort {
 public:
  // `log` is shared with the fixture, so entries written while the module is being destroyed can
  // still be read afterwards. `state` is called at disposal and not here, because it describes the
  // module at that later moment.
  RecordingTransfers(std::shared_ptr<QStringList> log, std::function<QString()> state)
      : log_(std::move(log)), state_(std::move(state)) {}
  // Logs the call before answering with an empty object, so a save that got past the turn check
  // would show up as "submit" in a log the test expects to be empty.
  QCoro::Task<OrderedJson> submit(OrderedJson) override {
    log_->append(QStringLiteral("submit"));
    co_return OrderedJson::object();
  }
  // Appends the text from `state_` to the entry, so one log line proves both that the transfers
  // were disposed and what had already happened to the store and the turn by then.
  void dispose() override { log_->append(QStringLiteral("transfers disposed") + state_()); }

 private:
  std::shared_ptr<QStringList> log_;
  std::function<QString()> state_;
};

// A model whose answer never comes: it holds the turn until the turn is stopped, telling
// `onCancel` at that moment.
class HeldModel : public TextModelCapability {
 public:
  // Yields no delta at all. The generator suspends on a future that only the request's cancel
  // callback finishes, so the turn stays running until something stops it.
  QCoro::AsyncGenerator<ModelDelta> infer(ModelInferenceRequest request) override {
    // Shared between this frame and the cancel callback, so the promise stays valid for whichever
    // of the two lets go of it last.
    auto released = std::make_shared<QPromise<void>>();
    released->start();
    // A copy, so the callback neither reads the member through the model later nor changes if a
    // test replaces `onCancel` after the inference began.
    const std::function<void()> cancelled = onCancel;
    // `cancelled` runs before the promise is finished, so the test's hook sees the module at the
    // moment of the stop, before the waiting generator is told to go on.
    request.cancel->onCancel([cancelled, released] {
      cancelled();
      released->finish();
    });
    // Set after the cancel callback is in place: a test that waits for `started` can stop the turn
    // at once and still have its hook called.
    started = true;
    FutureSettled waiting(released->future());
    co_await waiting;
  }
  // Does nothing by default, so the cancel callback can call it without a check for an empty
  // function.
  std::function<void()> onCancel = [] {};
  bool started = false;
};

// A subtitle service that is there and does nothing.
class IdleSubtitlePort : public SubtitleToolPort {
 public:
  bool processingAvailable() override { return true; }
  QList<SpeechBackendInfo> backends() override { return {}; }
  QString defaultBackendId() override { return {}; }
  QCoro::Task<SpeechBackendState> backendStatus(QString) override { co_return {}; }
  QCoro::Task<QList<SubtitleAudioTrack>> inspect(ResourceRef) override {
    co_return QList<SubtitleAudioTrack>{};
  }
  QCoro::Task<OrderedJson> start(SubtitleToolRequest) override { co_return OrderedJson::object(); }
  std::optional<OrderedJson> task(const QString&) override { return std::nullopt; }
  std::function<void()> subscribe(std::function<void(const QString&)>) override {
    return [] {};
  }
  QCoro::Task<OrderedJson> cancel(QString) override { co_return OrderedJson::object(); }
  QCoro::Task<OrderedJson> save(QString, QString) override { co_return OrderedJson::object(); }
};

// A plugin manager that refuses "web_fetch" at registry revision 7.
class DecidingPlugins : public AssistantPluginAccess {
 public:
  bool aiAllows(const QString&, const QString&, const QString&) override { return true; }
  QCoro::Task<void> refresh() override { co_return; }
  OrderedJson describeForAi() override { return OrderedJson::object(); }
  ToolDecision decide(const QString& tool) override {
    // Refusing exactly one tool lets a test tell a decision taken by this policy from a registry
    // that offers everything or nothing.
    return tool == QLatin1String("web_fetch") ? ToolDecision::capabilityUnavailable
                                              : ToolDecision::allowed;
  }
  // A fixed number that a test can recognise when it reads the revision back through the
  // registry's policy.
  qint64 registryRevision() const override { return 7; }
};

// Global because `moduleTestResolve` takes no arguments and captures nothing. It outlives each
// test, so a test that sets it also resets it, or the next test would inherit its model.
std::shared_ptr<TextModelCapability> moduleTestModel;
// Reads the global when it is called, not when the module is built, so a test may choose its model
// after `build()`. With no model set it resolves to a null pointer.
QCoro::Task<std::shared_ptr<TextModelCapability>> moduleTestResolve() {
  std::shared_ptr<TextModelCapability> model = moduleTestModel;
  co_return model;
}

class FakePort : public AssistantPlaybackPort {
 public:
  bool ready() const override { return isReady; }
  // Records the id of the selected reference, which for a local file is its path, and finishes at
  // once without playing anything.
  QCoro::Task<void> play(SourceSelection selection) override {
    played.append(selection.ref.id);
    co_return;
  }
  QCoro::Task<OrderedJson> snapshot(bool) override {
    co_return OrderedJson{{"status", "playing"}, {"session_id", "s1"}};
  }
  // An empty `refuseWith` echoes the command back. Otherwise the text is thrown as a
  // PlaybackStateError, which reaches the caller when it awaits the task.
  QCoro::Task<OrderedJson> control(QString command, OrderedJson) override {
    const QString refusal = refuseWith;
    if (!refusal.isEmpty()) throw PlaybackStateError(refusal);
    co_return OrderedJson{{"command", command.toStdString()}};
  }
  bool isReady = true;
  QString refuseWith;
  QStringList played;
};

class AssistantModuleTest : public test::SourceManagerTest {
 protected:
  // Creates one media row, m1, whose path has a private-looking directory, so tests can check that
  // only the file name comes out. The library is opened on the directory that `listing_` has just
  // filled, hence after the row was added.
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    listing_.media(QStringLiteral("m1"), QStringLiteral("/home/me/secret/Heat.mkv"));
    sources_ = manager(false);
    LibraryService::OpenOptions open;
    open.directory = listing_.dir.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
  }
  // The module goes first because it was given plain pointers to the library, the sources and the
  // secure store. Closing the library or disposing the sources before it would leave it working on
  // services that have already shut down.
  void TearDown() override {
    module_.reset();
    if (library_) library_->close();
    test::run(sources_->dispose());
  }
  // A port left null leaves out the tools that need it, and without `plugins` the registry has no
  // policy. With `realTransfers` the recording transfers are not installed, so the module has to
  // supply its own.
  void build(AssistantPlaybackPort* port = nullptr, MediaProcessingToolPort* processing = nullptr,
             SubtitleToolPort* subtitles = nullptr, AssistantPluginAccess* plugins = nullptr,
             bool realTransfers = false) {
    AssistantModuleInputs inputs;
    inputs.pageSnapshot = [] { return OrderedJson::object(); };
    inputs.library = library_.get();
    inputs.sources = sources_.get();
    inputs.secure = &secure_;
    inputs.playback = port;
    inputs.processing = processing;
    inputs.subtitles = subtitles;
    inputs.plugins = plugins;
    inputs.resolveModel = moduleTestResolve;
    auto log = log_;
    // Read while the module is destroyed, when module_ is already empty.
    const std::function<QString()> state = [this] {
      // Goes through `built_`, since resetting a unique_ptr clears it before the object is
      // deleted. The last turn's status is read from the coordinator, and "none" covers a module
      // that never ran a turn.
      return QStringLiteral(", store %1, turn %2")
          .arg(built_->store().closed() ? "closed" : "open")
          .arg(built_->coordinator().turns().isEmpty()
                   ? QStringLiteral("none")
                   : built_->coordinator().turns().last()->status);
    };
    // A factory, not an object: the module makes the transfers itself and owns them, so when they
    // are disposed is up to the module, which is what the tests observe.
    if (!realTransfers)
      inputs.transfers = [log, state] { return std::make_unique<RecordingTransfers>(log, state); };
    // `built_` is set only once creation has finished. `state` reads it when the transfers are
    // disposed, which comes later than this.
    module_ = test::run(AssistantModule::create(std::move(inputs)));
    built_ = module_.get();
  }
  // Uses the tools on offer, so one that the policy refuses is missing here even though the
  // registry can still be asked about it. The order is the registry's, which the tests on pack
  // positions rely on.
  QStringList toolNames() {
    QStringList names;
    for (const ModelTool& tool : module_->registry().available()) names.append(tool.name);
    return names;
  }

  test::ListingLibrary listing_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  platform::MemorySecureStorage secure_;
  std::shared_ptr<QStringList> log_ = std::make_shared<QStringList>();
  std::unique_ptr<AssistantModule> module_;
  // Not owning. It keeps the module's address for the `state` callback while `module_` is already
  // empty, and is of no use once the destructor has ended.
  AssistantModule* built_ = nullptr;
};

TEST_F(AssistantModuleTest, BuildsThePacksInOrderAndDisposesInOrder) {
  build();
  const QStringList names = toolNames();
  // The first seven names come from MediaTools in the order its constructor adds them, then the
  // save tool, then the web tool. No playback tool appears because no playback port was given.
  EXPECT_EQ(names, (QStringList{"context_get", "source_list", "source_browse", "library_query",
                                "media_get", "search_media", "progress_query",
                                "external_file_save_to_source", "web_fetch"}));
  EXPECT_FALSE(module_->accepting());  // no turn runs

  // A save outside a running turn submits nothing.
  const RegisteredTool* save = module_->registry().find("external_file_save_to_source");
  const OrderedJson arguments =
      save->parse(R"({"service_id":"svc","job_id":"j","file_index":0,"target_instance_id":"nas"})");
  // Stays empty when the handler throws nothing, so the comparison below also fails if the call
  // simply succeeds.
  QString code;
  try {
    test::run(save->handler()(arguments, ToolExecution()));
  } catch (const ToolFailure& failure) {
    code = failure.code();
  }
  EXPECT_EQ(code, "cancelled");
  EXPECT_TRUE(log_->isEmpty());

  // A turn runs, held by the model, when the module is disposed: the coordinator stops it while
  // the store is still open and stores it "interrupted", then the store closes, then the
  // transfers go.
  auto model = std::make_shared<HeldModel>();
  // Reads the store through `module_`, which works here because the test calls `dispose()` and
  // keeps the pointer. Under `reset()` it would already be null.
  model->onCancel = [this] {
    log_->append(QStringLiteral("coordinator stopped the turn, store %1")
                     .arg(module_->store().closed() ? "closed" : "open"));
  };
  // Set before the send, because the turn resolves its model from this global when it runs.
  moduleTestModel = model;
  bool sent = false;
  // The lambda captures nothing and takes pointers instead. A coroutine's parameters are kept in
  // its frame, while captures live in the lambda object, a temporary that is gone as soon as this
  // statement ends.
  auto sending = [](ConversationCoordinator* coordinator, bool* done) -> QCoro::Task<void> {
    QCoro::Task<void> turn = coordinator->send(QStringLiteral("hello"), false);
    co_await std::move(turn);  // g++ 12: see docs/ARCHITECTURE.md
    *done = true;
  }(&module_->coordinator(), &sent);
  // Without this wait the module could be disposed before the model was asked for anything, and
  // the cancel hook would never be logged.
  ASSERT_TRUE(test::waitUntil([&] { return model->started; }));
  // Taken before disposal, so the stored row can be found by id afterwards.
  const QString turnId = module_->coordinator().turns().last()->id;
  module_->dispose();
  // Exactly two entries in this order: the cancel hook saw the store open, and by the time the
  // transfers went the store was closed and the turn already marked. A "submit" or a second
  // disposal would break the equality.
  EXPECT_EQ(*log_, (QStringList{"coordinator stopped the turn, store open",
                                "transfers disposed, store closed, turn interrupted"}))
      << log_->join(" | ").toStdString();
  // Looks the turn up among the stored rows and not among the coordinator's turns, whose status
  // was already checked through the log. A missing row gives an empty string, which keeps the wait
  // going.
  const auto stored = [&] {
    for (const StoredTurn& row : module_->store().turns())
      if (row.id == turnId) return row.status;
    return QString();
  };
  EXPECT_TRUE(test::waitUntil([&] { return stored() == QLatin1String("interrupted"); }))
      << stored().toStdString();
  // The sending coroutine writes through a pointer to the local `sent`, so it has to finish before
  // this test returns.
  ASSERT_TRUE(test::waitUntil([&] { return sent; }));
  // Disposing twice must change nothing: the log still has its two entries.
  module_->dispose();
  EXPECT_EQ(log_->size(), 2);
  moduleTestModel.reset();
}

TEST_F(AssistantModuleTest, TheProcessingPackComesWithItsService) {
  IdleProcessingPort processing;
  build(nullptr, &processing);
  const QStringList names = toolNames();
  // Positions are compared relative to the neighbours, so the test pins where the pack sits,
  // between the save tool and the web tool, without listing its whole content.
  const qsizetype save = names.indexOf("external_file_save_to_source");
  EXPECT_EQ(names.indexOf("media_detect_skips"), save + 1);
  EXPECT_EQ(names.indexOf("task_retry"), names.indexOf("web_fetch") - 1);
  EXPECT_FALSE(names.contains("subtitle_generate"));  // no subtitle service
  EXPECT_FALSE(names.contains("plugin_status"));      // no plugin manager
  EXPECT_EQ(module_->registry().policy(), nullptr);   // every tool allowed
}

TEST_F(AssistantModuleTest, TheSubtitlePackNeedsBothServices) {
  IdleSubtitlePort subtitles;
  build(nullptr, nullptr, &subtitles);
  EXPECT_FALSE(toolNames().contains("subtitle_generate")) << toolNames().join(", ").toStdString();
  // The first module is let go before the second is built on the same library and sources, so the
  // two never exist side by side.
  module_.reset();

  IdleProcessingPort processing;
  build(nullptr, &processing, &subtitles);
  const QStringList names = toolNames();
  const qsizetype web = names.indexOf("web_fetch");
  // Guards the slice below. If web_fetch were missing, `indexOf` would give -1 and `web - 7` would
  // be -8; at least seven names must come before it.
  ASSERT_GE(web, 7) << names.join(", ").toStdString();
  EXPECT_EQ(names.mid(web - 7, 7),
            (QStringList{"task_retry", "speech_recognition_status", "subtitle_generate",
                         "transcript_generate", "subtitle_task_get", "subtitle_task_cancel",
                         "subtitle_save"}));
}

// Exactly one set of task tools: the processing pack's when it is there, else the transfers'.
TEST_F(AssistantModuleTest, TheTransfersTaskToolsOnlyWithoutTheProcessingPack) {
  // The real transfers are needed here: with the recording ones and no processing pack, the
  // registry has no task tools, as the first test's list shows.
  build(nullptr, nullptr, nullptr, nullptr, true);
  const QStringList names = toolNames();
  for (const char* tool : {"task_get", "task_list", "task_cancel", "task_retry"})
    EXPECT_TRUE(names.contains(tool)) << tool;
  // Both packs use the same tool names, so the description is what tells which of them registered
  // task_list.
  EXPECT_EQ(module_->registry().find("task_list")->description(),
            "List recent background file transfers.");
  const RegisteredTool* list = module_->registry().find("task_list");
  // Run with empty arguments on a fresh library, so the answer shows the shape of an empty page:
  // an empty array, and null for the next offset.
  const OrderedJson none = test::run(list->handler()(list->parse("{}"), ToolExecution()));
  EXPECT_EQ(none, (OrderedJson{{"tasks", OrderedJson::array()}, {"next_offset", nullptr}}));
  module_.reset();

  IdleProcessingPort processing;
  build(nullptr, &processing, nullptr, nullptr, true);
  EXPECT_EQ(module_->registry().find("task_list")->description(),
            "List recent media processing and external file transfer tasks.");
}

// The plugin manager decides for the registry: a tool it refuses is not offered, and the
// gateway compares its registry revision across a confirmation.
TEST_F(AssistantModuleTest, APluginManagerDecidesTheTools) {
  DecidingPlugins plugins;
  build(nullptr, nullptr, nullptr, &plugins);
  const QStringList names = toolNames();
  EXPECT_TRUE(names.contains("plugin_status"));
  // Absent from the offered tools, while `decide()` below still answers for the name and gives the
  // reason for the refusal.
  EXPECT_FALSE(names.contains("web_fetch"));
  EXPECT_TRUE(names.contains("source_list"));
  EXPECT_EQ(module_->registry().decide("web_fetch"), ToolDecision::capabilityUnavailable);
  // An assertion, because the next line dereferences the policy. The 7 can only come from the
  // fake, so it proves the revision is passed through.
  ASSERT_NE(module_->registry().policy(), nullptr);
  EXPECT_EQ(module_->registry().policy()->registryRevision(), 7);
}

// The real manager: "plugin_status" refreshes it and hands over its status, and its decisions
// refuse the tools of plugins this run lacks.
TEST_F(AssistantModuleTest, TheRealPluginManagerAnswersThePluginStatus) {
  // No providers are supplied, so the capabilities they would back are reported as unavailable
  // with a reason.
  PluginManager plugins(*sources_, PluginManagerProviders{});
  build(nullptr, nullptr, nullptr, &plugins);
  const RegisteredTool* status = module_->registry().find("plugin_status");
  ASSERT_NE(status, nullptr);
  const OrderedJson answer = test::run(status->handler()(OrderedJson::object(), ToolExecution()));
  // Stops the test on a different size, since the next line reads index 17, the last of the 18
  // entries.
  ASSERT_EQ(answer["plugins"].size(), 18u);
  EXPECT_EQ(answer["plugins"][17]["reason"], "This build does not include the AI assistant");
  EXPECT_EQ(answer["external_capabilities"], OrderedJson::array());
  EXPECT_EQ(plugins.registryRevision(), 1);
  // This module was built without the processing pack, so the decision is made from the tool's
  // name and does not need a registered tool behind it.
  EXPECT_EQ(module_->registry().decide("media_probe"), ToolDecision::capabilityUnavailable);
  EXPECT_EQ(module_->registry().decide("source_list"), ToolDecision::allowed);
  // The manager outlives the module here and must still answer afterwards, with its list of
  // external capabilities empty as before.
  module_.reset();
  EXPECT_EQ(plugins.describeForAi()["external_capabilities"], OrderedJson::array());
}

// Takes the path by value, so the coroutine frame holds its own copy and does not depend on the
// caller's string.
QCoro::Task<std::optional<QString>> moduleTestRoot(QString root) { co_return root; }

TEST_F(AssistantModuleTest, TheRealProcessingServiceBringsThePack) {
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  const QString root = listing_.dir.path() + QStringLiteral("/media_processing");
  // Opens the library file a second time for its own use, but receives the writer that belongs to
  // `library_`. The root is supplied through a callback that returns a task.
  MediaProcessingService service(
      LibraryDatabase::openPath(listing_.libraryPath()), [root] { return moduleTestRoot(root); },
      sources_.get(), nullptr, &library_->writer(), &processor);
  AssistantModuleInputs inputs;
  inputs.pageSnapshot = [] { return OrderedJson::object(); };
  inputs.library = library_.get();
  inputs.sources = sources_.get();
  inputs.secure = &secure_;
  // Hands over the service and no ready-made tool port. The module has to create the port itself,
  // which is why `processingTools()` is checked next.
  inputs.processingService = &service;
  module_ = test::run(AssistantModule::create(std::move(inputs)));
  ASSERT_NE(module_->processingTools(), nullptr);
  const QStringList names = toolNames();
  EXPECT_TRUE(names.contains("media_probe")) << names.join(", ").toStdString();
  EXPECT_TRUE(names.contains("task_get"));
  // `service` and `processor` are locals that end with this test body, before TearDown runs, so
  // the module that points to the service must go first.
  module_.reset();
}

TEST_F(AssistantModuleTest, DescribesConfirmations) {
  // Saved before the module is built so that "nas" is a known source, while "gone" in the cases
  // below is not.
  test::run(sources_->save(local("nas"), QString()));
  build();
  // Flattens a description into one string: the detail alone, or the detail followed by file name,
  // folder and source for a save. A tool without a description gives "(none)".
  const auto describe = [&](const char* tool, const OrderedJson& arguments) -> QString {
    const std::optional<ActionDescription> described = module_->describe(tool, arguments);
    if (!described) return QStringLiteral("(none)");
    if (!described->save) return described->detail;
    return described->detail + QStringLiteral(" | ") + described->save->fileName + '|' +
           described->save->folder + '|' + described->save->source;
  };
  const char* save = "external_file_save_to_source";
  // No folder argument means the default folder, and the file name is empty because these
  // arguments name no file.
  EXPECT_EQ(describe(save, {{"target_instance_id", "nas"}}),
            "nas · Cinderlux/Downloads | |Cinderlux/Downloads|nas");
  // A source that cannot be found is described by the id in the arguments, so the user still sees
  // what was asked for.
  EXPECT_EQ(describe(save, {{"target_instance_id", "gone"}, {"folder", "Films"}}),
            "gone · Films | |Films|gone");
  // An empty folder is not the same as a missing one: it stands for the root and is shown as "/"
  // instead of the default folder.
  EXPECT_EQ(describe(save, {{"target_instance_id", "nas"}, {"folder", ""}}), "nas · / | |/|nas");
  // The row was created with a full path, yet only the file name may reach the confirmation.
  EXPECT_EQ(describe("media_get", {{"media_id", "m1"}}), "Heat.mkv");
  EXPECT_EQ(describe("media_get", {{"media_id", "none"}}), "(none)");
  EXPECT_EQ(describe("web_fetch", {{"url", "http://x/"}}), "(none)");
  // A local folder cannot take the file: the call fails before the user is asked.
  const auto& precheck = module_->registry().find(save)->options().precheck;
  EXPECT_EQ(precheck({{"target_instance_id", "nas"}}), QStringLiteral("sourceNotWritable"));
  EXPECT_EQ(precheck({{"target_instance_id", "gone"}}),
            QStringLiteral("target_source_unavailable"));
}

// `event` and `properties` are parameters by value and so belong to the frame. `events` stays the
// test's list, which must live as long as the forwarder can be called.
QCoro::Task<void> recordModuleEvent(QStringList* events, QString event, OrderedJson properties) {
  *events << event + " " + QString::fromStdString(properties.dump());
  co_return;
}

// The end of every turn reaches the application's analytics service.
TEST_F(AssistantModuleTest, ATurnEndIsReportedToTheAnalyticsService) {
  QStringList events;
  AnalyticsService::instance().forwarder = [&events](QString event, OrderedJson properties) {
    return recordModuleEvent(&events, event, properties);
  };
  // A shared_ptr calls its deleter even for a null pointer, so this clears the forwarder on each
  // way out of the test, failed assertions included. Being declared after `events`, it runs before
  // that list is destroyed, and the singleton never keeps a callback to a dead local.
  const std::shared_ptr<void> restore(
      nullptr, [](void*) { AnalyticsService::instance().forwarder = nullptr; });
  test::FakeChatServer chat;
  // The smallest complete streamed answer: one piece of text, a finish reason and the end marker.
  // It calls no tool, so the turn ends after one request.
  chat.enqueue(test::ChatAnswer::sse({test::ChatEvent::data(test::chat_chunk::text("Hi.")),
                                      test::ChatEvent::data(test::chat_chunk::finish("stop")),
                                      test::ChatEvent::done()}));
  moduleTestModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), chat.endpoint(),
                                                      QStringLiteral("m"), 512, true);
  build();
  test::run(module_->coordinator().send(QStringLiteral("hello"), false));
  moduleTestModel.reset();
  // The report may arrive after the send has returned, hence the wait. The test then compares the
  // start and the end of the event and leaves out the duration between them, which differs from
  // run to run.
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 1; }))
      << events.join('\n').toStdString();
  EXPECT_TRUE(events[0].startsWith(R"(ai_task_completed {"task_type":"agent","duration_ms":)"))
      << events[0].toStdString();
  EXPECT_TRUE(events[0].endsWith(R"("status":"success"})")) << events[0].toStdString();
}

TEST_F(AssistantModuleTest, PlaybackActionsGoThroughThePort) {
  FakePort port;
  build(&port);
  EXPECT_TRUE(toolNames().contains("playback_seek"));
  PlaybackLauncher launcher(*sources_);
  // A real file, because opening a local entry fails with "notFound" when the file is missing, as
  // the case after the removal shows.
  const QString path = folder() + "/clip.mkv";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
  file.close();
  const SourceEntry entry{std::nullopt, {"@local", path}, "clip.mkv", false, false, 1};
  // Turns a task into the failure code it ends with, or "(none)" if it succeeds, so each case
  // below is a single comparison.
  const auto failure = [](QCoro::Task<OrderedJson> task) {
    try {
      test::run(std::move(task));
    } catch (const ToolFailure& e) {
      return e.code();
    }
    return QStringLiteral("(none)");
  };
  const auto yes = [] { return true; };
  const OrderedJson opened =
      test::run(assistantOpenEntry(&port, &launcher, entry, yes, ToolExecution()));
  EXPECT_EQ(opened["command_status"], "submitted");
  EXPECT_EQ(opened["playback"]["session_id"], "s1");
  EXPECT_EQ(port.played, QStringList{path});
  // The callback passed here answers false where `yes` answers true. Everything else is the same
  // as in the call that succeeded, so the cancellation comes from that answer alone.
  EXPECT_EQ(failure(assistantOpenEntry(
                &port, &launcher, entry, [] { return false; }, ToolExecution())),
            "cancelled");
  port.isReady = false;
  EXPECT_EQ(failure(assistantOpenEntry(&port, &launcher, entry, yes, ToolExecution())),
            "playerBusy");
  // Restored, so that the next failure can only come from the file being removed and not from the
  // busy player.
  port.isReady = true;
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_EQ(failure(assistantOpenEntry(&port, &launcher, entry, yes, ToolExecution())), "notFound");

  EXPECT_EQ(test::run(assistantControl(&port, "pause", {}))["command"], "pause");
  // A refusal written like a code, without spaces, is passed on as the failure code. The same
  // words with a space are not a code and become "playbackRejected".
  port.refuseWith = "staleSession";
  EXPECT_EQ(failure(assistantControl(&port, "seek", {})), "staleSession");
  port.refuseWith = "stale session";
  EXPECT_EQ(failure(assistantControl(&port, "seek", {})), "playbackRejected");
}

// One turn through the whole module: the model lists and browses sources, reads a web page
// through the fetcher's seams, then cuts ten seconds of a film on the share with the real
// processing service and saves the clip beside it once the user approves, inside a private
// network.
TEST_F(AssistantModuleTest, ATurnRunsTheToolsEndToEnd) {
  // The test needs servers and a network of its own, so in an ordinary run it is skipped and
  // leaves the work to the network test at the end.
  if (!test::inNetworkNamespace()) GTEST_SKIP() << "runs inside AssistantModuleNetwork.*";
  QFile film(folder() + "/Heat.mkv");
  ASSERT_TRUE(film.open(QIODevice::WriteOnly));
  // One byte is enough, since this file is only listed by source_browse and never decoded.
  film.write("x");
  film.close();
  test::run(sources_->save(local("films"), QString()));
  QTemporaryDir site = test::makeTempDir();
  QFile page(site.path() + "/page.html");
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><head><title>Heat</title></head><body><p>A 1995 film.</p></body></html>");
  page.close();
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.start(site.path())) << nginx.error().toStdString();

  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  ASSERT_TRUE(samba) << whyNot.toStdString();
  const QString share = samba->sharePath() + QStringLiteral("/AssistantTurn");
  // The Samba server is shared, so files left in this folder by an earlier run are removed; an old
  // clip could otherwise satisfy the comparison at the end.
  QDir(share).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(share));
  QByteArray log;
  // Makes a film of 20 seconds at 25 frames a second with a keyframe at least every 25 frames, so
  // about one a second. A remux copies the streams without encoding them again, and the cut at ten
  // seconds then falls near a keyframe.
  ASSERT_EQ(test::runProgram("ffmpeg",
                             {"-hide_banner",
                              "-loglevel",
                              "error",
                              "-nostdin",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=size=320x240:rate=25:duration=20",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=20",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-pix_fmt",
                              "yuv420p",
                              "-g",
                              "25",
                              "-c:a",
                              "aac",
                              "-shortest",
                              share + "/Show.S01E02.mkv"},
                             &log),
            0)
      << log.toStdString();
  test::run(sources_->save(test::loopbackSambaConfig(QStringLiteral("AssistantTurn")),
                           QString::fromLatin1(test::SambaServer::kPassword)));
  MediaProcessor processor(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"));
  // Short, so the test does not spend its time waiting between looks at the processor's progress.
  processor.setPollInterval(std::chrono::milliseconds(20));
  const QString root = listing_.dir.path() + QStringLiteral("/media_processing");
  MediaProcessingService service(
      LibraryDatabase::openPath(listing_.libraryPath()), [root] { return moduleTestRoot(root); },
      sources_.get(), nullptr, &library_->writer(), &processor);

  test::FakeChatServer chat;
  // Queues the tool calls the model will make. `call` has fixed arguments, while `callAfter`
  // builds them from the previous tool's answer, which is needed where an id is known only at run
  // time.
  test::ChatToolScript script(chat);
  script.call("source_list", OrderedJson::object());
  script.call("source_browse", {{"source_id", "films"}});
  script.call("web_fetch", {{"url", "http://site.test/page.html"}});
  script.call("source_browse", {{"source_id", "nas"}});
  // References are random, so the one for the film must be picked out of the browse answer. It is
  // kept outside the lambdas because the transcode call needs it too, after the probe's answer has
  // replaced the browse answer.
  std::string filmRef;
  script.callAfter("media_probe", [&filmRef](const OrderedJson& browsed) {
    for (const OrderedJson& entry : browsed["entries"])
      if (entry["title"] == "Show.S01E02.mkv") filmRef = entry["ref"];
    return OrderedJson{{"resource_ref", filmRef}};
  });
  // Asks for the range from 0 to 10000 ms, which is the first half of the film and gives the
  // "00m00s-00m10s" part of the clip's name.
  script.callAfter("media_transcode", [&filmRef](const OrderedJson&) {
    return OrderedJson{{"resource_ref", filmRef},
                       {"preset_id", "video.remux.mp4"},
                       {"preset_revision", 1},
                       {"start_ms", 0},
                       {"end_ms", 10000}};
  });
  script.callAfter("task_get", [](const OrderedJson& task) {
    return OrderedJson{{"task_id", task["task_id"]}};
  });
  script.callAfter("media_save_to_source", [](const OrderedJson& task) {
    return OrderedJson{{"task_id", task["task_id"]}};
  });
  script.answer("Heat is a 1995 film.");
  moduleTestModel = std::make_shared<ChatModelClient>(QStringLiteral("k"), chat.endpoint(),
                                                      QStringLiteral("m"), 512, true);
  // Filled in by hand because `build()` has no parameter for the processing service. The transfers
  // are left unset, so no recorder is involved.
  AssistantModuleInputs inputs;
  inputs.pageSnapshot = [] { return OrderedJson::object(); };
  inputs.library = library_.get();
  inputs.sources = sources_.get();
  inputs.secure = &secure_;
  inputs.processingService = &service;
  inputs.resolveModel = moduleTestResolve;
  module_ = test::run(AssistantModule::create(std::move(inputs)));
  // Every host name resolves to one fixed address, so the fetcher sees a result it can judge
  // without a DNS server. The translation below then turns the connection to that address into one
  // to nginx on the loopback interface, and checks that it was asked for this address.
  module_->webTools().http().setResolverForTests([](const QString&, std::chrono::milliseconds) {
    return QList<QHostAddress>{QHostAddress(QStringLiteral("203.0.113.7"))};
  });
  const quint16 port = nginx.port();
  module_->webTools().http().setTranslationForTests([port](const QHostAddress& address, quint16) {
    EXPECT_EQ(address, QHostAddress(QStringLiteral("203.0.113.7")));
    return std::make_pair(QHostAddress(QHostAddress::LocalHost), port);
  });
  // The user approves the save when it is asked for.
  QStringList confirmations;
  ConversationCoordinator& coordinator = module_->coordinator();
  QObject::connect(&coordinator, &ConversationCoordinator::changed, &coordinator, [&] {
    const PendingConfirmation* pending = coordinator.pendingConfirmation();
    // The signal can fire more than once while the same confirmation is pending. Remembering the
    // execution id makes sure each one is approved once, and the size of the list later gives the
    // number of confirmations.
    if (!pending || confirmations.contains(pending->executionId)) return;
    confirmations.append(pending->executionId);
    // Deferred to the event loop so that `decide()` does not run inside the coordinator's own
    // `changed` signal. With the coordinator as context, the timer is dropped if the coordinator
    // is gone.
    QTimer::singleShot(0, &coordinator, [&coordinator] { coordinator.decide(true); });
  });

  test::run(coordinator.send(QStringLiteral("What is Heat?"), true));
  moduleTestModel.reset();
  const ConversationTurn& turn = *coordinator.turns().last();
  EXPECT_EQ(turn.status, QStringLiteral("completed"));
  QStringList results;
  QList<OrderedJson> data;
  // Keeps the tool answers in call order, so index 0 is source_list and index 7 the save. Each
  // answer is an envelope with a status, and its data is stored both as text for searching and as
  // JSON for reading fields.
  for (const ModelMessage& message : turn.messages) {
    if (message.role != QLatin1String("tool")) continue;
    const OrderedJson result = OrderedJson::parse(message.text.toStdString());
    EXPECT_EQ(result["status"], "success") << result.dump();
    results.append(QString::fromStdString(result["data"].dump()));
    data.append(result["data"]);
  }
  // Eight scripted calls must give eight answers. It is an assertion because the lines below index
  // up to 7.
  ASSERT_EQ(results.size(), 8);
  EXPECT_TRUE(results[0].contains("\"source_id\":\"films\"")) << results[0].toStdString();
  EXPECT_TRUE(results[1].contains("Heat.mkv")) << results[1].toStdString();
  // The browse answer names the film but must not show the directory it lies in.
  EXPECT_FALSE(results[1].contains(folder())) << results[1].toStdString();
  EXPECT_TRUE(results[2].contains("A 1995 film.")) << results[2].toStdString();
  // The whole list is compared, so the page was requested exactly once and by the path in the URL.
  EXPECT_EQ(nginx.accessLog(), QStringList{"GET /page.html HTTP/1.1"});
  // The film was made 20 seconds long; the 300 ms leave room for audio frames and container
  // rounding.
  EXPECT_NEAR(double(data[4].value("duration_ms", 0)), 20000, 300) << results[4].toStdString();
  EXPECT_EQ(data[5]["status"], "succeeded") << results[5].toStdString();
  EXPECT_EQ(data[6]["status"], "succeeded") << results[6].toStdString();
  EXPECT_EQ(data[7]["saved"], true) << results[7].toStdString();
  EXPECT_EQ(confirmations.size(), 1);  // the save, approved
  QFile clip(share + "/Cinderlux/Show.S01E02 [clip 00m00s-00m10s].mp4");
  ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
  // The artifact's reference comes from the task_get answer, and the service turns it into the
  // path of its own copy.
  QFile artifact(*service.artifactPath(
      QString::fromStdString(data[6]["artifact"]["artifact_ref"].get<std::string>())));
  ASSERT_TRUE(artifact.open(QIODevice::ReadOnly));
  // The saved clip must equal the artifact byte for byte. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing both files into the log.
  EXPECT_TRUE(clip.readAll() == artifact.readAll());
  // The module goes before the service it points to, and the service is disposed while the
  // processor, the sources and the library are still there.
  module_.reset();
  service.dispose();
}

TEST(AssistantModuleNetwork, RunsInAPrivateNetwork) {
  // Skipped inside the namespace, where the process has been started to run the other test and
  // need not start another one.
  if (test::inNetworkNamespace()) GTEST_SKIP();
  QByteArray out;
  const int code = test::runInNetworkNamespace(
      QStringLiteral("AssistantModuleTest.ATurnRunsTheToolsEndToEnd"), &out);
  // A skipped test also ends with exit code 0, so the code alone would not show that the turn
  // really ran. The output must report a pass and contain no skip.
  EXPECT_EQ(code, 0) << out.constData();
  EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.constData();
  EXPECT_FALSE(out.contains("[  SKIPPED ]")) << out.constData();
}

}  // namespace
}  // namespace cdl::assistant
