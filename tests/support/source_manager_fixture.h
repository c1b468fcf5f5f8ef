/*
 * Makes source managers for tests and lets a test look at their calls while these are still under
 * way. The managers of one test share a folder, a secure store and an event list, and by default
 * their objects are SlowSource instances reporting into one FakeLog. A test sets the log's gate
 * before the calls, begins them with start(), reads the counters while they hang, then opens the
 * gate and waits for each Outcome to be done. The fakes copy their shared pointer before they
 * wait, so a call can outlive its source.
 */
#pragma once

// A source manager over a configuration and a library file in a temporary folder, an in-memory
// secure store, recorded analytics and (optionally) slow fake source objects.

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

#include <QCoroFuture>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace cdl::test {

// A gate that slow fake calls wait on until the test opens it.
struct Gate {
  std::shared_ptr<QPromise<void>> promise = std::make_shared<QPromise<void>>();
  Gate() { promise->start(); }
  // May be called again without harm, as the promise is finished once only. Calls that arrive
  // later find a finished future and pass straight through.
  void open() {
    if (!opened) promise->finish();
    opened = true;
  }
  bool opened = false;
};

// A source whose items are files of this machine (the id is the path); from the given resolve
// on, each resolve waits until the test opens the gate.
class GatedFileSource : public SourceCapability {
 public:
  struct State {
    int resolves = 0;
    int gateFrom = 1;
    Gate gate;
  };
  explicit GatedFileSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext) override { co_return {}; }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext) override {
    auto state = state_;
    const QString path = request.ref.id;
    // Counted before the wait, so a held resolve already shows. With gateFrom 3 the first two
    // resolves pass at once, and the third and later ones wait for the gate.
    if (++state->resolves >= state->gateFrom) {
      QFuture<void> opened = state->gate.promise->future();
      co_await opened;
    }
    co_return PlayableStream::create(QUrl::fromLocalFile(path));
  }
  QCoro::Task<void> dispose() override { co_return; }

 private:
  std::shared_ptr<State> state_;
};

// Totals over the sources that were given this log, kept by shared pointer so that they can still
// be read after the sources are gone. A null gate means that calls do not wait.
struct FakeLog {
  int created = 0;
  int disposed = 0;
  int running = 0;
  int maxRunning = 0;
  int releases = 0;
  QStringList addresses;  // of the configurations objects were made from
  std::shared_ptr<Gate> gate;
  bool throwPlain = false;
};

// Each browse that succeeds gives the same single entry and no next page. Calls are slow only
// while the log holds an unopened gate.
class SlowSource : public SourceCapability {
 public:
  SlowSource(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest, CallContext context) override {
    auto log = log_;
    ++log->running;
    // Keeps the peak: two browses held together leave 2 here even after both have ended. Resolves
    // of this source are not counted.
    log->maxRunning = std::max(log->maxRunning, log->running);
    if (log->gate) co_await log->gate->promise->future();
    --log->running;
    // Not a PluginException, for tests of how other errors are handled. It is thrown after running
    // went down, so the count stays right.
    if (log->throwPlain) throw std::runtime_error("socket closed");
    co_return BrowseResult{
        {SourceEntry{std::nullopt, {context.instanceId, "a"}, "a", false, false, 1}}, std::nullopt};
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext) override {
    auto log = log_;
    if (log->gate) co_await log->gate->promise->future();
    // Holds the log and not the source, so a stream can be released after its source is gone.
    PlayableStream::ReleaseCallback release = [log]() -> QCoro::Task<void> {
      ++log->releases;
      co_return;
    };
    co_return PlayableStream::create(QUrl("file:///" + request.ref.id), {}, release);
  }
  QCoro::Task<void> dispose() override {
    ++log_->disposed;
    co_return;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

inline std::optional<SourceStateRow> stateOf(SourceManager& m, const QString& id) {
  return m.stateStore() ? m.stateStore()->get(id) : std::nullopt;
}

// The outcome of a call left running while the test does other things.
struct Outcome {
  bool done = false;
  QString code;
  std::optional<BrowseResult> result;
};
// Takes the task by value and shares the outcome, so both last until the call ends. Only a
// PluginException is turned into a code; done is set last, when code or result is already there.
inline QCoro::Task<void> track(QCoro::Task<BrowseResult> task, std::shared_ptr<Outcome> outcome) {
  try {
    outcome->result = co_await std::move(task);
  } catch (const PluginException& e) {
    outcome->code = e.code();
  }
  outcome->done = true;
}

class SourceManagerTest : public ::testing::Test {
 public:
  void SetUp() override { QDir().mkpath(folder()); }
  QString folder() const { return dir_.path() + "/media"; }
  QString file() const { return dir_.path() + "/configuration.sqlite3"; }

  // The caller loads the manager itself. A factory or openConfiguration set by the test is kept,
  // while the library, the secure store and the capture are replaced. With fake false and no
  // factory given, the manager makes its own objects.
  std::unique_ptr<SourceManager> manager(bool fake = true, SourceManagerOptions options = {}) {
    const QString path = dir_.path();
    if (!options.openConfiguration)
      options.openConfiguration = [path]() {
        return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
      };
    options.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
    options.secureStorage = storage_;
    options.capture = [events = events_](QString name, OrderedJson properties) {
      events->append({name, properties});
    };
    if (fake && !options.factory) {
      auto log = log_;
      options.factory = [log](const SourceConfig& config, const QString&,
                              std::shared_ptr<CloudTokenSession>, bool) -> SourceObject {
        ++log->created;
        log->addresses.append(config.address);
        return std::make_shared<SlowSource>(log);
      };
    }
    return std::make_unique<SourceManager>(options);
  }

  SourceConfig local(const QString& id, qint64 concurrency = 2, qint64 timeout = 30) {
    SourceConfig config;
    config.id = id;
    config.kind = SourceKind::local;
    config.name = id;
    config.address = folder();
    config.maxConcurrentRequests = concurrency;
    config.requestTimeoutSeconds = timeout;
    return config;
  }

  BrowseRequest page() { return BrowseRequest{std::nullopt, std::nullopt, 0, 50}; }

  std::shared_ptr<Outcome> start(SourceManager& m, const QString& id) {
    auto outcome = std::make_shared<Outcome>();
    // The returned Task can be dropped: a QCoro coroutine starts at once and runs on without it.
    // The manager must stay alive until the outcome is done.
    track(m.browse(id, page()), outcome);
    return outcome;
  }

  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::shared_ptr<QList<std::pair<QString, OrderedJson>>> events_ =
      std::make_shared<QList<std::pair<QString, OrderedJson>>>();
};

}  // namespace cdl::test
