#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/standard_codec.h"

namespace cdl::platform {

// What a handler answers with; answer once. Dropping it unanswered answers "not implemented".
class MethodResult {
 public:
  explicit MethodResult(BinaryMessenger::Reply reply) : reply_(std::move(reply)) {}
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;
  void success(const QVariant& result = {});
  void error(const QString& code, const QString& message, const QVariant& details = {});
  void notImplemented();

 private:
  BinaryMessenger::Reply reply_;
  bool done_ = false;
};

using MethodCallHandler =
    std::function<void(const MethodCall& call, std::shared_ptr<MethodResult> result)>;

// A named method channel with the standard codec.
class MethodChannel {
 public:
  MethodChannel(QString name, BinaryMessenger* messenger)
      : name_(std::move(name)), messenger_(messenger) {}
  const QString& name() const { return name_; }

  void setMethodCallHandler(MethodCallHandler handler);

  // Throws PlatformException for an error reply and MissingPluginException when nobody answers.
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {});

 private:
  QString name_;
  BinaryMessenger* messenger_;
};

}  // namespace cdl::platform
