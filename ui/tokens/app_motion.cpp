#include "ui/tokens/app_motion.h"

namespace cdl {

namespace {
// Set by the platform integration when the desktop asks for reduced motion.
bool g_disabled = false;
}  // namespace

bool AppMotion::animationsDisabled() { return g_disabled; }

void AppMotion::setAnimationsDisabled(bool disabled) { g_disabled = disabled; }

int AppMotion::duration(int milliseconds) { return g_disabled ? 0 : milliseconds; }

}  // namespace cdl
