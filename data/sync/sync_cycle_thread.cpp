// A queueing engine's cycles on a thread of their own.
#include "data/sync/sync_cycle_thread.h"

#include <QPromise>
#include <exception>
#include <optional>
#include <type_traits>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/remote_access/relay_subscription.h"
#include "data/storage/sqlite_database.h"
#include "platform/secure_store/secure_storage.h"

namespace cdl {

namespace {

// Awaits the call on the thread this coroutine runs on and hands its result or exception to the
// promise, whose future onHome() awaits on the caller's side. Both arguments are taken by value,
// so the coroutine frame keeps them alive while the store works.
template <typename T>
QCoro::Task<void> settleStoreCall(std::function<QCoro::Task<T>()> call,
                                  std::shared_ptr<QPromise<T>> promise) {
  QCoro::Task<T> calling = call();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(calling);
    } else {
      promise->addResult(co_await std::move(calling));
    }
  } catch (...) {
    promise->setException(std::current_exception());
  }
  promise->finish();
}

// The credential store's calls run on the thread that made this object (the store's own thread)
// and their outcome comes back to the caller's.
class HomeThreadSecureStorage : public platform::SecureStorage {
 public:
  HomeThreadSecureStorage(std::shared_ptr<platform::SecureStorage> inner, QObject* home)
      : inner_(std::move(inner)), home_(home) {}

  QCoro::Task<std::optional<QString>> read(QString key) override {
    std::shared_ptr<platform::SecureStorage> inner = inner_;
    return onHome<std::optional<QString>>([inner, key] { return inner->read(key); });
  }
  QCoro::Task<void> write(QString key, QString value) override {
    std::shared_ptr<platform::SecureStorage> inner = inner_;
    return onHome<void>([inner, key, value] { return inner->write(key, value); });
  }
  QCoro::Task<void> remove(QString key) override {
    std::shared_ptr<platform::SecureStorage> inner = inner_;
    return onHome<void>([inner, key] { return inner->remove(key); });
  }

 private:
  // Posts the call to the home object's thread and suspends the caller on a future that
  // settleStoreCall() completes there. From another thread the call is queued, so it goes ahead
  // only while the home thread runs its event loop.
  template <typename T>
  QCoro::Task<T> onHome(std::function<QCoro::Task<T>()> call) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    QObject* home = home_.data();
    const bool posted = home && QMetaObject::invokeMethod(home, [call, promise] {
      detach(settleStoreCall<T>(call, promise), QStringLiteral("Credential store call"));
    });
    // Its home gone: the call fails as a cancelled one.
    if (!posted) promise->finish();
    QCoro::Task<T> waiting = awaitFuture(future);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(waiting);
    } else {
      T value = co_await std::move(waiting);
      co_return value;  // g++ 12: see docs/ARCHITECTURE.md
    }
  }

  std::shared_ptr<platform::SecureStorage> inner_;
  QPointer<QObject> home_;
};

}  // namespace

// What the thread owns, made and released on it.
struct SyncCycleThread::State {
  std::optional<sql::Database> configuration;
  std::optional<sql::Database> library;
  std::unique_ptr<AccountSyncService> engine;
};

SyncCycleThread::SyncCycleThread(Files files, AccountSyncOptions options)
    : files_(std::move(files)), options_(std::move(options)) {
  options_.runsCycles = true;
  std::shared_ptr<platform::SecureStorage> storage =
      options_.secureStorage ? options_.secureStorage : platform::systemSecureStorage();
  options_.secureStorage = std::make_shared<HomeThreadSecureStorage>(std::move(storage), this);
}

SyncCycleThread::~SyncCycleThread() { stop(); }

void SyncCycleThread::start() {
  // stop() leaves the flag set, so an object that was stopped cannot be started again.
  if (started_) return;
  started_ = true;
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName(QStringLiteral("Sync cycles"));
  context_ = new QObject();
  context_->moveToThread(thread_.get());
  state_ = std::make_shared<State>();
  thread_->start();
  // The context lives on the new thread, so this only queues the body and returns; files and
  // options are copied into it.
  QMetaObject::invokeMethod(context_, [this, state = state_, files = files_, options = options_] {
    AccountSyncOptions own = options;
    // Its relay queue belongs to this thread, like everything else the engine makes.
    own.relayEngine = std::make_shared<RelayEngine>();
    try {
      state->configuration.emplace(sql::Database::open(files.configuration));
      ConfigurationDatabase::initialize(*state->configuration);
      state->library.emplace(LibraryDatabase::openPath(files.library));
      // The engine is built on both open databases, so they come first here and are closed after
      // it in stop().
      state->engine = std::make_unique<AccountSyncService>(
          *state->configuration, *state->library, AccountSyncService::ExecutorProvider{},
          AccountSyncService::WriterProvider{}, own);
      // The direct connection runs the lambda on the thread that emits, so cycled() is sent from
      // there. It is made before start() so that the end of the first cycle is not missed.
      QObject::connect(state->engine.get(), &AccountSyncService::changed, context_, [this] {
        Q_EMIT cycled();
      }, Qt::DirectConnection);
      state->engine->start();
    } catch (const std::exception& error) {
      // A failure is only logged: the thread keeps running with whatever members of the state were
      // filled, which is why stop() tests each of them.
      CDL_WARN("sync") << "The sync cycles could not start on their thread:" << error.what();
    }
  });
}

void SyncCycleThread::stop() {
  if (!thread_) return;
  if (thread_->isRunning()) {
    // Queued behind the body posted by start(), so opening has finished or failed before this
    // runs. The caller waits for it, which means stop() must not be called from the cycles' own
    // thread: it would deadlock.
    QMetaObject::invokeMethod(
        context_,
        [state = state_] {
          if (state->engine) {
            state->engine->dispose();
            state->engine.reset();
          }
          if (state->library) state->library->close();
          if (state->configuration) state->configuration->close();
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
  }
  // Deleted only once the thread has ended, when no event can reach it there any more.
  delete context_;
  context_ = nullptr;
  thread_.reset();
}

}  // namespace cdl
