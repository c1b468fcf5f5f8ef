#pragma once

#include <QCoroTask>
#include <chrono>
#include <memory>

#include "core/assistant/text_model.h"
#include "data/assistant/chat_model_client.h"

namespace cdl::assistant {

class AssistantStore;

// The connection test of the model settings: a plain prompt and a tool-call prompt.
struct ModelProbe {
  static constexpr std::chrono::milliseconds kIdleLimit{30'000};
  // Whether the model answers "Reply with OK." with text; passes every failure on (a
  // ModelFailure, or a TimeoutError when no event came within `idle`).
  static QCoro::Task<bool> replies(TextModelCapability& model,
                                   std::chrono::milliseconds idle = kIdleLimit);
  // Whether the model calls "connection_probe" natively with {"value":"ok"}; false on any failure.
  static QCoro::Task<bool> callsTools(TextModelCapability& model,
                                      std::chrono::milliseconds idle = kIdleLimit);
  static ModelTool probeTool();
};

// The model for the next turn from the stored configuration: throws FormatError for an invalid
// one and ModelFailure "configurationRequired" when there is no key (platform mode included, when
// the build sets no platform key), before anything is sent.
QCoro::Task<std::shared_ptr<TextModelCapability>> configuredModel(AssistantStore& store,
                                                                  ChatClientLimits limits = {});
// True when the platform model is selected or a custom key is stored.
bool assistantConfigured(AssistantStore& store);

}  // namespace cdl::assistant
