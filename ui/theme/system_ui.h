#pragma once

#include "ui/theme/app_palette.h"

namespace cdl {

// The system bar style for a theme brightness. Desktop windows have no system bars to style;
// the value is kept for platforms that do.
struct SystemUiStyle {
  bool transparentBars = true;
  Brightness iconBrightness = Brightness::Light;  // opposite of the theme
  Brightness statusBarBrightness = Brightness::Dark;
  bool enforceContrast = false;
};

SystemUiStyle appSystemUiStyle(Brightness brightness);

}  // namespace cdl
