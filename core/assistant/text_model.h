#pragma once

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <optional>

#include "core/assistant/conversation_types.h"

namespace cdl::assistant {

// A chat model as the engine sees it. The stream sends nothing before its first pull, ends after
// ModelCompleted or throws a ModelFailure; dropping it between pulls abandons the request.
class TextModelCapability {
 public:
  virtual ~TextModelCapability() = default;
  virtual QCoro::AsyncGenerator<ModelDelta> infer(ModelInferenceRequest request) = 0;
};

}  // namespace cdl::assistant

namespace cdl::assistant {

// Pulls a model stream one event at a time. Dropping it between pulls drops the stream.
class ModelStream {
 public:
  explicit ModelStream(QCoro::AsyncGenerator<ModelDelta> generator)
      : generator_(std::move(generator)) {}
  ModelStream(const ModelStream&) = delete;
  ModelStream& operator=(const ModelStream&) = delete;

  // The next event, or nullopt after the last; throws the stream's failure.
  QCoro::Task<std::optional<ModelDelta>> next() {
    if (!started_) {
      started_ = true;
      auto beginning = generator_.begin();
      at_ = co_await beginning;
    } else {
      auto advancing = ++at_;
      co_await advancing;
    }
    if (at_ == generator_.end()) co_return std::nullopt;
    std::optional<ModelDelta> event = *at_;
    co_return event;
  }

 private:
  QCoro::AsyncGenerator<ModelDelta> generator_;
  QCoro::AsyncGeneratorIterator<ModelDelta> at_{nullptr};
  bool started_ = false;
};

}  // namespace cdl::assistant
