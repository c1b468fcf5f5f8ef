/*
 * Picks the class that serves a remote config and moves the config, token provider and options
 * into it. The short form calls the long one with default options, so the choice is made in one
 * place.
 */
#include "capabilities/speech/remote_asr_backends.h"

#include "capabilities/speech/http_asr_backend.h"
#include "capabilities/speech/openai_asr_backend.h"

namespace cdl {

std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig config,
                                                                       AsrTokenProvider token) {
  return makeRemoteAsrBackend(std::move(config), std::move(token), RemoteAsrOptions{});
}

std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig config,
                                                                       AsrTokenProvider token,
                                                                       RemoteAsrOptions options) {
  // The kind is enough by itself: a platform config whose protocol says something else still gets
  // OpenAiAsrBackend.
  if (config.kind == QLatin1String("platform") || config.protocol == QLatin1String("openai"))
    return std::make_unique<OpenAiAsrBackend>(std::move(config), std::move(token),
                                              std::move(options));
  return std::make_unique<HttpAsrBackend>(std::move(config), std::move(token), std::move(options));
}

}  // namespace cdl
