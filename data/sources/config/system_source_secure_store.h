#pragma once

#include "platform/secure_store/secure_storage.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

// The one gateway of the application to the secure credential store. Every key is mapped to the
// active server environment first, so production and test never see each other's secrets.
class SystemSourceSecureStore {
 public:
  using KeyMapper = std::function<QString(const QString&)>;

  // The platform store, keys mapped by the server environment.
  static const SystemSourceSecureStore& instance();
  explicit SystemSourceSecureStore(std::shared_ptr<platform::SecureStorage> storage,
                                   KeyMapper mapKey = {});

  QCoro::Task<std::optional<QString>> read(QString key) const;
  QCoro::Task<void> write(QString key, QString value) const;
  QCoro::Task<void> remove(QString key) const;

  // The key under which the platform store keeps a key.
  QString storedKey(const QString& key) const;

 private:
  std::shared_ptr<platform::SecureStorage> storage_;
  KeyMapper mapKey_;
};

}  // namespace cdl
