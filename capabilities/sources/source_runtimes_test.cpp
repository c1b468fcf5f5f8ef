/*
 * Drives SourceRuntimes directly with slow fake sources and checks what happens when an instance
 * is retired while it is busy. The fixture supplies hooks that accept each configuration
 * unchanged, and start() sends a browse through the runtime's queue and records how it ended. A
 * shared FakeLog counts created, running and disposed objects, and its gate keeps a browse from
 * finishing until the test opens it.
 */
#include "capabilities/sources/source_runtimes.h"

#include "capabilities/sources/cloud_token_sessions.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

using namespace cdl::test;

// Runtimes over slow fake objects, with no manager behind them.
class SourceRuntimesTest : public ::testing::Test {
 public:
  SourceRuntimesTest() {
    // A local copy lets the factory capture the shared log itself and not the fixture.
    auto log = log_;
    runtimes_ = std::make_unique<SourceRuntimes>(SourceRuntimesHooks{
        .factory = [log](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
                         bool) -> SourceObject {
          ++log->created;
          return std::make_shared<SlowSource>(log);
        },
        .credentials = &credentials_,
        .sessions = nullptr,  // no cloud instances here
        .route = [](const SourceConfig& config) { return config; },
        .current = [](const SourceConfig&) { return true; },
        .initialized = [](const SourceConfig&) {}});
  }

  // With a concurrency of 1, a second call has to wait in the queue, which the test relies on.
  static SourceConfig local(int concurrency) {
    SourceConfig config;
    config.id = "a";
    config.kind = SourceKind::local;
    config.name = "a";
    config.address = "/tmp";
    config.maxConcurrentRequests = concurrency;
    return config;
  }

  std::shared_ptr<Outcome> start(std::shared_ptr<SourceRuntime> runtime) {
    RuntimeBody<BrowseResult> body = [](std::shared_ptr<SourceRuntime> rt) {
      return rt->object->browse(BrowseRequest{std::nullopt, std::nullopt, 0, 1},
                                CallContext::forInstance("a"));
    };
    auto outcome = std::make_shared<Outcome>();
    track(
        SourceRuntimes::run<BrowseResult>(QPointer<SourceRuntimes>(runtimes_.get()), runtime, body),
        outcome);
    return outcome;
  }

  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  SourceCredentialBroker credentials_{
      SystemSourceSecureStore(std::make_shared<platform::MemorySecureStorage>()),
      []() -> SourceConfigurationService* { return nullptr; }};
  // Declared after credentials_, so it is destroyed first and its hooks never point at a dead
  // broker.
  std::unique_ptr<SourceRuntimes> runtimes_;
};

// Retiring frees the queue at once (waiters end cancelled) but the object stays until the running
// call and the open stream are done, and is then disposed exactly once.
TEST_F(SourceRuntimesTest, RetiringCancelsTheQueueAndDisposesOnceTheLastHolderEnds) {
  const auto runtime = test::run(runtimes_->obtain(local(1)));
  // The second obtain() finds the live runtime, so the factory has run only once.
  EXPECT_EQ(test::run(runtimes_->obtain(local(1))), runtime);
  EXPECT_EQ(log_->created, 1);
  auto stream = runtimes_->wrapStream(runtime, PlayableStream::create(QUrl("file:///x"), {}, {}));
  // In place before the calls start, so that the first browse is still running when the instance
  // is retired.
  log_->gate = std::make_shared<Gate>();
  auto running = start(runtime);
  auto waiting = start(runtime);
  ASSERT_TRUE(test::waitUntil([&] { return log_->running == 1 && runtime->waiters.size() == 1; }));
  // One open stream and one running call; the waiting call is not counted.
  EXPECT_EQ(runtimes_->impact("a"), (SourceInstanceImpact{1, 1}));

  runtimes_->retire("a");
  EXPECT_EQ(runtimes_->live("a"), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return waiting->done; }));
  EXPECT_EQ(waiting->code, "cancelled");
  EXPECT_FALSE(running->done);
  EXPECT_EQ(runtimes_->impact("a"),
            (SourceInstanceImpact{1, 1}));  // a retired runtime still counts

  log_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return running->done; }));
  EXPECT_TRUE(running->result.has_value()) << running->code.toStdString();
  EXPECT_EQ(log_->disposed, 0);  // the stream still holds it
  test::run(stream->release());
  // The repeated release must not lower the stream count again or dispose the object a second
  // time.
  test::run(stream->release());
  EXPECT_EQ(log_->disposed, 1);
  EXPECT_EQ(runtimes_->retiredCount(), 0);
  EXPECT_TRUE(test::waitUntil([&] { return *runtimes_->pendingDisposals() == 0; }));
}

}  // namespace
}  // namespace cdl
