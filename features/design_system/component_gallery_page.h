#pragma once

#include "ui/adaptive/app_page.h"

namespace cdl {

// A developer page ("/design-system") that shows the kit's controls in the current theme.
// Nothing on it has an effect.
class ComponentGalleryPage : public AppPage {
  Q_OBJECT
 public:
  explicit ComponentGalleryPage(QWidget* parent = nullptr);
};

}  // namespace cdl
