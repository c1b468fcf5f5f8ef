#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <stdexcept>
#include <variant>

#include "core/util/json.h"

namespace cdl::assistant {

// The mark after a text cut at its limit.
inline constexpr char16_t kCutMark[] = u"\u2026[truncated]";
// The text itself, or its first `limit` UTF-16 units (no half character) and kCutMark.
QString cutWithMark(const QString& text, qsizetype limit);

// Failure codes of the assistant engine, stored and compared as they stand.
namespace failure {
inline constexpr const char* inputTooLong = "inputTooLong";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* incompleteResponse = "incompleteResponse";
inline constexpr const char* tokenBudget = "tokenBudget";
inline constexpr const char* invalidCallIds = "invalidCallIds";
inline constexpr const char* requestBudget = "requestBudget";
inline constexpr const char* toolBudget = "toolBudget";
inline constexpr const char* textToolCall = "textToolCall";
inline constexpr const char* outputLimit = "outputLimit";
inline constexpr const char* contextBudget = "contextBudget";
inline constexpr const char* emptyResponse = "emptyResponse";
inline constexpr const char* incompleteToolCall = "incompleteToolCall";
inline constexpr const char* protocolMismatch = "protocolMismatch";
inline constexpr const char* authenticationFailed = "authenticationFailed";
inline constexpr const char* permissionDenied = "permissionDenied";
inline constexpr const char* rateLimited = "rateLimited";
inline constexpr const char* providerUnavailable = "providerUnavailable";
inline constexpr const char* requestTimeout = "requestTimeout";
inline constexpr const char* providerRequestFailed = "providerRequestFailed";
inline constexpr const char* configurationRequired = "configurationRequired";
// Turn errors that are not ModelFailure codes.
inline constexpr const char* requestFailed = "requestFailed";
inline constexpr const char* turnTimeout = "turnTimeout";
inline constexpr const char* historySaveFailed = "historySaveFailed";
}  // namespace failure

// The engine's one exception: a code of the list above.
class ModelFailure : public std::runtime_error {
 public:
  explicit ModelFailure(QString code)
      : std::runtime_error(code.toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// A message or call JSON that does not have the stored shape.
class MessageFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ModelToolCall {
  QString id;
  QString name;
  // Exactly as the model produced it; opaque until the tool registry parses it.
  QString arguments;

  OrderedJson toJson() const;
  // Throws MessageFormatError unless all three keys are texts.
  static ModelToolCall fromJson(const OrderedJson& json);
  bool operator==(const ModelToolCall&) const = default;
};

struct ModelMessage {
  std::optional<QString> id;
  QString role;  // "system", "user", "assistant", "tool"
  QString text;
  QList<ModelToolCall> calls;
  std::optional<QString> callId;
  QString reasoning;

  // {"id"?, "role", "text", "calls", "callId"?, "reasoning" (only when not empty)}.
  OrderedJson toJson() const;
  // Throws MessageFormatError on a value of the wrong type.
  static ModelMessage fromJson(const OrderedJson& json);
  // The form sent to a model: no id, no reasoning.
  ModelMessage requestCopy() const;
  bool operator==(const ModelMessage&) const = default;

  static ModelMessage system(const QString& text);
  static ModelMessage assistant(const QString& text);
};

OrderedJson messagesToJson(const QList<ModelMessage>& messages);
// Throws MessageFormatError (or a JSON parse error) when the text is no list of messages.
QList<ModelMessage> messagesFromJson(const OrderedJson& list);

struct ModelTool {
  QString name;
  QString description;
  OrderedJson parameters = OrderedJson::object();
  // {"name", "description", "parameters"}: the form a request's size counts.
  OrderedJson toJson() const;
};

// Lets a consumer end a running model request from outside, e.g. when a timer fires while the
// stream waits for its next chunk: the pending pull then fails at once.
class StreamCancel {
 public:
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto hooks = std::move(hooks_);
    for (auto& hook : hooks) hook();
  }
  bool cancelled() const { return cancelled_; }
  // Runs `hook` on cancel (at once when already cancelled).
  void onCancel(std::function<void()> hook) {
    if (cancelled_)
      hook();
    else
      hooks_.push_back(std::move(hook));
  }

 private:
  bool cancelled_ = false;
  std::vector<std::function<void()>> hooks_;
};

struct ModelInferenceRequest {
  QList<ModelMessage> messages;
  QList<ModelTool> tools;  // empty: no tools offered
  std::shared_ptr<StreamCancel> cancel;  // optional
};

struct ModelTextDelta {
  QString text;
};
struct ModelReasoningDelta {
  QString text;
};
struct ModelToolFragment {
  QString name;  // empty for a fragment that only continues a call
};
struct ModelToolDelta {
  ModelToolCall call;
};
struct ModelCompleted {
  std::optional<qint64> tokens;
};
using ModelDelta = std::variant<ModelTextDelta, ModelReasoningDelta, ModelToolFragment,
                                ModelToolDelta, ModelCompleted>;

// One turn of a conversation; owned and changed by the coordinator while it runs.
struct ConversationTurn {
  QString id;
  QList<ModelMessage> messages;
  QString status;  // running, waiting, completed, failed, cancelled, interrupted
  std::optional<QString> error;
  std::optional<qint64> tokens;
  // Live fields, never stored.
  QString partialText;
  QString partialReasoning;
  std::optional<QString> activity;  // thinking, answering, tool, confirm
  std::optional<QDateTime> activitySince;
  std::optional<QString> toolPreview;
  std::optional<OrderedJson> toolProgress;
  int step = 0;
  std::optional<QString> toolName;
  std::optional<QString> executionId;
  std::optional<QString> responseId;

  // Keeps activitySince when the activity does not change.
  void setActivity(const std::optional<QString>& next);
};

struct ConversationSummary {
  QString id;
  QString title;
};

}  // namespace cdl::assistant
