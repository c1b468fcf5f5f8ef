#include "capabilities/speech/remote_asr_backends.h"

namespace cdl {

// Remote backends are not part of this build yet.
std::unique_ptr<SpeechRecognitionModelCapability> makeRemoteAsrBackend(AsrBackendConfig,
                                                                       AsrTokenProvider) {
  throw AsrBackendException(QStringLiteral("backend_unavailable"), false);
}

}  // namespace cdl
