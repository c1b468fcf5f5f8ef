#pragma once

namespace cdl {

struct AppMotion {
  // Zero when the platform asks to disable animations, else the given duration.
  static int duration(int milliseconds);
  // The platform's request to disable animations (set by the platform integration).
  static bool animationsDisabled();
  static void setAnimationsDisabled(bool disabled);
};

}  // namespace cdl
