/*
 * Keeps secrets as text by key, either in the operating system's credential store through
 * QtKeychain or in a plain hash for tests. A keychain call starts one job, suspends the coroutine
 * until the job signals that it has finished, and then turns the job's error into a result or a
 * SecureStorageError. A missing entry is not a failure in either store: reading gives nullopt and
 * removing does nothing.
 */
#include "platform/secure_store/secure_storage.h"

#include <qt6keychain/keychain.h>
#include <QCoroSignal>

namespace cdl::platform {

KeychainSecureStorage::KeychainSecureStorage(QString service) : service_(std::move(service)) {}

// The key is taken by value because the coroutine may outlive the caller's argument while it is
// suspended.
QCoro::Task<std::optional<QString>> KeychainSecureStorage::read(QString key) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(key);
  std::unique_ptr<QKeychain::ReadPasswordJob> owner(job);
  // The job is read after finished, so it must not delete itself; owner frees it when the
  // coroutine ends, also on a throw.
  job->setAutoDelete(false);
  // With no secure backend the job reports an error instead of falling back to unencrypted
  // settings.
  job->setInsecureFallback(false);
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw SecureStorageError(job->errorString());
  co_return job->textData();
}

QCoro::Task<void> KeychainSecureStorage::write(QString key, QString value) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(key);
  job->setTextData(value);
  std::unique_ptr<QKeychain::WritePasswordJob> owner(job);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  if (job->error() != QKeychain::NoError) throw SecureStorageError(job->errorString());
}

QCoro::Task<void> KeychainSecureStorage::remove(QString key) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(key);
  std::unique_ptr<QKeychain::DeletePasswordJob> owner(job);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
  // EntryNotFound counts as done, so removing a key twice succeeds.
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
    throw SecureStorageError(job->errorString());
}

QCoro::Task<std::optional<QString>> MemorySecureStorage::read(QString key) {
  // Thrown inside a coroutine, this reaches the caller when the task is awaited, as with the
  // keychain.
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
  // Built once, on the first call, with the default service name; callers share the one object.
  static const std::shared_ptr<SecureStorage> storage = std::make_shared<KeychainSecureStorage>();
  return storage;
}

}  // namespace cdl::platform
