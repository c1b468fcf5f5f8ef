#pragma once

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl {

// A Lucide glyph of the file-source lists, in the theme's muted foreground colour.
class FileSourceGlyph : public IconView, public ThemeAware {
 public:
  FileSourceGlyph(char32_t glyph, int size, QWidget* parent = nullptr)
      : IconView(AppIcon(glyph), size, parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void applyTheme(const AppTheme& theme) override { setColor(theme.colors.mutedForeground); }

 protected:
  void showEvent(QShowEvent* event) override {
    applyTheme(AppTheme::of(this));
    IconView::showEvent(event);
  }
};

}  // namespace cdl
