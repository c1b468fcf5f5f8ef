#pragma once

#include <QString>
#include <chrono>

#include "core/assistant/text_model.h"

namespace cdl::assistant {

// Limits of the chat client; tests shorten them.
struct ChatClientLimits {
  // A one-shot request as a whole, retries included.
  std::chrono::milliseconds oneShotTimeout{600'000};
  // Retries of a one-shot answer with status 429, waiting Retry-After (at most maxRetryAfter)
  // or else firstBackoff doubling up to maxBackoff.
  int rateRetries = 3;
  std::chrono::milliseconds maxRetryAfter{120'000};
  std::chrono::milliseconds firstBackoff{1'000};
  std::chrono::milliseconds maxBackoff{60'000};
  // UTF-16 units of answer text and tool-call arguments per request.
  qsizetype outputLimit = 64000;
  // Bytes of one server-sent line or event; a longer one fails the request as unreadable.
  qsizetype eventBytes = 1 << 20;
  // UTF-16 units of one tool call's name; the rest is cut off, marked.
  qsizetype nameLimit = 256;
};

// The chat-model adapter: one OpenAI chat-completions request per infer, on a client of its own
// that is closed when the request ends or its stream is dropped. Immutable; several requests
// may run at once.
class ChatModelClient : public TextModelCapability {
 public:
  ChatModelClient(QString apiKey, QString endpoint, QString model, int maxTokens, bool stream,
                  ChatClientLimits limits = {});

  // Nothing is sent before the first pull. Events: per chunk its reasoning, tool-call fragments
  // and text; after the answer the finished calls and ModelCompleted. Every failure is a
  // ModelFailure.
  QCoro::AsyncGenerator<ModelDelta> infer(ModelInferenceRequest request) override;

  const QString& endpoint() const { return endpoint_; }
  const QString& model() const { return model_; }
  int maxTokens() const { return maxTokens_; }
  bool streams() const { return stream_; }
  bool hasKey() const { return !apiKey_.isEmpty(); }

  // The JSON object a stored arguments text holds; an empty map for anything else.
  static OrderedJson arguments(const QString& text);

  struct Settings {
    QString apiKey, endpoint, model;
    int maxTokens = 2048;
    bool stream = true;
    ChatClientLimits limits;
  };

 private:
  QString apiKey_;
  QString endpoint_;
  QString model_;
  int maxTokens_;
  bool stream_;
  ChatClientLimits limits_;
};

}  // namespace cdl::assistant
