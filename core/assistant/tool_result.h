#pragma once

#include <QString>
#include <optional>

#include "core/util/json.h"

namespace cdl::assistant {

// The answer to one tool call, as the model receives it.
struct ToolResult {
  QString callId;
  QString status;  // success, failed, cancelled; pending only in an operation record
  OrderedJson data = OrderedJson::object();
  std::optional<QString> errorCode;
  bool retryable = false;

  // {"call_id", "status", "data", "error_code" (when set), "retryable"}.
  OrderedJson toJson() const {
    OrderedJson out = OrderedJson::object();
    out["call_id"] = callId.toStdString();
    out["status"] = status.toStdString();
    out["data"] = data;
    if (errorCode) out["error_code"] = errorCode->toStdString();
    out["retryable"] = retryable;
    return out;
  }

  static ToolResult failed(QString callId, QString code, OrderedJson data = OrderedJson::object()) {
    return {std::move(callId), QStringLiteral("failed"), std::move(data), std::move(code), false};
  }
};

}  // namespace cdl::assistant
