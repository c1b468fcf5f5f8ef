#pragma once

#include <memory>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"

namespace cdl {

// The backend object of a remote config: OpenAI-compatible for kind "platform" or protocol
// "openai", else the self-hosted job protocol's.
std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig config,
                                                                       AsrTokenProvider token);

}  // namespace cdl
