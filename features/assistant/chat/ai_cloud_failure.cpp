/*
 * Matches three failure codes exactly, case included; for other codes, an empty one too, it gives
 * false.
 */
#include "features/assistant/chat/ai_cloud_failure.h"

namespace cdl::assistant {

bool aiCloudFieldFailure(const QString& code) {
  return code == QLatin1String("configurationRequired") ||
         code == QLatin1String("authenticationFailed") || code == QLatin1String("protocolMismatch");
}

}  // namespace cdl::assistant
