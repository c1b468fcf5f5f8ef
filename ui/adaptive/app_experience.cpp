/*
 * Holds the flag in two process-wide variables: g_initialized lets only the first initialize()
 * decide, and isTelevision() ignores its widget.
 */
#include "ui/adaptive/app_experience.h"

#include <QtGlobal>

namespace cdl {

namespace {
bool g_initialized = false;
bool g_television = false;
}  // namespace

void AppExperience::initialize(bool nativeTelevisionFlag) {
  if (g_initialized) return;
  g_initialized = true;
#if defined(Q_OS_WIN) || defined(Q_OS_LINUX) || defined(Q_OS_MACOS)
  Q_UNUSED(nativeTelevisionFlag);
  g_television = false;
#else
  g_television = nativeTelevisionFlag;
#endif
}

bool AppExperience::isTelevision(const QWidget*) { return g_television; }

// Leaves g_initialized alone, so a first initialize() after this overwrites the value.
void AppExperience::setTelevisionForTesting(bool television) { g_television = television; }

}  // namespace cdl
