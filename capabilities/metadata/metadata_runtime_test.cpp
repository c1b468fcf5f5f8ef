// The window's metadata runtime over a real library and the fake TMDB: what it reconciles, when
// it replaces its runner, and how a failing pass is retried.

#include "capabilities/metadata/metadata_runtime.h"

#include <gtest/gtest.h>

#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "data/metadata/metadata_repository.h"
#include "tests/support/log_capture.h"
#include "tests/support/metadata_runner_fixture.h"
#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

// A background scheduler that is there but fails to schedule, as a platform's may.
class RuntimeFailingScheduler : public AndroidMetadataScheduler {
 public:
  bool available() const override { return true; }
  QCoro::Task<void> schedule(bool) override {
    ++calls;
    throw PluginException(ErrorCode::unsupported, QStringLiteral("no work scheduler"));
    co_return;
  }
  int calls = 0;
};

QCoro::Task<void> runtimeNoPause() { co_return; }

class MetadataRuntimeTest : public test::MetadataRunnerTest {
 protected:
  void TearDown() override {
    if (runtime_) test::run(runtime_->dispose());
    runtime_.reset();
    test::MetadataRunnerTest::TearDown();
  }

  // A runtime whose runners reach the fake TMDB with the configuration `config` holds.
  MetadataRuntime& makeRuntime(std::unique_ptr<AndroidMetadataScheduler> scheduler = nullptr,
                               MetadataRuntime::Options options = {}) {
    options.createRunner = [this] {
      ++runnersMade_;
      MetadataQueueRunnerOptions runnerOptions = this->runnerOptions();
      runnerOptions.tmdb.sleep = [](std::chrono::milliseconds) { return runtimeNoPause(); };
      std::shared_ptr<TmdbConfig> config = config_;
      runnerOptions.readConfig = [config] { return test::runnerConfigValue(*config); };
      return std::make_unique<MetadataQueueRunner>(*library_, *sources_, std::move(runnerOptions));
    };
    options.scheduler = std::move(scheduler);
    runtime_ = std::make_unique<MetadataRuntime>(*library_, *sources_, std::move(options));
    return *runtime_;
  }

  void setMetadataSetting(const QString& key, const QString& value) {
    library_->repository().metadata().setSetting(key, value);
  }

  std::shared_ptr<TmdbConfig> config_ = std::make_shared<TmdbConfig>();
  std::unique_ptr<MetadataRuntime> runtime_;
  int runnersMade_ = 0;
};

TEST_F(MetadataRuntimeTest, StartReconcilesFullyAndIdentifiesInTheBackground) {
  runnerFiles(media(), {"Heat 1994.mkv"});
  scanSource(localSource());
  MetadataRuntime& runtime = makeRuntime();
  test::run(runtime.start());
  EXPECT_FALSE(runtime.reconcilePending());
  ASSERT_TRUE(runtime.reconcileKey().has_value());
  EXPECT_TRUE(runtime.reconcileKey()->contains("local:")) << runtime.reconcileKey()->toStdString();
  EXPECT_EQ(library_->repository().metadata().setting("nameRule"),
            "3/original-title-alias-year-v4/cover-one-fifth-v2");
  ASSERT_TRUE(test::waitUntil([&] { return row("Heat 1994.mkv").state == "completed"; }));
  // The batch's end asks for one more pass, which finds nothing ready.
  ASSERT_TRUE(test::waitUntil([&] { return !runtime.batchRunning() && !runtime.refreshing(); }));
  EXPECT_EQ(runnersMade_, 1);
  // A pass reconciles what the batch's writes marked dirty; a change then reconciles again only
  // when some media is dirty.
  test::run(runtime.refresh());
  ASSERT_TRUE(test::waitUntil([&] { return !runtime.batchRunning() && !runtime.refreshing(); }));
  EXPECT_FALSE(runtime.reconcilePending());
  const bool dirty =
      library_->repository().library().queryInt("SELECT 1 FROM metadata_dirty LIMIT 1").has_value();
  int changes = 0;
  // Connected after the runtime, so the runtime has seen each change counted here.
  QObject::connect(library_.get(), &LibraryService::changed, [&] { ++changes; });
  library_->notifyChanged();
  ASSERT_TRUE(test::waitUntil([&] { return changes > 0; }));
  EXPECT_EQ(runtime.reconcilePending(), dirty);
  EXPECT_TRUE(runtime.refreshScheduled() || runtime.refreshing());
}

TEST_F(MetadataRuntimeTest, ASavedTokenRequeuesWhatWaitedForConfiguration) {
  runnerFiles(media(), {"Heat 1994.mkv"});
  scanSource(localSource());
  config_->cloud = false;  // local mode, no token yet
  MetadataRuntime& runtime = makeRuntime();
  test::run(runtime.start());
  ASSERT_TRUE(
      test::waitUntil([&] { return row("Heat 1994.mkv").state == "waitingConfiguration"; }));
  EXPECT_EQ(row("Heat 1994.mkv").error, "authRequired");
  ASSERT_TRUE(test::waitUntil([&] { return !runtime.batchRunning(); }));

  // Another setting changes nothing; the token's save stores a new revision, which does.
  setMetadataSetting("nameRule", "3/original-title-alias-year-v4/cover-one-fifth-v2");
  test::run(runtime.refresh());
  EXPECT_EQ(runnersMade_, 1);
  config_->token = QStringLiteral("read-access-token");
  setMetadataSetting("tmdbRevision", "2");
  test::run(runtime.refresh());
  EXPECT_EQ(runnersMade_, 2);
  ASSERT_TRUE(test::waitUntil([&] { return row("Heat 1994.mkv").state == "completed"; }));
  bool authorized = false;
  for (const test::FakeRequest& request : tmdb_->requests())
    authorized = authorized || request.header("authorization") == "Bearer read-access-token";
  EXPECT_TRUE(authorized);
}

TEST_F(MetadataRuntimeTest, AFailedRefreshPassIsLoggedAndReconcilesAgain) {
  runnerFiles(media(), {"Heat 1994.mkv"});
  scanSource(localSource());
  auto scheduler = std::make_unique<RuntimeFailingScheduler>();
  RuntimeFailingScheduler* failing = scheduler.get();
  MetadataRuntime& runtime = makeRuntime(std::move(scheduler));
  test::startLogCapture({"metadata refresh failed", "A metadata refresh pass failed"});
  bool failed = false;
  QObject::connect(&runtime, &MetadataRuntime::refreshed, [&](bool f) { failed = failed || f; });
  test::run(runtime.start());
  ASSERT_TRUE(test::waitUntil([&] { return failed; }));
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  EXPECT_EQ(failing->calls, 1);
  // Caught by the runtime itself, and the next pass reconciles again.
  EXPECT_TRUE(runtime.reconcilePending());
  EXPECT_EQ(runtime.failedPasses(), 1);
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.front().startsWith("A metadata refresh pass failed"))
      << lines.front().toStdString();
  EXPECT_FALSE(runtime.refreshing());
  // Batches are the scheduler's: nothing ran in the window.
  EXPECT_EQ(row("Heat 1994.mkv").state, "queued");
}

TEST_F(MetadataRuntimeTest, DisposeDuringABatchStopsTheRunnerAndReleasesItsLease) {
  runnerFiles(media(), {"Heat 1994.mkv"});
  scanSource(localSource());
  MetadataRuntime& runtime = makeRuntime();
  bool disposing = false;
  onRequest = [&](const test::FakeRequest&) {
    if (disposing) return;
    disposing = true;
    detach(runtime.dispose(), QStringLiteral("test dispose"));
  };
  test::run(runtime.start());
  ASSERT_TRUE(test::waitUntil([&] { return disposing && !runtime.batchRunning(); }));
  onRequest = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return library_->activeWork().isEmpty(); }));
  const auto heat = row("Heat 1994.mkv");
  EXPECT_EQ(heat.state, "queued");
  EXPECT_EQ(heat.error, "interrupted");
  EXPECT_TRUE(runtime.runner()->stopped());
}

// Offline, one item finds out and all wait at once; no other item is tried until a probe gets an
// answer, and then the queue goes on by itself.
TEST_F(MetadataRuntimeTest, TheQueueWaitsForTheNetworkAndResumesWhenAProbeGetsThrough) {
  const QStringList files{"Heat 1994.mkv", "Show S01E01.mkv", "Show S01E02.mkv"};
  runnerFiles(media(), files);
  scanSource(localSource());
  bool down = true;
  int downRequests = 0;
  tmdb_->setHandler([&](const test::FakeRequest& request) {
    if (!down) return test::runnerTmdbAnswer(request);
    ++downRequests;
    return test::FakeResponse::json("{}", 503);
  });
  MetadataRuntime::Options options;
  options.networkProbe = std::chrono::milliseconds(300);
  MetadataRuntime& runtime = makeRuntime(nullptr, std::move(options));
  test::run(runtime.start());
  ASSERT_TRUE(test::waitUntil([&] { return runtime.waitingForNetwork(); }));
  for (const QString& name : files) {
    EXPECT_EQ(row(name).state, "queued") << name.toStdString();
    EXPECT_EQ(row(name).error, "networkUnavailable") << name.toStdString();
  }
  // Each probe is one item's three attempts, never a pass over the queue.
  ASSERT_TRUE(test::waitUntil([&] { return downRequests >= 6 && runtime.waitingForNetwork(); }));
  EXPECT_EQ(downRequests % 3, 0);
  int identified = 0;
  for (const QString& name : files) identified += row(name).state == "completed";
  EXPECT_EQ(identified, 0);

  down = false;
  ASSERT_TRUE(test::waitUntil([&] {
    for (const QString& name : files)
      if (row(name).state == "queued" || row(name).state == "running") return false;
    return true;
  }));
  EXPECT_FALSE(runtime.waitingForNetwork());
  EXPECT_EQ(row("Heat 1994.mkv").state, "completed");
  for (const QString& name : files)
    EXPECT_NE(row(name).error, "networkUnavailable") << name.toStdString();
}

}  // namespace
}  // namespace cdl
