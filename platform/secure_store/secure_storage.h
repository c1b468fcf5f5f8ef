#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

namespace cdl::platform {

// The operating system's credential store failed (locked, no service, access refused).
class SecureStorageError : public std::runtime_error {
 public:
  explicit SecureStorageError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// String values by key in a secure credential store. Calls run on the main thread.
class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The stored value, or nullopt when there is none.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Stores the value, replacing any earlier one.
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removes the value; nothing happens when there is none.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// The platform's credential store (Secret Service on Linux, the Credential Manager on Windows).
class KeychainSecureStorage : public SecureStorage {
 public:
  explicit KeychainSecureStorage(QString service = QStringLiteral("Cinderlux"));
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString service_;
};

// Keeps values in memory; for tests of the logic above the store. Can be told to fail.
class MemorySecureStorage : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  const QHash<QString, QString>& entries() const { return entries_; }
  void setFailing(bool failing) { failing_ = failing; }

 private:
  QHash<QString, QString> entries_;
  bool failing_ = false;
};

// The process-wide platform store.
std::shared_ptr<SecureStorage> systemSecureStorage();

}  // namespace cdl::platform
