/*
 * Runs a plugin manager against a real source manager, speech registry and media processing
 * service, and checks the states, reasons, tool decisions and revision numbers it reports. The
 * fixture owns those subsystems and hands them to the manager as provider callbacks. A test
 * prepares sources or switches, runs a refresh to completion, then reads the snapshots that
 * refresh built. The order matters: a change made in a subsystem is expected in the snapshots
 * after the next refresh. The test with network sources is skipped when its local servers cannot
 * run.
 */
#include "capabilities/assistant/plugins/plugin_manager.h"

#include <QFile>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/speech/asr_backend_registry.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "packages/media_binding/media_processor.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/webdav_server.h"

#include <gtest/gtest.h>

namespace cdl::assistant {
namespace {

// A free function rather than a coroutine lambda, so the answer is copied into the coroutine's own
// frame. A capturing lambda coroutine would read its captures from the lambda object, which may be
// gone by the time the task resumes.
QCoro::Task<std::optional<bool>> managerTestTmdb(std::optional<bool> answer) { co_return answer; }

// The manager and the processing service work on raw pointers to objects held here, so this
// fixture must keep the subsystems alive for as long as a manager uses them.
class PluginManagerTest : public test::SourceManagerTest {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite. Without it dav_ stays null, and tests that need WebDAV
    // check that pointer and skip.
    if (!test::WebDavServer::unavailableReason().isEmpty()) return;
    dav_ = new test::WebDavServer;
    if (!dav_->start()) {
      qWarning() << "apache2:" << dav_->error();
      // A server that failed to start is dropped, so a non-null dav_ means a running one.
      delete dav_;
      dav_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete dav_;
    dav_ = nullptr;
  }

  void SetUp() override {
    test::SourceManagerTest::SetUp();
    sources_ = manager(false);
    configuration_ = ConfigurationDatabase::openAt(dir_.path());
    registry_ = std::make_unique<AsrBackendRegistry>(configuration_, nullptr);
  }
  void TearDown() override {
    // Users go before what they use: the manager's callbacks hold the processing service's
    // pointer, and the processing service was given the source manager's. Disposing the sources is
    // asynchronous, so it is run to its end here.
    plugins_.reset();
    processing_.reset();
    if (sources_) test::run(sources_->dispose());
  }

  // The manager with a processing service over the real media library (or one that is missing)
  // and, unless told otherwise, the speech registry over the test's configuration file.
  PluginManager& build(bool ffmpeg = true, bool speech = true) {
    processor_ = std::make_unique<MediaProcessor>(
        ffmpeg ? std::optional<QString>(QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so"))
               : std::nullopt);
    processing_ = std::make_unique<MediaProcessingService>(
        LibraryDatabase::openIn(dir_.path()), MediaProcessingService::RootProvider(),
        sources_.get(), nullptr, nullptr, processor_.get());
    PluginManagerProviders providers;
    // Null stands for a build without speech recognition. The lambda copies this pointer, so it
    // does not depend on the local variable after build() returns.
    AsrBackendRegistry* registry = speech ? registry_.get() : nullptr;
    providers.speechRegistry = [registry] { return registry; };
    MediaProcessingService* processing = processing_.get();
    providers.mediaProcessing = [processing] { return processing; };
    providers.tmdb = [] { return managerTestTmdb(true); };
    providers.model = [] { return std::optional<ChatModelSummary>({"m · h", true}); };
    // Replaces the manager of an earlier build() in the same test, so a reference returned before
    // is dead from here on. Tests that build several times keep each reference in its own block.
    plugins_ = std::make_unique<PluginManager>(*sources_, std::move(providers));
    return *plugins_;
  }

  // Needs a running dav_. The password is not part of the configuration; the caller passes it to
  // save() separately.
  SourceConfig davSource() {
    SourceConfig config;
    config.id = "dav";
    config.kind = SourceKind::webdav;
    config.name = "Attic";
    config.address = dav_->url("/basic").toString();
    config.username = QString::fromLatin1(test::WebDavServer::kUser);
    config.requestTimeoutSeconds = 10;
    return config;
  }

  // An unknown plugin gives "none" instead of a null dereference, so a failed expectation prints
  // readable text.
  QString state(const QString& pluginId) {
    const PluginSnapshot* snapshot = plugins_->snapshot(pluginId);
    return snapshot ? pluginRuntimeStateName(snapshot->state) : QStringLiteral("none");
  }
  // Empty both for an unknown plugin and for one without a reason; use state() to tell them apart.
  QString reason(const QString& pluginId) {
    const PluginSnapshot* snapshot = plugins_->snapshot(pluginId);
    return snapshot && snapshot->reason ? *snapshot->reason : QString();
  }

  static inline test::WebDavServer* dav_ = nullptr;
  std::unique_ptr<SourceManager> sources_;
  sql::Database configuration_;
  std::unique_ptr<AsrBackendRegistry> registry_;
  std::unique_ptr<MediaProcessor> processor_;
  std::unique_ptr<MediaProcessingService> processing_;
  std::unique_ptr<PluginManager> plugins_;
};

TEST_F(PluginManagerTest, BeforeTheFirstRebuildOnlyInstancePluginsWait) {
  PluginManager& plugins = build(false, false);
  EXPECT_TRUE(plugins.snapshots().isEmpty());
  EXPECT_EQ(plugins.snapshot("source.smb"), nullptr);
  // A plugin of the catalogue also gives an empty object as long as no snapshot of it exists.
  EXPECT_EQ(plugins.diagnostics("media.ffmpeg"), OrderedJson::object());
  EXPECT_EQ(plugins.registryRevision(), 0);
  // No unsupported reason is known yet.
  EXPECT_EQ(plugins.decide("media_probe"), ToolDecision::allowed);
  // Distinct from the capabilityUnavailable this tool gets after a refresh that finds speech
  // recognition blocked: here nothing has been gathered yet.
  EXPECT_EQ(plugins.decide("subtitle_generate"), ToolDecision::policyChanged);
  EXPECT_EQ(plugins.decide("subtitle_task_get"), ToolDecision::allowed);
  EXPECT_EQ(plugins.decide("source_browse"), ToolDecision::allowed);
  EXPECT_EQ(plugins.decide("library_query"), ToolDecision::allowed);
}

TEST_F(PluginManagerTest, MediaProcessingAndSpeechFollowWhatTheBuildHas) {
  // Reasons are translated text, so the language is fixed for the comparisons below.
  const test::ScopedTextLanguage english(TextLanguage::English);
  {
    PluginManager& plugins = build(false, true);
    test::run(plugins.refresh());
    EXPECT_EQ(plugins.registryRevision(), 1);
    EXPECT_EQ(state("media.ffmpeg"), "blocked");
    EXPECT_EQ(reason("media.ffmpeg"),
              "This platform or build does not include FFmpeg media processing");
    EXPECT_FALSE(plugins.snapshot("media.ffmpeg")->platformSupported);
    EXPECT_EQ(state("asr.whisper"), "blocked");
    EXPECT_EQ(reason("asr.whisper"),
              "The dependency “FFmpeg media processing” is disabled or unavailable");
    // Blocked by its dependency, not by the platform: the speech registry is present, and FFmpeg
    // alone is missing.
    EXPECT_TRUE(plugins.snapshot("asr.whisper")->platformSupported);
    EXPECT_EQ(plugins.decide("media_probe"), ToolDecision::capabilityUnavailable);
    EXPECT_EQ(plugins.decide("subtitle_generate"), ToolDecision::capabilityUnavailable);
    EXPECT_EQ(plugins.decide("subtitle_task_get"), ToolDecision::allowed);
    {
      // The dependency is named in the language of the moment the snapshot is made.
      const test::ScopedTextLanguage traditional(TextLanguage::TraditionalChinese);
      // The language switch alone leaves the stored reason as it was; this refresh makes the text
      // again.
      test::run(plugins.refresh());
      EXPECT_EQ(reason("asr.whisper"), "相依的「FFmpeg 媒體處理」已停用或無法使用");
    }
    // The inner scope has ended and English is back, but the snapshots still hold the Chinese text
    // until this refresh.
    test::run(plugins.refresh());
    // The entry is picked by position, so a plugin added ahead of it in the list shifts this
    // index.
    EXPECT_EQ(plugins.describeForAi()["plugins"][15]["reason"],
              "This platform or build does not include FFmpeg media processing");
  }
  {
    // The platform backend is validated when used; the on-device one has no model store here.
    PluginManager& plugins = build(true, true);
    test::run(plugins.refresh());
    EXPECT_EQ(state("media.ffmpeg"), "ready");
    // One backend validating and one blocked make the plugin validating, not blocked. That is
    // enough for speech.transcribe to be offered and for subtitle_generate to be allowed below.
    EXPECT_EQ(state("asr.whisper"), "validating");
    const QList<PluginInstanceView>& backends = plugins.snapshot("asr.whisper")->instances;
    // Stops the test here if the count is wrong, since the lines below index the list.
    ASSERT_EQ(backends.size(), 2);
    EXPECT_EQ(backends[0].id, "platform");
    EXPECT_EQ(pluginRuntimeStateName(backends[0].state), "validating");
    EXPECT_EQ(*backends[0].detail, "Model whisper-large-v3");
    EXPECT_EQ(backends[1].id, "embedded");
    EXPECT_EQ(pluginRuntimeStateName(backends[1].state), "blocked");
    EXPECT_EQ(*backends[1].detail, "The local recognition engine is unavailable");
    EXPECT_EQ(plugins.snapshot("asr.whisper")->capabilities, QStringList({"speech.transcribe"}));
    EXPECT_EQ(plugins.decide("media_probe"), ToolDecision::allowed);
    EXPECT_EQ(plugins.decide("subtitle_generate"), ToolDecision::allowed);
  }
  {
    PluginManager& plugins = build(true, false);
    test::run(plugins.refresh());
    // With FFmpeg present, the reason names the missing speech recognition itself instead of a
    // dependency.
    EXPECT_EQ(reason("asr.whisper"), "This build does not include speech recognition");
    EXPECT_EQ(plugins.decide("subtitle_generate"), ToolDecision::capabilityUnavailable);
  }
}

// Reads an expected JSON record from the source tree. A file that cannot be opened yields JSON
// null, so the comparison fails and prints the actual record.
OrderedJson managerGolden(const char* name) {
  QFile file(QStringLiteral(CDL_SOURCE_DIR "/capabilities/assistant/plugins/testdata/") +
             QString::fromLatin1(name));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  return OrderedJson::parse(file.readAll().toStdString());
}

TEST_F(PluginManagerTest, FollowsARealSourceManagerWithLocalWebDavAndSmbSources) {
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  if (!samba) GTEST_SKIP() << whyNot.toStdString();
  if (!dav_) GTEST_SKIP() << "apache2 with mod_dav is not available";
  const test::ScopedTextLanguage english(TextLanguage::English);
  test::run(sources_->save(local("films"), QString()));
  test::run(sources_->save(davSource(), QString::fromLatin1(test::WebDavServer::kPassword)));
  test::run(sources_->save(test::loopbackSambaConfig(), test::SambaServer::kPassword));
  // Same server as "nas" under another id, with a wrong password. Saving it succeeds; the refusal
  // appears at the first browse.
  SourceConfig refused = test::loopbackSambaConfig();
  refused.id = "nas2";
  refused.name = "NAS 2";
  test::run(sources_->save(refused, "wrong"));
  // Browsing comes before the manager is built, so each source already has an outcome to report.
  // The refusal of "nas2" returns below as its instance's errorCode.
  for (const char* id : {"films", "dav", "nas"}) test::run(sources_->browse(id, page()));
  EXPECT_EQ(test::pluginError([&] { test::run(sources_->browse("nas2", page())); }).code(),
            "authRequired");

  PluginManager& plugins = build();
  int notified = 0;
  QObject::connect(&plugins, &PluginManager::changed, [&notified] { ++notified; });
  test::run(plugins.refresh());
  EXPECT_EQ(notified, 1);
  // One working instance keeps the plugin ready; the refused one shows up in the reason and in its
  // own blocked state.
  EXPECT_EQ(state("source.smb"), "ready");
  EXPECT_EQ(reason("source.smb"), "Some instances need attention");
  EXPECT_EQ(plugins.snapshot("source.smb")->capabilities,
            QStringList({"source.browse", "source.resolve"}));
  const QList<PluginInstanceView>& smb = plugins.snapshot("source.smb")->instances;
  ASSERT_EQ(smb.size(), 2);
  EXPECT_EQ(pluginRuntimeStateName(smb[1].state), "blocked");
  EXPECT_EQ(instanceHealthName(smb[1].health), "failing");
  EXPECT_EQ(*smb[1].errorCode, "authRequired");
  EXPECT_EQ(state("source.dlna"), "blocked");
  EXPECT_EQ(reason("source.dlna"), "No instance added yet");
  // Blocked for want of an instance, which is kept apart from a platform that cannot run the
  // plugin.
  EXPECT_TRUE(plugins.snapshot("source.dlna")->platformSupported);
  EXPECT_TRUE(plugins.snapshot("source.dlna")->capabilities.isEmpty());
  EXPECT_EQ(state("source.local"), "ready");
  EXPECT_EQ(state("source.webdav"), "ready");

  // Instances the manager does not list are allowed; a grant decides writing.
  EXPECT_TRUE(plugins.aiAllows("source.smb", "source.browse", "somewhere-else"));
  EXPECT_FALSE(plugins.aiAllows("source.smb", "source.write", "nas"));
  EXPECT_FALSE(plugins.aiAllows("source.nothing", "source.browse", "nas"));
  const qint64 before = plugins.registryRevision();
  plugins.setSourceWrite("nas", true);
  test::run(plugins.refresh());  // joins the refresh the change started
  // The grant and the joined refresh together count as one step, not two.
  EXPECT_EQ(plugins.registryRevision(), before + 1);
  EXPECT_TRUE(plugins.sourceWriteGranted("nas"));
  EXPECT_TRUE(plugins.aiAllows("source.smb", "source.write", "nas"));
  EXPECT_FALSE(plugins.aiAllows("source.smb", "source.write", "nas2"));
  // A grant on a single instance is enough for the plugin as a whole to list source.write.
  EXPECT_EQ(plugins.snapshot("source.smb")->capabilities,
            QStringList({"source.browse", "source.resolve", "source.write"}));

  // A local folder and an unknown source cannot receive files; no grant changes.
  for (const char* id : {"films", "missing"}) {
    const PluginException refusal = test::pluginError([&] { plugins.setSourceWrite(id, true); });
    EXPECT_EQ(refusal.code(), "sourceNotWritable");
    EXPECT_EQ(refusal.message(), "Target source is not writable.");
    EXPECT_FALSE(refusal.retryable());
  }
  // The set holds "nas" alone, so the two refused calls stored nothing.
  EXPECT_EQ(sources_->switches().state().sourceWriteGrants, std::set<QString>({"nas"}));

  // An error code alone changes nothing the tool gateway compares; a state change does.
  SourceStateStore& store = *sources_->stateStore();
  qint64 davRevision = 0;
  for (const SourceConfig& config : sources_->configs())
    if (config.id == "dav") davRevision = config.revision;
  store.mark("dav", davRevision, "failed", QStringLiteral("networkUnavailable"));
  test::run(plugins.refresh());
  EXPECT_EQ(state("source.webdav"), "error");
  // Two steps since the starting value: one for the grant, one for WebDAV going from ready to
  // error.
  EXPECT_EQ(plugins.registryRevision(), before + 2);
  store.mark("dav", davRevision, "failed", QStringLiteral("timeout"));
  test::run(plugins.refresh());
  // The snapshot does carry the new code although the revision stands still, so an unchanged
  // revision does not mean unchanged snapshots.
  EXPECT_EQ(plugins.snapshot("source.webdav")->instances[0].errorCode.value_or(""), "timeout");
  EXPECT_EQ(plugins.registryRevision(), before + 2);

  test::run(sources_->setEnabled("dav", false));
  test::run(plugins.refresh());
  // Being disabled outranks the failure marked above, which would otherwise show as error.
  EXPECT_EQ(state("source.webdav"), "disabled");
  EXPECT_EQ(reason("source.webdav"), "All instances are disabled");
  EXPECT_FALSE(plugins.aiAllows("source.webdav", "source.browse", "dav"));

  // The golden records: "NAS 2" refused, the WebDAV share disabled, a write grant on "nas".
  const OrderedJson status = plugins.describeForAi();
  // The record depends on all the steps above; changing one of them means changing the golden file
  // too. On a mismatch the actual JSON is printed.
  EXPECT_EQ(status, managerGolden("plugin_status.json")) << status.dump(1);
  const OrderedJson diagnostics = plugins.diagnostics("source.smb");
  EXPECT_EQ(diagnostics, managerGolden("plugin_diagnostics.json")) << diagnostics.dump(1);
  EXPECT_EQ(QString::fromStdString(diagnostics.dump()).contains("NAS"), false);
}

TEST_F(PluginManagerTest, APolicyStoredByAnotherWindowMeanwhileIsAConflictUntilReloaded) {
  test::run(sources_->save(test::loopbackSambaConfig(), test::SambaServer::kPassword));
  PluginManager& plugins = build(false, false);
  test::run(plugins.refresh());
  EXPECT_FALSE(plugins.sourceWriteGranted("nas"));

  // Another window's switches over the same configuration file store a grant first.
  auto service =
      std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir_.path()));
  // The factory's lambda keeps this raw pointer. The service is declared before the window's
  // switches and is therefore destroyed after them.
  SourceConfigurationService* other = service.get();
  CapabilitySwitches window(configurationSwitchStoreFactory([other] { return other; }));
  window.setSourceWrite("nas", true);

  const qint64 revision = plugins.registryRevision();
  // Revoking conflicts even though this manager sees no grant to revoke: the stored state has
  // moved on since its switches read it.
  const PluginException conflict = test::pluginError([&] { plugins.setSourceWrite("nas", false); });
  EXPECT_EQ(conflict.code(), "conflict");
  EXPECT_EQ(conflict.message(), "Settings were changed in another window. Please reload.");
  EXPECT_FALSE(conflict.retryable());
  // A refused write must not look like a policy change to whoever compares revisions.
  EXPECT_EQ(plugins.registryRevision(), revision);

  plugins.reloadPolicy();
  test::run(plugins.refresh());
  EXPECT_TRUE(plugins.sourceWriteGranted("nas"));
  plugins.setSourceWrite("nas", false);
  EXPECT_FALSE(plugins.sourceWriteGranted("nas"));
  // Both count on the same stored revision: if the other window's grant produced r, the revoke
  // after the reload produced r + 1.
  EXPECT_EQ(sources_->switches().revision(), window.revision() + 1);

  // Once disposed the manager no longer follows the switches.
  int notified = 0;
  QObject::connect(&plugins, &PluginManager::changed, [&notified] { ++notified; });
  const qint64 last = plugins.registryRevision();
  plugins.dispose();
  // Goes to the switches directly, since the point is whether the manager still reacts to a change
  // it did not make itself.
  sources_->switches().setSourceWrite("nas", true);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(plugins.registryRevision(), last);
}

}  // namespace
}  // namespace cdl::assistant
