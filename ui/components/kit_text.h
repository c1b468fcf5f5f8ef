#pragma once

#include <QLabel>
#include <optional>

#include "ui/theme/app_theme.h"

namespace cdl {

enum class KitTextRole { H3, H4, P, Small, Muted };

// A text in one of the kit's styles, restyled whenever the theme changes.
class KitText : public QLabel, public ThemeAware {
  Q_OBJECT
 public:
  KitText(const QString& text, KitTextRole role, QWidget* parent = nullptr);
  void setRole(KitTextRole role);
  KitTextRole role() const { return role_; }
  // A colour role of the scheme instead of the style's own colour.
  void setColorOverride(std::function<QColor(const AppTheme&)> color);
  void applyTheme(const AppTheme& theme) override;
  static const KitTextStyle& styleOf(const AppTheme& theme, KitTextRole role);

 protected:
  bool event(QEvent* event) override;

 private:
  KitTextRole role_;
  std::function<QColor(const AppTheme&)> color_;
};

}  // namespace cdl
