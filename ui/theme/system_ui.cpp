/*
 * Builds a system bar style whose icons contrast with the theme: dark theme, light icons.
 */
#include "ui/theme/system_ui.h"

namespace cdl {

SystemUiStyle appSystemUiStyle(Brightness brightness) {
  SystemUiStyle s;
  s.iconBrightness = brightness == Brightness::Dark ? Brightness::Light : Brightness::Dark;
  s.statusBarBrightness = brightness;
  return s;
}

}  // namespace cdl
