#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "capabilities/assistant/external/external_file_download.h"
#include "capabilities/assistant/tools/assistant_module.h"
#include "core/util/json.h"

namespace cdl {
class LibraryWriter;
class SourceManager;
class SourceWriteCancellation;
namespace sql {
class Database;
}
namespace platform {
class BinaryMessenger;
}
}  // namespace cdl

namespace cdl::assistant {

class AssistantPluginAccess;
class ExternalServiceRegistry;
class ToolRegistry;

// The free bytes of the temporary storage from "availableBytes" of the platform channel
// "cinderlux/transfer_storage" (on the current engine's messenger when none is given); none when
// nobody answers or the answer is no integer.
QCoro::Task<std::optional<qint64>> transferStorageSpace(platform::BinaryMessenger* messenger);

struct ExternalFileTransfersInputs {
  sql::Database* library = nullptr;    // read once, at construction
  LibraryWriter* writer = nullptr;     // every change announcement writes the task's row
  std::shared_ptr<ExternalServiceRegistry> services;
  SourceManager* sources = nullptr;
  AssistantPluginAccess* plugins = nullptr;  // optional: without it every write is allowed
  // The media tools' opaque reference of a written entry.
  std::function<OrderedJson(const SourceEntry&)> issue;
  // The application's temporary directory; absent: the system's.
  std::function<QString()> temporaryDirectory;
  // The free bytes of the temporary storage, or none; absent: the platform's
  // "cinderlux/transfer_storage" channel.
  std::function<QCoro::Task<std::optional<qint64>>()> availableSpace;
  ExternalFileDownload::Options download;  // tests shorten the pauses
};

// Files external services offer, moved into writable sources as background tasks that outlive
// the conversation: one run at a time, each step re-checking the write grant and the service,
// every change persisted as a row of "external_file_tasks". Main thread only.
class ExternalFileTransfers : public QObject, public ExternalFileTransferPort {
  Q_OBJECT
 public:
  static constexpr qint64 kCacheReserveBytes = 64LL * 1024 * 1024;
  static constexpr qint64 kProgressIntervalMs = 500;

  explicit ExternalFileTransfers(ExternalFileTransfersInputs inputs, QObject* parent = nullptr);
  ~ExternalFileTransfers() override;

  QCoro::Task<OrderedJson> submit(OrderedJson arguments) override;
  std::optional<OrderedJson> task(const QString& id) override;
  QList<OrderedJson> tasks() override;
  QCoro::Task<OrderedJson> cancel(QString id) override;
  QCoro::Task<OrderedJson> retry(QString id) override;
  std::function<void()> subscribe(std::function<void(const QString&)> listener) override;
  // The four task tools, each only where the registry has no tool of that name.
  void registerFallbackTaskTools(ToolRegistry& registry,
                                 std::function<bool()> accepting) override;
  void dispose() override;
  // Ends when the serial chain has run out (after dispose: when the running transfer ended).
  QCoro::Task<void> idle();

  // The public view: the record without its "_" members.
  static OrderedJson publicView(const OrderedJson& record);
  static bool finalStatus(const QString& status);

  struct State;

 signals:
  void changed(const QString& taskId);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl::assistant
