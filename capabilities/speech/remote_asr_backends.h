#pragma once

#include <memory>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/remote_asr_transport.h"

namespace cdl {

// The backend object of a remote config: an OpenAiAsrBackend for kind "platform" or protocol
// "openai", else an HttpAsrBackend. The platform backend never sends a token.
std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig config,
                                                                       AsrTokenProvider token);
// The same with the waits and clock of `options` (tests).
std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig config,
                                                                       AsrTokenProvider token,
                                                                       RemoteAsrOptions options);

}  // namespace cdl
