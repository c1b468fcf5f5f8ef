/*
 * Holds one process-wide text scale factor, which starts at 1.0.
 */
#include "ui/tokens/app_text_scale.h"

namespace cdl {

namespace {
double g_factor = 1.0;
}

double AppTextScale::factor() { return g_factor; }
// Zero, negative and NaN factors reset the scale to 1.0.
void AppTextScale::setFactor(double factor) { g_factor = factor > 0 ? factor : 1.0; }

}  // namespace cdl
