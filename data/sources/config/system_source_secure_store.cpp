/*
 * Reads, writes and removes secrets in the platform's secure storage under keys that are first
 * mapped to another name. The public methods are plain functions: they map the key, then hand it
 * with a shared pointer to the storage to a free coroutine, which no longer needs this object.
 */
#include "data/sources/config/system_source_secure_store.h"

#include "data/storage/server_environment.h"

namespace cdl {

namespace {

// Copies of the store live in the coroutine frame, so a caller may drop its store while waiting.
QCoro::Task<std::optional<QString>> readFrom(std::shared_ptr<platform::SecureStorage> storage,
                                             QString key) {
  co_return co_await storage->read(key);
}
QCoro::Task<void> writeTo(std::shared_ptr<platform::SecureStorage> storage, QString key,
                          QString value) {
  co_await storage->write(key, value);
}
QCoro::Task<void> removeFrom(std::shared_ptr<platform::SecureStorage> storage, QString key) {
  co_await storage->remove(key);
}

}  // namespace

// The static is built on the first call and shared from then on. It gets no key mapper, so
// storedKey uses the server environment.
const SystemSourceSecureStore& SystemSourceSecureStore::instance() {
  static const SystemSourceSecureStore store(platform::systemSecureStorage());
  return store;
}

SystemSourceSecureStore::SystemSourceSecureStore(std::shared_ptr<platform::SecureStorage> storage,
                                                 KeyMapper mapKey)
    : storage_(std::move(storage)), mapKey_(std::move(mapKey)) {}

// An empty mapper selects the environment's mapping; a given one replaces it entirely.
QString SystemSourceSecureStore::storedKey(const QString& key) const {
  return mapKey_ ? mapKey_(key) : ServerEnvironment::secureKey(key);
}

QCoro::Task<std::optional<QString>> SystemSourceSecureStore::read(QString key) const {
  return readFrom(storage_, storedKey(key));
}

QCoro::Task<void> SystemSourceSecureStore::write(QString key, QString value) const {
  return writeTo(storage_, storedKey(key), std::move(value));
}

QCoro::Task<void> SystemSourceSecureStore::remove(QString key) const {
  return removeFrom(storage_, storedKey(key));
}

}  // namespace cdl
