#pragma once

#include <QPointer>
#include <QString>

#include "platform/channels/method_channel.h"

namespace cdl::runner {

inline const QString kTransferStorageChannel = QStringLiteral("cinderlux/transfer_storage");

// One window's "cinderlux/transfer_storage": "availableBytes" answers the free bytes of the
// temporary directory's volume, or an error when it cannot be read.
class TransferStorageChannel {
 public:
  explicit TransferStorageChannel(platform::BinaryMessenger* messenger);
  ~TransferStorageChannel();
  TransferStorageChannel(const TransferStorageChannel&) = delete;
  TransferStorageChannel& operator=(const TransferStorageChannel&) = delete;

  static void handle(const platform::MethodCall& call, platform::MethodResult& result);

 private:
  QPointer<platform::BinaryMessenger> messenger_;
  platform::MethodChannel channel_;
};

}  // namespace cdl::runner
