/*
 * Answers a window's question about free temporary space: the constructor hooks a handler that
 * captures nothing onto the messenger, each call is settled before that handler returns, and the
 * destructor unhooks it.
 */
#include "runner/transfer_storage_channel.h"

#include "platform/storage/transfer_storage.h"

namespace cdl::runner {

TransferStorageChannel::TransferStorageChannel(platform::BinaryMessenger* messenger)
    : messenger_(messenger), channel_(kTransferStorageChannel, messenger) {
  channel_.setMethodCallHandler(
      [](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
        handle(call, *result);
      });
}

TransferStorageChannel::~TransferStorageChannel() {
  // The messenger may be destroyed first; the QPointer then reads null and the channel, built on
  // the same messenger, is left alone.
  if (messenger_) channel_.setMethodCallHandler({});
}

void TransferStorageChannel::handle(const platform::MethodCall& call,
                                    platform::MethodResult& result) {
  if (call.method != QStringLiteral("availableBytes")) {
    result.notImplemented();
    return;
  }
  const std::optional<qint64> bytes = platform::availableStorageBytes();
  if (!bytes) {
    result.error(QStringLiteral("storage_unavailable"),
                 QStringLiteral("The temporary storage cannot be read"));
    return;
  }
  result.success(QVariant::fromValue<qlonglong>(*bytes));
}

}  // namespace cdl::runner
