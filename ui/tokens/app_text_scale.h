#pragma once

namespace cdl {

// The user's text scale (1.0 = the platform's default size); layouts that switch on large text
// read it.
struct AppTextScale {
  static double factor();
  static void setFactor(double factor);
  static double scale(double logicalSize) { return logicalSize * factor(); }
};

}  // namespace cdl
