#include "platform/secure_store/secure_storage.h"

#include <qt6keychain/keychain.h>
#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <functional>

namespace cdl::platform {

namespace {

struct KeychainOutcome {
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QString text;
};

// The keychain's jobs wait on D-Bus and the keyring daemon; they run on this thread so a slow
// store never holds the caller's event loop.
struct KeychainJobThread {
  QThread thread;
  QObject* context = new QObject;
  KeychainJobThread() {
    thread.setObjectName(QStringLiteral("keychain"));
    context->moveToThread(&thread);
    thread.start();
  }
  ~KeychainJobThread() {
    thread.quit();
    thread.wait();
    delete context;
  }
};

KeychainJobThread& keychainJobs() {
  static KeychainJobThread jobs;
  return jobs;
}

// Makes the job on the keychain thread, starts it there and hands its outcome back as a future.
QFuture<KeychainOutcome> runKeychainJob(std::function<QKeychain::Job*()> make) {
  auto promise = std::make_shared<QPromise<KeychainOutcome>>();
  QFuture<KeychainOutcome> future = promise->future();
  promise->start();
  QMetaObject::invokeMethod(keychainJobs().context, [promise, make = std::move(make)] {
    QKeychain::Job* job = make();
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [promise, job] {
      KeychainOutcome outcome{job->error(), job->errorString(), {}};
      if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) outcome.text = read->textData();
      promise->addResult(std::move(outcome));
      promise->finish();
      job->deleteLater();
    });
    job->start();
  });
  return future;
}

}  // namespace

QThread* keychainJobThread() { return &keychainJobs().thread; }

KeychainSecureStorage::KeychainSecureStorage(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStorage::read(QString key) {
  // Made before the await: a temporary in a co_await expression is destroyed twice by GCC.
  QFuture<KeychainOutcome> done = runKeychainJob([service = service_, key]() -> QKeychain::Job* {
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    return job;
  });
  const KeychainOutcome outcome = co_await done;
  if (outcome.error == QKeychain::EntryNotFound) co_return std::nullopt;
  if (outcome.error != QKeychain::NoError) throw SecureStorageError(outcome.errorString);
  co_return outcome.text;
}

QCoro::Task<void> KeychainSecureStorage::write(QString key, QString value) {
  QFuture<KeychainOutcome> done = runKeychainJob([service = service_, key, value]() -> QKeychain::Job* {
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setTextData(value);
    return job;
  });
  const KeychainOutcome outcome = co_await done;
  if (outcome.error != QKeychain::NoError) throw SecureStorageError(outcome.errorString);
}

QCoro::Task<void> KeychainSecureStorage::remove(QString key) {
  QFuture<KeychainOutcome> done = runKeychainJob([service = service_, key]() -> QKeychain::Job* {
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(key);
    return job;
  });
  const KeychainOutcome outcome = co_await done;
  if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
    throw SecureStorageError(outcome.errorString);
}

QCoro::Task<std::optional<QString>> MemorySecureStorage::read(QString key) {
  if (failing_) throw SecureStorageError(QStringLiteral("secure storage unavailable"));
  auto it = entries_.constFind(key);
  if (it == entries_.constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> MemorySecureStorage::write(QString key, QString value) {
  if (failing_) throw SecureStorageError(QStringLiteral("secure storage unavailable"));
  entries_.insert(key, value);
  co_return;
}

QCoro::Task<void> MemorySecureStorage::remove(QString key) {
  if (failing_) throw SecureStorageError(QStringLiteral("secure storage unavailable"));
  entries_.remove(key);
  co_return;
}

std::shared_ptr<SecureStorage> systemSecureStorage() {
  static const std::shared_ptr<SecureStorage> storage = std::make_shared<KeychainSecureStorage>();
  return storage;
}

}  // namespace cdl::platform
