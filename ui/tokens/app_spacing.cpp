/*
 * Chooses page insets from the window's width; a null widget counts as width 0 and gets 16.
 */
#include "ui/tokens/app_spacing.h"

#include <QWidget>

namespace cdl {

QMargins AppSpacing::page(int windowWidth) {
  const int inset = windowWidth >= 600 ? 24 : 16;
  return {inset, inset, inset, inset};
}

QMargins AppSpacing::page(const QWidget* context) {
  return page(context ? context->window()->width() : 0);
}

}  // namespace cdl
